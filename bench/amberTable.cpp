#include "amberTable.h"

#include <backboneAtoms.h>
#include <ballData.h>

#include <cstdlib>
#include <stdexcept>

namespace cpair_bench
{
  bool isBackboneName(const std::string& name)
  {
    return cpair::energy::isBackboneAtomName(name);
  }

  AmberTable::AmberTable()
  {
    parameters_.setFilename(BallData::find("Amber/amber96.ini"));
    if (!parameters_.init() || !charges_.extractSection(parameters_, "ChargesAndTypeNames")
        || !lennard_jones_.extractSection(parameters_, "LennardJones"))
    {
      throw std::runtime_error("cannot read Amber/amber96.ini");
    }
  }

  std::vector<AtomParameters> AmberTable::sideChain(const BALL::Residue& residue,
                                                    std::vector<std::size_t>& indices)
  {
    std::vector<AtomParameters> result;
    indices.clear();
    std::size_t rank = 0;
    // The rank advances on backbone atoms too, so an index fits the residue's full position list:
    // a first side-chain atom that comes sixth gets index 5.
    for (auto atom = residue.beginAtom(); +atom; ++atom, ++rank)
    {
      const std::string name = atom->getName();
      if (isBackboneName(name))
      {
        continue;
      }
      const BALL::String key = BALL::String(residue.getName()) + ":" + name;
      if (!charges_.has(key, "q") || !charges_.has(key, "type"))
      {
        throw std::runtime_error("amber96.ini has no entry " + std::string(key));
      }
      BALL::String type = charges_.getValue(key, "type");
      // The type is the key of the next look-up, where blanks around it would spoil the match.
      type.trim();
      if (!lennard_jones_.has(type, "R"))
      {
        throw std::runtime_error("amber96.ini has no Lennard-Jones type " + std::string(type));
      }
      AtomParameters p;
      p.charge = std::strtof(charges_.getValue(key, "q").c_str(), nullptr);
      p.r_star = std::strtof(lennard_jones_.getValue(type, "R").c_str(), nullptr);
      p.epsilon = std::strtof(lennard_jones_.getValue(type, "epsilon").c_str(), nullptr);
      result.push_back(p);
      indices.push_back(rank);
    }
    return result;
  }
}
