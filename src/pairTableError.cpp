/*
 * Passes the place and message of a table error to BALL's general exception and returns that
 * message from what().
 */
#include "pairTableError.h"

#include <BALL/DATATYPE/string.h>

PairTableError::PairTableError(const char* file, int line, const std::string& message)
  : BALL::Exception::GeneralException(file, line, BALL::String("PairTableError"), BALL::String(message))
{
}

PairTableError::~PairTableError() noexcept = default;

const char* PairTableError::what() const noexcept
{
  return message_.c_str();
}
