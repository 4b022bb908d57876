// Runs a command and reports its exit status, wall time and peak resident memory:
//
//   cpair_bench_peak REPORT COMMAND [ARGUMENTS...]
//
// writes "STATUS SECONDS MAX_RSS_KB" to REPORT. A separate small program, because the peak
// RSS that the kernel reports for a child includes the memory of the process it was forked
// from before exec; forked from this program that is next to nothing, forked from the
// benchmark it would be the benchmark's own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
  if (argc < 3)
  {
    std::fprintf(stderr, "usage: cpair_bench_peak REPORT COMMAND [ARGUMENTS...]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0)
  {
    std::perror("fork");
    return 2;
  }
  if (pid == 0)
  {
    execv(argv[2], argv + 2);
    std::perror(argv[2]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
  {
    std::perror("wait4");
    return 2;
  }
  const double seconds =
    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* report = std::fopen(argv[1], "w");
  if (report == nullptr)
  {
    std::perror(argv[1]);
    return 2;
  }
  std::fprintf(report, "%d %.6f %ld\n", code, seconds, usage.ru_maxrss);
  std::fclose(report);
  return 0;
}
