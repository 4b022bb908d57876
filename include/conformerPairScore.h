#ifndef CPAIR_CONFORMERPAIRSCORE_H
#define CPAIR_CONFORMERPAIRSCORE_H

#include "cpairExport.h"

#include <BALL/DATATYPE/options.h>
#include <BALL/KERNEL/molecule.h>
#include <BALL/SCORING/COMMON/scoringFunction.h>

/** Scoring function over two single-residue molecules: the side-chain van der Waals energy
    ("van-der-Waals", a ConformerPairVDWComponent) plus the side-chain electrostatic energy
    ("amber-electrostatics", a ConformerPairESComponent), both in kcal/mol.

    Construct it over the two molecules, evaluate with calculateScore(), then read
    getVDWScore(), getESScore() or getAmberNonBondedScore(). The components are owned by the
    BALL base. A copy (or an assigned-to object) holds no components: it shares none with its
    source, and its read-outs give 0.0. */
class CPAIR_EXPORT ConformerPairScore : public BALL::ScoringFunction
{
public:
  /// No molecules, no components, no option defaults.
  ConformerPairScore();

  /// Copies the base's settings and molecules; creates no components and shares none.
  ConformerPairScore(const ConformerPairScore& other);

  /** Sets the scoring function up over `first` (receptor side) and `second` (ligand side):
      registers the two components, installs the option defaults (values present in `options`
      stay in force), runs BALL's set-up and sets `second` as the ligand. */
  ConformerPairScore(BALL::Molecule& first, BALL::Molecule& second, BALL::Options& options);

  ~ConformerPairScore() override;

  /** Releases the components this object owns, then assigns the base; the result holds no
      components (see the class comment). Self-assignment does nothing. */
  ConformerPairScore& operator=(const ConformerPairScore& other);

  /// BALL::ScoringFunction::clear(): deletes the components.
  void clear() override;

  /** Registers the two components and installs the option defaults, then checks that both
      molecules are present. Returns false, after writing "I don't know what the protein and the
      ligand is." to standard error, when one is missing. May throw
      BALL::Exception::TooManyErrors. */
  virtual bool specificSetup();

  /** Installs the defaults of the eight option keys of VDWComponent and ESScoringComponent in
      this scoring function's own options; keys already set keep their values. */
  void setupOptions();

  /// Raw van der Waals score (kcal/mol) of the last evaluation; 0.0 without the component.
  double getVDWScore() const;

  /// Raw electrostatic score (kcal/mol) of the last evaluation; 0.0 without the component.
  double getESScore() const;

  /// Sum of the two raw scores (kcal/mol); a missing component counts as nothing.
  double getAmberNonBondedScore() const;

protected:
  /// Creates a van der Waals and an electrostatics component and inserts them, in that order.
  virtual void registerComponents_();
};

#endif // CPAIR_CONFORMERPAIRSCORE_H
