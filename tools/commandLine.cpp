#include "commandLine.h"

#include <ballData.h>

#include <BALL/COMMON/exception.h>
#include <BALL/COMMON/logStream.h>

#include <fmt/core.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <set>
#include <streambuf>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace cpair::cli
{
  namespace
  {
    /** What a message of BALL's means to the user, in our words; empty: nothing the user can
        act on (the message is dropped). `said` holds what was said already, so that a message
        repeated for every ligand of a kind comes once. */
    std::string explainBallMessage(const std::string& line, std::set<std::string>& said)
    {
      // Name normalisation has no table for residues such as ions and ligands: their names
      // are kept as they are, which is what we want.
      if (line.rfind("FragmentDB: cannot locate an appropriate name conversion table", 0) == 0)
      {
        return "";
      }
      const std::string no_template = "ReconstructFragmentProcessor: no reference fragment found for ";
      if (line.rfind(no_template, 0) == 0)
      {
        // What follows the fixed text names the residue. With "HEM:201" the name is "HEM", the
        // part before the first colon; without a colon the whole rest is the name.
        const std::string residue = line.substr(no_template.size());
        const std::string name = residue.substr(0, residue.find(':'));
        // insert() reports false when the key was there already, so the second residue of the same
        // name is dropped. The "template " prefix keeps these keys apart from those another kind
        // of message might add.
        if (!said.insert("template " + name).second)
        {
          return "";
        }
        return "BALL's fragment database has no template of residue " + name + " (first "
               + residue + "): its atoms are read as they stand, no hydrogens or missing atoms "
               "added";
      }
      // BALL's phi/psi of a residue whose neighbour lacks a backbone atom; it prints pointers.
      if (line.rfind("Atoms not found:", 0) == 0)
      {
        const auto at = line.find(" in residue ");
        // 12 is the length of " in residue " with both its blanks. Keep the two in step, or the
        // residue's name is cut wrongly.
        const std::string residue = at == std::string::npos ? "" : line.substr(at + 12);
        return "BALL cannot measure a backbone torsion of residue " + residue
               + ": a backbone atom of it or of a neighbour is missing";
      }
      // An unknown message is passed on rather than dropped, so a new warning of BALL's still
      // reaches the user.
      return "BALL: " + line;
    }

    /** BALL writes its informational and warning messages to standard output, where they would
        mix with a table written there. While an object lives, warnings and errors come to
        standard error a line at a time, in our words where we know them
        (explainBallMessage), prefixed with the subcommand's name; the rest is dropped. */
    class BallMessages : private std::streambuf
    {
    public:
      explicit BallMessages(std::string prefix) : stream_(this), prefix_(std::move(prefix))
      {
        BALL::Log.remove(std::cout);
        BALL::Log.remove(std::cerr);
        BALL::Log.insert(stream_, BALL::LogStream::WARNING_LEVEL);
        // Some of BALL writes to std::cout itself (CrystalInfo: 'Space Group "H 3" unknown').
        // Our commands write their output to the descriptor, never through std::cout.
        std::cout.flush();
        cout_buffer_ = std::cout.rdbuf(this);
      }
      BallMessages(const BallMessages&) = delete;
      BallMessages& operator=(const BallMessages&) = delete;
      ~BallMessages() override
      {
        std::cout.rdbuf(cout_buffer_);
        stream_.flush();
        BALL::Log.remove(stream_);
        if (!line_.empty())
        {
          emit();
        }
      }

    private:
      // No put area is set, so characters written to stream_ arrive here one at a time and line_
      // serves as the buffer.
      int overflow(int character) override
      {
        if (character == traits_type::eof())
        {
          // There is no character to store, but returning eof would signal failure and set the
          // stream's error state; not_eof yields some other value.
          return traits_type::not_eof(character);
        }
        if (character == '\n')
        {
          emit();
        }
        else
        {
          line_ += static_cast<char>(character);
        }
        return character;
      }

      void emit()
      {
        // Trailing blanks and carriage returns go first, so a line made only of them becomes empty
        // and prints nothing.
        while (!line_.empty() && (line_.back() == '\r' || line_.back() == ' '))
        {
          line_.pop_back();
        }
        const std::string text = line_.empty() ? "" : explainBallMessage(line_, said_);
        line_.clear();
        if (!text.empty())
        {
          std::cerr << prefix_ << text << '\n';
        }
      }

      std::ostream stream_;
      std::streambuf* cout_buffer_ = nullptr;
      std::string prefix_;
      std::string line_;
      std::set<std::string> said_;
    };

    constexpr std::size_t help_width = 100;
    constexpr std::size_t option_column = 28;

    /// Breaks `text` into lines of at most `width` characters at spaces.
    std::string wrap(const std::string& text, std::size_t width)
    {
      std::string wrapped;
      std::size_t line_length = 0;
      std::size_t start = 0;
      while (start < text.size())
      {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos)
        {
          end = text.size();
        }
        const std::size_t word_length = end - start;
        // The test on line_length keeps an overlong word at the start of the text from producing
        // an empty first line.
        if (line_length > 0 && line_length + 1 + word_length > width)
        {
          wrapped += '\n';
          line_length = 0;
        }
        else if (line_length > 0)
        {
          wrapped += ' ';
          ++line_length;
        }
        wrapped.append(text, start, word_length);
        line_length += word_length;
        start = end + 1;
      }
      return wrapped;
    }

    /** CLI11's layout with the texts wrapped to 100 columns and "(required)" after required
        options. */
    class HelpFormatter : public CLI::Formatter
    {
    public:
      HelpFormatter() { column_width(option_column); }

      std::string make_description(const CLI::App* app) const override
      {
        return wrap(app->get_description(), help_width) + "\n";
      }

      std::string make_option_desc(const CLI::Option* option) const override
      {
        std::string text = option->get_description();
        // Positionals are left unmarked even when they are required.
        if (option->get_required() && option->nonpositional())
        {
          text += " (required)";
        }
        // The description column gets what the option column leaves: 100 - 28 = 72 characters.
        return wrap(text, help_width - option_column);
      }
    };

    /// A validator that accepts what `accept` returns no message for.
    CLI::Validator textValidator(std::function<std::string(const std::string&)> accept,
                                 const std::string& name)
    {
      return CLI::Validator([accept](std::string& text) { return accept(text); }, "", name);
    }

    int reportUsageError(const CLI::App& app, const std::string& message)
    {
      reportError(message);
      std::cerr << "Try '" << app.get_name() << " --help'\n";
      return exit_status::USAGE;
    }
  }

  void configureApp(CLI::App& app)
  {
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("-V,--version", "cpair " CPAIR_VERSION, "Print the version and exit");
    app.formatter(std::make_shared<HelpFormatter>());
  }

  void reportError(const std::string& message)
  {
    std::cout.flush();
    // One write: standard error is unbuffered, and under mpirun another process's lines can
    // land between pieces of the line.
    std::cerr << ("ERROR: " + message + '\n') << std::flush;
  }

  int runCommand(CLI::App& app, int argc, char** argv, const std::function<void()>& work)
  {
    try
    {
      app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp&)
    {
      // Help and version requests are thrown as types derived from CLI::ParseError, so their
      // handlers must stand before the general one, or --help would end with status 2.
      std::cout << app.help();
      return exit_status::OK;
    }
    catch (const CLI::CallForVersion& version)
    {
      std::cout << version.what() << '\n';
      return exit_status::OK;
    }
    catch (const CLI::ParseError& error)
    {
      return reportUsageError(app, error.what());
    }

    try
    {
      const std::string& name = app.get_name();
      // For "cpair pack" the prefix is "pack: "; for a name without a space, npos + 1 wraps to 0
      // and the whole name is used. The object dies when the try block is left, so a leftover BALL
      // line is printed before a handler below writes its error.
      const BallMessages ball_messages(name.substr(name.rfind(' ') + 1) + ": ");
      BallData::ensureDataPath();
      work();
      // A full disk may show only when buffered text is written out, so flush before testing the
      // stream; otherwise a truncated table could end with status 0.
      std::cout.flush();
      if (!std::cout)
      {
        throw CommandError("cannot write to standard output");
      }
      return exit_status::OK;
    }
    catch (const UsageError& error)
    {
      return reportUsageError(app, error.what());
    }
    catch (const CommandError& error)
    {
      reportError(error.what());
    }
    catch (const BALL::Exception::GeneralException& error)
    {
      // what() of BALL's own exceptions says only "std::exception"; the message is the text.
      reportError(error.getMessage());
    }
    catch (const std::bad_alloc&)
    {
      reportError("out of memory");
    }
    catch (const std::exception& error)
    {
      // This handler has to follow the specific ones, because CommandError and UsageError derive
      // from std::exception too and would be caught here.
      reportError(error.what());
    }
    catch (...)
    {
      reportError("unexpected failure");
    }
    // Reached from each handler above except the one for UsageError, which returns status 2
    // itself.
    return exit_status::FAILURE;
  }

  void checkInputFile(const std::string& path, const std::string& what)
  {
    const std::string named = what + " '" + path + "'";
    std::error_code status_error;
    // The overload with an error code does not throw, and it follows symbolic links, so a link to
    // a regular file passes.
    const fs::file_status status = fs::status(path, status_error);
    if (!fs::exists(status))
    {
      throw CommandError(named + " does not exist");
    }
    if (fs::is_directory(status))
    {
      throw CommandError(named + " is a folder, not a file");
    }
    if (!fs::is_regular_file(status))
    {
      throw CommandError(named + " is not a regular file");
    }
    // Opening is the real test of readability. It comes after the file type check because opening
    // a FIFO for reading could block until a writer appears.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
    {
      throw CommandError(named + " cannot be read: " + std::strerror(errno));
    }
    ::close(descriptor);
    std::error_code size_error;
    // On failure file_size returns the largest value and sets the error, so only a size that was
    // really read as 0 counts as empty.
    if (fs::file_size(path, size_error) == 0 && !size_error)
    {
      throw CommandError(named + " is empty");
    }
  }

  void refuseOutputOverInputs(const std::string& output, const std::vector<std::string>& inputs)
  {
    if (output == "-")
    {
      return;
    }
    for (const std::string& input : inputs)
    {
      std::error_code error;
      // The text comparison also catches equal names when no such file exists. equivalent()
      // compares the files themselves and gives false on an error, such as an output not created
      // yet.
      const bool same = output == input || fs::equivalent(output, input, error);
      if (same)
      {
        throw UsageError("output '" + output + "' is the input file '" + input
                         + "': refusing to overwrite an input");
      }
    }
  }

  std::string compactNumber(double value)
  {
    return fmt::format("{:g}", value);
  }

  CLI::Validator numberIn(double low, double high, bool above_low)
  {
    // The options are read into floats as well: a number must be finite in single precision.
    constexpr double largest = std::numeric_limits<float>::max();
    const double top = std::min(high, largest);
    const double bottom = std::max(low, -largest);
    std::string wanted = "a finite number";
    if (bottom > -largest && top < largest)
    {
      wanted = above_low ? "a number greater than " + compactNumber(bottom) + " and at most "
                             + compactNumber(top)
                         : "a number from " + compactNumber(bottom) + " to " + compactNumber(top);
    }
    else if (bottom > -largest)
    {
      wanted += (above_low ? " greater than " : " of at least ") + compactNumber(bottom);
    }
    else if (top < largest)
    {
      wanted += " of at most " + compactNumber(top);
    }
    return textValidator(
      [=](const std::string& text) -> std::string {
        double value = 0.0;
        if (!CLI::detail::lexical_cast(text, value))
        {
          return "'" + text + "' is not a number";
        }
        if (!std::isfinite(value) || std::fabs(value) > largest)
        {
          return "'" + text + "' is not a finite number";
        }
        const bool inside = value <= top && value >= bottom && (!above_low || value > bottom);
        return inside ? "" : "'" + text + "' is not " + wanted;
      },
      "NUMBER");
  }

  CLI::Validator finiteNumber()
  {
    return numberIn(-std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity());
  }

  CLI::Validator positiveNumber()
  {
    return numberIn(0.0, std::numeric_limits<double>::infinity(), true);
  }

  CLI::Validator nonNegativeNumber()
  {
    return numberIn(0.0, std::numeric_limits<double>::infinity());
  }

  CLI::Validator nonNegativeWhole()
  {
    return textValidator(
      [](const std::string& text) -> std::string {
        long value = 0;
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || !CLI::detail::lexical_cast(text, value))
        {
          return "'" + text + "' is not a whole number of at least 0";
        }
        return "";
      },
      "N");
  }

  unsigned availableCores()
  {
    // The cores this process may run on (taskset, a batch scheduler's cgroup), not the machine's.
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) == 0)
    {
      return std::max(1, CPU_COUNT(&cores));
    }
    return std::max(1U, std::thread::hardware_concurrency());
  }

  unsigned usableThreads(unsigned asked)
  {
    return asked == 0 ? availableCores() : std::min(asked, availableCores());
  }

  CLI::Validator positiveCount()
  {
    return textValidator(
      [](const std::string& text) -> std::string {
        unsigned value = 0;
        // Checking the characters first refuses signs, blanks, fractions and exponents, such as
        // "-1" or "1e3", before any conversion. lexical_cast then refuses what is too large for
        // unsigned.
        const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || !CLI::detail::lexical_cast(text, value) || value == 0)
        {
          return "'" + text + "' is not a whole number greater than 0";
        }
        return "";
      },
      "COUNT");
  }

  std::string formatNumber(float value)
  {
    return fmt::format("{}", value);
  }
}
