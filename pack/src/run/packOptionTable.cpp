#include "packOptionTable.h"

#include "clashes.h"

#include "conformerSets.h"
#include "packError.h"
#include "packRun.h"
#include "residueTypeTerms.h"

#include <energyOptionNames.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>

namespace cpair::pack
{
  namespace
  {
    using Kind = PackOption::Kind;

    /// A float as the help lines write it: the shortest text that reads back the same.
    std::string shown(double value)
    {
      return fmt::format("{}", static_cast<float>(value));
    }

    std::string listed(const std::vector<std::string>& words, const std::string& last)
    {
      std::string text;
      for (std::size_t k = 0; k < words.size(); ++k)
      {
        text += (k == 0 ? "" : (k + 1 == words.size() ? last : ", ")) + words[k];
      }
      return text;
    }

    /// The number written as `text`, within the option's bounds and finite in single
    /// precision (the command line has always read some of them as floats).
    double readNumber(const PackOption& option, const std::string& text)
    {
      const char* begin = text.c_str();
      char* end = nullptr;
      errno = 0;
      const double value = std::strtod(begin, &end);
      if (text.empty() || end != begin + text.size() || std::isspace(static_cast<unsigned char>(text[0])))
      {
        throw PackError("'" + text + "' is not a number");
      }
      constexpr double largest_float = std::numeric_limits<float>::max();
      if (!std::isfinite(value) || std::fabs(value) > largest_float)
      {
        throw PackError(text + " is not a finite number");
      }
      if (option.above_least ? value <= option.least : value < option.least)
      {
        throw PackError(text + (option.above_least ? " is not greater than " : " is below ")
                        + fmt::format("{:g}", option.least));
      }
      if (value > option.largest)
      {
        throw PackError(text + " is above " + fmt::format("{:g}", option.largest));
      }
      return value;
    }

    unsigned readCount(const std::string& text)
    {
      const bool digits =
        !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
      const unsigned long long value = digits ? std::strtoull(text.c_str(), nullptr, 10) : 0;
      if (!digits || value == 0 || value > std::numeric_limits<unsigned>::max())
      {
        throw PackError(text + " is not a whole number from 1 to "
                        + std::to_string(std::numeric_limits<unsigned>::max()));
      }
      return static_cast<unsigned>(value);
    }

    bool readFlag(const std::string& text)
    {
      if (text == "true")
      {
        return true;
      }
      if (text == "false")
      {
        return false;
      }
      throw PackError("'" + text + "' is neither true nor false");
    }

    std::string readChoice(const PackOption& option, const std::string& text)
    {
      if (std::find(option.choices.begin(), option.choices.end(), text) == option.choices.end())
      {
        throw PackError("'" + text + "' is not one of " + listed(option.choices, ", "));
      }
      return text;
    }

    std::vector<std::string> readList(const PackOption& option, const std::string& text)
    {
      std::vector<std::string> words;
      std::stringstream in(text);
      std::string word;
      while (std::getline(in, word, ','))
      {
        if (!word.empty())
        {
          words.push_back(readChoice(option, word));
        }
      }
      return words;
    }

    /// An option with a setter given the entry itself, for the bounds and choices.
    PackOption entry(std::string name, Kind kind, std::string placeholder, std::string help,
                     std::string default_text,
                     std::function<void(const PackOption&, PackSettings&, const std::string&)> set,
                     std::vector<std::string> choices = {})
    {
      PackOption option;
      option.name = std::move(name);
      option.kind = kind;
      option.placeholder = std::move(placeholder);
      option.help = std::move(help);
      option.default_text = std::move(default_text);
      option.choices = std::move(choices);
      // The setter sees its entry by value: the table's vector may move its elements.
      option.set = [set = std::move(set), self = option](PackSettings& settings,
                                                         const std::string& text) {
        set(self, settings, text);
      };
      return option;
    }

