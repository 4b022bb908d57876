#ifndef CPAIR_PACK_PACKERROR_H
#define CPAIR_PACK_PACKERROR_H

#include "packExport.h"

#include <stdexcept>
#include <string>

namespace cpair::pack
{
  /** A packing run that cannot go on: a structure or request that does not fit, a file that
      cannot be written, a worker or the solver that failed. The message is one line that names
      what is wrong. */
  class CPAIR_PACK_EXPORT PackError : public std::runtime_error
  {
  public:
    explicit PackError(const std::string& message);
    ~PackError() noexcept override;
  };

  /// Thrown when the caller's stop token asked the run to stop.
  class CPAIR_PACK_EXPORT PackStopped : public std::runtime_error
  {
  public:
    PackStopped();
    ~PackStopped() noexcept override;
  };
}

#endif // CPAIR_PACK_PACKERROR_H
