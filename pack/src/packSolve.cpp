#include "packSolve.h"

#include "packError.h"
#include "stagedFile.h"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cpair::pack
{
  namespace
  {
    constexpr double cost_cap = 10000.0;

    std::string formatCost(double cost)
    {
      std::string text = fmt::format("{:.4f}", std::min(cost, cost_cap));
      if (text.find_first_not_of("-0.") == std::string::npos)
      {
        text = "0.0000";
      }
      return text;
    }

    void writeNetwork(const std::string& path, const EnergyTables& tables,
                      const NetworkNames& names)
    {
      std::string text;
      const double bound =
        static_cast<double>(tables.unary.size() + tables.pairs.size()) * cost_cap + 1.0;
      text += fmt::format("{{\n  \"problem\": {{\"name\": \"cpair_pack\", \"mustbe\": \"<{:.4f}\"}},\n",
                          bound);
      text += "  \"variables\": {\n";
      for (std::size_t p = 0; p < names.variables.size(); ++p)
      {
        text += "    \"" + names.variables[p] + "\": [";
        for (std::size_t v = 0; v < names.values[p].size(); ++v)
        {
          text += (v > 0 ? ", \"" : "\"") + names.values[p][v] + "\"";
        }
        text += p + 1 < names.variables.size() ? "],\n" : "]\n";
      }
      text += "  },\n  \"functions\": {\n";
      const char* separator = "";
      for (std::size_t p = 0; p < tables.unary.size(); ++p)
      {
        text += fmt::format("{}    \"u_{}\": {{\"scope\": [\"{}\"], \"costs\": [", separator,
                            names.variables[p], names.variables[p]);
        for (std::size_t v = 0; v < tables.unary[p].size(); ++v)
        {
          text += (v > 0 ? ", " : "") + formatCost(tables.unary[p][v]);
        }
        text += "]}";
        separator = ",\n";
      }
      for (const PairBlock& block : tables.pairs)
      {
        text += fmt::format("{}    \"b_{}-{}\": {{\"scope\": [\"{}\", \"{}\"], \"costs\": [",
                            separator, names.variables[block.first], names.variables[block.second],
                            names.variables[block.first], names.variables[block.second]);
        for (std::size_t k = 0; k < block.energies.size(); ++k)
        {
          text += (k == 0 ? "" : ", ") + formatCost(block.energies[k]);
        }
        text += "]}";
      }
      text += "\n  }\n}\n";
      std::ofstream out(path, std::ios::binary);
      out << text;
      out.close();
      if (!out)
      {
        throw PackError("cannot write problem file '" + path + "'");
      }
    }

    std::string readAll(const std::string& path)
    {
      std::ifstream in(path);
      std::ostringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }

  SolveOutcome solvePacking(const EnergyTables& tables, const NetworkNames& names,
                            const std::string& folder, const PackSettings& settings,
                            const std::string& toulbar2, const RunControl& control)
  {
    {
      StagedFile problem(folder + "/problem.cfn", "problem file");
      writeNetwork(problem.path(), tables, names);
      problem.commit();
    }
    StagedFile log(folder + "/toulbar2.log", "solver log");
    StagedFile solution(folder + "/solution.txt", "solution file");
    std::vector<std::string> words = {toulbar2, folder + "/problem.cfn", "-w=" + solution.path(),
                                      fmt::format("-timer={}", static_cast<int>(settings.solver_time + 0.5))};
    std::vector<char*> argv;
    for (std::string& word : words)
    {
      argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const int log_descriptor = ::open(log.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0)
    {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent)
      {
        ::_exit(127);
      }
      const int null_descriptor = ::open("/dev/null", O_RDONLY);
      ::dup2(null_descriptor, STDIN_FILENO);
      ::dup2(log_descriptor, STDOUT_FILENO);
      ::dup2(log_descriptor, STDERR_FILENO);
      ::setpgid(0, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(log_descriptor);
    if (child < 0)
    {
      throw PackError(std::string("cannot start toulbar2: ") + std::strerror(errno));
    }
    int status = 0;
    for (;;)
    {
      const pid_t reaped = ::waitpid(child, &status, WNOHANG);
      if (reaped == child)
      {
        break;
      }
      if (control.stopRequested())
      {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        control.checkStop();
      }
      const timespec interval = {0, 20'000'000};
      ::nanosleep(&interval, nullptr);
    }
    const std::string output = readAll(log.path());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    {
      throw PackError("toulbar2 failed: " + output.substr(output.size() > 300 ? output.size() - 300 : 0));
    }
    SolveOutcome outcome;
    std::ifstream in(solution.path());
    long long value = 0;
    while (in >> value)
    {
      outcome.choice.push_back(static_cast<std::size_t>(value));
    }
    if (outcome.choice.size() != tables.unary.size())
    {
      throw PackError("toulbar2 gave no solution: " + output.substr(output.size() > 300 ? output.size() - 300 : 0));
    }
    outcome.proven_optimal = output.find("Optimum: ") != std::string::npos;
    outcome.status = outcome.proven_optimal ? "proven optimal" : "not proven optimal";
    log.commit();
    return outcome;
  }
}