    PackOption number(std::string name, std::string placeholder, std::string help, double value,
                      double least, double largest, bool above_least,
                      std::function<void(PackSettings&, double)> set)
    {
      PackOption option = entry(std::move(name), Kind::number, std::move(placeholder),
                                std::move(help), shown(value), nullptr);
      option.least = least;
      option.largest = largest;
      option.above_least = above_least;
      option.set = [set = std::move(set), self = option](PackSettings& settings,
                                                         const std::string& text) {
        set(settings, readNumber(self, text));
      };
      return option;
    }

    /// A factor on a term: larger ones could take energies beyond single precision.
    PackOption weight(std::string name, std::string help, double value,
                      std::function<void(PackSettings&, double)> set)
    {
      return number(std::move(name), "W", std::move(help), value, -largest_energy_weight,
                    largest_energy_weight, false, std::move(set));
    }

    PackOption flag(std::string name, std::string help, bool value,
                    std::function<void(PackSettings&, bool)> set)
    {
      return entry(std::move(name), Kind::flag, "", std::move(help), value ? "true" : "false",
                   [set = std::move(set)](const PackOption&, PackSettings& settings,
                                          const std::string& text) { set(settings, readFlag(text)); });
    }

    PackOption choice(std::string name, std::vector<std::string> choices, std::string help,
                      std::string value, std::function<void(PackSettings&, const std::string&)> set)
    {
      std::string placeholder;
      for (const std::string& word : choices)
      {
        placeholder += (placeholder.empty() ? "" : "|") + word;
      }
      return entry(std::move(name), Kind::choice, std::move(placeholder), std::move(help),
                   std::move(value),
                   [set = std::move(set)](const PackOption& self, PackSettings& settings,
                                          const std::string& text) {
                     set(settings, readChoice(self, text));
                   },
                   std::move(choices));
    }

    template <typename Value>
    std::string nameOf(const std::vector<std::pair<std::string, Value>>& names, Value value)
    {
      for (const auto& [name, named] : names)
      {
        if (named == value)
        {
          return name;
        }
      }
      return "";
    }

    template <typename Value>
    Value valueOf(const std::vector<std::pair<std::string, Value>>& names, const std::string& name)
    {
      for (const auto& [known, value] : names)
      {
        if (known == name)
        {
          return value;
        }
      }
      throw PackError("'" + name + "' is not a known value"); // the choice check came first
    }

    template <typename Value>
    std::vector<std::string> namesOf(const std::vector<std::pair<std::string, Value>>& names)
    {
      std::vector<std::string> words;
      for (const auto& [name, value] : names)
      {
        words.push_back(name);
      }
      return words;
    }

    const std::vector<std::pair<std::string, StructureFormat>> formats = {
      {"mmcif", StructureFormat::mmcif}, {"pdb", StructureFormat::pdb}};
    const std::vector<std::pair<std::string, HydrogenOutput>> hydrogen_outputs = {
      {"all", HydrogenOutput::all}, {"input", HydrogenOutput::input}, {"none", HydrogenOutput::none}};
    const std::vector<std::pair<std::string, SdExpansion>> sd_expansions = {
      {"all", SdExpansion::all},
      {"buried", SdExpansion::buried},
      {"graded", SdExpansion::graded},
      {"none", SdExpansion::none}};

    const std::vector<std::pair<std::string, ClashScope>> clash_scopes = {
      {"all", ClashScope::all}, {"fixed", ClashScope::fixed}, {"partners", ClashScope::partners}};

