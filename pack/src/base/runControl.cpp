#include "runControl.h"

#include "packError.h"

namespace cpair::pack
{
  void RunControl::checkStop() const
  {
    if (stopRequested())
    {
      throw PackStopped();
    }
  }

  void RunControl::tell(const std::string& text) const
  {
    if (note)
    {
      note(text);
    }
  }

  void RunControl::report(const ProgressReport& value) const
  {
    if (progress)
    {
      progress(value);
    }
  }
}
