/* Shared helpers for the Cyclone DDS interop peers (pub/sub/spy). */
#ifndef PEERS_COMMON_H
#define PEERS_COMMON_H
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ctype.h>
#include <stdbool.h>
#include <stdint.h>
#include <time.h>
#include "dds/dds.h"

#define DIE_IF_NEG(x, what) do { if ((x) < 0) { fprintf(stderr, "%s: %s\n", (what), dds_strretcode(-(x))); exit(2); } } while (0)

/* Parse "hex:0a0b0c", "file:/path" (raw bytes), "str:hello" or plain "hello" (taken as bytes). Returns malloc'd buffer. */
static inline uint8_t *parse_bytes(const char *s, uint32_t *len)
{
  if (strncmp(s, "file:", 5) == 0) {
    FILE *f = fopen(s + 5, "rb");
    if (!f) { perror(s + 5); exit(3); }
    fseek(f, 0, SEEK_END); long n = ftell(f); fseek(f, 0, SEEK_SET);
    uint8_t *b = malloc((size_t)n + 1);
    if (n > 0 && fread(b, 1, (size_t)n, f) != (size_t)n) { perror("fread"); exit(3); }
    fclose(f);
    *len = (uint32_t)n;
    return b;
  }
  if (strncmp(s, "hex:", 4) == 0) {
    s += 4;
    size_t n = strlen(s);
    if (n % 2) { fprintf(stderr, "odd hex length\n"); exit(3); }
    uint8_t *b = malloc(n / 2 + 1);
    for (size_t i = 0; i < n / 2; i++) {
      unsigned v;
      if (sscanf(s + 2 * i, "%2x", &v) != 1) { fprintf(stderr, "bad hex\n"); exit(3); }
      b[i] = (uint8_t)v;
    }
    *len = (uint32_t)(n / 2);
    return b;
  }
  if (strncmp(s, "str:", 4) == 0) s += 4;
  *len = (uint32_t)strlen(s);
  uint8_t *b = malloc(*len + 1);
  memcpy(b, s, *len);
  return b;
}

static inline void print_hex(FILE *f, const uint8_t *b, uint32_t n)
{
  for (uint32_t i = 0; i < n; i++) fprintf(f, "%02x", b[i]);
}

/* Latency mode: the first 8 bytes of a sample carry the writer's CLOCK_MONOTONIC time in nanoseconds,
 * little-endian, so that any hop in between (the bridge, CoAP) can be timed on one machine. */
static inline uint64_t mono_ns(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
static inline void put_stamp(uint8_t *b, uint64_t ns)
{
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)(ns >> (8 * i));
}
static inline uint64_t get_stamp(const uint8_t *b)
{
  uint64_t ns = 0;
  for (int i = 0; i < 8; i++) ns |= (uint64_t)b[i] << (8 * i);
  return ns;
}

static int cmp_u64(const void *a, const void *b)
{
  const uint64_t x = *(const uint64_t *)a, y = *(const uint64_t *)b;
  return x < y ? -1 : x > y;
}
/* One summary line: samples, first-to-last rate and, with latencies, p50/p99/max in microseconds. */
static inline void print_summary(int got, uint64_t first_ns, uint64_t last_ns, uint64_t *lat, int nlat)
{
  const double span_s = got > 1 ? (double)(last_ns - first_ns) / 1e9 : 0.0;
  printf("summary got=%d span_ms=%.1f rate=%.0f/s", got, span_s * 1e3, span_s > 0 ? (got - 1) / span_s : 0.0);
  if (nlat > 0) {
    qsort(lat, (size_t)nlat, sizeof *lat, cmp_u64);
    printf(" latency n=%d p50_us=%.1f p99_us=%.1f max_us=%.1f", nlat, lat[nlat / 2] / 1e3,
           lat[(size_t)((nlat - 1) * 0.99)] / 1e3, lat[nlat - 1] / 1e3);
  }
  printf("\n");
  fflush(stdout);
}

/* Reliability/durability from flags. */
static inline dds_qos_t *make_qos(bool best_effort, bool transient_local, int depth)
{
  dds_qos_t *q = dds_create_qos();
  if (best_effort) dds_qset_reliability(q, DDS_RELIABILITY_BEST_EFFORT, 0);
  else dds_qset_reliability(q, DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  dds_qset_durability(q, transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  if (depth <= 0) dds_qset_history(q, DDS_HISTORY_KEEP_ALL, 0);
  else dds_qset_history(q, DDS_HISTORY_KEEP_LAST, depth);
  return q;
}
#endif
