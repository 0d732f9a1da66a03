/* measure COMMAND...: runs COMMAND and prints on standard error one line of figures:
 *   wall W cpu C user U system S rss R others N others_rss O
 * W: seconds from start until COMMAND itself ended; C, U, S: CPU seconds of COMMAND and of
 * every process it started, those that outlived it included (this program is their subreaper
 * and waits for them all); R: COMMAND's own peak resident memory in KiB (with any child it
 * waited for itself); N: how many other processes ended under it; O: the largest peak resident
 * memory among those, in KiB. The exit status is COMMAND's. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds(struct timeval t) { return t.tv_sec + t.tv_usec / 1e6; }

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: measure COMMAND...\n");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t child = fork();
  if (child < 0) {
    perror("measure: fork");
    return 2;
  }
  if (child == 0) {
    execvp(argv[1], argv + 1);
    perror("measure: exec");
    _exit(127);
  }
  int status = 0, result = 0, others = 0;
  long rss = 0, othersRss = 0;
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
      if (usage.ru_maxrss > othersRss) othersRss = usage.ru_maxrss;
    }
  }
  struct rusage all;
  getrusage(RUSAGE_CHILDREN, &all);
  const double user = seconds(all.ru_utime), system = seconds(all.ru_stime);
  const double wall = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  fprintf(stderr, "wall %.4f cpu %.3f user %.3f system %.3f rss %ld others %d others_rss %ld\n",
          wall, user + system, user, system, rss, others, othersRss);
  return result;
}
