#ifndef CPAIR_ENERGY_ENERGYERROR_H
#define CPAIR_ENERGY_ENERGYERROR_H

#include "energyExport.h"

#include <BALL/COMMON/exception.h>

#include <string>

/** An error of the energy components: a parameter file that cannot be found or read, an atom
    without force-field parameters, an option value that makes no sense. It is a BALL exception
    (name "EnergyError") whose what() returns the message, so hosts that catch either
    BALL::Exception::GeneralException or std::exception see the same one-line text. */
class CPAIR_ENERGY_EXPORT EnergyError : public BALL::Exception::GeneralException
{
public:
  EnergyError(const char* file, int line, const std::string& message);
  ~EnergyError() noexcept override;

  /** The message, e.g. "no AMBER parameters for atom 'XX' of residue ARG:53 in Amber/amber96.ini". */
  const char* what() const noexcept override;
};

#endif // CPAIR_ENERGY_ENERGYERROR_H
