#include "packOptions.h"

#include "commandLine.h"

#include <conformerSets.h>
#include <packError.h>
#include <packRun.h>
#include <residueTypeTerms.h>

#include <energyOptionNames.h>

#include <algorithm>

namespace cpair_cli
{
  namespace
  {
    /// A factor on a term: larger ones could take energies beyond single precision.
    CLI::Validator weight()
    {
      return numberIn(-largest_energy_weight, largest_energy_weight);
    }

    /// "A:53=KRE", "I:53=ARG+LYS", "A:10-20=POLAR": the residues and what they may become.
    std::pair<cpair::pack::ResidueGroup, cpair::pack::TypeChoice> parseDesign(
      const std::string& text)
    {
      const auto equals = text.find('=');
      if (equals == std::string::npos)
      {
        throw cpair::pack::PackError(
          "--design: '" + text + "' is not CHAIN:NUM=RES1+RES2 or CHAIN:NUM=LETTERS (for "
          "example I:53=ARG+LYS, I:53=KR, I:10-20=POLAR)");
      }
      return {cpair::pack::parseResidueGroup(text.substr(0, equals), "--design"),
              cpair::pack::parseTypeChoice(text.substr(equals + 1), "--design", text)};
    }
  }

  void addPositionOptions(CLI::App& app, PositionArguments& arguments, bool design)
  {
    app.add_option("--positions", arguments.positions,
                   std::string(design ? "Residues to pack" : "Residues to score as positions")
                     + ", comma-separated: CHAIN:NUM (NUM with an insertion code "
                   "such as 35D; _:NUM for a blank chain), a range CHAIN:NUM-NUM in file order, "
                   "a whole CHAIN, or all; a range, chain or all takes the residues that have "
                   "rotamers and are not in a disulfide bond (default: all)")
      ->option_text("LIST")
      ->delimiter(',')
      ->allow_extra_args(false);
    app.add_option("--fixed", arguments.fixed,
                   "Residues never packed, in the syntax of --positions, whatever else names "
                   "them")
      ->option_text("LIST")
      ->delimiter(',')
      ->allow_extra_args(false);
    if (!design)
    {
      return;
    }
    app.add_option("--design", arguments.design,
                   "Residue types allowed at positions, comma-separated, each POSITIONS=TYPES "
                   "with POSITIONS as in --positions and TYPES three-letter codes joined by + "
                   "(ARG+LYS), one-letter codes (KRE), ALLAA, ALLAAxc (no CYS), POLAR "
                   "(DEHKNQRST), APOLAR (ACFGILMPVWY) or NATAA (own type, repacked); a word that "
                   "is a three-letter code is read as one; design positions are packed too, and "
                   "a single residue wins over a range, a range over a chain, a chain over all")
      ->option_text("POSITIONS=TYPES,...")
      ->delimiter(',')
      ->allow_extra_args(false);
    app.add_option("--resfile", arguments.resfile,
                   "Rosetta-style resfile deciding every position: a default command (NATRO, "
                   "NATAA, ALLAA, ...; none: ALLAA, as in Rosetta) before 'start', then lines "
                   "'NUM CHAIN COMMAND', 'NUM1 - NUM2 CHAIN COMMAND' or '* CHAIN COMMAND' with "
                   "NATRO, NATAA, ALLAA, ALLAAxc, PIKAA LETTERS, NOTAA LETTERS, POLAR, APOLAR; "
                   "not with --positions or --design")
      ->option_text("FILE");
  }

  cpair::pack::PositionRequest positionRequest(const PositionArguments& arguments)
  {
    try
    {
      cpair::pack::PositionRequest request;
      for (const std::string& text : arguments.positions)
      {
        request.positions.push_back(cpair::pack::parseResidueGroup(text, "--positions"));
      }
      for (const std::string& text : arguments.fixed)
      {
        request.fixed.push_back(cpair::pack::parseResidueGroup(text, "--fixed"));
      }
      for (const std::string& text : arguments.design)
      {
        request.design.push_back(parseDesign(text));
        const cpair::pack::ResidueGroup& group = request.design.back().first;
        for (std::size_t k = 0; k + 1 < request.design.size(); ++k)
        {
          const cpair::pack::ResidueGroup& earlier = request.design[k].first;
          if (group.kind == earlier.kind && group.chain == earlier.chain
              && group.first == earlier.first && group.last == earlier.last)
          {
            throw UsageError("--design: position " + group.text() + " is given twice");
          }
        }
      }
      if (!arguments.resfile.empty())
      {
        if (!arguments.positions.empty() || !arguments.design.empty())
        {
          throw UsageError("--resfile decides every position: it goes with neither "
                           "--positions nor --design (--fixed is fine)");
        }
        request.resfile = cpair::pack::readResfile(arguments.resfile);
      }
      return request;
    }
    catch (const cpair::pack::PackError& error)
    {
      throw UsageError(error.what());
    }
  }

