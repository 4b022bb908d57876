// The table's numbers against printf's "%*.4f": the same characters for every value, the
// values whose rounding is decided by the last bit above all.

#include "fixedPoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace
{
  std::string printed(double value, int width)
  {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, "%*.4f", width, value);
    return buffer;
  }

  std::string appended(double value, int width)
  {
    std::string line = "x";
    cpair::detail::appendFixed4(line, value, static_cast<std::size_t>(width));
    return line.substr(1);
  }
}

TEST(FixedPoint, WritesWhatPrintfWrites)
{
  std::vector<double> values = {
    0.0, -0.0, 1.0, -1.0, 0.00005, -0.00005, 0.00015, 0.00025, 0.00004999, -0.00004999,
    1.23445, 1.23455, 2.5e-5, 99999.99995, 99999.99994, -99999.99995, 100000.0, 1.0e6,
    -123456789.123456, 1.0e300, -1.0e300, std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
    static_cast<double>(0.12345F), static_cast<double>(-7.00005F)};
  // Exact ties (k + 1/2) x 10^-4 that a binary value can hold, and their neighbours one bit
  // away on either side: the last bit decides those roundings.
  for (const double tie : {0.00005, 0.00125, 0.5 / 1024.0, 3.0 / 65536.0, 12.34565, -0.03125})
  {
    values.push_back(tie);
    values.push_back(std::nextafter(tie, 1.0e9));
    values.push_back(std::nextafter(tie, -1.0e9));
  }
  std::mt19937_64 random(12345);
  std::uniform_real_distribution<double> energy(-60.0, 60.0);
  std::uniform_int_distribution<int> exponent(-12, 12);
  for (int k = 0; k < 200000; ++k)
  {
    const double value = energy(random) * std::pow(10.0, exponent(random) / 2);
    values.push_back(value);
    values.push_back(static_cast<double>(static_cast<float>(value))); // the components layout
  }
  int mismatches = 0;
  for (const double value : values)
  {
    for (const int width : {0, 10, 11})
    {
      if (appended(value, width) != printed(value, width) && ++mismatches <= 10)
      {
        ADD_FAILURE() << "value " << value << " width " << width << ": '"
                      << appended(value, width) << "' instead of '" << printed(value, width)
                      << "'";
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}
