#include "packError.h"

namespace cpair::pack
{
  PackError::PackError(const std::string& message) : std::runtime_error(message) {}
  PackError::~PackError() noexcept = default;

  PackStopped::PackStopped() : std::runtime_error("the packing run was stopped") {}
  PackStopped::~PackStopped() noexcept = default;
}
