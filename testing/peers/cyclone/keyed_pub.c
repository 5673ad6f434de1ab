/* keyed_pub: the lifecycle of two instances of fixtures::Keyed (@key long id; long value), so that a
 * reader can be checked for what it makes of a dispose and an unregister.
 * usage: keyed_pub [-d domain] [-t topic] [-T timeout_s] [-S settle_ms] [-L linger_ms]
 *   (the options of keyed_fastdds pub)
 *   Waits up to timeout_s for a reader, settles (default 300 ms: our match of the reader is not its match of us),
 *   writes id 7 value 1, disposes id 7, writes id 8 value 2, unregisters id 8 (printing
 *   "sent <what> id=<id>" per step), waits up to timeout_s for the acknowledgements, lingers.
 *   Reliable, volatile, KEEP_ALL: the dispose must not replace the unacknowledged write of its instance.
 * Exit: 0 ok, 1 no matching reader or no acknowledgement in time, 2 DDS error, 3 bad args. */
#include <unistd.h>
#include <getopt.h>
#include "common.h"
#include "Keyed.h"

static void step(const char *what, const fixtures_Keyed *k, dds_return_t rc)
{
  DIE_IF_NEG(rc, what);
  printf("sent %s id=%d\n", what, (int)k->id);
  fflush(stdout);
}

int main(int argc, char **argv)
{
  dds_domainid_t domain = 0; const char *topic = "Tkeyed"; int wait_s = 10, settle_ms = 300, linger_ms = 300; int opt;
  while ((opt = getopt(argc, argv, "d:t:T:S:L:")) != -1) {
    switch (opt) {
      case 'd': domain = (dds_domainid_t)atoi(optarg); break;
      case 't': topic = optarg; break;
      case 'T': wait_s = atoi(optarg); break;
      case 'S': settle_ms = atoi(optarg); break;
      case 'L': linger_ms = atoi(optarg); break;
      default: fprintf(stderr, "bad args\n"); return 3;
    }
  }
  dds_entity_t pp = dds_create_participant(domain, NULL, NULL); DIE_IF_NEG(pp, "create_participant");
  dds_entity_t tp = dds_create_topic(pp, &fixtures_Keyed_desc, topic, NULL, NULL); DIE_IF_NEG(tp, "create_topic");
  dds_qos_t *q = make_qos(false, false, 0);
  dds_entity_t wr = dds_create_writer(pp, tp, q, NULL); DIE_IF_NEG(wr, "create_writer");
  dds_delete_qos(q);

  dds_time_t deadline = dds_time() + DDS_SECS(wait_s);
  dds_publication_matched_status_t st;
  for (;;) {
    DIE_IF_NEG(dds_get_publication_matched_status(wr, &st), "get_publication_matched_status");
    if (st.current_count > 0) break;
    if (dds_time() > deadline) { fprintf(stderr, "keyed_pub: no reader matched on '%s' within %ds\n", topic, wait_s); dds_delete(pp); return 1; }
    dds_sleepfor(DDS_MSECS(20));
  }
  fprintf(stderr, "keyed_pub: matched %u reader(s)\n", st.current_count);
  if (settle_ms > 0) dds_sleepfor(DDS_MSECS(settle_ms));

  const fixtures_Keyed a = {7, 1}, b = {8, 2};
  step("write", &a, dds_write(wr, &a));
  step("dispose", &a, dds_dispose(wr, &a));
  step("write", &b, dds_write(wr, &b));
  step("unregister", &b, dds_unregister_instance(wr, &b));
  int rc = 0;
  dds_return_t ack = dds_wait_for_acks(wr, DDS_SECS(wait_s));
  if (ack < 0) { fprintf(stderr, "keyed_pub: wait_for_acks: %s\n", dds_strretcode(-ack)); rc = 1; }
  if (linger_ms > 0) dds_sleepfor(DDS_MSECS(linger_ms));
  dds_delete(pp);
  return rc;
}
