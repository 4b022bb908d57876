#include "environmentParameters.h"

#include "hydrogens.h"
#include "packError.h"
#include "packProblem.h"
#include "rotamerSets.h"

#include <energyError.h>

#include <BALL/KERNEL/PTE.h>

#include <cmath>
#include <map>

namespace cpair::pack
{
  namespace
  {
    struct Ion
    {
      double r_star;  ///< Rmin/2, Angstrom
      double epsilon; ///< kcal/mol
    };

    /** Ions by residue name, for TIP3P water: monovalent ions of Joung and Cheatham (J. Phys.
        Chem. B 112, 9020, 2008), divalent ones of Li, Roberts, Chakravorty and Merz (12-6 set,
        J. Chem. Theory Comput. 9, 2733, 2013), trivalent ones of Li, Song and Merz (J. Chem.
        Theory Comput. 11, 1645, 2015), as AmberTools' frcmod.ionsjc_tip3p and
        frcmod.ions234lm_126_tip3p give them (and OpenMM's amber14/tip3p.xml). Their charges
        are the residue vocabulary's: ionCharges(). */
    const std::map<std::string, Ion>& ionTable()
    {
      static const std::map<std::string, Ion> ions = {
        {"LI", {1.025, 0.02798960}},  {"NA", {1.369, 0.08743930}},
        {"K", {1.705, 0.19368290}},   {"RB", {1.813, 0.32782190}},
        {"CS", {1.976, 0.40653940}},  {"F", {2.303, 0.00336400}},
        {"CL", {2.513, 0.03559100}}, {"BR", {2.608, 0.05865540}},
        {"IOD", {2.860, 0.05368160}}, {"MG", {1.360, 0.01020237}},
        {"CA", {1.649, 0.10592870}},  {"ZN", {1.271, 0.00330286}},
        {"FE2", {1.353, 0.00941798}}, {"CU", {1.218, 0.00148497}},
        {"NI", {1.255, 0.00262320}},  {"CO", {1.299, 0.00483892}},
        {"MN", {1.407, 0.01686710}},  {"CD", {1.412, 0.01773416}},
        {"HG", {1.407, 0.01686710}},  {"SR", {1.810, 0.22132374}},
        {"BA", {2.019, 0.40664608}},  {"PB", {1.745, 0.17018074}},
        {"FE", {1.443, 0.02387506}},  {"AL", {1.369, 0.01128487}},
        {"CR", {1.415, 0.01827024}}};
      return ions;
    }

    /** Lennard-Jones well depth D (kcal/mol) and contact distance x (Angstrom, so R* = x / 2)
        per element of the universal force field, UFF (Rappe et al., J. Am. Chem. Soc. 114,
        10024, 1992, table 1). */
    const std::map<std::string, std::pair<double, double>>& uffTable()
    {
      static const std::map<std::string, std::pair<double, double>> elements = {
        {"H", {2.886, 0.044}},  {"B", {4.083, 0.180}},  {"C", {3.851, 0.105}},
        {"N", {3.660, 0.069}},  {"O", {3.500, 0.060}},  {"F", {3.364, 0.050}},
        {"Na", {2.983, 0.030}}, {"Mg", {3.021, 0.111}}, {"Al", {4.499, 0.505}},
        {"Si", {4.295, 0.402}}, {"P", {4.147, 0.305}},  {"S", {4.035, 0.274}},
        {"Cl", {3.947, 0.227}}, {"K", {3.812, 0.035}},  {"Ca", {3.399, 0.238}},
        {"Mn", {2.961, 0.013}}, {"Fe", {2.912, 0.013}}, {"Co", {2.872, 0.014}},
        {"Ni", {2.834, 0.015}}, {"Cu", {3.495, 0.005}}, {"Zn", {2.763, 0.124}},
        {"As", {4.230, 0.309}}, {"Se", {4.205, 0.291}}, {"Br", {4.189, 0.251}},
        {"Cd", {2.848, 0.228}}, {"I", {4.500, 0.339}},  {"Pt", {2.754, 0.080}},
        {"Hg", {2.705, 0.385}}};
      return elements;
    }

