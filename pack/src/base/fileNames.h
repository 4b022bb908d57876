#ifndef CPAIR_PACK_FILENAMES_H
#define CPAIR_PACK_FILENAMES_H

// Names from the input (chains, residues, atoms) as parts of the names of files cpair writes.

#include <string>
#include <string_view>

namespace cpair::pack
{
  /** `name` (a chain, residue or atom name from the input) as part of one file name: letters,
      digits, '_', '+' and '-' kept, every other byte (also '.', '/', '%', spaces, NUL and each
      byte of UTF-8) written as %XX, two upper-case hex digits. */
  std::string fileNameComponent(std::string_view name);
}

#endif // CPAIR_PACK_FILENAMES_H
