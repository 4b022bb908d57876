// cpair table FIRST SECOND -o TABLE: the side-chain pair energy table of two conformer sets,
// written by ConformerPairEnergyCalculator. The options map one to one onto the library's
// option keys; an option not given leaves the library's default in force.

#include "atomicOutput.h"
#include "commandLine.h"
#include "commands.h"
#include "energyOptions.h"

#include <conformerPairEnergyCalculator.h>

#include <BALL/COMMON/exception.h>
#include <BALL/DATATYPE/options.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>


#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace cpair::cli
{
  namespace
  {
    std::string replaceAll(std::string text, const std::string& from, const std::string& to)
    {
      for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      {
        text.replace(at, from.size(), to);
      }
      return text;
    }

    struct TableArguments
    {
      std::string first;
      std::string second;
      std::string output;
      bool components = false;
      unsigned threads = 0; // 0: one per core
      EnergyArguments energy;
    };

    /** Runs task(k) for k in [0, count) on up to `threads` threads, this one among them, each
        taking the next task when it is free; the first exception is passed on once all have
        stopped. The tasks are the calculator's rows, which read only flat arrays built before
        (BALL itself is not thread-safe). A signal that ends the run reaches the handler of
        AtomicOutput on whichever thread takes it; the handler removes the temporary file and
        ends the whole process. */
    void runOnThreads(unsigned threads, std::size_t count,
                      const std::function<void(std::size_t)>& task)
    {
      std::atomic<std::size_t> next{0};
      std::atomic<bool> failed{false};
      std::exception_ptr failure;
      std::mutex failure_lock;
      const auto work = [&] {
        for (std::size_t k = next++; k < count && !failed; k = next++)
        {
          try
          {
            task(k);
          }
          catch (...)
          {
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure)
            {
              failure = std::current_exception();
            }
            failed = true;
          }
        }
      };
      std::vector<std::thread> helpers;
      const std::size_t wanted = std::min<std::size_t>(threads, count);
      for (std::size_t t = 1; t < wanted; ++t)
      {
        try
        {
          helpers.emplace_back(work);
        }
        catch (const std::system_error&)
        {
          break; // no more threads to be had: the ones running share the rest
        }
      }
      work();
      for (std::thread& helper : helpers)
      {
        helper.join();
      }
      if (failure)
      {
        std::rethrow_exception(failure);
      }
    }

    void writeTable(const CLI::App& app, const TableArguments& arguments)
    {
      const BALL::Options options = energyOptions(app, arguments.energy);
      checkInputFile(arguments.first, "conformer file");
      checkInputFile(arguments.second, "conformer file");
      refuseOutputOverInputs(arguments.output, {arguments.first, arguments.second});

      AtomicOutput table(arguments.output, "table file");
      try
      {
        ConformerPairEnergyCalculator calculator(arguments.first, arguments.second, table.path(),
                                                 options);
        const unsigned threads = usableThreads(arguments.threads);
        if (threads == 1)
        {
          calculator.calculateEnergies(arguments.components, arguments.energy.es_weight);
        }
        else
        {
          calculator.calculateEnergies(
            arguments.components, arguments.energy.es_weight,
            [threads](std::size_t count, const std::function<void(std::size_t)>& task) {
              runOnThreads(threads, count, task);
            });
        }
      }
      catch (BALL::Exception::GeneralException& error)
      {
        // The library names the file it writes, the temporary one; the user named the target.
        error.setMessage(replaceAll(error.getMessage(), table.path(), arguments.output));
        throw;
      }
      table.commit();
    }
  }

  int tableCommand(int argc, char** argv)
  {
    CLI::App app{"Writes the pair energy table of two conformer sets: the side-chain van der "
                 "Waals plus electrostatic energy (kcal/mol) of every conformer of FIRST (rows) "
                 "with every conformer of SECOND (columns). A conformer file is a PDB file in "
                 "which every residue is one conformer of one position.",
                 "cpair table"};
    configureApp(app);
    TableArguments arguments;

    app.add_option("FIRST", arguments.first, "Conformer set of the rows (PDB)")
      ->required()
      ->option_text("PDB");
    app.add_option("SECOND", arguments.second, "Conformer set of the columns (PDB)")
      ->required()
      ->option_text("PDB");
    app.add_option("-o,--output", arguments.output,
                   "Table file to write, '-' for standard output; written completely or not at "
                   "all")
      ->required()
      ->option_text("TABLE");
    app.add_flag("--components", arguments.components,
                 "Write the van der Waals and the electrostatic energy of each pair instead of "
                 "their total");
    app.add_option("--threads", arguments.threads,
                   "Number of threads computing the rows (default, and at most: one per core); "
                   "the table is the same whatever the number")
      ->option_text("N")
      ->check(positiveCount());
    addEnergyOptions(app, arguments.energy);

    return runCommand(app, argc, argv, [&] { writeTable(app, arguments); });
  }
}
