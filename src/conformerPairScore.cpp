#include "conformerPairScore.h"

#include "conformerPairESComponent.h"
#include "conformerPairVDWComponent.h"

#include <ballData.h>

#include <iostream>
#include <memory>

namespace
{
  // BALL's own set-up inside the base constructor reads its data files, so the data path must
  // be usable before the base is built.
  BALL::AtomContainer& withBallData(BALL::Molecule& molecule)
  {
    BallData::ensureDataPath();
    return molecule;
  }

  // The names by which the read-outs look the components up, built once rather than per call.
  const BALL::String& vdwName()
  {
    static const BALL::String name("van-der-Waals");
    return name;
  }

  const BALL::String& esName()
  {
    static const BALL::String name("amber-electrostatics");
    return name;
  }

  double rawScore(const BALL::ScoringComponent* component)
  {
    return component != nullptr ? component->getRawScore() : 0.0;
  }
}

ConformerPairScore::ConformerPairScore() = default;

ConformerPairScore::ConformerPairScore(const ConformerPairScore& other)
  : BALL::ScoringFunction(other)
{
  // BALL's copy takes over the source's component pointers, which the source deletes too.
  scoring_components_.clear();
}

ConformerPairScore::ConformerPairScore(BALL::Molecule& first, BALL::Molecule& second,
                                       BALL::Options& options)
  : BALL::ScoringFunction(withBallData(first), second, options)
{
  specificSetup();
  BALL::ScoringFunction::setup();
  setLigand(second);
}

ConformerPairScore::~ConformerPairScore()
{
  ConformerPairScore::clear();
}

ConformerPairScore& ConformerPairScore::operator=(const ConformerPairScore& other)
{
  if (this != &other)
  {
    // Release what this object owns; BALL's assignment would leak it and then share the
    // source's component pointers.
    BALL::ScoringFunction::clear();
    BALL::ScoringFunction::operator=(other);
    scoring_components_.clear();
  }
  return *this;
}

void ConformerPairScore::clear()
{
  BALL::ScoringFunction::clear();
}

bool ConformerPairScore::specificSetup()
{
  registerComponents_();
  setupOptions();
  if (getFirstMolecule() != nullptr && getSecondMolecule() != nullptr)
  {
    return true;
  }
  std::cerr << "I don't know what the protein and the ligand is." << std::endl;
  return false;
}

void ConformerPairScore::registerComponents_()
{
  insertComponent(std::make_unique<ConformerPairVDWComponent>(*this).release());
  insertComponent(std::make_unique<ConformerPairESComponent>(*this).release());
}

void ConformerPairScore::setupOptions()
{
  using VO = VDWComponent::Option;
  using VD = VDWComponent::DefaultOptions;
  using EO = ESScoringComponent::Option;
  using ED = ESScoringComponent::DefaultOptions;
  // BALL's default setters also overwrite a value that does not parse as the default's kind
  // ("plain" for an integer): a caller's value must reach the components, which reject it
  // with a message, so only absent keys are filled.
  const auto absent = [this](const BALL::String& key) { return !options_.has(key); };
  if (absent(VO::VDW_METHOD))
  {
    options_.setDefaultInteger(VO::VDW_METHOD, VD::VDW_METHOD);
  }
  if (absent(VO::FF_PARAM_FILE))
  {
    options_.setDefault(VO::FF_PARAM_FILE, VD::FF_PARAM_FILE);
  }
  if (absent(VO::ATOM_TYPES_FILE))
  {
    options_.setDefault(VO::ATOM_TYPES_FILE, VD::ATOM_TYPES_FILE);
  }
  if (absent(VO::VDW_SOFTENING_LIMIT))
  {
    options_.setDefaultReal(VO::VDW_SOFTENING_LIMIT, VD::VDW_SOFTENING_LIMIT);
  }
  if (absent(VO::DISTANCE_CUTOFF))
  {
    options_.setDefaultReal(VO::DISTANCE_CUTOFF, VD::DISTANCE_CUTOFF);
  }
  if (absent(VO::VDW_RADIUS_SCALING))
  {
    options_.setDefaultReal(VO::VDW_RADIUS_SCALING, VD::VDW_RADIUS_SCALING);
  }
  if (absent(EO::DISTANCE_DEPENDENT_DIELECTRIC))
  {
    options_.setDefaultBool(EO::DISTANCE_DEPENDENT_DIELECTRIC, ED::DISTANCE_DEPENDENT_DIELECTRIC);
  }
  if (absent(EO::CHARGES_FILE))
  {
    options_.setDefault(EO::CHARGES_FILE, ED::CHARGES_FILE);
  }
}

double ConformerPairScore::getVDWScore() const
{
  return rawScore(getComponent(vdwName()));
}

double ConformerPairScore::getESScore() const
{
  return rawScore(getComponent(esName()));
}

double ConformerPairScore::getAmberNonBondedScore() const
{
  const BALL::ScoringComponent* vdw = getComponent(vdwName());
  const BALL::ScoringComponent* es = getComponent(esName());
  if (vdw != nullptr && es != nullptr)
  {
    return vdw->getRawScore() + es->getRawScore();
  }
  return rawScore(vdw) + rawScore(es);
}
