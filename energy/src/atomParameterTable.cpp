#include "atomParameterTable.h"

#include "amberParameters.h"

#include <BALL/KERNEL/residue.h>

#include <cmath>
#include <optional>

struct AtomParameterTable::Files
{
  explicit Files(const BALL::Options& options) : energy(cpair::energy::readEnergySettings(options))
  {
    // One read per file, also when two options name the same one.
    types_file = files.get(energy.atom_types_file);
    force_field_file = files.get(energy.ff_param_file);
    types.emplace(*types_file);
    lennard_jones.emplace(*force_field_file);
    if (energy.charges_file != energy.atom_types_file)
    {
      charges_file = files.get(energy.charges_file);
      charges.emplace(*charges_file);
    }
  }

  const cpair::energy::ResidueTemplates& chargeTemplates() const
  {
    return charges ? *charges : *types;
  }

  /** ResidueTemplates keeps the template of the residue it saw last by address, and a residue
      created since at that address would get it: each batch of look-ups first has it forget
      that residue. */
  void forgetLastResidue() const
  {
    types->forgetLastResidue();
    if (charges)
    {
      charges->forgetLastResidue();
    }
  }

  AtomParameters resolve(const BALL::Atom& atom) const
  {
    const cpair::energy::TemplateAtom& typed = types->lookup(atom);
    const cpair::energy::LennardJonesTable::Entry& entry = lennard_jones->lookup(typed.type, atom);
    AtomParameters parameters;
    parameters.charge = charges ? charges->lookup(atom).charge : typed.charge;
    parameters.r_star = entry.r_star;
    parameters.sqrt_epsilon = std::sqrt(entry.epsilon);
    return parameters;
  }

  cpair::energy::EnergySettings energy;
  cpair::energy::ParameterFiles files;
  std::shared_ptr<const cpair::energy::ParameterFile> types_file;
  std::shared_ptr<const cpair::energy::ParameterFile> force_field_file;
  std::shared_ptr<const cpair::energy::ParameterFile> charges_file;
  std::optional<cpair::energy::ResidueTemplates> types;
  std::optional<cpair::energy::LennardJonesTable> lennard_jones;
  std::optional<cpair::energy::ResidueTemplates> charges; // none: the types file's charges
};

AtomParameterTable::AtomParameterTable(const BALL::Options& options)
  : files_(std::make_unique<Files>(options))
{
}

AtomParameterTable::AtomParameterTable(AtomParameterTable&& other) noexcept = default;
AtomParameterTable& AtomParameterTable::operator=(AtomParameterTable&& other) noexcept = default;
AtomParameterTable::~AtomParameterTable() = default;

bool AtomParameterTable::isWaterName(const std::string& name)
{
  return cpair::energy::isWaterName(name);
}

const PairTermSettings& AtomParameterTable::settings() const
{
  return files_->energy.pair_terms;
}

AtomParameters AtomParameterTable::lookup(const BALL::Atom& atom) const
{
  files_->forgetLastResidue();
  return files_->resolve(atom);
}

std::vector<AtomParameters> AtomParameterTable::lookup(const std::vector<const BALL::Atom*>& atoms) const
{
  files_->forgetLastResidue();
  std::vector<AtomParameters> parameters;
  parameters.reserve(atoms.size());
  for (const BALL::Atom* atom : atoms)
  {
    parameters.push_back(files_->resolve(*atom));
  }
  return parameters;
}
