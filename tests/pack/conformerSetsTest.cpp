// A conformer set in memory against the file 'cpair conformers' writes of the same request.

#include "../testStructures.h"

#include <conformerSets.h>
#include <packError.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
  TEST(ConformerSets, TheSetInMemoryIsTheFileWrittenAndItsNumbers)
  {
    cpair::pack::ConformerSetRequest request;
    request.structure = testing_support::dataFile("structures/bpti.pdb");
    request.residue = cpair::pack::parseResidueLabel("I:53", "residue");
    request.library = "bbdep";
    // Caps the set at five conformers; the labels, the chi angles and the coordinates below are
    // all counted from this number.
    request.max_rotamers = 5;
    const cpair::pack::ConformerSetData set = cpair::pack::buildConformerSet(request);

    const std::string path = testing_support::scratchFolder("conformer-set") + "/arg53.pdb";
    const cpair::pack::ConformerSetInfo written =
      cpair::pack::writeConformerSet(request, path, path);
    EXPECT_EQ(set.pdb, testing_support::readFile(path));
    EXPECT_EQ(set.residue_name, written.residue_name);
    EXPECT_EQ(set.library, "bbdep");
    EXPECT_EQ(set.labels, (std::vector<std::string>{"ARG_1", "ARG_2", "ARG_3", "ARG_4", "ARG_5"}));
    // Going backwards in rising order means that the probabilities never increase from one
    // conformer to the next.
    EXPECT_TRUE(std::is_sorted(set.probabilities.rbegin(), set.probabilities.rend()));
    ASSERT_EQ(set.torsions, 4U);
    // Four angles for each of the five conformers, 20 in one flat list.
    ASSERT_EQ(set.chi.size(), 5U * 4U);

    // Every conformer's atoms where the file has them (to its 0.001 A), in atom_names order.
    const std::vector<BALL::Residue> read = testing_support::readConformers(path);
    // The sizes are asserted first, because the loops index both the file's residues and the flat
    // coordinates.
    ASSERT_EQ(read.size(), 5U);
    ASSERT_EQ(set.coordinates.size(), 5U * set.atom_names.size() * 3U);
    for (std::size_t k = 0; k < read.size(); ++k)
    {
      for (std::size_t a = 0; a < set.atom_names.size(); ++a)
      {
        const BALL::Atom* atom = read[k].getAtom(set.atom_names[a]);
        ASSERT_NE(atom, nullptr) << set.atom_names[a];
        // Laid out by conformer, then atom, then x, y, z. With 24 atoms, atom 2 of conformer 1
        // starts at (24 + 2) * 3 = 78.
        const double* xyz = &set.coordinates[(k * set.atom_names.size() + a) * 3];
        // Rounding to three decimals moves a coordinate by at most 0.0005; the rest is room for
        // float error.
        EXPECT_NEAR(xyz[0], atom->getPosition().x, 6e-4);
        EXPECT_NEAR(xyz[1], atom->getPosition().y, 6e-4);
        EXPECT_NEAR(xyz[2], atom->getPosition().z, 6e-4);
      }
    }

    // Only the residue changes, to a number the chain doesn't have, so the error can come from
    // nothing else.
    request.residue = cpair::pack::parseResidueLabel("I:99", "residue");
    EXPECT_THROW(cpair::pack::buildConformerSet(request), cpair::pack::PackError);
  }
}