  void addPackingEnergyOptions(CLI::App& app, PackingEnergyArguments& arguments, bool packing)
  {
    using cpair::pack::rotamerLibraryFiles;
    app.add_option("--library", arguments.library,
                   "Rotamer library: bbdep (" + rotamerLibraryFiles().at("bbdep")
                     + ", at each residue's phi/psi; bbind where a chain end has none) or bbind ("
                     + rotamerLibraryFiles().at("bbind")
                     + ", backbone-independent) (default bbdep)")
      ->option_text("bbind|bbdep")
      ->check(CLI::IsMember(rotamerLibraryFiles()));
    if (packing)
    {
      app.add_flag("--hip-only", arguments.hip_only,
                   "Keep every packed histidine doubly protonated (HIP), as BALL adds its "
                   "hydrogens, instead of letting the solver choose HID, HIE or HIP");
    }
    app.add_flag("--no-waters", arguments.no_waters,
                 "Leave the structure's waters out of the energy (by default they are fixed "
                 "TIP3P waters)");
    app.add_option("--rotamer-weight", arguments.rotamer_weight,
                   "Add W times a residue-type factor times min(-ln(P / Pmax), the cap) to each "
                   "conformer's cost, P being its library probability and Pmax that of the most "
                   "probable rotamer of its type at the position (both at least 1e-4), in "
                   "kcal/mol; 0: off (default "
                     + formatNumber(static_cast<float>(arguments.rotamer_weight)) + ")")
      ->option_text("W")
      ->check(weight());
    app.add_option("--rotamer-cap", arguments.rotamer_cap,
                   "Cap X of the rotamer term before weighting, kcal/mol; 0: no cap (default "
                     + formatNumber(static_cast<float>(arguments.rotamer_cap)) + ")")
      ->option_text("X")
      ->check(nonNegativeNumber());
    app.add_option("--rotamer-factors", arguments.rotamer_factors,
                   "A FILE with a line 'RES FACTOR' per amino-acid type: the residue-type factor "
                   "of the rotamer term (types left out keep the built-in factors of "
                   "pack/src/residueTypeTerms.cpp)")
      ->option_text("FILE");
    app.add_option("--reference-energies", arguments.reference_energies,
                   "Add a constant per amino-acid type to each conformer's cost, setting the "
                   "composition a design prefers: builtin (fitted to native composition), none, "
                   "or a FILE with a line 'RES ENERGY' (kcal/mol) per type (default: "
                     + std::string(packing ? "builtin with --design or --resfile, none without"
                                           : "none")
                     + ")")
      ->option_text("builtin|none|FILE");
    app.add_option("--solvation-weight", arguments.solvation_weight,
                   "Add W times the EEF1 solvation free energy (Lazaridis and Karplus 1999: "
                   "CHARMM/EEF1/param19_eef1.ini, 9 A cutoff) of the side chains with the fixed "
                   "part and with each other (default 0: left out)")
      ->option_text("W")
      ->check(weight());
    app.add_option("--hbond-weight", arguments.hbond_weight,
                   "Add W times an explicit hydrogen-bond energy (DREIDING 12-10 form with the "
                   "angular factors of Dahiyat, Gordon and Mayo 1997) between polar hydrogens "
                   "and acceptors (default "
                     + formatNumber(static_cast<float>(arguments.hbond_weight)) + "; 0 leaves it out)")
      ->option_text("W")
      ->check(weight());
    app.add_option("--repulsion", arguments.repulsion,
                   "Van der Waals repulsion of the packing energy: linear (the 12-6 potential "
                   "above the onset times the contact distance, its tangent below, each atom pair "
                   "capped; rigid rotamers a few degrees off their best place are not punished "
                   "as hard) or lj (the plain 12-6 of 'cpair table') (default "
                     + arguments.repulsion + ")")
      ->option_text("linear|lj")
      ->check(CLI::IsMember({"linear", "lj"}));
    app.add_option("--repulsion-onset", arguments.repulsion_onset,
                   "Where the linear repulsion starts, as a fraction of the contact distance "
                   "R_ij (default "
                     + formatNumber(static_cast<float>(arguments.repulsion_onset)) + ")")
      ->option_text("F")
      ->check(numberIn(0.01, 0.99));
    app.add_option("--repulsion-cap", arguments.repulsion_cap,
                   "Cap of one atom pair's energy with the linear repulsion, kcal/mol (default "
                     + formatNumber(static_cast<float>(arguments.repulsion_cap)) + ")")
      ->option_text("X")
      ->check(positiveNumber());
    app.add_option("--es-screening", arguments.es_screening,
                   "Factor on the electrostatics of the packing energy beside --es-weight, for "
                   "the screening by solvent and counter-ions that the vacuum energy lacks; 1: "
                   "the table's (default "
                     + formatNumber(static_cast<float>(arguments.es_screening)) + ")")
      ->option_text("F")
      ->check(numberIn(0.0, largest_energy_weight));
    app.add_option("--ionic-groups", arguments.ionic_groups,
                   "Charges of the ionic groups (ASP, GLU, LYS, ARG, doubly protonated HIS, chain "
                   "ends) in the packing energy: charged as the force field has them, or neutral "
                   "(each group's formal charge taken away in equal shares from its atoms, as EEF1 "
                   "treats them) (default "
                     + arguments.ionic_groups + ")")
      ->option_text("charged|neutral")
      ->check(CLI::IsMember({"charged", "neutral"}));
    std::vector<std::string> all_terms = cpair::pack::packingTermNames();
    all_terms.push_back("all");
    app.add_option("--terms", arguments.terms,
                   "The terms of the packing energy, comma-separated, of vdw, repulsion (the "
                   "linear repulsion in place of the 12-6's), es, screening (--es-screening), "
                   "rotamer, reference, solvation, hbond: the others are left out (vdw,es is the "
                   "pair energy of 'cpair table' alone); each named one keeps its weight (default "
                   "all)")
      ->option_text("LIST")
      ->delimiter(',')
      ->check(CLI::IsMember(all_terms));
    addEnergyOptions(app, arguments.energy);
  }

