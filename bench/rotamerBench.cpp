// Getting the backbone-dependent rotamers of every residue of bpti (Google Benchmark): through
// the packing library's embedded compact libraries (RotamerLibraries, what 'cpair pack' and
// 'cpair conformers' do) and through BALL's RotamerLibrary reading and sorting the text file
// (what they did before). Each iteration is a whole run: library opened, every set built with
// its residue as template. Peak resident memory comes from one run in a fresh child process,
// against a child that only reads the structure.
//
//   cmake --build build-bench --target cpair_rotamer_bench
//   build-bench/bench/cpair_rotamer_bench

#include "rotamerSets.h"

#include <ballData.h>

#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace
{
  struct Structure
  {
    BALL::FragmentDB fragments{""};
    BALL::System system;

    Structure()
    {
      cpair::pack::readStructure(BallData::find("structures/bpti.pdb"), fragments, system);
    }
  };

  /// Rotamers of every residue with a side chain: returns how many, so nothing is optimised out.
  std::size_t compactRun(const Structure& structure)
  {
    cpair::pack::RotamerLibraries libraries;
    std::size_t rotamers = 0;
    for (auto residue = structure.system.beginResidue(); +residue; ++residue)
    {
      if (libraries.hasRotamers("bbdep", residue->getName()))
      {
        rotamers += libraries.rotamers(*residue, *residue, "bbdep", true, "bench")
                      .set.getNumberOfRotamers();
      }
    }
    return rotamers;
  }

  float wrapDegrees(double degrees)
  {
    const double wrapped = std::fmod(degrees + 180.0, 360.0);
    return static_cast<float>((wrapped < 0.0 ? wrapped + 360.0 : wrapped) - 180.0);
  }

  /// The same through BALL's reader, as RotamerLibraries did it before.
  std::size_t ballRun(const Structure& structure)
  {
    BALL::RotamerLibrary bbdep(BallData::find("rotamers/bbdep02.May.lib"), structure.fragments);
    bbdep.sort();
    std::unique_ptr<BALL::RotamerLibrary> bbind;
    std::size_t rotamers = 0;
    for (auto residue = structure.system.beginResidue(); +residue; ++residue)
    {
      const BALL::String name = residue->getName();
      if (!bbdep.hasRotamers(name))
      {
        continue;
      }
      BALL::ResidueRotamerSet* set = nullptr;
      if (residue->hasTorsionPhi() && residue->hasTorsionPsi())
      {
        set = bbdep.getRotamerSet(name, wrapDegrees(residue->getTorsionPhi().toDegree()),
                                  wrapDegrees(residue->getTorsionPsi().toDegree()));
      }
      else
      {
        if (!bbind)
        {
          bbind = std::make_unique<BALL::RotamerLibrary>(
            BallData::find("rotamers/bbind02.May.lib"), structure.fragments);
          bbind->sort();
        }
        set = bbind->getRotamerSet(name);
      }
      BALL::ResidueRotamerSet copy(*set);
      if (!copy.setTemplateResidue(*residue, set->getNumberOfTorsions()))
      {
        throw std::runtime_error("no side-chain torsions in " + std::string(name));
      }
      rotamers += copy.getNumberOfRotamers();
    }
    return rotamers;
  }

  const Structure& structure()
  {
    static const Structure read;
    return read;
  }

  void compact(benchmark::State& state)
  {
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(compactRun(structure()));
    }
    state.counters["rotamers"] = static_cast<double>(compactRun(structure()));
  }

  void ballText(benchmark::State& state)
  {
    for (auto _ : state)
    {
      benchmark::DoNotOptimize(ballRun(structure()));
    }
    state.counters["rotamers"] = static_cast<double>(ballRun(structure()));
  }

  /// Peak RSS in MB of this program run as `--child MODE` through cpair_bench_peak.
  double childPeakMegabytes(const std::string& mode)
  {
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0)
    {
      throw std::runtime_error("cannot find this program's path");
    }
    const std::string report =
      (std::filesystem::temp_directory_path() / ("cpair-rotamer-bench-" + std::to_string(::getpid())))
        .string();
    std::vector<std::string> arguments = {CPAIR_BENCH_PEAK_PATH, report, self, "--child", mode};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
    {
      argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    int status = 0;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0
        || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
      throw std::runtime_error("cpair_bench_peak failed");
    }
    int code = -1;
    double seconds = 0.0;
    long max_rss_kb = 0;
    std::ifstream in(report);
    if (!(in >> code >> seconds >> max_rss_kb) || code != 0)
    {
      throw std::runtime_error("the child run '" + mode + "' failed");
    }
    std::remove(report.c_str());
    return static_cast<double>(max_rss_kb) / 1024.0;
  }

  void peakMemory(benchmark::State& state, const std::string& mode)
  {
    double peak = 0.0;
    double idle = 0.0;
    try
    {
      for (auto _ : state)
      {
        peak = childPeakMegabytes(mode);
      }
      idle = childPeakMegabytes("idle");
    }
    catch (const std::exception& error)
    {
      state.SkipWithError(error.what());
      return;
    }
    state.counters["peak_MB"] = peak;
    state.counters["over_idle_MB"] = peak - idle;
  }

  int child(const std::string& mode)
  {
    const Structure read;
    const std::size_t rotamers = mode == "compact" ? compactRun(read)
                                 : mode == "ball"  ? ballRun(read)
                                                   : 0;
    return rotamers > 0 || mode == "idle" ? 0 : 1;
  }
}

BENCHMARK(compact)->Unit(benchmark::kMillisecond);
BENCHMARK(ballText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(peakMemory, compact, std::string("compact"))
  ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(peakMemory, ballText, std::string("ball"))
  ->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

int main(int argc, char** argv)
{
  BallData::ensureDataPath();
  if (argc == 3 && std::string(argv[1]) == "--child")
  {
    return child(argv[2]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
