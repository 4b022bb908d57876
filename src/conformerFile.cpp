#include "conformerFile.h"

#include "pairTableError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace cpair::detail
{
  namespace
  {
    [[noreturn]] void refuse(const std::string& file_name, std::size_t line_number,
                             const std::string& problem)
    {
      throw PairTableError(__FILE__, __LINE__,
                           "conformer file '" + file_name + "': line "
                             + std::to_string(line_number) + ": " + problem);
    }

    std::string trimmed(const std::string& text)
    {
      const auto first = text.find_first_not_of(' ');
      if (first == std::string::npos)
      {
        return {};
      }
      return text.substr(first, text.find_last_not_of(' ') - first + 1);
    }

    bool isNumber(const std::string& field)
    {
      if (field.empty())
      {
        return false;
      }
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it, so a stale ERANGE would reject a
      // good field.
      errno = 0;
      std::strtod(field.c_str(), &end);
      // A leftover character, as in "1.5x", or an overflow, as in "1e999", fails the field.
      return *end == '\0' && errno != ERANGE;
    }

    bool startsWith(const std::string& line, const char* tag)
    {
      return line.compare(0, std::strlen(tag), tag) == 0;
    }
  }

  ConformerFileScan scanConformerFile(const std::string& file_name)
  {
    ConformerFileScan scan;
    std::ifstream in(file_name, std::ios::binary);
    std::string line;
    std::size_t line_number = 0;
    std::streamoff offset = 0; // of the line just read
    bool in_model = false;
    while (std::getline(in, line))
    {
      ++line_number;
      const std::streamoff line_start = offset;
      // Counted before the carriage return is dropped, so offsets stay true to the file; the 1 is
      // the newline that getline removed.
      offset += static_cast<std::streamoff>(line.size()) + 1;
      if (!line.empty() && line.back() == '\r')
      {
        line.pop_back();
      }
      if (line.find('\0') != std::string::npos)
      {
        refuse(file_name, line_number, "NUL bytes (the file is cut off or not text)");
      }
      if (startsWith(line, "MODEL"))
      {
        const std::string serial = line.size() > 10 ? trimmed(line.substr(10, 4)) : "";
        char* end = nullptr;
        std::strtol(serial.c_str(), &end, 10);
        if (serial.empty() || *end != '\0')
        {
          refuse(file_name, line_number, "MODEL record without a serial number");
        }
        // A MODEL that follows an unclosed one ends it just before this line.
        if (in_model)
        {
          scan.models.back().second = line_start;
        }
        // offset is already past the MODEL line: a 14-character one at byte 0 plus its newline
        // starts the range at 15. The end is a placeholder until the model closes.
        scan.models.emplace_back(offset, offset);
        in_model = true;
        continue;
      }
      if (startsWith(line, "ENDMDL") && in_model)
      {
        scan.models.back().second = line_start;
        in_model = false;
        continue;
      }
      if (!startsWith(line, "ATOM  ") && !startsWith(line, "HETATM"))
      {
        continue;
      }
      // The z field ends at 46 + 8 = 54, so this length also covers the reads at 12 and 16 below.
      if (line.size() < 54)
      {
        refuse(file_name, line_number, "ATOM record cut short");
      }
      for (const std::size_t start : {30U, 38U, 46U})
      {
        const std::string field = trimmed(line.substr(start, 8));
        if (!isNumber(field))
        {
          refuse(file_name, line_number, "coordinate '" + field + "' is not a number");
        }
      }
      if (line[16] != ' ')
      {
        refuse(file_name, line_number,
               "atom '" + trimmed(line.substr(12, 4)) + "' has an alternate location ('"
                 + line[16] + "'); write each location as a conformer of its own");
      }
    }
    if (in_model)
    {
      // If the last line has no newline, this is one past the real end; readConformers trims the
      // text to what it read.
      scan.models.back().second = offset;
    }
    return scan;
  }

  namespace
  {
    /// A temporary file, removed when the object goes.
    class TemporaryFile
    {
    public:
      TemporaryFile()
      {
        std::string pattern = (std::filesystem::temp_directory_path() / "cpair-model-XXXXXX").string();
        // mkstemp creates the file and writes the chosen name over the X's in pattern, so path_ is
        // taken from it afterwards.
        const int descriptor = ::mkstemp(pattern.data());
        if (descriptor < 0)
        {
          throw PairTableError(__FILE__, __LINE__,
                               "cannot create a temporary file in '"
                                 + std::filesystem::temp_directory_path().string()
                                 + "': " + std::strerror(errno));
        }
        ::close(descriptor);
        path_ = pattern;
      }
      TemporaryFile(const TemporaryFile&) = delete;
      TemporaryFile& operator=(const TemporaryFile&) = delete;
      ~TemporaryFile() { std::remove(path_.c_str()); }

      const std::string& path() const { return path_; }

    private:
      std::string path_;
    };
  }

  void readConformers(BALL::PDBFile& opened, const std::string& file_name,
                      const ConformerFileScan& scan, BALL::System& conformers)
  {
    if (scan.models.size() <= 1)
    {
      opened.options.setBool(BALL::PDBFile::Option::IGNORE_XPLOR_PSEUDO_ATOMS, false);
      opened.read(conformers);
      return;
    }
    std::ifstream in(file_name, std::ios::binary);
    const TemporaryFile model_file;
    std::string text;
    for (const auto& [begin, end] : scan.models)
    {
      text.resize(static_cast<std::size_t>(end - begin));
      // A read that runs into the end of the file leaves failbit set, which would make the next
      // model's read fail.
      in.clear();
      in.seekg(begin);
      in.read(text.data(), static_cast<std::streamsize>(text.size()));
      text.resize(static_cast<std::size_t>(in.gcount()));
      // The unnamed stream closes at the end of this statement, so the text is written out before
      // BALL opens the file.
      std::ofstream(model_file.path(), std::ios::binary | std::ios::trunc) << text;
      BALL::PDBFile model(model_file.path(), std::ios::in);
      model.options.setBool(BALL::PDBFile::Option::IGNORE_XPLOR_PSEUDO_ATOMS, false);
      BALL::System read;
      model.read(read);
      conformers.spliceAfter(read);
    }
  }
}
