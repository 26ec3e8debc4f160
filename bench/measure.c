/* Runs one command and prints what it cost: exit status, wall time, user
 * and system CPU time (microseconds) and peak resident memory (KiB) of the
 * command and every descendant it waited for (the largest single process,
 * as getrusage reports it).
 *
 * The bench drives everything from Python, but a child forked from the
 * Python process would report Python's own resident size as its peak: the
 * kernel carries the forked image's high-water mark across exec. This
 * launcher is small, so its fork hides nothing.
 *
 * Usage: measure SECONDS OUTPUT COMMAND [ARG...]
 * The command runs in a session of its own with stdout and stderr in
 * OUTPUT; after SECONDS, or when the launcher is interrupted, the whole
 * session is killed. Prints
 * "STATUS WALL_US USER_US SYS_US MAXRSS_KIB MINFLT"; STATUS is the exit code,
 * or 128 + the signal; MINFLT counts the minor page faults.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static volatile pid_t child;

static void onAlarm(int sig) {
  (void)sig;
  if (child > 0) kill(-child, SIGKILL);
}

/* Interrupted: the command goes with the launcher. */
static void onStop(int sig) {
  if (child > 0) kill(-child, SIGKILL);
  _exit(128 + sig);
}

static long long micros(const struct timeval *t) {
  return (long long)t->tv_sec * 1000000 + t->tv_usec;
}

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: measure SECONDS OUTPUT COMMAND [ARG...]\n");
    return 2;
  }
  unsigned seconds = (unsigned)atoi(argv[1]);
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    perror("measure: output");
    return 2;
  }
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) {
    perror("measure: fork");
    return 2;
  }
  if (pid == 0) {
    setsid();
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[3], argv + 3);
    _exit(127);
  }
  child = pid;
  signal(SIGALRM, onAlarm);
  signal(SIGINT, onStop);
  signal(SIGTERM, onStop);
  signal(SIGHUP, onStop);
  alarm(seconds);
  int status = 0;
  struct rusage ru;
  while (wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) {
      perror("measure: wait4");
      return 2;
    }
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  alarm(0);
  kill(-pid, SIGKILL); /* nothing of the command may outlive it */
  long long wall =
      (long long)(end.tv_sec - start.tv_sec) * 1000000 + (end.tv_nsec - start.tv_nsec) / 1000;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  printf("%d %lld %lld %lld %ld %ld\n", code, wall, micros(&ru.ru_utime), micros(&ru.ru_stime),
         ru.ru_maxrss, ru.ru_minflt);
  return 0;
}
