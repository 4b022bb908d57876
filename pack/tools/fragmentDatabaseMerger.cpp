// Writes BALL's fragment database as one file at build time, its included files merged in.
//
//   cpair_merged_fragments OUTPUT
//
// BALL's own FragmentDB reads fragments/Fragments.db with its forty included files and merges
// them into one resource tree; that tree is saved as it is, so that reading the one file gives
// the same tree without opening and merging the others on every run. The file is read back and
// must give the same tree again, or the build stops.
// BALL_DATA_PATH must point at BALL's data folder.

#include <BALL/FORMAT/resourceFile.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace
{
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
  if (argc != 2)
  {
    std::cerr << "usage: " << argv[0] << " OUTPUT\n";
    return 2;
  }
  try
  {
    const std::string output = argv[1];
    const std::string again = output + ".check";
    {
      const BALL::FragmentDB fragments("");
      BALL::ResourceFile::saveAs(*fragments.tree, output);
    }
    {
      const BALL::FragmentDB merged(output);
      BALL::ResourceFile::saveAs(*merged.tree, again);
    }
    const bool same = fileText(output) == fileText(again);
    std::remove(again.c_str());
    if (!same)
    {
      throw std::runtime_error("the merged fragment database does not read back as the same tree");
    }
  }
  catch (const std::exception& error)
  {
    std::cerr << argv[0] << ": " << error.what() << "\n";
    return 1;
  }
  return 0;
}
