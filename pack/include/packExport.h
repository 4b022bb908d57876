#ifndef CPAIR_PACK_EXPORT_H
#define CPAIR_PACK_EXPORT_H

// The packing library builds with hidden visibility; only what is marked with this macro is
// exported from the shared library.
#define CPAIR_PACK_EXPORT __attribute__((visibility("default")))

#endif // CPAIR_PACK_EXPORT_H
