#ifndef CPAIR_ENERGY_BALLDATA_H
#define CPAIR_ENERGY_BALLDATA_H

#include "energyExport.h"

#include <string>

/** Where BALL's data files (Amber/, rotamers/, structures/ ...) are found.

    BALL looks in the data folder compiled into it, which Debian's package does not create.
    When BALL cannot find its own files and the user has not set BALL_DATA_PATH, this class
    points BALL at the folder that the build of this library found. A BALL_DATA_PATH set by
    the user always wins. */
class CPAIR_ENERGY_EXPORT BallData
{
public:
  /** Makes BALL's data path usable, as described above. Cheap after the first call. */
  static void ensureDataPath();

  /** The full path of a data file given by a path relative to BALL's data folder (for
      instance "Amber/amber96.ini"), or of an existing file given by an absolute or working
      folder path. Throws EnergyError naming the file and where it was looked for. */
  static std::string find(const std::string& name);

  /** The data folder that the build found. */
  static std::string buildDataDir();
};

#endif // CPAIR_ENERGY_BALLDATA_H
