#include "fragmentDatabase.h"
#include "hydrogens.h"

#include "../testStructures.h"

#include <ballData.h>

#include <BALL/FORMAT/PDBFile.h>
#include <BALL/FORMAT/resourceFile.h>
#include <BALL/KERNEL/PTE.h>
#include <BALL/KERNEL/atom.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>
#include <BALL/SYSTEM/path.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace
{
  namespace fs = std::filesystem;

  /// The tree of a fragment database as BALL writes it.
  std::string savedTree(const BALL::FragmentDB& database, const std::string& name)
  {
    const fs::path path = fs::temp_directory_path()
                          / (name + "-" + std::to_string(::getpid()) + ".db");
    BALL::ResourceFile::saveAs(*database.tree, path.string());
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    fs::remove(path);
    return text.str();
  }

  /// Every atom of a structure read from `path` and completed with `database`: residue,
  /// name, element, bonds and coordinates in hex.
  std::string completed(const std::string& path, BALL::FragmentDB& database)
  {
    BALL::System structure;
    BALL::PDBFile file(path, std::ios::in);
    file.read(structure);
    cpair::pack::completeStructure(structure, database);
    std::string dump;
    for (auto atom = structure.beginAtom(); +atom; ++atom)
    {
      const BALL::Vector3& p = atom->getPosition();
      char coordinates[96];
      std::snprintf(coordinates, sizeof coordinates, " %a %a %a", p.x, p.y, p.z);
      const BALL::Residue* residue = atom->getResidue();
      dump += (residue == nullptr ? std::string("-")
                                  : std::string(residue->getName()) + " "
                                      + std::string(residue->getID()))
              + " " + std::string(atom->getName()) + " "
              + std::string(atom->getElement().getSymbol()) + " "
              + std::to_string(atom->countBonds()) + coordinates + "\n";
    }
    return dump;
  }

  TEST(FragmentDatabase, EmbeddedFileGivesBallsOwnMergedTree)
  {
    BallData::ensureDataPath();
    const cpair::pack::FragmentDatabase embedded;
    ASSERT_TRUE(embedded.isEmbedded());
    EXPECT_NE(embedded.get().getFilename(), BALL::FragmentDB("").getFilename());
    const BALL::FragmentDB own("");
    const std::string tree = savedTree(own, "own-fragments");
    ASSERT_GT(tree.size(), 100000U);
    EXPECT_EQ(savedTree(embedded.get(), "embedded-fragments"), tree);
    EXPECT_EQ(embedded.get().getFragments().size(), own.getFragments().size());
  }

  TEST(FragmentDatabase, OtherFragmentFilesThanTheBuildsAreReadByBall)
  {
    BallData::ensureDataPath();
    const fs::path ball_data = fs::path(BallData::find("fragments/Fragments.db")).parent_path()
                                 .parent_path();
    // A data folder as a user may give one: BALL's, with a fragment folder of its own.
    const fs::path data = fs::temp_directory_path()
                          / ("cpair-ball-data-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    for (const fs::directory_entry& entry : fs::directory_iterator(ball_data))
    {
      if (entry.path().filename() != "fragments")
      {
        fs::create_directory_symlink(entry.path(), data / entry.path().filename());
      }
    }
    fs::copy(ball_data / "fragments", data / "fragments", fs::copy_options::recursive);
    BALL::Path path;
    const std::string previous = path.getDataPath();
    path.setDataPath(data.string() + "/");
    {
      const cpair::pack::FragmentDatabase copied_folder;
      EXPECT_FALSE(copied_folder.isEmbedded());
      EXPECT_GT(copied_folder.get().getFragments().size(), 20U);
    }
    path.setDataPath(previous);
    {
      const cpair::pack::FragmentDatabase own_folder;
      EXPECT_TRUE(own_folder.isEmbedded());
    }
    fs::remove_all(data);
  }

  TEST(FragmentDatabase, CompletesStructuresAsBallsOwnFiles)
  {
    BallData::ensureDataPath();
    cpair::pack::FragmentDatabase embedded;
    BALL::FragmentDB own("");
    // bpti carries no hydrogens, 2erl has them and a ligand BALL has no template of, 4cup lacks
    // side-chain atoms.
    for (const std::string& path :
         {testing_support::dataFile("structures/bpti.pdb"),
          std::string(CPAIR_TEST_STRUCTURES) + "/2erl.pdb",
          std::string(CPAIR_TEST_STRUCTURES) + "/4cup.pdb"})
    {
      const std::string expected = completed(path, own);
      ASSERT_FALSE(expected.empty()) << path;
      EXPECT_EQ(completed(path, embedded.get()), expected) << path;
    }
  }
}
