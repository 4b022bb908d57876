#include "ionicGroups.h"

#include <algorithm>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    struct IonicGroup
    {
      double charge;
      std::vector<std::string> atoms; ///< both name styles of the hydrogens (1HZ and HZ1)
    };

    const IonicGroup* sideChainGroup(const BALL::Residue& residue)
    {
      static const IonicGroup asp{-1.0, {"CG", "OD1", "OD2"}};
      static const IonicGroup glu{-1.0, {"CD", "OE1", "OE2"}};
      static const IonicGroup lys{1.0, {"NZ", "1HZ", "2HZ", "3HZ", "HZ1", "HZ2", "HZ3"}};
      static const IonicGroup arg{1.0,
                                  {"NE", "HE", "CZ", "NH1", "NH2", "1HH1", "2HH1", "1HH2", "2HH2",
                                   "HH11", "HH12", "HH21", "HH22"}};
      static const IonicGroup hip{1.0,
                                  {"CG", "ND1", "HD1", "CD2", "HD2", "CE1", "HE1", "NE2", "HE2"}};
      const std::string name = residue.getName();
      // Residues of other names (ASH, GLH, LYN) are the neutral forms already.
      if (name == "ASP")
      {
        return &asp;
      }
      if (name == "GLU")
      {
        return &glu;
      }
      if (name == "LYS" && residue.getAtom("1HZ") != nullptr && residue.getAtom("3HZ") != nullptr)
      {
        return &lys;
      }
      if (name == "LYS" && residue.getAtom("HZ1") != nullptr && residue.getAtom("HZ3") != nullptr)
      {
        return &lys;
      }
      if (name == "ARG")
      {
        return &arg;
      }
      const bool histidine = name == "HIS" || name == "HIP" || name == "HID" || name == "HIE";
      if (histidine && residue.getAtom("HD1") != nullptr && residue.getAtom("HE2") != nullptr)
      {
        return &hip;
      }
      return nullptr;
    }

    bool holds(const std::vector<std::string>& atoms, const std::string& name)
    {
      return std::find(atoms.begin(), atoms.end(), name) != atoms.end();
    }

    /// Equal shares of the group's charge over the atoms of it that the residue holds.
    double shareOf(const BALL::Residue& residue, const IonicGroup& group, const std::string& name)
    {
      if (!holds(group.atoms, name))
      {
        return 0.0;
      }
      std::size_t present = 0;
      for (const std::string& atom : group.atoms)
      {
        present += residue.getAtom(atom) != nullptr ? 1 : 0;
      }
      return present > 0 ? -group.charge / static_cast<double>(present) : 0.0;
    }
  }

  double ionicChargeShift(const BALL::Residue& residue, const std::string& name)
  {
    double shift = 0.0;
    if (const IonicGroup* group = sideChainGroup(residue))
    {
      shift += shareOf(residue, *group, name);
    }
    static const IonicGroup n_terminus{1.0, {"N", "1H", "2H", "3H", "H1", "H2", "H3"}};
    std::size_t terminal_hydrogens = 0;
    for (const char* hydrogen : {"1H", "2H", "3H", "H1", "H2", "H3"})
    {
      terminal_hydrogens += residue.getAtom(hydrogen) != nullptr ? 1 : 0;
    }
    if (terminal_hydrogens >= 2)
    {
      shift += shareOf(residue, n_terminus, name);
    }
    static const IonicGroup c_terminus{-1.0, {"C", "O", "OXT"}};
    if (residue.getAtom("OXT") != nullptr)
    {
      shift += shareOf(residue, c_terminus, name);
    }
    return shift;
  }
}
