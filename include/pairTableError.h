#ifndef CPAIR_PAIRTABLEERROR_H
#define CPAIR_PAIRTABLEERROR_H

#include "cpairExport.h"

#include <BALL/COMMON/exception.h>

#include <string>

/** An error of the pair energy table: an empty conformer set, a conformer that cannot be
    placed on its set's first conformer, a table file that cannot be written. A BALL exception
    (name "PairTableError") whose what() returns the message. */
class CPAIR_EXPORT PairTableError : public BALL::Exception::GeneralException
{
public:
  PairTableError(const char* file, int line, const std::string& message);
  ~PairTableError() noexcept override;

  /// The message, naming the file and what is wrong with it.
  const char* what() const noexcept override;
};

#endif // CPAIR_PAIRTABLEERROR_H
