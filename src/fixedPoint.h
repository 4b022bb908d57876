#ifndef CPAIR_FIXEDPOINT_H
#define CPAIR_FIXEDPOINT_H

// The numbers of a pair energy table. Internal.

#include <cstddef>
#include <string>

namespace cpair_detail
{
  /// Appends the value as printf("%*.4f", width, value) writes it.
  void appendFixed4(std::string& line, double value, std::size_t width);
}

#endif // CPAIR_FIXEDPOINT_H
