#ifndef CPAIR_EXPORT_H
#define CPAIR_EXPORT_H

// The library builds with hidden visibility; only the classes marked with this macro (their
// operations, type information and virtual tables) are exported.
#define CPAIR_EXPORT __attribute__((visibility("default")))

#endif // CPAIR_EXPORT_H
