/* A wall clock that a test can step under a running process (LD_PRELOAD):
 * CLOCK_REALTIME as clock_gettime, gettimeofday and time read it is shifted by
 * the whole seconds written in the file that WALL_CLOCK_OFFSET_FILE names (read
 * again at most ten times a second); every other clock, the steady one and the
 * timers' absolute deadlines included, is left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static clock_gettime_fn real_clock_gettime(void) {
  static clock_gettime_fn fn;
  if (fn == NULL) fn = (clock_gettime_fn)dlsym(RTLD_NEXT, "clock_gettime");
  return fn;
}

static long offset_seconds(void) {
  static __thread long offset;
  static __thread long long read_at = -1; /* monotonic tenths of a second */
  struct timespec now;
  if (real_clock_gettime()(CLOCK_MONOTONIC_COARSE, &now) != 0) return offset;
  const long long tenths = (long long)now.tv_sec * 10 + now.tv_nsec / 100000000;
  if (tenths == read_at) return offset;
  read_at = tenths;
  const char* path = getenv("WALL_CLOCK_OFFSET_FILE");
  if (path == NULL) return offset;
  FILE* f = fopen(path, "re");
  if (f == NULL) return offset;
  long v = 0;
  if (fscanf(f, "%ld", &v) == 1) offset = v;
  fclose(f);
  return offset;
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  const int r = real_clock_gettime()(id, ts);
  if (r == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) ts->tv_sec += offset_seconds();
  return r;
}

int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return -1;
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out != NULL) *out = ts.tv_sec;
  return ts.tv_sec;
}
