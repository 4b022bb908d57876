#ifndef CPAIR_PACK_RESIDUELABEL_H
#define CPAIR_PACK_RESIDUELABEL_H

#include "packExport.h"

#include <string>

namespace cpair::pack
{
  /// A residue given as CHAIN:NUM, NUM possibly with an insertion code ("I:53", "A:27B").
  struct CPAIR_PACK_EXPORT ResidueLabel
  {
    std::string chain;
    std::string number;
    char insertion_code = ' ';

    /// CHAIN:NUM as the user writes it.
    std::string text() const;

    bool operator==(const ResidueLabel& other) const;
    bool operator<(const ResidueLabel& other) const;
  };

  /** Parses CHAIN:NUM; throws PackError naming `what` (e.g. "--residue") when `text` is not a
      one-character chain ("_" or nothing for a blank one), a colon and a whole number with an
      optional letter. */
  CPAIR_PACK_EXPORT ResidueLabel parseResidueLabel(const std::string& text, const std::string& what);
}

#endif // CPAIR_PACK_RESIDUELABEL_H
