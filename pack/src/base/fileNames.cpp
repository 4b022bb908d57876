#include "fileNames.h"

#include <fmt/core.h>

namespace cpair::pack
{
  std::string fileNameComponent(std::string_view name)
  {
    std::string safe;
    for (const char c : name)
    {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
          || byte == '_' || byte == '+' || byte == '-')
      {
        safe += c;
      }
      else
      {
        safe += fmt::format("%{:02X}", byte);
      }
    }
    return safe;
  }
}
