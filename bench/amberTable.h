#ifndef CPAIR_BENCH_AMBERTABLE_H
#define CPAIR_BENCH_AMBERTABLE_H

// The AMBER charges, types and Lennard-Jones parameters of Amber/amber96.ini, read with BALL's
// own Parameters/ParameterSection, independently of the library's look-up code.

#include "bareKernel.h"

#include <BALL/FORMAT/parameterSection.h>
#include <BALL/FORMAT/parameters.h>
#include <BALL/KERNEL/residue.h>

#include <string>
#include <vector>

namespace cpair_bench
{
  /// True for the backbone names the library leaves out (C CA N H O HA 1HA 2HA 3HA).
  bool isBackboneName(const std::string& name);

  class AmberTable
  {
  public:
    /// Reads Amber/amber96.ini from BALL's data folder. Throws std::runtime_error.
    AmberTable();

    /** Parameters of the side-chain atoms of `residue`, in atom iteration order; `indices`
        receives each one's rank among all atoms of the residue. Throws std::runtime_error
        for an atom that the file lacks (key RESIDUE:ATOM, atom names as BALL writes them). */
    std::vector<AtomParameters> sideChain(const BALL::Residue& residue,
                                          std::vector<std::size_t>& indices);

  private:
    BALL::Parameters parameters_;
    BALL::ParameterSection charges_;
    BALL::ParameterSection lennard_jones_;
  };
}

#endif // CPAIR_BENCH_AMBERTABLE_H
