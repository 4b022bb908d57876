// libFuzzer target: arbitrary bytes as the structure file of `cpair pack` (PDB, mmCIF, either
// gzip-compressed: the contents decide, as for a file of any other name), read and completed,
// checked for PDB output and written back in both formats with nothing packed. Errors must
// arrive as exceptions; anything else that stops the process is a finding.

#include <ballData.h>
#include <packError.h>
#include <structureFile.h>

#include <BALL/COMMON/exception.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <unistd.h>

namespace
{
  std::string scratchName(const char* what)
  {
    return "/tmp/cpair-structure-fuzz-" + std::to_string(getpid()) + what;
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
  // One fragment database for the process: building it takes longer than most inputs.
  static BALL::FragmentDB& fragments = [&]() -> BALL::FragmentDB& {
    BallData::ensureDataPath();
    static BALL::FragmentDB database("");
    return database;
  }();
  static const std::string input = scratchName("-input");
  static const std::string output = scratchName("-output");
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try
  {
    BALL::System structure;
    cpair::pack::ReadingNotes notes;
    const auto source = cpair::pack::readStructureFile(input, -1, fragments, structure, notes);
    for (const auto format : {cpair::pack::StructureFormat::pdb, cpair::pack::StructureFormat::mmcif})
    {
      source->checkWritable(format);
      source->writePacked(output, format, {}, cpair::pack::HydrogenOutput::input);
    }
  }
  catch (const BALL::Exception::GeneralException&)
  {
  }
  catch (const std::exception&)
  {
  }
  std::remove(output.c_str());
  return 0;
}