    std::vector<PackOption> buildTable()
    {
      const PackSettings defaults;
      const ProblemRequest& request = defaults.request;
      std::vector<PackOption> table;

      PackOption format = choice(
        "format", namesOf(formats),
        "Format of the packed structure: pdb (OUTDIR/packed.pdb) or mmcif (OUTDIR/packed.cif) "
        "(default: the input's)",
        defaults.output_format ? nameOf(formats, *defaults.output_format) : "",
        [](PackSettings& settings, const std::string& text) {
          settings.output_format = valueOf(formats, text);
        });
      format.placeholder = "pdb|mmcif";
      table.push_back(std::move(format));
      PackOption hydrogens = choice(
        "hydrogens", namesOf(hydrogen_outputs),
        "Hydrogens of the packed residues' new side chains in the packed structure: where the "
        "input residue had hydrogens (input; a histidine packed as HID or HIE always has its "
        "ring hydrogen), on every packed residue, its backbone too (all), or none; other "
        "residues stay as they were (default "
          + nameOf(hydrogen_outputs, defaults.hydrogens) + ")",
        nameOf(hydrogen_outputs, defaults.hydrogens),
        [](PackSettings& settings, const std::string& text) {
          settings.hydrogens = valueOf(hydrogen_outputs, text);
        });
      hydrogens.placeholder = "input|all|none";
      table.push_back(std::move(hydrogens));
      table.push_back(entry(
        "max", Kind::count, "N",
        "Keep only the N most probable rotamers of each residue type (default: all)",
        request.max_rotamers == 0 ? "" : std::to_string(request.max_rotamers),
        [](const PackOption&, PackSettings& settings, const std::string& text) {
          settings.request.max_rotamers = readCount(text);
        }));
      table.push_back(number(
        "expand", "X",
        "Also place each rotamer with chi1 and chi2 moved by -X and +X degrees: up to nine "
        "conformers per rotamer (default "
          + shown(request.expansion) + ": none)",
        request.expansion, 0.0, std::numeric_limits<double>::infinity(), false,
        [](PackSettings& settings, double value) {
          settings.request.expansion = static_cast<float>(value);
        }));
      PackOption sd = choice(
        "expand-sd", namesOf(sd_expansions),
        "Also place each rotamer with chi1 and chi2 at its mean -1 and +1 standard deviation (the "
        "library's, for the residue's phi/psi with bbdep), with the rotamer's probability: up to "
        "nine conformers per rotamer, at no position (none); at buried repacked ones (at least "
          + std::to_string(buried_neighbours)
          + " CB atoms, CA of glycine, of other residues within " + shown(buried_radius)
          + " A of the residue's in STRUCTURE), rotamers at least "
          + shown(sd_expansion_least_share)
          + " times as probable as the most probable one (buried); at repacked ones with at "
            "least "
          + std::to_string(graded_core_neighbours) + " such neighbours rotamers at least "
          + shown(graded_core_least_share)
          + " times as probable, at the other repacked ones those of --expand-sd-exposed "
            "(graded); or at all, designed ones too, rotamers at least "
          + shown(sd_expansion_least_share) + " times as probable (all) (default "
          + nameOf(sd_expansions, request.sd_expansion) + ")",
        nameOf(sd_expansions, request.sd_expansion),
        [](PackSettings& settings, const std::string& text) {
          settings.request.sd_expansion = valueOf(sd_expansions, text);
        });
      sd.placeholder = "none|buried|graded|all";
      table.push_back(std::move(sd));
      table.push_back(number(
        "expand-sd-exposed", "S",
        "With --expand-sd graded, the repacked positions with fewer neighbours expand their "
        "rotamers at least S times as probable as the most probable one of their type, each "
        "moved chi taking the normal density's exp(-1/2) off the rotamer's probability (S below "
          + shown(sd_expansion_least_share) + " counts as " + shown(sd_expansion_least_share)
          + "; 0: none) (default " + shown(request.exposed_sd_share) + ")",
        request.exposed_sd_share, 0.0, 1.0, false,
        [](PackSettings& settings, double value) { settings.request.exposed_sd_share = value; }));
      table.push_back(flag(
        "hydroxyl-rotamers",
        "Place the hydroxyl hydrogen of each SER and THR conformer at H-O-C-C 60, 180 and -60 "
        "degrees, of each TYR conformer at 0 and 180 (in the ring plane), as separate "
        "conformers, instead of the template's one angle (matters with --hbond-weight)",
        request.hydroxyl_rotamers,
        [](PackSettings& settings, bool value) { settings.request.hydroxyl_rotamers = value; }));
      const std::string rounds = std::to_string(defaults.refinement_rounds);
      PackOption refine = choice(
        "refine-clashes", {"0", "1", "2", "3"},
        "Rounds of clash refinement: after a solve, each position whose side chain clashes as "
        "--refine-clashes-with says (heavy atoms closer than "
          + shown(clash_radius_share) + " times the sum of their Bondi radii, two of N and O "
            "closer than "
          + shown(polar_clash_distance)
          + " A) gets finer conformers of its rotamers (first chi1 and chi2 at half standard "
            "deviations, then out to 1.5 and chi3, chi4 moved too) and the whole problem is "
            "solved again; the summary names the positions refined (default "
          + rounds + ")",
        rounds,
        [](PackSettings& settings, const std::string& text) {
          settings.refinement_rounds = static_cast<unsigned>(std::stoul(text));
        });
      refine.placeholder = "0|1|2|3";
      table.push_back(std::move(refine));
      PackOption scope = choice(
        "refine-clashes-with", namesOf(clash_scopes),
        "Which clashes send a position to --refine-clashes, besides metal bonds of the input "
        "lost: with ligands and nucleic acids (partners), with the whole fixed part (backbones, "
        "side chains kept, ligands, nucleic acids, waters: fixed), or those and clashes between "
        "two packed side chains (all) (default "
          + nameOf(clash_scopes, defaults.refinement_scope) + ")",
        nameOf(clash_scopes, defaults.refinement_scope),
        [](PackSettings& settings, const std::string& text) {
          settings.refinement_scope = valueOf(clash_scopes, text);
        });
      scope.placeholder = "all|fixed|partners";
      table.push_back(std::move(scope));
      const std::string flips = request.flips ? "on" : "off";
      table.push_back(choice(
        "flips", {"on", "off"},
        "Also give each ASN, GLN and HIS conformer with its amide or ring turned 180 degrees "
        "about the last chi's bond (O and N, ring N and C changing places, hydrogens moving with "
        "their atoms), with its parent's probability (default "
          + flips + ")",
        flips,
        [](PackSettings& settings, const std::string& text) {
          settings.request.flips = text == "on";
        }));
      table.push_back(flag(
        "use-input-rotamers", "Add each residue's own side chain from STRUCTURE as one more conformer",
        request.use_input_rotamers,
        [](PackSettings& settings, bool value) { settings.request.use_input_rotamers = value; }));
      table.push_back(flag("baseline",
                           "Take each residue's most probable rotamer: no energies, no solver",
                           defaults.baseline,
                           [](PackSettings& settings, bool value) { settings.baseline = value; }));
      table.push_back(number(
        "unary-window", "X",
        "Drop conformers whose cost with the fixed part is more than X kcal/mol above their "
        "position's best before solving; a heuristic that can lose the optimum where a dropped "
        "conformer would avoid a clash (then solved again without it when changing one position "
        "shows it) (default "
          + shown(defaults.pruning.unary_window) + ": keep all)",
        defaults.pruning.unary_window, 0.0, std::numeric_limits<double>::infinity(), false,
        [](PackSettings& settings, double value) { settings.pruning.unary_window = value; }));
      table.push_back(number(
        "pair-window", "X",
        "Leave out, before their pair energies are computed, the conformers whose cost with the "
        "fixed part is more than X kcal/mol above the best of their residue type at their "
        "position; a heuristic measured to keep chi recovery (default "
          + shown(defaults.pair_window) + "; 0: every conformer, as with --write-tables)",
        defaults.pair_window, 0.0, std::numeric_limits<double>::infinity(), false,
        [](PackSettings& settings, double value) { settings.pair_window = value; }));
      table.push_back(number(
        "pair-threshold", "X",
        "Leave out of the network the position pairs whose every |pair energy| is below X "
        "kcal/mol (default "
          + shown(defaults.pruning.pair_threshold) + ")",
        defaults.pruning.pair_threshold, 0.0, std::numeric_limits<double>::infinity(), false,
        [](PackSettings& settings, double value) { settings.pruning.pair_threshold = value; }));
      PackOption solver_time = number(
        "solver-time", "S",
        "A wall-clock limit in seconds on the whole solve (pruning and every toulbar2 pass); "
        "then the best solution found is used and the summary says it is not proven optimal. "
        "Where the limit ends the search, the result depends on the machine and its load. "
        "Without it the search ends when toulbar2 proves the optimum or has used its fixed "
        "budget of "
          + std::to_string(defaults.solver_backtracks)
          + " backtracks, and a large design network (5000 values and more) when toulbar2's "
            "neighbourhood search ends, which gives the same result on every machine (default); "
            "values above "
          + fmt::format("{:g}", unlimited_solver_time) + " mean no limit",
        defaults.solver_time, 0.0, std::numeric_limits<double>::infinity(), true,
        [](PackSettings& settings, double value) { settings.solver_time = value; });
      if (defaults.solver_time <= 0.0)
      {
        solver_time.default_text.clear(); // no limit: no value a user could write
      }
      table.push_back(std::move(solver_time));
      table.push_back(flag(
        "write-tables", "Also write the pair energy tables to OUTDIR/tables/, as 'cpair table' does",
        defaults.write_tables, [](PackSettings& settings, bool value) { settings.write_tables = value; }));
      table.push_back(flag(
        "write-conformers",
        "Also write the conformer sets to OUTDIR/conformers/ (C_N_RES.pdb; in names from the "
        "structure every byte but letters, digits, _, + and - is written %XX)",
        defaults.write_conformers,
        [](PackSettings& settings, bool value) { settings.write_conformers = value; }));
      table.push_back(flag(
        "write-problem",
        "Also write OUTDIR/problem.cfn: the pruned cost function network in toulbar2's CFN "
        "format (kcal/mol), as the solver gets it when it runs",
        defaults.write_problem,
        [](PackSettings& settings, bool value) { settings.write_problem = value; }));

      // The packing energy, shared with 'cpair score'.
      std::vector<std::string> libraries;
      for (const auto& [name, file] : rotamerLibraryFiles())
      {
        libraries.push_back(name);
      }
      PackOption library = choice(
        "library", libraries,
        "Rotamer library: bbdep (" + rotamerLibraryFiles().at("bbdep")
          + ", at each residue's phi/psi; bbind where a chain end has none) or bbind ("
          + rotamerLibraryFiles().at("bbind") + ", backbone-independent) (default "
          + request.library + ")",
        request.library,
        [](PackSettings& settings, const std::string& text) { settings.request.library = text; });
      library.placeholder = "bbind|bbdep";
      table.push_back(std::move(library));
      table.push_back(flag(
        "hip-only",
        "Keep every packed histidine doubly protonated (HIP), as BALL adds its hydrogens, "
        "instead of letting the solver choose HID, HIE or HIP",
        !request.histidine_states,
        [](PackSettings& settings, bool value) { settings.request.histidine_states = !value; }));
      table.push_back(flag(
        "no-waters",
        "Leave the structure's waters out of the energy (by default they are fixed TIP3P waters)",
        !defaults.waters, [](PackSettings& settings, bool value) { settings.waters = !value; }));
      table.push_back(weight(
        "rotamer-weight",
        "Add W times a residue-type factor times min(-ln(P / Pmax), the cap) to each conformer's "
        "cost, P being its library probability and Pmax that of the most probable rotamer of its "
        "type at the position (both at least 1e-4), in kcal/mol; 0: off (default "
          + shown(defaults.rotamer_weight) + ")",
        defaults.rotamer_weight,
        [](PackSettings& settings, double value) { settings.rotamer_weight = value; }));
      table.push_back(number(
        "rotamer-cap", "X",
        "Cap X of the rotamer term before weighting, kcal/mol; 0: no cap (default "
          + shown(defaults.rotamer_cap) + ")",
        defaults.rotamer_cap, 0.0, std::numeric_limits<double>::infinity(), false,
        [](PackSettings& settings, double value) { settings.rotamer_cap = value; }));
      table.push_back(entry(
        "rotamer-factors", Kind::text, "FILE",
        "A FILE with a line 'RES FACTOR' per amino-acid type: the residue-type factor of the "
        "rotamer term (types left out keep the built-in factors of "
        "pack/src/energy/residueTypeTerms.cpp)",
        "", [](const PackOption&, PackSettings& settings, const std::string& text) {
          settings.rotamer_factors = readRotamerFactors(text);
          settings.inputs.push_back(text); // never overwritten by the run
        }));
      table.push_back(entry(
        "reference-energies", Kind::text, "builtin|none|FILE",
        "Add an energy per amino-acid type to each conformer's cost, setting the composition a "
        "design prefers: builtin (fitted to native composition by burial), none, or a FILE with "
        "a line 'RES ENERGY' or 'RES EXPOSED BURIED' (kcal/mol; between them by the position's "
        "virtual-CB neighbours within 10 A, exposed up to 10, buried from 24) per type "
        "(default: builtin with --design or --resfile, none without)",
        "", [](const PackOption&, PackSettings& settings, const std::string& text) {
          if (text == "builtin")
          {
            settings.reference_energies = builtinReferenceEnergies();
            settings.buried_reference_energies = builtinBuriedReferenceEnergies();
          }
          else if (text == "none")
          {
            settings.reference_energies.clear();
            settings.buried_reference_energies.clear();
          }
          else
          {
            ReferenceEnergyTable energies = readReferenceEnergyTable(text);
            settings.reference_energies = std::move(energies.exposed);
            settings.buried_reference_energies = std::move(energies.buried);
            settings.inputs.push_back(text);
          }
        }));
      table.push_back(weight(
        "solvation-weight",
        "Add W times the EEF1 solvation free energy (Lazaridis and Karplus 1999: "
        "CHARMM/EEF1/param19_eef1.ini, 9 A cutoff) of the side chains with the fixed part and "
        "with each other (default "
          + shown(defaults.solvation_weight) + ": left out)",
        defaults.solvation_weight,
        [](PackSettings& settings, double value) { settings.solvation_weight = value; }));
      table.push_back(weight(
        "hbond-weight",
        "Add W times an explicit hydrogen-bond energy (DREIDING 12-10 form with the angular "
        "factors of Dahiyat, Gordon and Mayo 1997) between polar hydrogens and acceptors "
        "(default "
          + shown(defaults.hbond_weight) + "; 0 leaves it out)",
        defaults.hbond_weight,
        [](PackSettings& settings, double value) { settings.hbond_weight = value; }));
      const std::string repulsion = defaults.repulsion ? "linear" : "lj";
      const RepulsionSettings linear = defaults.repulsion.value_or(RepulsionSettings{});
      table.push_back(choice(
        "repulsion", {"linear", "lj"},
        "Van der Waals repulsion of the packing energy: linear (the 12-6 potential above the "
        "onset times the contact distance, its tangent below, each atom pair capped; rigid "
        "rotamers a few degrees off their best place are not punished as hard) or lj (the plain "
        "12-6 of 'cpair table') (default "
          + repulsion + ")",
        repulsion, [](PackSettings& settings, const std::string& text) {
          if (text == "lj")
          {
            settings.repulsion.reset();
          }
          else if (!settings.repulsion)
          {
            settings.repulsion = RepulsionSettings{};
          }
        }));
      // Onset and cap shape the linear repulsion; with lj there is none for them to shape.
      table.push_back(number(
        "repulsion-onset", "F",
        "Where the linear repulsion starts, as a fraction of the contact distance R_ij (default "
          + shown(linear.onset) + ")",
        linear.onset, 0.01, 0.99, false, [](PackSettings& settings, double value) {
          if (settings.repulsion)
          {
            settings.repulsion->onset = value;
          }
        }));
      table.push_back(number(
        "repulsion-cap", "X",
        "Cap of one atom pair's energy with the linear repulsion, kcal/mol (default "
          + shown(linear.cap) + ")",
        linear.cap, 0.0, std::numeric_limits<double>::infinity(), true,
        [](PackSettings& settings, double value) {
          if (settings.repulsion)
          {
            settings.repulsion->cap = value;
          }
        }));
      table.push_back(number(
        "es-screening", "F",
        "Factor on the electrostatics of the packing energy beside --es-weight, for the "
        "screening by solvent and counter-ions that the vacuum energy lacks; 1: the table's "
        "(default "
          + shown(defaults.es_screening) + ")",
        defaults.es_screening, 0.0, largest_energy_weight, false,
        [](PackSettings& settings, double value) { settings.es_screening = value; }));
      const std::string ionic = defaults.neutral_ionic_groups ? "neutral" : "charged";
      table.push_back(choice(
        "ionic-groups", {"charged", "neutral"},
        "Charges of the ionic groups (ASP, GLU, LYS, ARG, doubly protonated HIS, chain ends) in "
        "the packing energy: charged as the force field has them, or neutral (each group's "
        "formal charge taken away in equal shares from its atoms, as EEF1 treats them) (default "
          + ionic + ")",
        ionic, [](PackSettings& settings, const std::string& text) {
          settings.neutral_ionic_groups = text == "neutral";
        }));
      std::vector<std::string> terms = packingTermNames();
      terms.push_back("all");
      // Last: it leaves out terms at the weights set above.
      table.push_back(entry(
        "terms", Kind::list, "LIST",
        "The terms of the packing energy, comma-separated, of vdw, repulsion (the linear "
        "repulsion in place of the 12-6's), es, screening (--es-screening), rotamer, reference, "
        "solvation, hbond: the others are left out (vdw,es is the pair energy of 'cpair table' "
        "alone); each named one keeps its weight (default all)",
        "all",
        [](const PackOption& self, PackSettings& settings, const std::string& text) {
          keepTerms(readList(self, text), settings);
        },
        terms));
      return table;
    }
  }

