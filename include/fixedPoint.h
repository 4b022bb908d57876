#ifndef CPAIR_FIXEDPOINT_H
#define CPAIR_FIXEDPOINT_H

// The numbers of a pair energy table, as the table library and the packer's tables write them.

#include "cpairExport.h"

#include <cstddef>
#include <string>

namespace cpair::detail
{
  /// Appends the value as printf("%*.4f", width, value) writes it.
  CPAIR_EXPORT void appendFixed4(std::string& line, double value, std::size_t width);
}

#endif // CPAIR_FIXEDPOINT_H
