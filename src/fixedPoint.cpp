#include "fixedPoint.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace cpair::detail
{
  /* printf rounds the exact binary value to nearest, ties to even. Most values of a table are small: for |value| < 1e5 the product value x 10^4 is within
      1.2e-7 of its exact value, so unless it lies within 1e-6 of a half-integer (where that
      error could decide the rounding) its nearest integer is the exact result and the digits
      are written directly. Everything else goes to std::to_chars, which rounds as printf does. */
  void appendFixed4(std::string& line, double value, std::size_t width)
  {
    const double scaled = value * 1.0e4;
    const double nearest = std::nearbyint(scaled);
    if (std::fabs(value) < 1.0e5 && std::fabs(std::fabs(scaled - nearest) - 0.5) > 1.0e-6)
    {
      // Written from the right, padded in place, appended once.
      auto units = static_cast<long long>(std::fabs(nearest));
      char digits[32];
      char* const last = digits + sizeof digits;
      char* first = last;
      for (int k = 0; k < 4; ++k)
      {
        *--first = static_cast<char>('0' + units % 10);
        units /= 10;
      }
      *--first = '.';
      do
      {
        *--first = static_cast<char>('0' + units % 10);
        units /= 10;
      } while (units != 0);
      if (std::signbit(value)) // printf keeps the sign of values that round to zero
      {
        *--first = '-';
      }
      if (width > sizeof digits)
      {
        const auto length = static_cast<std::size_t>(last - first);
        line.append(width > length ? width - length : 0, ' ');
      }
      while (static_cast<std::size_t>(last - first) < width && first > digits)
      {
        *--first = ' ';
      }
      line.append(first, static_cast<std::size_t>(last - first));
      return;
    }
    char buffer[400]; // the largest double needs 309 digits, a sign, a point and four decimals
    char* const end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 4).ptr;
    const auto length = static_cast<std::size_t>(end - buffer);
    if (length < width)
    {
      line.append(width - length, ' ');
    }
    line.append(buffer, length);
  }
}
