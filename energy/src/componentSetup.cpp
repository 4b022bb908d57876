#include "componentSetup.h"

#include "energyError.h"
#include "esScoringComponent.h"
#include "vdwComponent.h"
#include "workingCopies.h"

#include <cmath>

namespace cpair::energy
{
  namespace
  {
    void addLennardJones(const ResidueTemplates& types, const LennardJonesTable& lennard_jones,
                         std::initializer_list<BALL::AtomContainer*> containers,
                         std::unordered_map<const BALL::Atom*, AtomTerms>& terms)
    {
      for (BALL::AtomContainer* container : containers)
      {
        for (BALL::Atom* atom : allAtoms(container))
        {
          // Two look-ups in a row: the residue templates give the atom's type, and the type
          // selects the Lennard-Jones entry. The atom itself is passed along to the second one
          // too.
          const auto& entry = lennard_jones.lookup(types.lookup(*atom).type, *atom);
          // Creates the entry or reuses the one that the charge pass made, so the passes can run
          // in either order without losing each other's fields.
          AtomTerms& atom_terms = terms[atom];
          atom_terms.r_star = entry.r_star;
          // With roots stored, the geometric mean of two well depths is a plain product: 0.16 and
          // 0.25 are kept as 0.4 and 0.5, which multiply to 0.2.
          atom_terms.sqrt_epsilon = std::sqrt(entry.epsilon);
        }
      }
    }

    void addCharges(const ResidueTemplates& charges,
                    std::initializer_list<BALL::AtomContainer*> containers,
                    std::unordered_map<const BALL::Atom*, AtomTerms>& terms)
    {
      for (BALL::AtomContainer* container : containers)
      {
        for (BALL::Atom* atom : allAtoms(container))
        {
          terms[atom].charge = charges.lookup(*atom).charge;
        }
      }
    }

    template <typename Component>
    std::shared_ptr<ComponentShare> shareOf(const BALL::ScoringComponent* partner)
    {
      const auto* component = dynamic_cast<const Component*>(partner);
      // Three cases end in null here: no component under that name, one of another class, and one
      // whose engine has not been built yet.
      const PairEnergy* energy = component != nullptr ? ComponentAccess::energy(*component)
                                                      : nullptr;
      return energy != nullptr ? energy->share() : nullptr;
    }
  }

  ResolvedTerms resolveTerms(const EnergySettings& settings,
                             std::initializer_list<BALL::AtomContainer*> containers,
                             kernel::Terms required, ParameterFiles& files)
  {
    ResolvedTerms resolved;
    if (required == kernel::lennard_jones_term)
    {
      const auto types_file = files.get(settings.atom_types_file);
      const auto force_field_file = files.get(settings.ff_param_file);
      const ResidueTemplates types(*types_file);
      const LennardJonesTable lennard_jones(*force_field_file);
      addLennardJones(types, lennard_jones, containers, resolved.terms);
      resolved.available = kernel::lennard_jones_term;
      // The names are compared as text, so two spellings of one path count as different files and
      // the charges are then left to the other component.
      if (settings.charges_file == settings.atom_types_file)
      {
        // Every atom has been found in these templates: its charge is there too.
        addCharges(types, containers, resolved.terms);
        resolved.available |= kernel::coulomb_term;
      }
      return resolved;
    }
    const auto charges_file = files.get(settings.charges_file);
    const ResidueTemplates charges(*charges_file);
    addCharges(charges, containers, resolved.terms);
    resolved.available = kernel::coulomb_term;
    // All three names must agree, because only the charges file has been read on this branch. If
    // just the types and charges agree, the Lennard-Jones term is left out.
    if (settings.atom_types_file == settings.charges_file
        && settings.ff_param_file == settings.charges_file)
    {
      try
      {
        const LennardJonesTable lennard_jones(*charges_file);
        addLennardJones(charges, lennard_jones, containers, resolved.terms);
        // Reached only when every atom has its entry, so the bit never stands for a half-filled
        // map.
        resolved.available |= kernel::lennard_jones_term;
      }
      catch (const EnergyError&)
      {
        // Not this component's term: the van der Waals component reports such errors itself.
        for (auto& entry : resolved.terms)
        {
          // The pass may have stopped midway with some atoms already filled. Zeroing the two
          // fields everywhere removes that mixture and keeps the charges, which are complete by
          // now.
          entry.second.r_star = 0.0;
          entry.second.sqrt_epsilon = 0.0;
        }
      }
    }
    return resolved;
  }

  std::shared_ptr<ComponentShare> sharedState(const BALL::ScoringFunction& function,
                                              kernel::Terms own_term)
  {
    std::shared_ptr<ComponentShare> share;
    if (own_term == kernel::lennard_jones_term)
    {
      // The partner is the component for the other term. Whichever of the two is set up first
      // finds no engine there and gets a new share, which the second then picks up from the first
      // one's engine.
      share = shareOf<ESScoringComponent>(function.getComponent("amber-electrostatics"));
    }
    else
    {
      share = shareOf<VDWComponent>(function.getComponent("van-der-Waals"));
    }
    return share ? share : std::make_shared<ComponentShare>();
  }

  std::vector<AtomParameters> resolvedParameters(const PairEnergy* energy,
                                                 const BALL::AtomVector& atoms,
                                                 const char* component_class)
  {
    if (energy == nullptr)
    {
      throw EnergyError(__FILE__, __LINE__,
                        std::string(component_class) + ": parameters asked for before setupLigand()");
    }
    // The mask is tested once for the whole engine, as a term is resolved for all its atoms or for
    // none.
    const bool lennard_jones = (energy->available() & kernel::lennard_jones_term) != 0;
    const bool coulomb = (energy->available() & kernel::coulomb_term) != 0;
    std::vector<AtomParameters> parameters;
    parameters.reserve(atoms.size());
    for (const AtomTerms& terms : energy->parametersOf(atoms))
    {
      AtomParameters atom;
      atom.charge = coulomb ? terms.charge : 0.0;
      atom.r_star = lennard_jones ? terms.r_star : 0.0;
      atom.sqrt_epsilon = lennard_jones ? terms.sqrt_epsilon : 0.0;
      parameters.push_back(atom);
    }
    return parameters;
  }

  const PairEnergy* ComponentAccess::energy(const AmberPairComponent& component)
  {
    return component.energy_.get();
  }
}
