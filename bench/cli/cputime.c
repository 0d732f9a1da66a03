/* cputime COMMAND...: runs COMMAND and prints, on standard error, the user and system CPU
 * seconds of it and of every process it started, those that outlived it included (it is their
 * subreaper and waits for them all). */
#include <errno.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: cputime COMMAND...\n");
    return 2;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0, result = 0;
  for (;;) {
    pid_t done = wait(&status);
    if (done < 0 && errno == ECHILD) break;
    if (done == child) result = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  const double user = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6;
  const double system = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  fprintf(stderr, "cpu %.3f user %.3f system %.3f\n", user + system, user, system);
  return result;
}
