#ifndef CPAIR_CONFORMERPAIRESCOMPONENT_H
#define CPAIR_CONFORMERPAIRESCOMPONENT_H

#include "cpairExport.h"
#include "sideChainComponent.h"

#include <cpair/energy/esScoringComponent.h>

/** Electrostatic energy (kcal/mol) between the side chains of the two molecules of its
    scoring function: atoms named C, CA, N, H, O, HA, 1HA, 2HA or 3HA (exact names) are left out.
    Built by ConformerPairScore. */
class CPAIR_EXPORT ConformerPairESComponent : public SideChainComponent<ESScoringComponent>
{
public:
  /// Attached to no scoring function; the backbone name set is empty until setupLigand().
  ConformerPairESComponent();
  /// Attached to `sf`; the caller inserts it into `sf`, which then owns it.
  explicit ConformerPairESComponent(BALL::ScoringFunction& sf);
  ~ConformerPairESComponent() override;
};

#endif // CPAIR_CONFORMERPAIRESCOMPONENT_H
