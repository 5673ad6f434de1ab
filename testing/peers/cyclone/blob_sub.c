/* blob_sub: receive peers::Blob samples on a topic, print each as hex, exit after N samples or timeout.
 * usage: blob_sub [-d domain] [-t topic] [-n count] [-T timeout_s] [-b] [-l] [-k depth] [-m] [-q] [-P partition]
 * Output: one line per sample: "recv <i> len=<n> <hex>" (none with -q), then
 *   "summary got=<n> span_ms=<first to last> rate=<per s>" and, with -m (the first 8 bytes of each
 *   sample are the writer's CLOCK_MONOTONIC ns), " latency n=.. p50_us=.. p99_us=.. max_us=..".
 * -n 0 receives until the timeout (or SIGINT/SIGTERM) and then exits 0. "blob_sub: matched <n> writer(s)" goes to
 * stderr at the first match, "blob_sub: incompatible qos policy=<id>" each time a writer is refused for its QoS.
 * Exit: 0 got N samples, 1 timeout (fewer than N), 2 DDS error, 3 bad args. */
#include <unistd.h>
#include <getopt.h>
#include <signal.h>
#include "common.h"
#include "Blob.h"

/* SIGINT/SIGTERM end the wait like the timeout: the participant is deleted, so peers hear it leave. */
static volatile sig_atomic_t interrupted = 0;
static void on_signal(int sig) { (void)sig; interrupted = 1; }

int main(int argc, char **argv)
{
  dds_domainid_t domain = 0; const char *topic = "peers_blob"; int count = 1; int timeout_s = 10;
  bool be = false, tl = false, stamp = false, quiet = false, matched = false; int depth = 0; int opt;
  const char *partition = NULL; uint32_t refused = 0;
  while ((opt = getopt(argc, argv, "d:t:n:T:blk:mqP:")) != -1) {
    switch (opt) {
      case 'd': domain = (dds_domainid_t)atoi(optarg); break;
      case 't': topic = optarg; break;
      case 'n': count = atoi(optarg); break;
      case 'T': timeout_s = atoi(optarg); break;
      case 'b': be = true; break;
      case 'l': tl = true; break;
      case 'k': depth = atoi(optarg); break;
      case 'm': stamp = true; break;
      case 'q': quiet = true; break;
      case 'P': partition = optarg; break;
      default: fprintf(stderr, "bad args\n"); return 3;
    }
  }
  dds_entity_t pp = dds_create_participant(domain, NULL, NULL); DIE_IF_NEG(pp, "create_participant");
  dds_entity_t tp = dds_create_topic(pp, &peers_Blob_desc, topic, NULL, NULL); DIE_IF_NEG(tp, "create_topic");
  dds_qos_t *q = make_qos(be, tl, depth);
  dds_entity_t parent = pp;
  if (partition) {
    dds_qos_t *sq = dds_create_qos(); dds_qset_partition1(sq, partition);
    parent = dds_create_subscriber(pp, sq, NULL); DIE_IF_NEG(parent, "create_subscriber");
    dds_delete_qos(sq);
  }
  dds_entity_t rd = dds_create_reader(parent, tp, q, NULL); DIE_IF_NEG(rd, "create_reader");
  dds_delete_qos(q);

  dds_entity_t ws = dds_create_waitset(pp); DIE_IF_NEG(ws, "create_waitset");
  dds_entity_t rc = dds_create_readcondition(rd, DDS_ANY_STATE); DIE_IF_NEG(rc, "create_readcondition");
  DIE_IF_NEG(dds_waitset_attach(ws, rc, rd), "waitset_attach");

  dds_time_t deadline = dds_time() + DDS_SECS(timeout_s);
  int got = 0;
  void *samples[16] = { NULL }; dds_sample_info_t infos[16];
  uint64_t first_ns = 0, last_ns = 0;
  int cap = count > 0 ? count : 1 << 20, nlat = 0;
  uint64_t *lat = stamp ? malloc(sizeof *lat * (size_t)cap) : NULL;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  while ((count == 0 || got < count) && !interrupted) {
    /* Wake at least every 50 ms to report the first match: tests write only once the reader is there. */
    const dds_time_t now = dds_time(), wake = deadline - now > DDS_MSECS(50) ? now + DDS_MSECS(50) : deadline;
    dds_return_t n = dds_waitset_wait_until(ws, NULL, 0, wake);
    DIE_IF_NEG(n, "waitset_wait");
    if (!matched) {
      dds_subscription_matched_status_t st;
      DIE_IF_NEG(dds_get_subscription_matched_status(rd, &st), "get_subscription_matched_status");
      if (st.current_count > 0) { matched = true; fprintf(stderr, "blob_sub: matched %u writer(s)\n", st.current_count); }
    }
    dds_requested_incompatible_qos_status_t iq;
    DIE_IF_NEG(dds_get_requested_incompatible_qos_status(rd, &iq), "get_requested_incompatible_qos_status");
    if (iq.total_count > refused) { refused = iq.total_count; fprintf(stderr, "blob_sub: incompatible qos policy=%u\n", iq.last_policy_id); }
    if (n == 0) { if (wake >= deadline) break; continue; } /* timeout */
    while ((n = dds_take(rd, samples, infos, 16, 16)) > 0) {
      for (int i = 0; i < n; i++) {
        if (!infos[i].valid_data) continue;
        const peers_Blob *s = samples[i];
        const uint64_t now = mono_ns();
        if (got == 0) first_ns = now;
        last_ns = now;
        if (lat && nlat < cap && s->data._length >= 8) lat[nlat++] = now - get_stamp(s->data._buffer);
        if (!quiet) { printf("recv %d len=%u ", got, s->data._length); print_hex(stdout, s->data._buffer, s->data._length); printf("\n"); }
        got++;
      }
      fflush(stdout);
      dds_return_loan(rd, samples, n);
      if (count > 0 && got >= count) break;
    }
    DIE_IF_NEG(n, "take");
  }
  dds_delete(pp);
  print_summary(got, first_ns, last_ns, lat, nlat);
  free(lat);
  if (got < count) { fprintf(stderr, "blob_sub: timeout, got %d of %d\n", got, count); return 1; }
  return 0;
}
