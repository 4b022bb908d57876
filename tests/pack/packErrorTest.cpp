/*
 * Checks that a PackError can be caught as std::exception and that what() returns its message
 * unchanged.
 */
#include "packError.h"

#include <gtest/gtest.h>

namespace
{
  TEST(PackError, CarriesItsMessageAsAStandardException)
  {
    try
    {
      throw cpair::pack::PackError("position I:53 has no rotamers");
    }
    catch (const std::exception& error)
    {
      EXPECT_STREQ(error.what(), "position I:53 has no rotamers");
    }
  }
}
