/*
 * Checks completeStructure in two ways: that separate processes place the atoms at identical bits,
 * and that its result matches BALL's own steps apart from known corrections. For the first, the
 * test binary starts copies of itself; an environment variable makes a copy write its placements
 * as text and stop, and the parent compares the texts. For the second, one structure is read into
 * two systems, alignCorrections edits BALL's one, and both atom lists are then walked in step. The
 * two completions share one FragmentDB, so the atoms inserted by the first are noted before the
 * second runs.
 */
#include "hydrogens.h"

#include "../testStructures.h"

#include <ballData.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/bond.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/STRUCTURE/residueRotamerSet.h>
#include <BALL/STRUCTURE/rotamerLibrary.h>

#include <gtest/gtest.h>

#include <cmath>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

// POSIX leaves this declaration to the program; startCopyOfThisTest walks the array to pass the
// environment on.
extern char** environ;

namespace
{
  // bpti and 1dpx carry no hydrogens, 2erl has them (and a blank chain id, alternate
  // locations), 4cup lacks side-chain atoms that BALL rebuilds along with their hydrogens.
  const std::vector<std::string> structure_names = {"bpti", "1dpx", "2erl", "4cup"};

  std::string structurePath(const std::string& name)
  {
    return name == "bpti" ? testing_support::dataFile("structures/bpti.pdb")
                          : std::string(CPAIR_TEST_STRUCTURES) + "/" + name + ".pdb";
  }

  void read(const std::string& name, BALL::System& structure)
  {
    BALL::PDBFile file(structurePath(name), std::ios::in);
    file.read(structure);
    // A failed ASSERT returns from this helper alone, which is why it must be void; the calling
    // test carries on with the empty structure.
    ASSERT_GT(structure.countAtoms(), 0U) << name;
  }

  // Keeps the structure's own traversal order, so that one index means the same atom in two
  // structures whose atom sequences agree.
  std::vector<const BALL::Atom*> atomsOf(const BALL::System& structure)
  {
    std::vector<const BALL::Atom*> atoms;
    for (auto atom = structure.beginAtom(); +atom; ++atom)
    {
      atoms.push_back(&*atom);
    }
    return atoms;
  }

  /// Every bond as (first atom index, second atom index, order), sorted.
  std::vector<std::tuple<std::size_t, std::size_t, int>>
  bondsOf(const std::vector<const BALL::Atom*>& atoms)
  {
    // Pointers mean nothing across two systems, so bonds are expressed through positions in the
    // atom list.
    std::map<const BALL::Atom*, std::size_t> index;
    for (std::size_t k = 0; k < atoms.size(); ++k)
    {
      index[atoms[k]] = k;
    }
    std::vector<std::tuple<std::size_t, std::size_t, int>> bonds;
    for (const BALL::Atom* atom : atoms)
    {
      // A bond is met from both of its atoms and so is listed twice; comparisons still hold
      // because both structures are counted the same way.
      for (BALL::Position k = 0; k < atom->countBonds(); ++k)
      {
        const BALL::Bond* bond = atom->getBond(k);
        // at() throws if a bond leads to an atom outside the list, where operator[] would quietly
        // invent index 0.
        const std::size_t first = index.at(bond->getFirstAtom());
        const std::size_t second = index.at(bond->getSecondAtom());
        // Ordering the pair drops the bond's direction: a single bond from atom 7 to atom 3
        // becomes (3, 7, 1).
        bonds.emplace_back(std::min(first, second), std::max(first, second), bond->getOrder());
      }
    }
    std::sort(bonds.begin(), bonds.end());
    return bonds;
  }

  std::string atomLine(const BALL::Atom& atom)
  {
    const BALL::Residue* residue = atom.getResidue();
    const BALL::Vector3& p = atom.getPosition();
    char coordinates[96];
    // %a writes the exact binary value, so a difference in the last bit shows up in the text. A
    // float takes at most 16 characters, as in -0x1.fffffep+127, so three with their spaces and
    // the terminator need 52 bytes.
    std::snprintf(coordinates, sizeof coordinates, " %a %a %a", p.x, p.y, p.z);
    std::string line = residue == nullptr
                         ? std::string("-")
                         : std::string(residue->getName()) + " " + std::string(residue->getID());
    line += " " + std::string(atom.getName()) + " " + std::string(atom.getElement().getSymbol());
    return line + " " + std::to_string(atom.countBonds()) + coordinates + "\n";
  }

