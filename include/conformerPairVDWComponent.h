#ifndef CPAIR_CONFORMERPAIRVDWCOMPONENT_H
#define CPAIR_CONFORMERPAIRVDWCOMPONENT_H

#include "cpairExport.h"

#include <vdwComponent.h>

#include <BALL/DATATYPE/hashSet.h>
#include <BALL/DATATYPE/string.h>

#include <memory>

namespace cpair_detail
{
  struct SideChainLists;
  struct TableAccess;
}

/** Van der Waals energy (kcal/mol) between the side chains of the two molecules of its
    scoring function: atoms named C, CA, N, H, O, HA, 1HA, 2HA or 3HA (exact names) are left out.
    Expects to belong to a ConformerPairScore and says so on standard error otherwise. */
class CPAIR_EXPORT ConformerPairVDWComponent : public VDWComponent
{
public:
  /// Attached to no scoring function; the backbone name set is empty until setupLigand().
  ConformerPairVDWComponent();
  /// Attached to `sf`; the caller inserts it into `sf`, which then owns it.
  explicit ConformerPairVDWComponent(BALL::ScoringFunction& sf);
  ~ConformerPairVDWComponent() override;

  /// Fills the backbone name set, sets up the working copies and checks the parent's type.
  void setupLigand() override;

  /** Copies the molecules' positions into the working copies (by rank), leaves out backbone
      atoms and stores and returns the van der Waals energy of the rest, kcal/mol. */
  double updateScore() override;

protected:
  BALL::HashSet<BALL::String> backbone_names_;

private:
  friend struct cpair_detail::TableAccess; // the table's row path reads the working copies
  /// The walks and the name filter of updateScore(), kept between evaluations.
  std::unique_ptr<cpair_detail::SideChainLists> side_chains_;
};

#endif // CPAIR_CONFORMERPAIRVDWCOMPONENT_H
