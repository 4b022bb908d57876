// cpair conformers STRUCTURE --residue CHAIN:NUM -o SET: the side-chain rotamers of one residue
// of a real structure, built with BALL's rotamer library on the residue's own backbone and
// written as a conformer set (one residue per conformer, numbered 1..N in one chain).

#include "atomicOutput.h"
#include "commandLine.h"
#include "commands.h"
#include <conformerSets.h>
#include <packError.h>

#include <BALL/KERNEL/chain.h>
#include <BALL/KERNEL/residue.h>
#include <BALL/KERNEL/system.h>
#include <BALL/STRUCTURE/fragmentDB.h>

#include <CLI/App.hpp>
#include <CLI/Config.hpp>
#include <CLI/Formatter.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace cpair::cli
{
  namespace
  {
    using cpair::pack::aminoAcidNames;
    using cpair::pack::rotamerLibraryFiles;

    // Parsed values of the command line. The defaults of model, max_count and design stand for
    // "not given" and go into the request unchanged.
    struct ConformersArguments
    {
      std::string structure;
      std::string residue;
      std::string output;
      // Has to agree with the default named in the help text of --library and be one of the keys
      // of rotamerLibraryFiles().
      std::string library = "bbind";
      // 0 means all rotamers. The option's validator refuses 0, so this value can only come from
      // leaving out --max.
      unsigned max_count = 0;
      std::string design;
      // -1 means the first model; the user cannot type it, since the option takes no negative
      // number.
      long model = -1;
    };

    // Checks what is cheap first, then does the work. Until commit() at the end, the result exists
    // only under output.path(), so an exception on the way leaves without committing.
    void writeConformers(const ConformersArguments& arguments)
    {
      cpair::pack::ConformerSetRequest request;
      try
      {
        // PackError is translated according to where it arises: here the user mistyped the
        // residue, which is a usage error with status 2, while the same type from
        // writeConformerSet below means failed work with status 1.
        request.residue = cpair::pack::parseResidueLabel(arguments.residue, "--residue");
      }
      catch (const cpair::pack::PackError& error)
      {
        throw UsageError(error.what());
      }
      checkInputFile(arguments.structure, "structure file");
      // Must come before the output object is created, so that naming the structure as the output
      // is refused before anything is prepared for writing.
      refuseOutputOverInputs(arguments.output, {arguments.structure});
      AtomicOutput output(arguments.output, "conformer file");
      request.structure = arguments.structure;
      request.model = arguments.model;
      request.library = arguments.library;
      request.max_rotamers = arguments.max_count;
      request.as_type = arguments.design;
      try
      {
        // The library receives both the path to write to and the name the user gave.
        const cpair::pack::ConformerSetInfo info =
          cpair::pack::writeConformerSet(request, output.path(), arguments.output);
        for (const std::string& note : info.notes)
        {
          // Notes go to standard error because the conformer set itself may be going to standard
          // output.
          std::fprintf(stderr, "conformers: %s\n", note.c_str());
        }
      }
      catch (const cpair::pack::PackError& error)
      {
        throw CommandError(error.what());
      }
      // Reached only if nothing above threw.
      output.commit();
    }
  }

  int conformersCommand(int argc, char** argv)
  {
    CLI::App app{"Builds the side-chain rotamers of one residue of a structure from BALL's "
                 "rotamer library on the residue's own backbone, most probable first, and writes "
                 "them as a conformer set for 'cpair table': a PDB file with one residue per "
                 "conformer, numbered 1..N in one chain. Hydrogens are added from BALL's "
                 "fragment database.",
                 "cpair conformers"};
    configureApp(app);
    ConformersArguments arguments;

    app.add_option("STRUCTURE", arguments.structure,
                   "Structure holding the residue: PDB or mmCIF, either gzip-compressed or not "
                   "(alternate locations at their highest occupancy)")
      ->required()
      ->option_text("FILE");
    app.add_option("--model", arguments.model,
                   "Read the model with this MODEL number (pdbx_PDB_model_num in mmCIF) of a file "
                   "with several (default: the first)")
      ->option_text("N")
      ->check(nonNegativeWhole());
    app.add_option("--residue", arguments.residue,
                   "The residue: chain and number, with an insertion code if any (e.g. I:53, A:35D; "
                   "_:15 for a blank chain)")
      ->required()
      ->option_text("CHAIN:NUM");
    app.add_option("-o,--output", arguments.output,
                   "Conformer file to write (PDB), '-' for standard output; written completely "
                   "or not at all")
      ->required()
      ->option_text("SET");
    app.add_option("--library", arguments.library,
                   "Rotamer library: bbind (" + rotamerLibraryFiles().at("bbind")
                     + ", backbone-independent) or bbdep (" + rotamerLibraryFiles().at("bbdep")
                     + ", at the residue's phi/psi, about 2.5 s to load) (default bbind)")
      ->option_text("bbind|bbdep")
      ->check(CLI::IsMember(rotamerLibraryFiles()));
    app.add_option("--max", arguments.max_count,
                   "Keep only the N most probable rotamers (default: all)")
      ->option_text("N")
      ->check(positiveCount());
    app.add_option("--as", arguments.design,
                   "Replace the side chain by the amino acid RES first (design); three-letter "
                   "code (default: the residue's own)")
      ->option_text("RES")
      ->transform(CLI::IsMember(aminoAcidNames(), CLI::ignore_case));

    return runCommand(app, argc, argv, [&] { writeConformers(arguments); });
  }
}