  void applyPackingEnergy(const CLI::App& app, const PackingEnergyArguments& arguments,
                          bool designs, cpair::pack::PackSettings& settings)
  {
    settings.request.library = arguments.library;
    settings.request.histidine_states = !arguments.hip_only;
    settings.waters = !arguments.no_waters;
    settings.options = energyOptions(app, arguments.energy);
    settings.es_weight = arguments.energy.es_weight;
    settings.rotamer_weight = arguments.rotamer_weight;
    settings.rotamer_cap = arguments.rotamer_cap;
    if (!arguments.rotamer_factors.empty())
    {
      try
      {
        settings.rotamer_factors = cpair::pack::readRotamerFactors(arguments.rotamer_factors);
      }
      catch (const cpair::pack::PackError& error)
      {
        throw UsageError(std::string("--rotamer-factors: ") + error.what());
      }
    }
    // Without design each position keeps its type: reference energies would be constants.
    const std::string reference = !arguments.reference_energies.empty()
                                    ? arguments.reference_energies
                                    : (designs ? "builtin" : "none");
    if (reference == "builtin")
    {
      settings.reference_energies = cpair::pack::builtinReferenceEnergies();
    }
    else if (reference != "none")
    {
      try
      {
        settings.reference_energies = cpair::pack::readReferenceEnergies(reference);
      }
      catch (const cpair::pack::PackError& error)
      {
        throw UsageError(std::string("--reference-energies: ") + error.what());
      }
    }
    settings.solvation_weight = arguments.solvation_weight;
    settings.hbond_weight = arguments.hbond_weight;
    settings.es_screening = arguments.es_screening;
    settings.neutral_ionic_groups = arguments.ionic_groups == "neutral";
    if (arguments.repulsion == "linear")
    {
      settings.repulsion = RepulsionSettings{arguments.repulsion_onset, arguments.repulsion_cap};
    }
    else
    {
      settings.repulsion.reset();
    }
    try
    {
      cpair::pack::keepTerms(arguments.terms, settings);
    }
    catch (const cpair::pack::PackError& error)
    {
      throw UsageError(std::string("--terms: ") + error.what());
    }
  }
}
