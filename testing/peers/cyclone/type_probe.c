/* type_probe: wait for a remote writer or reader on a topic, then ask the participant that announced it for
 * the type objects behind its TypeInformation (Cyclone's type lookup client), and report what came back.
 * usage: type_probe [-d domain] [-t topic] [-w wait_s] [-r]   (-r: look at readers instead of writers)
 * Prints "typeobj ok" once dds_get_typeobj resolved the minimal type, then "descriptor <type name>" once the
 * complete type (with its dependencies) resolved into a topic descriptor, "descriptor none" if not.
 * Exit: 0 resolved, 1 no endpoint or not resolved within the wait, 2 DDS error, 3 bad args. */
#include <unistd.h>
#include <getopt.h>
#include "common.h"
/* Exported by libddsc, declared in a header that does not stand alone in this release. */
extern const dds_typeid_t *ddsi_typeinfo_minimal_typeid(const dds_typeinfo_t *typeinfo);

int main(int argc, char **argv)
{
  dds_domainid_t domain = 0; const char *topic = "peers_blob"; int wait_s = 10; bool readers = false; int opt;
  while ((opt = getopt(argc, argv, "d:t:w:r")) != -1) {
    switch (opt) {
      case 'd': domain = (dds_domainid_t)atoi(optarg); break;
      case 't': topic = optarg; break;
      case 'w': wait_s = atoi(optarg); break;
      case 'r': readers = true; break;
      default: fprintf(stderr, "bad args\n"); return 3;
    }
  }
  dds_entity_t pp = dds_create_participant(domain, NULL, NULL); DIE_IF_NEG(pp, "create_participant");
  dds_entity_t rd = dds_create_reader(pp, readers ? DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION : DDS_BUILTIN_TOPIC_DCPSPUBLICATION, NULL, NULL);
  DIE_IF_NEG(rd, "create_reader(builtin)");
  dds_instance_handle_t self = 0;
  DIE_IF_NEG(dds_get_instance_handle(pp, &self), "get_instance_handle");
  const dds_time_t deadline = dds_time() + DDS_SECS(wait_s);
  int rc = 1;
  while (dds_time() < deadline && rc == 1) {
    void *samples[16] = { NULL }; dds_sample_info_t infos[16];
    dds_return_t n = dds_take(rd, samples, infos, 16, 16);
    for (int i = 0; i < n && rc == 1; i++) {
      dds_builtintopic_endpoint_t *e = samples[i];
      if (!infos[i].valid_data || strcmp(e->topic_name, topic) != 0 || e->participant_instance_handle == self) continue;
      const dds_typeinfo_t *ti = NULL;
      if (dds_builtintopic_get_endpoint_type_info(e, &ti) != DDS_RETCODE_OK || ti == NULL) {
        printf("no typeinfo type=\"%s\"\n", e->type_name); fflush(stdout); continue;
      }
      printf("endpoint type=\"%s\"\n", e->type_name); fflush(stdout);
      dds_typeobj_t *obj = NULL;
      dds_duration_t left = deadline - dds_time();
      dds_return_t r = dds_get_typeobj(pp, ddsi_typeinfo_minimal_typeid(ti), left > 0 ? left : 0, &obj);
      if (r != DDS_RETCODE_OK) { printf("typeobj failed %s\n", dds_strretcode(-r)); fflush(stdout); rc = 1; break; }
      printf("typeobj ok\n"); fflush(stdout);
      dds_free_typeobj(obj);
      dds_topic_descriptor_t *desc = NULL;
      left = deadline - dds_time();
      r = dds_create_topic_descriptor(DDS_FIND_SCOPE_GLOBAL, pp, ti, left > 0 ? left : 0, &desc);
      if (r == DDS_RETCODE_OK) { printf("descriptor %s\n", desc->m_typename); dds_delete_topic_descriptor(desc); }
      else printf("descriptor none %s\n", dds_strretcode(-r));
      fflush(stdout);
      rc = 0;
    }
    if (n > 0) dds_return_loan(rd, samples, n);
    if (rc == 1) dds_sleepfor(DDS_MSECS(20));
  }
  if (rc == 1) fprintf(stderr, "type_probe: nothing resolved on '%s' within %ds\n", topic, wait_s);
  dds_delete(pp);
  return rc;
}
