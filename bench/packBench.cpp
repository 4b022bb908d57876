// End-to-end time of 'cpair pack' (Google Benchmark): the command-line tool run as a child
// process on BALL's bpti.pdb and on the protein chain of BALL's 1A1F.pdb, with one worker
// process and with one per core. Target cpair_pack_bench of bench/CMakeLists.txt:
//
//   cmake --build build-bench --target cpair_pack_bench
//   build-bench/bench/cpair_pack_bench [--benchmark_repetitions=3]
//
// CPAIR names the tool (default: the one this build made), BALL_DATA_PATH BALL's data folder
// (default /usr/share/BALL-1.5). toulbar2 must be on PATH. Each run writes to a fresh folder
// under the temporary folder, removed afterwards.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace
{
  std::string environment(const char* name, const std::string& fallback)
  {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
  }

#ifdef CPAIR_PACK_BENCH_CLI
  const std::string cpair = environment("CPAIR", CPAIR_PACK_BENCH_CLI);
#else
  const std::string cpair = environment("CPAIR", "build/tools/cpair");
#endif
  const std::string data = environment("BALL_DATA_PATH", "/usr/share/BALL-1.5");
  const fs::path scratch =
    fs::temp_directory_path() / ("cpair-pack-bench-" + std::to_string(::getpid()));

  /// The protein chain A of 1A1F (its DNA and zinc left out), written once.
  std::string zincFingerChain()
  {
    static const std::string path = [] {
      fs::create_directories(scratch);
      const std::string written = (scratch / "1a1f-A.pdb").string();
      std::ifstream in(data + "/structures/1A1F.pdb");
      std::ofstream out(written);
      for (std::string line; std::getline(in, line);)
      {
        if ((line.rfind("ATOM", 0) == 0 || line.rfind("TER", 0) == 0) && line.size() > 21
            && line[21] == 'A')
        {
          out << line << '\n';
        }
      }
      return written;
    }();
    return path;
  }

  /// Runs cpair with the arguments, its output thrown away; throws unless it succeeds.
  void run(std::vector<std::string> arguments)
  {
    arguments.insert(arguments.begin(), cpair);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    const int failed = posix_spawn(&child, cpair.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (failed != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)
        || WEXITSTATUS(status) != 0)
    {
      throw std::runtime_error("cpair pack failed; is CPAIR=" + cpair + " right?");
    }
  }

  void pack(benchmark::State& state, const std::string& structure, int workers)
  {
    const std::string out = (scratch / "out").string();
    const unsigned threads =
      workers > 0 ? static_cast<unsigned>(workers) : std::thread::hardware_concurrency();
    for (auto _ : state)
    {
      state.PauseTiming();
      fs::remove_all(out);
      state.ResumeTiming();
      try
      {
        run({"pack", structure, "-o", out, "--threads", std::to_string(threads)});
      }
      catch (const std::exception& error)
      {
        state.SkipWithError(error.what());
        break;
      }
    }
    state.counters["workers"] = threads;
    fs::remove_all(out);
  }

  void bptiOneWorker(benchmark::State& state) { pack(state, data + "/structures/bpti.pdb", 1); }
  void bptiAllCores(benchmark::State& state) { pack(state, data + "/structures/bpti.pdb", 0); }
  void zincFingerOneWorker(benchmark::State& state) { pack(state, zincFingerChain(), 1); }
  void zincFingerAllCores(benchmark::State& state) { pack(state, zincFingerChain(), 0); }
}

BENCHMARK(bptiOneWorker)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(bptiAllCores)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(zincFingerOneWorker)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(zincFingerAllCores)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

int main(int argc, char** argv)
{
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(scratch);
  return 0;
}
