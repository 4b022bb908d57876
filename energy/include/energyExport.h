#ifndef CPAIR_ENERGY_EXPORT_H
#define CPAIR_ENERGY_EXPORT_H

// The energy components library builds with hidden visibility; only the classes marked with
// this macro (their operations, type information and virtual tables) are exported.
#define CPAIR_ENERGY_EXPORT __attribute__((visibility("default")))

#endif // CPAIR_ENERGY_EXPORT_H
