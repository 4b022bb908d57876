#include "packEnergy.h"
#include "packError.h"
namespace cpair::pack
{
  struct PackEnergies::Model {};
  PackEnergies::PackEnergies(const BALL::System&, const std::vector<Position>&, const BALL::Options&, float) { throw PackError("in-memory energies: pending"); }
  PackEnergies::~PackEnergies() = default;
  double PackEnergies::cutoff() const { return 0; }
  std::size_t PackEnergies::unarySize(std::size_t, std::size_t) const { return 0; }
  void PackEnergies::unary(std::size_t, std::size_t, double*) const {}
  void PackEnergies::pairs(std::size_t, std::size_t, std::size_t, std::size_t, double*) const {}
}