    const std::pair<double, double>* uffOf(const BALL::Atom& atom)
    {
      const auto found = uffTable().find(std::string(atom.getElement().getSymbol()));
      return found == uffTable().end() ? nullptr : &found->second;
    }

    AtomParameters uffParameters(const BALL::Atom& atom, double charge)
    {
      const std::pair<double, double>* uff = uffOf(atom);
      if (uff == nullptr)
      {
        throw PackError("atom '" + std::string(atom.getName()) + "' of residue "
                        + std::string(atom.getResidue()->getName()) + " "
                        + labelOf(*atom.getResidue()).text() + " has no element with parameters");
      }
      AtomParameters parameters;
      parameters.charge = charge;
      parameters.r_star = uff->first / 2.0;
      parameters.sqrt_epsilon = std::sqrt(uff->second);
      return parameters;
    }

    std::string describe(const BALL::Residue& residue, std::size_t atoms)
    {
      return std::string(residue.getName()) + " " + labelOf(residue).text() + " ("
             + std::to_string(atoms) + " atom" + (atoms == 1 ? "" : "s") + ")";
    }

    std::vector<AtomParameters> residueParameters(const AtomParameterTable& table,
                                                  const std::vector<const BALL::Atom*>& atoms,
                                                  std::vector<std::string>& assumed)
    {
      const BALL::Residue& residue = *atoms.front()->getResidue();
      const std::string name = residue.getName();
      if (isIon(residue))
      {
        const Ion& ion = ionTable().at(name);
        AtomParameters parameters;
        parameters.charge = ionCharges().at(name);
        parameters.r_star = ion.r_star;
        parameters.sqrt_epsilon = std::sqrt(ion.epsilon);
        return std::vector<AtomParameters>(atoms.size(), parameters);
      }
      if (isAminoAcid(residue) || isCapName(name))
      {
        return table.lookup(atoms);
      }
      if (name == "MSE")
      {
        std::vector<AtomParameters> parameters = table.lookup(atoms);
        for (std::size_t k = 0; k < atoms.size(); ++k)
        {
          if (atoms[k]->getName() == "SE")
          {
            parameters[k] = uffParameters(*atoms[k], parameters[k].charge);
          }
        }
        return parameters;
      }
      try
      {
        return table.lookup(atoms); // nucleic acids, water
      }
      catch (const EnergyError&)
      {
      }
      std::vector<AtomParameters> parameters;
      for (const BALL::Atom* atom : atoms)
      {
        parameters.push_back(uffParameters(*atom, static_cast<double>(atom->getFormalCharge())));
      }
      assumed.push_back(describe(residue, atoms.size()));
      return parameters;
    }
  }

  bool hasGenericParameters(const BALL::Residue& residue)
  {
    for (auto atom = residue.beginAtom(); +atom; ++atom)
    {
      if (uffOf(*atom) == nullptr)
      {
        return false;
      }
    }
    return true;
  }

  std::vector<AtomParameters> environmentParameters(const AtomParameterTable& table,
                                                    const std::vector<const BALL::Atom*>& atoms,
                                                    std::vector<std::string>& assumed)
  {
    std::vector<AtomParameters> parameters;
    parameters.reserve(atoms.size());
    for (std::size_t from = 0; from < atoms.size();)
    {
      std::size_t to = from + 1;
      while (to < atoms.size() && atoms[to]->getResidue() == atoms[from]->getResidue())
      {
        ++to;
      }
      const std::vector<const BALL::Atom*> group(atoms.begin() + static_cast<std::ptrdiff_t>(from),
                                                 atoms.begin() + static_cast<std::ptrdiff_t>(to));
      const std::vector<AtomParameters> resolved = residueParameters(table, group, assumed);
      parameters.insert(parameters.end(), resolved.begin(), resolved.end());
      from = to;
    }
    return parameters;
  }
}
