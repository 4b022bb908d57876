// Packs every side chain of a structure with cpair's defaults through the installed library:
// pack_bpti STRUCTURE OUTDIR prints the number of positions and the total energy.

#include <cpair/pack/executor.h>
#include <cpair/pack/packError.h>
#include <cpair/pack/packRun.h>

#include <cstdio>

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::fprintf(stderr, "usage: pack_bpti STRUCTURE OUTDIR\n");
    return 2;
  }
  cpair::pack::PackSettings settings;
  settings.structure = argv[1];
  settings.output = argv[2];
  cpair::pack::SerialExecutor executor;
  try
  {
    const cpair::pack::PackResult result = runPack(settings, executor, {});
    std::printf("%zu positions, total %.4f kcal/mol, %s\n", result.positions.size(),
                result.total, result.proven_optimal ? "proven optimal" : "not proven optimal");
    return result.proven_optimal ? 0 : 1;
  }
  catch (const cpair::pack::PackError& error)
  {
    std::fprintf(stderr, "ERROR: %s\n", error.what());
    return 1;
  }
}
