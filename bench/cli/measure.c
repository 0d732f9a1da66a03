/* measure COMMAND...: runs COMMAND and prints on standard error one line of figures:
 *   wall W cpu C user U system S rss R others N others_rss O
 * W: seconds from start until COMMAND itself ended; C, U, S: CPU seconds of COMMAND and of
 * every process it started, those that outlived it included (this program is their subreaper
 * and waits for them all); R: COMMAND's own peak resident memory in KiB; N: how many other
 * processes ended under it; O: the largest peak resident memory among those, in KiB, sampled
 * every 50 ms from /proc by a thread of this program. (Their own rusage is no use for that: a process started with vfork
 * and exec, as posix_spawn does, takes the peak of its parent's memory as its own.) COMMAND
 * runs in a process group of its own, which its descendants share. The exit status is
 * COMMAND's. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }

/* The largest VmHWM among the processes of group `group` other than `leader`. */
static long groupPeak(pid_t group, pid_t leader) {
  long peak = 0;
  DIR* proc = opendir("/proc");
  if (proc == NULL) return 0;
  struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    const pid_t pid = (pid_t)atoi(entry->d_name);
    if (pid <= 0 || pid == leader) continue;
    char path[64], line[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* stat = fopen(path, "r");
    if (stat == NULL) continue;
    const size_t n = fread(line, 1, sizeof line - 1, stat);
    fclose(stat);
    line[n] = 0;
    const char* close = strrchr(line, ')');
    int ppid = 0, pgrp = 0;
    char state = 0;
    if (close == NULL || sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp != group) continue;
    snprintf(path, sizeof path, "/proc/%d/status", (int)pid);
    FILE* status = fopen(path, "r");
    if (status == NULL) continue;
    while (fgets(line, sizeof line, status) != NULL) {
      long kib = 0;
      if (sscanf(line, "VmHWM: %ld", &kib) == 1 && kib > peak) peak = kib;
    }
    fclose(status);
  }
  closedir(proc);
  return peak;
}

static pid_t gGroup = 0;
static volatile int gDone = 0;
static long gOthersPeak = 0;

static void* sample(void* unused) {
  (void)unused;
  while (!gDone) {
    const long peak = groupPeak(gGroup, gGroup);
    if (peak > gOthersPeak) gOthersPeak = peak;
    const struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measure COMMAND...\n");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  end = start;
  pid_t child = fork();
  if (child < 0) {
    perror("measure: fork");
    return 2;
  }
  if (child == 0) {
    setpgid(0, 0);
    execvp(argv[1], argv + 1);
    perror("measure: exec");
    _exit(127);
  }
  setpgid(child, child);
  gGroup = child;
  pthread_t sampler;
  const int sampling = pthread_create(&sampler, NULL, sample, NULL) == 0;
  int status = 0, result = 0, others = 0;
  long rss = 0;
  for (;;) {
    struct rusage usage;
    pid_t done = wait4(-1, &status, 0, &usage);
    if (done < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (done == child) {
      clock_gettime(CLOCK_MONOTONIC, &end);
      result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      rss = usage.ru_maxrss;
    } else {
      ++others;
    }
  }
  gDone = 1;
  if (sampling) pthread_join(sampler, NULL);
  const long othersRss = gOthersPeak;
  struct rusage all;
  getrusage(RUSAGE_CHILDREN, &all);
  const double user = seconds(all.ru_utime), system = seconds(all.ru_stime);
  const double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  fprintf(stderr, "wall %.4f cpu %.4f user %.4f system %.4f rss %ld others %d others_rss %ld\n",
          wall, user + system, user, system, rss, others, othersRss);
  return result;
}
