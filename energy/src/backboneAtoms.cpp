#include "backboneAtoms.h"

#include <set>

namespace cpair::energy
{
  const std::vector<std::string>& backboneAtomNames()
  {
    static const std::vector<std::string> names = {"C",  "CA",  "N",   "H",  "O",
                                                   "HA", "1HA", "2HA", "3HA"};
    return names;
  }

  bool isBackboneAtomName(const std::string& name)
  {
    static const std::set<std::string> names(backboneAtomNames().begin(),
                                             backboneAtomNames().end());
    return names.count(name) > 0;
  }
}