  /** What one process makes of every test structure: all atoms after completeStructure and
      the first rotamers of every residue built on copies, coordinates in hex. */
  std::string placementsOfThisProcess()
  {
    BallData::ensureDataPath();
    BALL::FragmentDB fragments("");
    BALL::RotamerLibrary library(BallData::find("rotamers/bbind02.May.lib"), fragments);
    // The loop below takes the first rotamers of a set, so what ends up in the dump depends on
    // this order.
    library.sort();
    std::string dump;
    for (const std::string& name : structure_names)
    {
      BALL::System structure;
      read(name, structure);
      cpair::pack::completeStructure(structure, fragments);
      // The parent process searches for this heading to make sure that the structure was handled.
      dump += "# " + name + "\n";
      for (auto atom = structure.beginAtom(); +atom; ++atom)
      {
        dump += atomLine(*atom);
      }
      for (auto residue = structure.beginResidue(); +residue; ++residue)
      {
        if (!library.hasRotamers(residue->getName()))
        {
          continue;
        }
        const BALL::ResidueRotamerSet* found = library.getRotamerSet(residue->getName());
        // Works on a copy, because setTemplateResidue fits the set to this one residue and the
        // library's set is needed again for the next residue of the same name.
        BALL::ResidueRotamerSet rotamers(*found);
        if (!rotamers.setTemplateResidue(*residue, found->getNumberOfTorsions()))
        {
          continue; // side chain incomplete in the file
        }
        for (BALL::Position k = 0; k < std::min<BALL::Size>(3, rotamers.getNumberOfRotamers()); ++k)
        {
          // A deep copy per rotamer, so that turning the side chain leaves the structure alone and
          // each rotamer starts from the same atoms.
          BALL::Residue conformer(*residue, true);
          // In a copy of the test, a failure here makes the exit status nonzero, which the parent
          // asserts on.
          EXPECT_TRUE(rotamers.setRotamer(conformer, rotamers.getRotamer(k)));
          for (auto atom = conformer.beginAtom(); +atom; ++atom)
          {
            dump += atomLine(*atom);
          }
        }
      }
    }
    return dump;
  }

