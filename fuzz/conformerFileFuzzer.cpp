// libFuzzer target: arbitrary bytes as the first conformer file of a pair energy table, the
// second file a real conformer set. Errors must arrive as exceptions; anything else that stops
// the process (a crash, a sanitizer report, an abort) is a finding.

#include <ballData.h>
#include <conformerPairEnergyCalculator.h>

#include <BALL/COMMON/exception.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
  std::string scratchFile()
  {
    return "/tmp/cpair-fuzz-" + std::to_string(getpid()) + ".pdb";
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  static const std::string input = [] {
    BallData::ensureDataPath();
    return scratchFile();
  }();
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try
  {
    ConformerPairEnergyCalculator calculator(input, CPAIR_FUZZ_SECOND_SET, "/dev/null",
                                             BALL::Options());
    calculator.calculateEnergies(size % 2 == 0, 1.0F);
    ConformerPairEnergyCalculator swapped(CPAIR_FUZZ_SECOND_SET, input, "/dev/null",
                                          BALL::Options());
    swapped.calculateEnergies(true, 0.5F);
  }
  catch (const BALL::Exception::GeneralException&)
  {
  }
  catch (const std::exception&)
  {
  }
  return 0;
}
