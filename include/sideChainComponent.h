#ifndef CPAIR_SIDECHAINCOMPONENT_H
#define CPAIR_SIDECHAINCOMPONENT_H

#include "cpairExport.h"

#include <cpair/energy/esScoringComponent.h>
#include <cpair/energy/vdwComponent.h>

#include <BALL/DATATYPE/hashSet.h>
#include <BALL/DATATYPE/string.h>

#include <memory>

namespace cpair::detail
{
  struct SideChainLists;
  struct TableAccess;
}

/** What ConformerPairVDWComponent and ConformerPairESComponent share: the energy of
    `Component` (VDWComponent or ESScoringComponent, the only two built) between the side
    chains of the two molecules of its scoring function, atoms named C, CA, N, H, O, HA, 1HA,
    2HA or 3HA (exact names) left out. */
template <typename Component>
class CPAIR_EXPORT SideChainComponent : public Component
{
public:
  /// Attached to no scoring function; the backbone name set is empty until setupLigand().
  SideChainComponent();
  /// Attached to `sf`; the caller inserts it into `sf`, which then owns it.
  explicit SideChainComponent(BALL::ScoringFunction& sf);
  ~SideChainComponent() override;

  /// Fills the backbone name set, sets up the working copies.
  void setupLigand() override;

  /** Copies the molecules' positions into the working copies (by rank), leaves out backbone
      atoms and stores and returns the energy of the rest, kcal/mol. */
  double updateScore() override;

protected:
  BALL::HashSet<BALL::String> backbone_names_;

private:
  friend struct cpair::detail::TableAccess; // the table's row path reads the working copies
  /// The walks and the name filter of updateScore(), kept between evaluations.
  std::unique_ptr<cpair::detail::SideChainLists> side_chains_;
};

extern template class SideChainComponent<VDWComponent>;
extern template class SideChainComponent<ESScoringComponent>;

#endif // CPAIR_SIDECHAINCOMPONENT_H
