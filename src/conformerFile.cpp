#include "conformerFile.h"

#include "pairTableError.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace cpair_detail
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
      errno = 0;
      std::strtod(field.c_str(), &end);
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
    while (std::getline(in, line))
    {
      ++line_number;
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
        const long value = std::strtol(serial.c_str(), &end, 10);
        if (serial.empty() || *end != '\0')
        {
          refuse(file_name, line_number, "MODEL record without a serial number");
        }
        scan.model_serials.push_back(static_cast<int>(value));
        continue;
      }
      if (!startsWith(line, "ATOM  ") && !startsWith(line, "HETATM"))
      {
        continue;
      }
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
    return scan;
  }

  void readConformers(BALL::PDBFile& opened, const std::string& file_name,
                      const ConformerFileScan& scan, BALL::System& conformers)
  {
    if (scan.model_serials.size() <= 1)
    {
      opened.options.setBool(BALL::PDBFile::Option::IGNORE_XPLOR_PSEUDO_ATOMS, false);
      opened.read(conformers);
      return;
    }
    for (const int serial : scan.model_serials)
    {
      BALL::PDBFile model_file(file_name, std::ios::in);
      model_file.options.setBool(BALL::PDBFile::Option::IGNORE_XPLOR_PSEUDO_ATOMS, false);
      model_file.selectModel(serial);
      BALL::System model;
      model_file.read(model);
      conformers.spliceAfter(model);
    }
  }
}
