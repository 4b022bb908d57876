/*
 * Turns a data file's name into a path that opens: the name as given wins, and only then is BALL's
 * data path searched, pointed first at the build-time folder if neither the environment nor BALL's
 * own search supplies one.
 */
#include "ballData.h"

#include "energyError.h"

#include <BALL/SYSTEM/path.h>

#include <cstdlib>
#include <fstream>

namespace
{
  // A file that every BALL data folder holds and that BALL's scoring set-up reads.
  constexpr const char* probe_file = "Amber/amber96-docking.ini";

  bool isReadable(const std::string& path)
  {
    return !path.empty() && std::ifstream(path).good();
  }
}

std::string BallData::buildDataDir()
{
  return CPAIR_BALL_DATA_DIR;
}

void BallData::ensureDataPath()
{
  BALL::Path path;
  const char* user_path = std::getenv("BALL_DATA_PATH");
  if ((user_path != nullptr && *user_path != '\0') || !std::string(path.find(probe_file)).empty())
  {
    return;
  }
  // The setting has to outlast this object, since find() searches through a Path of its own.
  path.setDataPath(buildDataDir() + "/");
}

std::string BallData::find(const std::string& name)
{
  if (isReadable(name))
  {
    return name;
  }
  ensureDataPath();
  BALL::Path path;
  const std::string found = path.find(name);
  if (isReadable(found))
  {
    return found;
  }
  throw EnergyError(__FILE__, __LINE__,
                    "cannot find file '" + name + "' (looked in the working folder and in BALL's "
                    "data path '" + std::string(path.getDataPath()) + "')");
}
