/* blob_pub: publish N samples of peers::Blob (sequence<octet>) on a topic.
 * usage: blob_pub [-d domain] [-t topic] [-n count] [-p payload] [-i interval_ms]
 *                 [-w match_wait_s] [-b] [-l] [-k depth] [-s] [-m] [-q] [-S settle_ms] [-L linger_ms] [-P partition]
 *   payload: "hex:0102ff", "file:/path" (raw bytes), "str:text" or plain text;
 *   -s: append a 4-byte big-endian sequence number to each sample.
 *   -m: latency mode: the first 8 bytes of each sample are CLOCK_MONOTONIC ns (LE) at the write
 *       (the payload is zero-padded to 8 bytes first); -q: no line per sample.
 *   -b best-effort (default reliable), -l transient-local (default volatile),
 *   -k depth: KEEP_LAST depth (0 = KEEP_ALL, default 0)
 *   -S settle_ms: after the first match, wait this long before writing (default 250)
 *   -L linger_ms: sleep this long after the last write (+ack wait) before deleting the writer
 *   -P partition: publish in that partition; while waiting for a reader, "blob_pub: incompatible qos policy=<id>"
 *       goes to stderr each time a reader is refused for its QoS
 * Exit: 0 ok, 1 no matching reader within -w seconds, 2 DDS error, 3 bad args. */
#include <unistd.h>
#include <getopt.h>
#include "common.h"
#include "Blob.h"

int main(int argc, char **argv)
{
  dds_domainid_t domain = 0; const char *topic = "peers_blob"; int count = 1;
  const char *payload = "hex:00010203"; int interval_ms = 10; int wait_s = 10;
  bool be = false, tl = false, seqno = false, stamp = false, quiet = false; int depth = 0; int linger_ms = 0; int settle_ms = 250; int opt;
  const char *partition = NULL; uint32_t refused = 0;
  while ((opt = getopt(argc, argv, "d:t:n:p:i:w:blk:smqL:S:P:")) != -1) {
    switch (opt) {
      case 'd': domain = (dds_domainid_t)atoi(optarg); break;
      case 't': topic = optarg; break;
      case 'n': count = atoi(optarg); break;
      case 'p': payload = optarg; break;
      case 'i': interval_ms = atoi(optarg); break;
      case 'w': wait_s = atoi(optarg); break;
      case 'b': be = true; break;
      case 'l': tl = true; break;
      case 'k': depth = atoi(optarg); break;
      case 's': seqno = true; break;
      case 'm': stamp = true; break;
      case 'q': quiet = true; break;
      case 'L': linger_ms = atoi(optarg); break;
      case 'S': settle_ms = atoi(optarg); break;
      case 'P': partition = optarg; break;
      default: fprintf(stderr, "bad args\n"); return 3;
    }
  }
  uint32_t plen; uint8_t *pbytes = parse_bytes(payload, &plen);
  if (stamp && plen < 8) {
    uint8_t *b = calloc(8, 1);
    memcpy(b, pbytes, plen);
    free(pbytes); pbytes = b; plen = 8;
  }

  dds_entity_t pp = dds_create_participant(domain, NULL, NULL); DIE_IF_NEG(pp, "create_participant");
  dds_entity_t tp = dds_create_topic(pp, &peers_Blob_desc, topic, NULL, NULL); DIE_IF_NEG(tp, "create_topic");
  dds_qos_t *q = make_qos(be, tl, depth);
  dds_entity_t parent = pp;
  if (partition) {
    dds_qos_t *pq = dds_create_qos(); dds_qset_partition1(pq, partition);
    parent = dds_create_publisher(pp, pq, NULL); DIE_IF_NEG(parent, "create_publisher");
    dds_delete_qos(pq);
  }
  dds_entity_t wr = dds_create_writer(parent, tp, q, NULL); DIE_IF_NEG(wr, "create_writer");
  dds_delete_qos(q);
  DIE_IF_NEG(dds_set_status_mask(wr, DDS_PUBLICATION_MATCHED_STATUS), "set_status_mask");

  /* wait for at least one matching reader (skip with -w 0, e.g. for transient-local late joiners) */
  if (wait_s > 0) {
    dds_time_t deadline = dds_time() + DDS_SECS(wait_s);
    dds_publication_matched_status_t st;
    for (;;) {
      DIE_IF_NEG(dds_get_publication_matched_status(wr, &st), "get_publication_matched_status");
      if (st.current_count > 0) break;
      dds_offered_incompatible_qos_status_t iq;
      DIE_IF_NEG(dds_get_offered_incompatible_qos_status(wr, &iq), "get_offered_incompatible_qos_status");
      if (iq.total_count > refused) { refused = iq.total_count; fprintf(stderr, "blob_pub: incompatible qos policy=%u\n", iq.last_policy_id); }
      if (dds_time() > deadline) { fprintf(stderr, "blob_pub: no reader matched on '%s' within %ds\n", topic, wait_s); dds_delete(pp); return 1; }
      dds_sleepfor(DDS_MSECS(20));
    }
    fprintf(stderr, "blob_pub: matched %u reader(s)\n", st.current_count);
    /* our match != the remote reader's match of us: a VOLATILE remote reader misses earlier samples */
    if (settle_ms > 0) dds_sleepfor(DDS_MSECS(settle_ms));
  }

  peers_Blob s;
  uint8_t *buf = malloc(plen + 4);
  for (int i = 0; i < count; i++) {
    uint32_t n = plen;
    memcpy(buf, pbytes, plen);
    if (seqno) { buf[n++] = (uint8_t)(i >> 24); buf[n++] = (uint8_t)(i >> 16); buf[n++] = (uint8_t)(i >> 8); buf[n++] = (uint8_t)i; }
    s.data._buffer = buf; s.data._length = n; s.data._maximum = n; s.data._release = false;
    if (stamp) put_stamp(buf, mono_ns());
    DIE_IF_NEG(dds_write(wr, &s), "write");
    if (!quiet) { printf("sent %d len=%u ", i, n); print_hex(stdout, buf, n); printf("\n"); fflush(stdout); }
    if (interval_ms > 0 && i + 1 < count) dds_sleepfor(DDS_MSECS(interval_ms));
  }
  /* reliable: make sure everything is acked before tearing down */
  if (!be) {
    dds_return_t rc = dds_wait_for_acks(wr, DDS_SECS(5));
    if (rc < 0) fprintf(stderr, "blob_pub: wait_for_acks: %s\n", dds_strretcode(-rc));
  }
  if (linger_ms > 0) dds_sleepfor(DDS_MSECS(linger_ms));
  free(buf); free(pbytes);
  dds_delete(pp);
  return 0;
}
