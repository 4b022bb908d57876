// The packing option table's rules that no single option shows: the order options are set in,
// the defaults that depend on others, and the messages naming the option as it was written.

#include <packError.h>
#include <packOptionTable.h>
#include <packRun.h>
#include <residueTypeTerms.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
  using cpair::pack::PackSettings;
  using Given = std::vector<std::pair<std::string, std::string>>;

  PackSettings settingsOf(const Given& given, bool designs = false)
  {
    PackSettings settings;
    if (designs)
    {
      settings.request.selection = cpair::pack::readPositionRequest({{}, {}, {"I:53=KR"}, ""}, "");
    }
    cpair::pack::setPackOptions(settings, given);
    return settings;
  }

  // --terms leaves out what it does not name whatever came before it on the line.
  TEST(PackOptionTable, TermsLeaveOutTermsGivenAfterThem)
  {
    const PackSettings settings =
      settingsOf({{"terms", "vdw,es"}, {"hbond-weight", "2"}, {"rotamer_weight", "5"}});
    EXPECT_EQ(settings.hbond_weight, 0.0);
    EXPECT_EQ(settings.rotamer_weight, 0.0);
    EXPECT_FALSE(settings.repulsion.has_value());
    EXPECT_EQ(settings.es_screening, 1.0);
  }

  TEST(PackOptionTable, ReferenceEnergiesAreBuiltinWhenDesigningOnly)
  {
    EXPECT_TRUE(settingsOf({}).reference_energies.empty());
    EXPECT_TRUE(settingsOf({}).buried_reference_energies.empty());
    const PackSettings designing = settingsOf({}, true);
    EXPECT_EQ(designing.reference_energies, cpair::pack::builtinReferenceEnergies());
    EXPECT_EQ(designing.buried_reference_energies,
              cpair::pack::builtinBuriedReferenceEnergies());
    for (const auto& given : {Given{{"reference-energies", "none"}}, Given{{"terms", "vdw,es"}}})
    {
      const PackSettings without = settingsOf(given, true);
      EXPECT_TRUE(without.reference_energies.empty()) << given.front().first;
      EXPECT_TRUE(without.buried_reference_energies.empty()) << given.front().first;
    }
  }

  TEST(PackOptionTable, OnsetAndCapShapeTheLinearRepulsionInAnyOrder)
  {
    const PackSettings linear =
      settingsOf({{"repulsion-cap", "4"}, {"repulsion_onset", "0.6"}, {"repulsion", "linear"}});
    ASSERT_TRUE(linear.repulsion.has_value());
    EXPECT_EQ(linear.repulsion->onset, 0.6);
    EXPECT_EQ(linear.repulsion->cap, 4.0);
    EXPECT_FALSE(settingsOf({{"repulsion-onset", "0.6"}, {"repulsion", "lj"}}).repulsion);
  }

  // Python writes '_', the command line '-': the message names the option as it was given.
  TEST(PackOptionTable, AWrongValueNamesTheOptionAsWritten)
  {
    const std::vector<std::pair<Given, std::string>> cases = {
      {{{"expand_sd", "some"}}, "expand_sd: 'some' is not one of all, buried, graded, none"},
      {{{"expand-sd", "some"}}, "expand-sd: 'some' is not one of all, buried, graded, none"},
      {{{"max", "0"}}, "max: 0 is not a whole number from 1 to 4294967295"},
      {{{"pair-threshold", "-1"}}, "pair-threshold: -1 is below 0"},
      {{{"solver_time", "0"}}, "solver_time: 0 is not greater than 0"},
      {{{"expand", "1e39"}}, "expand: 1e39 is not a finite number"},
      {{{"expand", "2x"}}, "expand: '2x' is not a number"},
      {{{"write_tables", "yes"}}, "write_tables: 'yes' is neither true nor false"},
      {{{"terms", "vdw,water"}}, "terms: 'water' is not one of"},
      {{{"no_such", "1"}}, "no_such: not a packing option"}};
    for (const auto& [given, message] : cases)
    {
      try
      {
        settingsOf(given);
        ADD_FAILURE() << message;
      }
      catch (const cpair::pack::PackError& error)
      {
        EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0U) << error.what();
      }
    }
  }

  // Each default is the value PackSettings{} holds, as the setter reads it back.
  TEST(PackOptionTable, EveryDefaultSetsWhatPackSettingsHolds)
  {
    const PackSettings defaults;
    for (const cpair::pack::PackOption& option : cpair::pack::packOptionTable())
    {
      if (option.default_text.empty())
      {
        continue;
      }
      PackSettings settings;
      setPackOption(settings, option.name, option.default_text);
      EXPECT_EQ(settings.request.max_rotamers, defaults.request.max_rotamers) << option.name;
      EXPECT_EQ(settings.request.expansion, defaults.request.expansion) << option.name;
      EXPECT_EQ(settings.request.sd_expansion, defaults.request.sd_expansion) << option.name;
      EXPECT_EQ(settings.request.flips, defaults.request.flips) << option.name;
      EXPECT_EQ(settings.request.library, defaults.request.library) << option.name;
      EXPECT_EQ(settings.request.histidine_states, defaults.request.histidine_states)
        << option.name;
      EXPECT_EQ(settings.hydrogens, defaults.hydrogens) << option.name;
      EXPECT_EQ(settings.waters, defaults.waters) << option.name;
      EXPECT_EQ(settings.rotamer_weight, defaults.rotamer_weight) << option.name;
      EXPECT_EQ(settings.rotamer_cap, defaults.rotamer_cap) << option.name;
      EXPECT_EQ(settings.hbond_weight, defaults.hbond_weight) << option.name;
      EXPECT_EQ(settings.solvation_weight, defaults.solvation_weight) << option.name;
      EXPECT_EQ(settings.es_screening, defaults.es_screening) << option.name;
      EXPECT_EQ(settings.neutral_ionic_groups, defaults.neutral_ionic_groups) << option.name;
      EXPECT_EQ(settings.pruning.unary_window, defaults.pruning.unary_window) << option.name;
      EXPECT_FLOAT_EQ(settings.pruning.pair_threshold, defaults.pruning.pair_threshold)
        << option.name;
      ASSERT_EQ(settings.repulsion.has_value(), defaults.repulsion.has_value()) << option.name;
      EXPECT_FLOAT_EQ(settings.repulsion->onset, defaults.repulsion->onset) << option.name;
      EXPECT_FLOAT_EQ(settings.repulsion->cap, defaults.repulsion->cap) << option.name;
    }
  }
}
