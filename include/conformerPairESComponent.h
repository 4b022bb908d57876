#ifndef CPAIR_CONFORMERPAIRESCOMPONENT_H
#define CPAIR_CONFORMERPAIRESCOMPONENT_H

#include "cpairExport.h"

#include <esScoringComponent.h>

#include <BALL/DATATYPE/hashSet.h>
#include <BALL/DATATYPE/string.h>

#include <memory>

namespace cpair_detail
{
  struct SideChainLists;
  struct TableAccess;
}

/** Electrostatic energy (kcal/mol) between the side chains of the two molecules of its
    scoring function: atoms named C, CA, N, H, O, HA, 1HA, 2HA or 3HA (exact names) are left out.
    Built by ConformerPairScore. */
class CPAIR_EXPORT ConformerPairESComponent : public ESScoringComponent
{
public:
  /// Attached to no scoring function; the backbone name set is empty until setupLigand().
  ConformerPairESComponent();
  /// Attached to `sf`; the caller inserts it into `sf`, which then owns it.
  explicit ConformerPairESComponent(BALL::ScoringFunction& sf);
  ~ConformerPairESComponent() override;

  /// Fills the backbone name set, sets up the working copies.
  void setupLigand() override;

  /** Copies the molecules' positions into the working copies (by rank), leaves out backbone
      atoms and stores and returns the electrostatic energy of the rest, kcal/mol. */
  double updateScore() override;

protected:
  BALL::HashSet<BALL::String> backbone_names_;

private:
  friend struct cpair_detail::TableAccess; // the table's row path reads the working copies
  /// The walks and the name filter of updateScore(), kept between evaluations.
  std::unique_ptr<cpair_detail::SideChainLists> side_chains_;
};

#endif // CPAIR_CONFORMERPAIRESCOMPONENT_H