  const std::vector<PackOption>& packOptionTable()
  {
    static const std::vector<PackOption> table = buildTable();
    return table;
  }

  const PackOption* findPackOption(const std::string& name)
  {
    std::string spelled = name;
    std::replace(spelled.begin(), spelled.end(), '_', '-');
    for (const PackOption& option : packOptionTable())
    {
      if (option.name == spelled)
      {
        return &option;
      }
    }
    return nullptr;
  }

  void setPackOption(PackSettings& settings, const std::string& name, const std::string& text)
  {
    const PackOption* option = findPackOption(name);
    if (option == nullptr)
    {
      throw PackError(name + ": not a packing option");
    }
    try
    {
      option->set(settings, text);
    }
    catch (const PackError& error)
    {
      throw PackError(name + ": " + error.what());
    }
  }

  void setPackOptions(PackSettings& settings,
                      const std::vector<std::pair<std::string, std::string>>& given)
  {
    std::map<std::string, std::pair<std::string, std::string>> by_name; // spelling, text
    for (const auto& [name, text] : given)
    {
      const PackOption* option = findPackOption(name);
      if (option == nullptr)
      {
        throw PackError(name + ": not a packing option");
      }
      by_name[option->name] = {name, text};
    }
    for (const PackOption& option : packOptionTable())
    {
      if (option.name == "terms")
      {
        // Without design each position keeps its type: reference energies would be constants.
        if (by_name.count("reference-energies") == 0 && settings.request.selection.designs())
        {
          settings.reference_energies = builtinReferenceEnergies();
          settings.buried_reference_energies = builtinBuriedReferenceEnergies();
        }
      }
      if (const auto found = by_name.find(option.name); found != by_name.end())
      {
        setPackOption(settings, found->second.first, found->second.second);
      }
    }
  }
}
