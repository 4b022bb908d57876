/*
 * Passes an error's source position and message to BALL's general exception and returns the
 * message through what().
 */
#include "energyError.h"

#include <BALL/DATATYPE/string.h>

EnergyError::EnergyError(const char* file, int line, const std::string& message)
  : BALL::Exception::GeneralException(file, line, BALL::String("EnergyError"), BALL::String(message))
{
}

EnergyError::~EnergyError() noexcept = default;

const char* EnergyError::what() const noexcept
{
  return message_.c_str();
}