  /// Runs this test binary once more as `filter`, with `variables` added to its environment.
  pid_t startCopyOfThisTest(const std::string& filter, const std::vector<std::string>& variables)
  {
    // The added variables go in front: glibc's getenv takes the first match, so they win over
    // inherited ones of the same name.
    std::vector<std::string> environment = variables;
    for (char** variable = environ; *variable != nullptr; ++variable)
    {
      // Without GTEST_OUTPUT and friends, so that the copy does not overwrite our report.
      if (std::string(*variable).rfind("GTEST_", 0) != 0)
      {
        environment.emplace_back(*variable);
      }
    }
    // posix_spawn wants a null-terminated array of pointers. These point into the strings of
    // environment, which therefore must not grow or go away before the spawn.
    std::vector<char*> envp;
    for (std::string& variable : environment)
    {
      envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    // On Linux this link leads to the running binary, whatever the working directory or argv[0].
    std::string executable = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter_option = "--gtest_filter=" + filter;
    char* argv[] = {executable.data(), filter_option.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 is the copy's standard output; sending it to /dev/null keeps a second gtest
    // report out of ours. Standard error is still inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int started = posix_spawn(&child, executable.c_str(), &actions, nullptr, argv,
                                    envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno; -1 stands for failure here,
    // which the caller's check for a positive pid catches.
    return started == 0 ? child : -1;
  }

  /// The first line where two dumps differ, for the failure message.
  std::string firstDifference(const std::string& left, const std::string& right)
  {
    std::istringstream left_lines(left);
    std::istringstream right_lines(right);
    std::string a;
    std::string b;
    for (int line = 1; std::getline(left_lines, a); ++line)
    {
      // Running out of right's lines counts as a difference too, so when right is the longer text
      // the loop ends and the last return answers.
      if (!std::getline(right_lines, b) || a != b)
      {
        return "line " + std::to_string(line) + ":\n  " + a + "\n  " + b;
      }
    }
    return "one dump is longer";
  }

  // Several processes with their own address layouts (randomised by the system; each also
  // shifts its heap by a different amount, which keeps the test meaningful under a debugger
  // that turns randomisation off) must place every atom at the same bits.
  TEST(HydrogenPlacement, IsTheSameInEveryProcess)
  {
    // Tells the two roles apart. Without this branch a copy would go on to start further copies of
    // itself.
    const char* dump_path = std::getenv("CPAIR_HYDROGEN_DUMP");
    if (dump_path != nullptr)
    {
      // The parent hands out 0 to 3, so the copies allocate 0, 97, 194 and 291 blocks before BALL
      // is used.
      const long shift = std::strtol(std::getenv("CPAIR_HYDROGEN_HEAP_SHIFT"), nullptr, 10);
      // Has to stay alive while the placements are computed; freed blocks would be handed out
      // again and the shift would be lost.
      std::vector<std::unique_ptr<char[]>> padding;
      for (long k = 0; k < 97 * shift; ++k)
      {
        padding.push_back(std::make_unique<char[]>(48));
      }
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the process exits.
      std::ofstream(dump_path) << placementsOfThisProcess();
      return;
    }

    const std::string folder = testing_support::scratchFolder("hydrogen-processes");
    constexpr int copies = 4;
    std::vector<std::string> dumps;
    std::vector<pid_t> children;
    // The copies are started before the first one is waited for, so they run side by side.
    for (int k = 0; k < copies; ++k)
    {
      dumps.push_back(folder + "/placements-" + std::to_string(k) + ".txt");
      children.push_back(startCopyOfThisTest(
        "HydrogenPlacement.IsTheSameInEveryProcess",
        {"CPAIR_HYDROGEN_DUMP=" + dumps.back(), "CPAIR_HYDROGEN_HEAP_SHIFT=" + std::to_string(k)}));
      ASSERT_GT(children.back(), 0) << "cannot start a copy of the test";
    }
    for (pid_t child : children)
    {
      int status = 0;
      // Waiting reaps the child and guarantees that it has finished its dump before the dump is
      // read.
      ASSERT_EQ(waitpid(child, &status, 0), child);
      // WEXITSTATUS has a meaning only after a normal exit, hence the order; a copy killed by a
      // signal fails the first half.
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a copy of the test failed";
    }
    const std::string first = testing_support::readFile(dumps[0]);
    // Equal dumps would prove nothing if they were empty, so the first must name each structure.
    for (const std::string& name : structure_names)
    {
      EXPECT_NE(first.find("# " + name + "\n"), std::string::npos) << name;
    }
    for (int k = 1; k < copies; ++k)
    {
      const std::string other = testing_support::readFile(dumps[k]);
      // Comparing inside EXPECT_TRUE keeps gtest from printing both dumps in full; firstDifference
      // is evaluated only when the check fails.
      EXPECT_TRUE(other == first) << "process " << k << " differs from process 0 at "
                                  << firstDifference(first, other);
    }
  }

  /** Applies to BALL's completed structure what ours corrects: atoms that BALL added from a
      terminal, thiol or histidine variant that the structure's bonds rule out are taken away
      (each must be one BALL added, and one of those names), an NH3+ hydrogen kept as the
      amide H renamed. */
  void alignCorrections(BALL::System& ball, const std::set<const BALL::Atom*>& ball_inserted,
                        const BALL::System& ours)
  {
    static const std::set<std::string> removable = {"OXT", "1H", "2H", "3H", "HG", "HD1", "HE2"};
    // Atoms are collected first and deleted after the loops, because removing one under the
    // running iterator would break the traversal.
    std::vector<BALL::Atom*> doomed;
    auto our_residue = ours.beginResidue();
    // Residues are paired by position, not by id, so both systems must hold the same residues in
    // the same order.
    for (auto residue = ball.beginResidue(); +residue && +our_residue; ++residue, ++our_residue)
    {
      for (auto atom = residue->beginAtom(); +atom; ++atom)
      {
        if (our_residue->getAtom(atom->getName()) != nullptr)
        {
          continue;
        }
        const std::string name = atom->getName();
        ASSERT_GT(ball_inserted.count(&*atom), 0U) << "an atom of the file is gone: " << name;
        // Here the atom differs in name only, so it stays in the comparison. If BALL's residue has
        // both 1H and 3H, the first one met becomes H; for the second, getAtom("H") then finds
        // that atom, and it goes on to be removed.
        if ((name == "3H" || name == "1H") && residue->getAtom("H") == nullptr
            && our_residue->getAtom("H") != nullptr)
        {
          atom->setName("H");
          continue;
        }
        const bool heavy = atom->getElement().getSymbol() != "H";
        // Besides the listed names, a heavy atom may go if BALL's residue has no CA.
        EXPECT_TRUE(removable.count(name) > 0 || (heavy && residue->getAtom("CA") == nullptr))
          << residue->getName() << " " << name;
        doomed.push_back(&*atom);
      }
    }
    for (BALL::Atom* atom : doomed)
    {
      // Bonds go first, then the parent lets go of the atom, then it is deleted, so that neither a
      // partner nor the residue is left pointing at freed memory.
      atom->destroyBonds();
      atom->getParent()->removeChild(*atom);
      delete atom;
    }
  }

  class HydrogenPlacementAgainstBall : public testing::TestWithParam<std::string>
  {
  };

  // BALL's positions vary from run to run with its choice of reference atoms, by up to 0.07 A
  // (a CYS HG of 4zhl); ours use one of those choices.
  constexpr double position_tolerance = 0.1;

  TEST_P(HydrogenPlacementAgainstBall, ChangesOnlyThePositionsOfTheAtomsBallAdds)
  {
    BallData::ensureDataPath();
    BALL::FragmentDB fragments("");
    BALL::System ball;
    BALL::System ours;
    read(GetParam(), ball);
    read(GetParam(), ours);

    // The order matters: templates are found by name, so names are normalised before atoms are
    // added, and bonds are built last so that the added atoms get theirs.
    ball.apply(fragments.normalize_names);
    ball.apply(fragments.add_hydrogens);
    const std::list<BALL::Atom*>& ball_added = fragments.add_hydrogens.getInsertedAtoms();
    // Copied because getInsertedAtoms returns a reference into the processor, which is read again
    // for our atoms after completeStructure.
    const std::set<const BALL::Atom*> ball_inserted(ball_added.begin(), ball_added.end());
    ball.apply(fragments.build_bonds);

    cpair::pack::completeStructure(ours, fragments);
    const std::list<BALL::Atom*>& our_added = fragments.add_hydrogens.getInsertedAtoms();
    const std::set<const BALL::Atom*> our_inserted(our_added.begin(), our_added.end());

    // Must run before the atom lists are taken, since it deletes atoms of ball that the lists
    // would otherwise still point to.
    alignCorrections(ball, ball_inserted, ours);
    const std::vector<const BALL::Atom*> ball_atoms = atomsOf(ball);
    const std::vector<const BALL::Atom*> our_atoms = atomsOf(ours);
    ASSERT_EQ(our_atoms.size(), ball_atoms.size());
    // With no added atom the placement checks below would pass without testing anything.
    ASSERT_FALSE(ball_inserted.empty());
    double worst = 0.0;
    for (std::size_t k = 0; k < ball_atoms.size(); ++k)
    {
      const BALL::Atom& theirs = *ball_atoms[k];
      const BALL::Atom& mine = *our_atoms[k];
      SCOPED_TRACE(atomLine(theirs));
      ASSERT_EQ(mine.getName(), theirs.getName());
      ASSERT_EQ(mine.getFragment()->getName(), theirs.getFragment()->getName());
      EXPECT_EQ(mine.getElement().getSymbol(), theirs.getElement().getSymbol());
      EXPECT_EQ(mine.getTypeName(), theirs.getTypeName());
      EXPECT_EQ(mine.getCharge(), theirs.getCharge());
      // Both sides must agree on which atoms came from the file, as this decides between the exact
      // check and the tolerances.
      ASSERT_EQ(our_inserted.count(&mine), ball_inserted.count(&theirs));
      if (ball_inserted.count(&theirs) == 0)
      {
        // Bit for bit: BALL's Vector3 comparison allows an epsilon.
        EXPECT_TRUE(mine.getPosition().x == theirs.getPosition().x
                    && mine.getPosition().y == theirs.getPosition().y
                    && mine.getPosition().z == theirs.getPosition().z)
          << "an atom of the file moved";
        continue;
      }
      // An amide H is judged by its geometry instead of its distance to BALL's. The H of a residue
      // without a preceding C bonded to its nitrogen falls through to the distance check.
      if (mine.getName() == "H" && mine.countBonds() == 1)
      {
        const BALL::Atom& nitrogen = *mine.getBond(0)->getPartner(mine);
        const BALL::Atom* carbon = nullptr;
        for (BALL::Position b = 0; b < nitrogen.countBonds(); ++b)
        {
          const BALL::Atom* partner = nitrogen.getBond(b)->getPartner(nitrogen);
          if (partner->getFragment() != nitrogen.getFragment() && partner->getName() == "C")
          {
            carbon = partner;
          }
        }
        const BALL::Atom* alpha = mine.getFragment()->getAtom("CA");
        if (carbon != nullptr && alpha != nullptr)
        {
          // The amide H of a peptide bond: in the plane of C(i-1), N, CA, on the bisector.
          const auto angle = [&](const BALL::Atom& a) {
            BALL::Vector3 u = a.getPosition() - nitrogen.getPosition();
            BALL::Vector3 v = mine.getPosition() - nitrogen.getPosition();
            // The product of two BALL vectors is the dot product, so this is the angle at the
            // nitrogen in degrees.
            return std::acos(u * v / (u.getLength() * v.getLength())) * 180.0 / M_PI;
          };
          EXPECT_NEAR(angle(*carbon), angle(*alpha), 0.5) << "amide H off the bisector";
          // In a plane the three angles around the nitrogen add up to 360. If C-N-CA is 122
          // degrees, the two angles to H must add up to 238, 119 each on the bisector; an H out of
          // the plane gives a smaller sum.
          EXPECT_NEAR(angle(*carbon) + angle(*alpha), 360.0 - [&] {
            BALL::Vector3 u = carbon->getPosition() - nitrogen.getPosition();
            BALL::Vector3 v = alpha->getPosition() - nitrogen.getPosition();
            return std::acos(u * v / (u.getLength() * v.getLength())) * 180.0 / M_PI;
          }(), 0.5) << "amide H out of the peptide plane";
          continue;
        }
      }
      const double distance = mine.getPosition().getDistance(theirs.getPosition());
      EXPECT_LE(distance, position_tolerance);
      worst = std::max(worst, distance);
      if (mine.getElement().getSymbol() == "H" && mine.countBonds() == 1)
      {
        // A rigid placement keeps the template's bond length; so does BALL's.
        const BALL::Atom& partner = *mine.getBond(0)->getPartner(mine);
        const BALL::Atom& their_partner = *theirs.getBond(0)->getPartner(theirs);
        EXPECT_NEAR(mine.getDistance(partner), theirs.getDistance(their_partner), 1e-3);
      }
    }
    // Comparing by index is sound here because the loop has matched the two lists atom by atom.
    EXPECT_EQ(bondsOf(our_atoms), bondsOf(ball_atoms));
    // The count comes from the set made before alignCorrections, so it includes the atoms taken
    // away there; amide hydrogens checked by angle do not enter the distance.
    std::printf("%s: %zu atoms added, largest distance to BALL's placement %.4f A\n",
                GetParam().c_str(), ball_inserted.size(), worst);
  }

  INSTANTIATE_TEST_SUITE_P(Structures, HydrogenPlacementAgainstBall,
                           testing::ValuesIn(structure_names),
                           [](const testing::TestParamInfo<std::string>& param_info) {
                             // Test names then end in the structure, as in s1dpx, instead of
                             // gtest's running number.
                             return "s" + param_info.param;
                           });
}
