#ifndef CPAIR_CONFORMERPAIRVDWCOMPONENT_H
#define CPAIR_CONFORMERPAIRVDWCOMPONENT_H

#include "cpairExport.h"
#include "sideChainComponent.h"

#include <cpair/energy/vdwComponent.h>

/** Van der Waals energy (kcal/mol) between the side chains of the two molecules of its
    scoring function: atoms named C, CA, N, H, O, HA, 1HA, 2HA or 3HA (exact names) are left out.
    Expects to belong to a ConformerPairScore and says so on standard error otherwise. */
class CPAIR_EXPORT ConformerPairVDWComponent : public SideChainComponent<VDWComponent>
{
public:
  /// Attached to no scoring function; the backbone name set is empty until setupLigand().
  ConformerPairVDWComponent();
  /// Attached to `sf`; the caller inserts it into `sf`, which then owns it.
  explicit ConformerPairVDWComponent(BALL::ScoringFunction& sf);
  ~ConformerPairVDWComponent() override;

  /// Fills the backbone name set, sets up the working copies and checks the parent's type.
  void setupLigand() override;
};

#endif // CPAIR_CONFORMERPAIRVDWCOMPONENT_H
