// Writes BALL's fragment database as one file at build time, its included files merged in.
//
//   cpair_merged_fragments OUTPUT STAMP
//
// BALL's own FragmentDB reads fragments/Fragments.db with its forty included files and merges
// them into one resource tree; that tree is written to one file, so that reading it gives the
// same tree without opening and merging the others on every run. Siblings are written last key
// first, without indentation: BALL's reader keeps them sorted by inserting each one after
// comparing it with the siblings before it, so that the order of BALL's own files, first key
// first, costs a comparison with every sibling read so far (the name maps have hundreds), the
// reverse order one. The file is read back and must give BALL's own tree, or the build stops.
// BALL_DATA_PATH must point at BALL's data folder. STAMP names the fragment folder BALL read
// and the size and modification time of each of its files: a run uses the merged copy only
// while BALL would read those same files (fragmentDatabase.cpp).

#include "fragmentStamp.h"

#include <BALL/FORMAT/resourceFile.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{
  /// The children of `entry` in BALL's resource file syntax, last key first.
  void writeChildren(std::ostream& out, const BALL::ResourceEntry& entry)
  {
    for (BALL::Size k = entry.countChildren(); k-- > 0;)
    {
      const BALL::ResourceEntry& child = *entry.getChild(k);
      out << "<node>" << child.getKey();
      if (!child.getValue().empty())
      {
        out << "<value>" << child.getValue() << "</value>";
      }
      if (child.countChildren() > 0)
      {
        out << '\n';
        writeChildren(out, child);
      }
      out << "</node>\n";
    }
  }

  std::string fileText(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in)
    {
      throw std::runtime_error("cannot read '" + path + "'");
    }
    return text.str();
  }
}

int main(int argc, char** argv)
{
  if (argc != 3)
  {
    std::cerr << "usage: " << argv[0] << " OUTPUT STAMP\n";
    return 2;
  }
  try
  {
    const std::string output = argv[1];
    const std::string own = output + ".own";
    const std::string again = output + ".again";
    {
      const BALL::FragmentDB fragments("");
      BALL::ResourceFile::saveAs(*fragments.tree, own);
      std::ofstream out(output, std::ios::binary | std::ios::trunc);
      writeChildren(out, *fragments.tree);
      if (!out.flush())
      {
        throw std::runtime_error("cannot write '" + output + "'");
      }
    }
    {
      const BALL::FragmentDB merged(output);
      BALL::ResourceFile::saveAs(*merged.tree, again);
    }
    const bool same = fileText(own) == fileText(again);
    std::remove(own.c_str());
    std::remove(again.c_str());
    if (!same)
    {
      throw std::runtime_error("the merged fragment database does not read back as the same tree");
    }
    const std::string stamp = cpair::pack::fragmentStamp();
    if (stamp.empty())
    {
      throw std::runtime_error("BALL's fragment folder is not found");
    }
    std::ofstream stamp_out(argv[2], std::ios::binary | std::ios::trunc);
    stamp_out << stamp;
    if (!stamp_out.flush())
    {
      throw std::runtime_error(std::string("cannot write '") + argv[2] + "'");
    }
  }
  catch (const std::exception& error)
  {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
