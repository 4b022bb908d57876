#ifndef CPAIR_PACK_PACKSETTINGS_H
#define CPAIR_PACK_PACKSETTINGS_H

// The settings of a packing run: what is packed, with which energy, and how it is solved.

#include "packExport.h"
#include "positionSelection.h"

#include <cpair/energy/packingPairTerms.h>

#include <BALL/DATATYPE/options.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cpair::pack
{
  /// Where rotamers are also placed at their chi1 and chi2 means +/- one standard deviation.
  enum class SdExpansion
  {
    none,
    buried, ///< repacked (not designed) positions with at least buried_neighbours CB atoms
            ///< within buried_radius
    graded, ///< repacked positions with at least graded_core_neighbours their rotamers of at
            ///< least graded_core_least_share, the others those of at least exposed_sd_share
            ///< (ProblemRequest) with density-weighted probabilities
    all
  };

  /// Only rotamers at least this share as probable as the position's most probable rotamer of
  /// their type are expanded by standard deviations: on the structure set the rarer ones, whose
  /// rotamer term is above 9 kcal/mol, changed no recovered side chain but doubled the time.
  constexpr double sd_expansion_least_share = 0.05;

  /// A position is buried when this many CB atoms (CA of glycine) of other residues of the
  /// input structure lie within buried_radius Angstrom of its own CB (CA).
  constexpr std::size_t buried_neighbours = 20;
  constexpr double buried_radius = 10.0;

  /** SdExpansion::graded: positions with at least this many neighbours (as buried_neighbours
      counts them) expand their rotamers at least graded_core_least_share as probable as the
      best. Measured on the recovery set with the exposed share 0.5: 18 to 15 neighbours all
      gave pooled chi1 / chi1+2 0.860-0.861 / 0.754-0.757 with buried chi1 0.951-0.952, 19 and
      20 0.858 / 0.751 and 0.856 / 0.749 with buried 0.949; 18 is the cheapest of them. The
      share 0.1 in place of 0.05 kept the recovery (0.2 lost it) in about 0.9 times the time. */
  constexpr std::size_t graded_core_neighbours = 18;
  constexpr double graded_core_least_share = 0.1;
  /// ProblemRequest::exposed_sd_share by default (SdExpansion::graded).
  constexpr double default_exposed_sd_share = 0.5;

  /** The search budget of toulbar2 without a time limit, in backtracks (-bt): the same result
      on every machine. Every structure of the structure set proves its optimum in at most 16
      (1fx2); a hard network (4zhl with --terms vdw,es --expand-sd all, 1.2% gap after 6800
      backtracks) runs about 60 a second: the budget ends such a search in about 35 s. Large
      design networks go to a neighbourhood search instead (packSolve.cpp). */
  constexpr std::uint64_t default_solver_backtracks = 2000;
  /// A time limit above this (seconds, three years) is no limit: no deadline, no budget.
  constexpr double unlimited_solver_time = 1e8;

  /// Networks the in-process exact solver takes by default, in additions (see
  /// PackSettings::elimination_work).
  constexpr double default_elimination_work = 4.0e7;
  /// PackSettings::pair_window (kcal/mol).
  constexpr double default_pair_window = 15.0;

  /** Which clashes of a solution send a position to clash refinement (findClashes). The
      library's rotamers come from proteins and fit between amino acids; a ligand, a nucleic
      acid or a metal is where they run out (1A1F packed whole: HIS 149 ND1 2.29 A from a
      thymine's methyl C, ARG 174 NH2 2.51 A from a sugar C2'). */
  enum class ClashScope
  {
    all,    ///< with the fixed part, with another chosen side chain, and metal bonds lost
    fixed,  ///< with the fixed part (backbones, kept side chains, hetero atoms, nucleic acids,
            ///< waters) and metal bonds lost
    partners ///< with fixed atoms of no amino acid and no water (ligands, nucleic acids) and
             ///< metal bonds lost: on the structure set a second round at 3 of 15 structures
             ///< (all: 9), the same recovery
  };

  /// The format of a structure file.
  enum class StructureFormat
  {
    pdb,
    mmcif
  };

  /// Which hydrogens a packed residue is written with in the packed structure.
  enum class HydrogenOutput
  {
    input, ///< those of its new side chain where the input residue had hydrogens
    all,   ///< every hydrogen of the packed residue
    none   ///< none on the new side chain (the input's backbone hydrogens stay)
  };

  /// Which positions are packed and which conformers each may take.
  struct ProblemRequest
  {
    PositionRequest selection; ///< the positions and what each may become
    std::string library = "bbdep";
    unsigned max_rotamers = 0; ///< per residue type, 0: all
    float expansion = 0.0F;    ///< degrees by which chi1 and chi2 are also moved, 0: none
    SdExpansion sd_expansion = SdExpansion::graded;
    /// With SdExpansion::graded, the other repacked positions expand their rotamers at least
    /// this share as probable as the most probable of their type; 0: not at all. Each
    /// moved chi takes the normal density's exp(-1/2) off the rotamer's probability: with
    /// only some rotamers expanded, equal probabilities made the expanded ones win for having
    /// more variants (on the recovery set, S 0.7 and 0.99 lowered pooled chi1+2).
    double exposed_sd_share = default_exposed_sd_share;
    /// SER, THR and TYR conformers with the hydroxyl hydrogen at each of its staggered (SER,
    /// THR: H-O-C-C 60, 180, -60) or planar (TYR: 0, 180) angles instead of the template's.
    bool hydroxyl_rotamers = false;
    /// ASN, GLN and HIS conformers also with the last group turned 180 degrees about the last
    /// chi's bond (amide O and N, ring N and C changing places).
    bool flips = false;
    bool use_input_rotamers = false;
    /// Each position's one conformer is its side chain as the structure has it (scoring).
    bool input_only = false;
    /// Every histidine as three sets, HID (H on ND1), HIE (H on NE2) and HIP (both), the
    /// solver choosing; false: HIP only, as BALL's fragment database adds it.
    bool histidine_states = true;
  };

  /// What is dropped before the solver sees the problem.
  struct PruningSettings
  {
    /// Values whose unary cost is more than this above their position's best are dropped
    /// (kcal/mol). A heuristic, off by default: with the hard 12-6 repulsion, values of a poor
    /// unary cost are often what keeps two packed side chains apart, and windows of 30 to 150
    /// kcal/mol lost up to a few hundred kcal/mol of the optimum on real structures. <= 0: none.
    double unary_window = 0.0;
    /// Exact pruning: values no assignment better than one found by descent can hold, then
    /// Goldstein dead-end elimination of single values, iterated.
    bool dead_end_elimination = true;
    /// Position pairs whose every |pair energy| is below this are left out (kcal/mol).
    double pair_threshold = 0.01;
  };

  struct PackSettings
  {
    std::string structure; ///< the structure file
    std::string output;    ///< the run folder
    long model = -1;       ///< the MODEL serial of the structure file to pack; -1: the first
    /// The packed structure's format (packed.pdb or packed.cif); empty: the input's.
    std::optional<StructureFormat> output_format;
    HydrogenOutput hydrogens = HydrogenOutput::input;
    ProblemRequest request;
    BALL::Options options; ///< the energy library's options
    float es_weight = 1.0F;
    /// Factor on the electrostatics of the packing energy beside es_weight: the solvent's and
    /// counter-ions' screening that the vacuum energy lacks; 1: the table's.
    double es_screening = 0.25;
    /// Global factor W of the rotamer term W w_aa min(-ln(P / P_max), cap), kcal/mol; 0: off.
    double rotamer_weight = 3.0;
    double rotamer_cap = 6.0; ///< kcal/mol before weighting; <= 0: no cap
    /// Factors w_aa of the rotamer term per amino acid; types left out: the built-in ones.
    std::map<std::string, double> rotamer_factors;
    /// Added to every conformer of a type (kcal/mol), for design; types left out: 0. At an
    /// exposed position; see buried_reference_energies.
    std::map<std::string, double> reference_energies;
    /// A type's reference energy at a buried position (kcal/mol); between exposed and buried,
    /// linear in the position's burial share (burialShare()). Types left out: the same at
    /// every burial.
    std::map<std::string, double> buried_reference_energies;
    /// The van der Waals repulsion of the packing energy: linear below contact
    /// (PackingPairTerms); none: the plain 12-6 of the pair energy table.
    std::optional<RepulsionSettings> repulsion = RepulsionSettings{};
    /// Electrostatics with the ionic groups (ASP, GLU, LYS, ARG, HIP, chain ends) neutral,
    /// as EEF1 has them.
    bool neutral_ionic_groups = false;
    /// Factor on EEF1 solvation (Lazaridis and Karplus 1999), 0: left out.
    double solvation_weight = 0.0;
    /// Factor on the explicit hydrogen-bond term (DREIDING form, Dahiyat et al. 1997), 0: left out.
    double hbond_weight = 1.0;
    /** Rounds of clash refinement: after a solve, the positions whose chosen side chain
        clashes (findClashes: heavy atoms closer than 0.8 times their Bondi radii's sum, two of
        N and O closer than 2.5 A) as refinement_scope says get finer conformers, one level
        more per round up to 2, and the problem is solved again; the rounds end early when no
        clashing position can be refined further. 0: none. */
    unsigned refinement_rounds = 1;
    /// Which clashes refine a position (ClashScope).
    ClashScope refinement_scope = ClashScope::partners;
    /** A refinement round keeps the unary energies and pair blocks of the positions it does not
        refine; false: it computes all of them again (the same problem, slower). */
    bool reuse_round_energies = true;
    /// The structure's waters in the fixed environment (TIP3P); false: left out.
    bool waters = true;
    bool baseline = false;       ///< most probable rotamers, no energies, no solver
    bool write_tables = false;     ///< tables/: the pair energy tables
    bool write_conformers = false; ///< conformers/: the conformer sets
    bool keep_energies = false;    ///< PackResult::energies: the problem's numbers
    /** Conformers whose cost with the fixed part (unary energy and rotamer term) is more than
        this above the best of their set are left out before any pair energy is computed
        (kcal/mol): their unary cost in the problem is +infinity, their pair energies 0. A
        heuristic measured on the recovery set (no loss of chi recovery at 15), with a guard in
        runPack (left-out conformers that better the solution at one position, or at two that
        clash, come back); it cuts the pair energies to 13-30% of the conformer pairs. <= 0, or
        with write_tables: every conformer. */
    double pair_window = default_pair_window;
    /** PackResult::run_data: the run's structure, conformers and energy set-up handed to the
        caller instead of freed, for a program that ends right after the run without freeing
        them (freeing BALL's residues of every conformer took up to a fifth of a short run). */
    bool hand_over_run_data = false;
    PruningSettings pruning;
    /** A wall-clock limit on the whole solve (pruning and every toulbar2 pass), seconds; where
        it ends the search the result depends on the machine. 0: none, the search ends on
        proving the optimum or on `solver_backtracks`, the same everywhere; above
        unlimited_solver_time: no limit at all. */
    double solver_time = 0.0;
    /// toulbar2's budget of backtracks for the whole problem when solver_time is 0.
    std::uint64_t solver_backtracks = default_solver_backtracks;
    /// problem.cfn: the network toulbar2 solves, in CFN (it gets it in WCSP in any case).
    bool write_problem = false;
    /// The in-process exact solver (variable elimination) takes networks it can solve within
    /// this many additions (about a nanosecond each); larger ones go to toulbar2. 0: toulbar2
    /// solves every network.
    double elimination_work = default_elimination_work;
    std::string toulbar2;      ///< the solver program; empty: "toulbar2" on PATH
    /// Other files the run reads (a resfile, say): the run never overwrites or removes them.
    std::vector<std::string> inputs;
  };

  /// What the search reads of PackSettings: the solve sees these and no more.
  struct SolverSettings
  {
    PruningSettings pruning;                              ///< PackSettings::pruning
    double time = 0.0;                                    ///< PackSettings::solver_time
    std::uint64_t backtracks = default_solver_backtracks; ///< PackSettings::solver_backtracks
    bool write_problem = false;                           ///< PackSettings::write_problem
    double elimination_work = default_elimination_work;   ///< PackSettings::elimination_work
    /// Some positions may take other types (PositionRequest::designs()): a large network is
    /// searched for a good solution and its gap instead of a proof (packSolve.cpp).
    bool design = false;
  };

  /// The search's piece of `settings`.
  inline SolverSettings solverSettingsOf(const PackSettings& settings)
  {
    return {settings.pruning, settings.solver_time, settings.solver_backtracks,
            settings.write_problem, settings.elimination_work, settings.request.selection.designs()};
  }

  /// The terms of the packing energy by name: vdw, repulsion (the linear repulsion in place of
  /// the 12-6's), es, screening (es_screening), rotamer, reference, solvation, hbond.
  CPAIR_PACK_EXPORT const std::vector<std::string>& packingTermNames();

  /** Leaves out of the packing energy the terms that `terms` does not name: their weights
      become 0 (no reference energies, the plain 12-6, no screening); "all" keeps every one at
      its weight. Throws PackError
      when vdw, which is always part of the energy, is not named, or a name is not a term. */
  CPAIR_PACK_EXPORT void keepTerms(const std::vector<std::string>& terms, PackSettings& settings);
}

#endif // CPAIR_PACK_PACKSETTINGS_H
