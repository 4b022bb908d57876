#ifndef CPAIR_PACK_PACKOPTIONTABLE_H
#define CPAIR_PACK_PACKOPTIONTABLE_H

// The packing options by the names a user gives them: `cpair pack --expand-sd all` and
// `cpair.pack(..., expand_sd="all")` go through the same entry, with the same default, help
// line and check. A new option is one entry here (and its PackSettings field); both front ends
// pick it up.

#include "packExport.h"

#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace cpair::pack
{
  struct PackSettings;

  /// One packing option: what it takes, its help line and default, and how it is set.
  struct PackOption
  {
    enum class Kind
    {
      flag,   ///< given or not: "true" or "false"
      count,  ///< a whole number from 1 to the largest unsigned
      number, ///< a finite real number within the bounds
      choice, ///< one of `choices`
      text,   ///< a file name or a word
      list    ///< comma-separated words of `choices`
    };

    std::string name; ///< as on the command line without "--"; Python writes '-' as '_'
    Kind kind = Kind::flag;
    std::string placeholder; ///< the value's name in the help: "X", "N", "none|buried|all"
    std::string help;        ///< the help line, its default included
    std::vector<std::string> choices; ///< of a choice or a list, in the order they are listed
    /// Of a number: the bounds, `least` itself excluded with `above_least`.
    double least = -std::numeric_limits<double>::infinity();
    double largest = std::numeric_limits<double>::infinity();
    bool above_least = false;
    /// The value of PackSettings{} as a user writes it; empty when it is no value ("the
    /// input's", "all", "no limit").
    std::string default_text;
    /// Sets the value written as the text in the settings; throws PackError saying what is
    /// wrong with the text (setPackOption adds the option's name).
    std::function<void(PackSettings&, const std::string&)> set;
  };

  /** Every packing option that is a setting of PackSettings, in the order the command line
      lists them. Not in it, since they are no plain setting: the structure, the output folder,
      --model, the positions (--positions, --fixed, --design, --resfile), --threads, --report
      and the physics options of the energy library (energyOptionNames.h, --es-weight). */
  CPAIR_PACK_EXPORT const std::vector<PackOption>& packOptionTable();

  /// The entry of `name` ('_' read as '-'); nullptr when there is none.
  CPAIR_PACK_EXPORT const PackOption* findPackOption(const std::string& name);

  /** Sets the option `name` ('_' read as '-') to the value written as `text`. Throws PackError
      "NAME: what is wrong" with NAME as given, also for a name that is no packing option. */
  CPAIR_PACK_EXPORT void setPackOption(PackSettings& settings, const std::string& name,
                                       const std::string& text);

  /** Sets the `given` options (name, text) in the table's order, then the defaults that depend
      on others: reference energies builtin when the selection designs and none were given;
      --terms last, so that it leaves out terms at whatever weight they were given. The
      selection must be set already. Throws as setPackOption does. */
  CPAIR_PACK_EXPORT void setPackOptions(PackSettings& settings,
                                        const std::vector<std::pair<std::string, std::string>>& given);
}

#endif // CPAIR_PACK_PACKOPTIONTABLE_H
