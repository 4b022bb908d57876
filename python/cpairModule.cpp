// The extension module cpair._cpair: the libraries' conformer sets, pair energy tables and
// packing runs for Python, numbers as numpy arrays over the libraries' own vectors. The
// package cpair (python/cpair/__init__.py) adds the keyword options and the documentation.

#include <ballData.h>
#include <conformerPairEnergyCalculator.h>
#include <energyError.h>
#include <energyOptionNames.h>
#include <pairEnergyTable.h>
#include <pairTableError.h>

#include <conformerSets.h>
#include <executor.h>
#include <packError.h>
#include <packOptionTable.h>
#include <packRun.h>
#include <positionSelection.h>
#include <residueLabel.h>
#include <residueTypeTerms.h>

#include <BALL/COMMON/exception.h>

#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace
{
  namespace pack = cpair::pack;

  /** BALL keeps global state and is not thread-safe: whatever calls into it holds this lock,
      taken with the GIL released (a callback that needs the GIL back cannot then deadlock
      with a thread that waits for the lock). */
  std::mutex& ballLock()
  {
    // A function-local static is initialised on first use, and C++ makes that safe when several
    // threads arrive at once.
    static std::mutex lock;
    return lock;
  }

  /// Runs `work` without the GIL, alone among the threads that use BALL.
  template <typename Work>
  auto withoutGil(Work&& work)
  {
    // The order of these two objects matters. They are destroyed in reverse, so the lock is given
    // up before the GIL is taken back, also when `work` throws. A thread therefore never waits for
    // the GIL on leaving while it still holds the lock. `work` must not touch Python objects
    // unless it takes the GIL itself.
    const py::gil_scoped_release released;
    const std::lock_guard<std::mutex> alone(ballLock());
    return work();
  }

  /** A read-only numpy view of `count` values of `data` in the given shape, kept alive by
      `owner` (the Python object that holds the vector): no copy of a large table. */
  template <typename Value>
  py::array view(const std::vector<Value>& data, std::vector<py::ssize_t> shape, py::handle owner)
  {
    // Empty strides let pybind11 work out C order, the last index running fastest, so `data` must
    // be row-major. The product of the shape must equal the vector's size; nothing here checks it.
    // The vector must not be resized while views exist, since they point into its storage.
    py::array array(py::dtype::of<Value>(), std::move(shape), {}, data.data(), owner);
    // numpy would otherwise allow writes through the pointer into a vector that is passed here as
    // const.
    array.attr("flags").attr("writeable") = false;
    return array;
  }

  /// A block's energies, values x values: a view when it stores every pair, else a copy with
  /// the pairs it leaves out as 0.
  py::array blockEnergies(const pack::PairBlock& block, py::handle owner)
  {
    std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(block.rows),
                                   static_cast<py::ssize_t>(block.columns)};
    if (block.isWhole())
    {
      return view(block.energies, std::move(shape), owner);
    }
    const std::vector<float> whole = block.wholeEnergies();
    py::array array(py::dtype::of<float>(), std::move(shape), {}, whole.data());
    array.attr("flags").attr("writeable") = false;
    return array;
  }

  // Copies an optional array argument into a flat row-major vector. None gives an empty vector,
  // which the PairTable constructor reads as "not given".
  std::vector<double> values(const py::object& array, std::size_t cells, const char* what)
  {
    if (array.is_none())
    {
      return {};
    }
    using Numbers = py::array_t<double, py::array::c_style | py::array::forcecast>;
    // forcecast also takes lists and integer arrays, and c_style guarantees contiguous row-major
    // storage, on which the flat copy at the end depends. ensure() reports failure by an empty
    // object and not by an exception, hence the test.
    const auto numbers = Numbers::ensure(array);
    if (!numbers)
    {
      throw py::value_error(std::string(what) + ": not an array of numbers");
    }
    // Compares the number of values, not the shape: for 2 rows and 3 columns a flat array of 6 is
    // accepted too.
    if (static_cast<std::size_t>(numbers.size()) != cells)
    {
      throw py::value_error(std::string(what) + ": " + std::to_string(numbers.size())
                            + " values for " + std::to_string(cells) + " conformer pairs");
    }
    return std::vector<double>(numbers.data(), numbers.data() + numbers.size());
  }

  BALL::Options energyOptions(const std::vector<std::pair<std::string, std::string>>& named,
                              const std::vector<std::string>& settings)
  {
    BALL::Options options;
    for (const std::string& setting : settings)
    {
      setLibraryOption(options, setting);
    }
    for (const auto& [name, value] : named)
    {
      setEnergyOption(options, name, value);
    }
    checkEnergyOptions(options); // a value no component takes is a ValueError, not a failure
    return options;
  }

  /// A residue label given in Python: a mistake in it is a wrong value.
  pack::ResidueLabel label(const std::string& text, const std::string& what)
  {
    try
    {
      return pack::parseResidueLabel(text, what);
    }
    catch (const pack::PackError& failure)
    {
      // Without this the module's translator would raise PackError, which is meant for failures of
      // a run and not for a bad argument.
      throw py::value_error(failure.what());
    }
  }

  /** Stops a run for a Ctrl-C (KeyboardInterrupt) or an exception of the progress callback:
      the error is kept and raised when the run has stopped. Signals are looked at no more
      often than every 50 ms: each look takes the GIL. */
  class PythonStop
  {
  public:
    // Polled by the run, which holds no GIL at that point. Once an error is kept the answer stays
    // true, without a look at the clock or the GIL, until raise() clears it.
    bool requested()
    {
      if (error_)
      {
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last_ < std::chrono::milliseconds(50))
      {
        return false;
      }
      last_ = now;
      const py::gil_scoped_acquire gil;
      // PyErr_CheckSignals runs pending Python signal handlers and returns non-zero with a Python
      // error set if one raised. The default constructor of error_already_set takes that error
      // over and clears it from the interpreter, so it can be raised later.
      if (PyErr_CheckSignals() != 0)
      {
        error_.emplace();
      }
      return error_.has_value();
    }

    // Passes a report on to the Python callback. After the first error the callback isn't called
    // again. Both early tests work without the GIL: one reads a C++ optional, the other compares a
    // pointer.
    void progress(const py::object& callback, const pack::ProgressReport& report)
    {
      if (error_ || callback.is_none())
      {
        return;
      }
      const py::gil_scoped_acquire gil;
      try
      {
        // pybind11 copies an object passed as an lvalue, so the callback may keep the report after
        // the run has gone on.
        callback(report);
      }
      catch (py::error_already_set& error)
      {
        // Keeps the exception from unwinding through the packing library. The next call of
        // requested() returns true and so ends the run in the regular way.
        error_.emplace(std::move(error));
      }
    }

    /** Calls `write` (folder, stage times) for the files a run adds before it is put in
        place; a Python error it raises is kept and fails the run. */
    void finish(const py::object& write, const std::string& folder,
                const std::vector<std::pair<std::string, double>>& times)
    {
      const py::gil_scoped_acquire gil;
      try
      {
        write(folder, times);
      }
      catch (py::error_already_set& error)
      {
        error_.emplace(std::move(error));
        throw pack::PackError("the report page could not be written");
      }
    }

    /// Raises the kept error, if any.
    void raise()
    {
      // Moves the error out and empties error_ before throwing, so the same error can't be raised
      // twice. To be called with the GIL held, after withoutGil() has returned.
      if (error_)
      {
        py::error_already_set error = std::move(*error_);
        error_.reset();
        throw error;
      }
    }

  private:
    // Starts at the clock's epoch, so that the first call normally looks at the signals at once.
    std::chrono::steady_clock::time_point last_{};
    // The first error only: both methods that could set it return early when it is filled.
    std::optional<py::error_already_set> error_;
  };
}

PYBIND11_MODULE(_cpair, module)
{
  module.doc() = "The cpair libraries (see the package cpair).";
  // BALL's fragment database and rotamer files are found as the command line finds them.
  BallData::ensureDataPath();

  static py::exception<void> error(module, "Error", PyExc_RuntimeError);
  static py::exception<void> table_error(module, "TableError", error.ptr());
  static py::exception<void> energy_error(module, "EnergyError", error.ptr());
  static py::exception<void> pack_error(module, "PackError", error.ptr());
  py::register_exception_translator([](std::exception_ptr thrown) {
    try
    {
      if (thrown)
      {
        std::rethrow_exception(thrown);
      }
    }
    catch (const PairTableError& failure)
    {
      PyErr_SetString(table_error.ptr(), failure.getMessage());
    }
    catch (const EnergyError& failure)
    {
      PyErr_SetString(energy_error.ptr(), failure.getMessage());
    }
    catch (const BALL::Exception::GeneralException& failure)
    {
      PyErr_SetString(error.ptr(), failure.getMessage());
    }
    catch (const pack::PackError& failure)
    {
      PyErr_SetString(pack_error.ptr(), failure.what());
    }
  });

  py::class_<PairEnergyTable, std::shared_ptr<PairEnergyTable>>(
    module, "PairTable",
    "A pair energy table: rows x columns of kcal/mol. PairTable(rows, columns, column_name,\n"
    "total=None, vdw=None, es=None) builds one from arrays (total, or vdw and es).")
    .def(py::init([](std::vector<std::string> rows, std::vector<std::string> columns,
                     std::string column_name, const py::object& total, const py::object& vdw,
                     const py::object& es) {
           auto table = std::make_shared<PairEnergyTable>();
           const std::size_t cells = rows.size() * columns.size();
           table->row_labels = std::move(rows);
           table->column_labels = std::move(columns);
           table->column_name = std::move(column_name);
           table->vdw = values(vdw, cells, "vdw");
           table->es = values(es, cells, "es");
           table->total = values(total, cells, "total");
           if (table->vdw.empty() != table->es.empty())
           {
             throw py::value_error("vdw and es go together");
           }
           table->components = !table->vdw.empty();
           if (table->total.empty() && !table->components)
           {
             throw py::value_error("a table needs total, or vdw and es");
           }
           if (table->total.empty())
           {
             for (std::size_t k = 0; k < cells; ++k)
             {
               table->total.push_back(table->vdw[k] + table->es[k]);
             }
           }
           return table;
         }),
         py::arg("rows"), py::arg("columns"), py::arg("column_name"), py::arg("total") = py::none(),
         py::arg("vdw") = py::none(), py::arg("es") = py::none())
    .def_readonly("rows", &PairEnergyTable::row_labels)
    .def_readonly("columns", &PairEnergyTable::column_labels)
    .def_readonly("column_name", &PairEnergyTable::column_name)
    .def_readonly("components", &PairEnergyTable::components)
    .def_property_readonly("shape",
                           [](const PairEnergyTable& table) {
                             return py::make_tuple(table.rows(), table.columns());
                           })
    .def_property_readonly("total",
                           [](py::object self) {
                             const auto& table = self.cast<const PairEnergyTable&>();
                             return view(table.total, {static_cast<py::ssize_t>(table.rows()),
                                                       static_cast<py::ssize_t>(table.columns())},
                                         self);
                           })
    .def_property_readonly("vdw",
                           [](py::object self) -> py::object {
                             const auto& table = self.cast<const PairEnergyTable&>();
                             if (table.vdw.empty())
                             {
                               return py::none();
                             }
                             return view(table.vdw, {static_cast<py::ssize_t>(table.rows()),
                                                     static_cast<py::ssize_t>(table.columns())},
                                         self);
                           })
    .def_property_readonly("es", [](py::object self) -> py::object {
      const auto& table = self.cast<const PairEnergyTable&>();
      if (table.es.empty())
      {
        return py::none();
      }
      return view(table.es, {static_cast<py::ssize_t>(table.rows()),
                             static_cast<py::ssize_t>(table.columns())},
                  self);
    });

  module.def(
    "pair_energies",
    [](const std::string& first, const std::string& second,
       const std::vector<std::pair<std::string, std::string>>& named,
       const std::vector<std::string>& settings, float es_weight) {
      const BALL::Options options = energyOptions(named, settings);
      return withoutGil([&] {
        const ConformerPairEnergyCalculator calculator(first, second, "", options);
        return std::make_shared<PairEnergyTable>(calculator.computeEnergies(es_weight));
      });
    },
    py::arg("first"), py::arg("second"), py::arg("named"), py::arg("settings"),
    py::arg("es_weight"),
    "The pair energies of two conformer files (cpair.pair_energies wraps it).");

  module.def("read_table", [](const std::string& path) {
    return withoutGil([&] { return std::make_shared<PairEnergyTable>(readPairEnergyTable(path)); });
  }, "Reads a pair energy table file of either layout.");
  module.def("write_table", [](const PairEnergyTable& table, bool components,
                               const std::string& path) {
    withoutGil([&] {
      writePairEnergyTable(table, components, path);
      return 0;
    });
  }, "Writes a table in the totals or the components layout.");
  module.def("energy_option_names", [] {
    std::vector<std::string> names;
    for (const EnergyOptionName& option : energyOptionNames())
    {
      names.push_back(option.name);
    }
    return names;
  }, "The physics options' names as the command line gives them.");
  module.def("check_energy_options",
             [](const std::vector<std::pair<std::string, std::string>>& named,
                const std::vector<std::string>& settings) { energyOptions(named, settings); },
             "Raises ValueError for a physics option name or value that is not one.");

  py::class_<pack::ConformerSetData, std::shared_ptr<pack::ConformerSetData>>(
    module, "ConformerSet",
    "The rotamers of one residue, as cpair.conformers() builds them; write_pdb(path) writes\n"
    "the conformer file.")
    .def_readonly("residue_name", &pack::ConformerSetData::residue_name)
    .def_readonly("library", &pack::ConformerSetData::library)
    .def_readonly("labels", &pack::ConformerSetData::labels)
    .def_readonly("atom_names", &pack::ConformerSetData::atom_names)
    .def_readonly("pdb", &pack::ConformerSetData::pdb)
    .def_readonly("notes", &pack::ConformerSetData::notes)
    .def("__len__", [](const pack::ConformerSetData& set) { return set.labels.size(); })
    .def_property_readonly("coordinates",
                           [](py::object self) {
                             const auto& set = self.cast<const pack::ConformerSetData&>();
                             return view(set.coordinates,
                                         {static_cast<py::ssize_t>(set.labels.size()),
                                          static_cast<py::ssize_t>(set.atom_names.size()), 3},
                                         self);
                           })
    .def_property_readonly("chi",
                           [](py::object self) {
                             const auto& set = self.cast<const pack::ConformerSetData&>();
                             return view(set.chi,
                                         {static_cast<py::ssize_t>(set.labels.size()),
                                          static_cast<py::ssize_t>(set.torsions)},
                                         self);
                           })
    .def_property_readonly("probabilities", [](py::object self) {
      const auto& set = self.cast<const pack::ConformerSetData&>();
      return view(set.probabilities, {static_cast<py::ssize_t>(set.labels.size())}, self);
    });

  module.def(
    "conformers",
    [](const std::string& structure, const std::string& residue, const std::string& library,
       unsigned max_rotamers, const std::string& as_type, long model) {
      pack::ConformerSetRequest request;
      request.structure = structure;
      request.model = model;
      request.residue = label(residue, "residue");
      request.library = library;
      request.max_rotamers = max_rotamers;
      request.as_type = as_type;
      return withoutGil(
        [&] { return std::make_shared<pack::ConformerSetData>(pack::buildConformerSet(request)); });
    },
    py::arg("structure"), py::arg("residue"), py::arg("library"), py::arg("max_rotamers"),
    py::arg("as_type"), py::arg("model"),
    "The rotamers of one residue of a structure (cpair.conformers wraps it).");
  module.def("amino_acids", &pack::aminoAcidNames, "The twenty amino acids by three-letter code.");
  module.def("rotamer_libraries", [] {
    std::vector<std::string> names;
    for (const auto& [name, file] : pack::rotamerLibraryFiles())
    {
      names.push_back(name);
    }
    return names;
  }, "The rotamer libraries' short names.");

  py::class_<pack::ProgressReport>(
    module, "Progress",
    "Where a packing run is: stage (\"energies\", \"solving\"), done of total (0: not known)\n"
    "in the stage's unit, detail.")
    .def_readonly("stage", &pack::ProgressReport::stage)
    .def_readonly("done", &pack::ProgressReport::done)
    .def_readonly("total", &pack::ProgressReport::total)
    .def_readonly("detail", &pack::ProgressReport::detail)
    .def("__repr__", [](const pack::ProgressReport& report) {
      return "Progress(" + report.stage + ", " + std::to_string(report.done) + "/"
             + std::to_string(report.total) + ", '" + report.detail + "')";
    });

  py::class_<pack::PositionChoice>(
    module, "PositionChoice",
    "The chosen conformer of one position: residue, rotamer, library, probability, chi\n"
    "(degrees), unary and pairs (kcal/mol).")
    .def_property_readonly("position",
                           [](const pack::PositionChoice& choice) { return choice.label.text(); })
    .def_readonly("residue", &pack::PositionChoice::residue)
    .def_readonly("rotamer", &pack::PositionChoice::rotamer)
    .def_readonly("library", &pack::PositionChoice::library)
    .def_readonly("probability", &pack::PositionChoice::probability)
    .def_readonly("chi", &pack::PositionChoice::chi)
    .def_readonly("unary", &pack::PositionChoice::unary)
    .def_readonly("pairs", &pack::PositionChoice::pairs)
    .def("__repr__", [](const pack::PositionChoice& choice) {
      return "PositionChoice(" + choice.label.text() + " " + choice.residue + "_"
             + choice.rotamer + ")";
    });

  py::class_<pack::PairBlock>(module, "PairBlock",
                             "The pair energies of two positions, values x values.")
    .def_readonly("first", &pack::PairBlock::first)
    .def_readonly("second", &pack::PairBlock::second)
    .def_property_readonly("energies", [](py::object self) {
      return blockEnergies(self.cast<const pack::PairBlock&>(), self);
    });

  py::class_<pack::PackResult, std::shared_ptr<pack::PackResult>>(
    module, "PackResult", "What a packing run found; cpair.PackRun wraps it.")
    .def_readonly("packed_file", &pack::PackResult::packed_file)
    .def_readonly("positions", &pack::PackResult::positions)
    .def_readonly("energies_computed", &pack::PackResult::energies_computed)
    .def_readonly("total", &pack::PackResult::total)
    .def_readonly("unary", &pack::PackResult::unary)
    .def_readonly("pairs", &pack::PackResult::pairs)
    .def_readonly("rotamer", &pack::PackResult::rotamer)
    .def_readonly("reference", &pack::PackResult::reference)
    .def_readonly("proven_optimal", &pack::PackResult::proven_optimal)
    .def_readonly("lower_bound", &pack::PackResult::lower_bound)
    .def_readonly("solver_status", &pack::PackResult::solver_status)
    .def_readonly("stage_times", &pack::PackResult::stage_times)
    .def_property_readonly("values",
                           [](const pack::PackResult& result) -> py::object {
                             if (!result.energies)
                             {
                               return py::none();
                             }
                             return py::cast(result.energies->values);
                           })
    .def_property_readonly("choice",
                           [](const pack::PackResult& result) -> py::object {
                             if (!result.energies)
                             {
                               return py::none();
                             }
                             return py::cast(result.energies->choice);
                           })
    .def_property_readonly("unary_costs",
                           [](py::object self) -> py::object {
                             const auto& result = self.cast<const pack::PackResult&>();
                             if (!result.energies)
                             {
                               return py::none();
                             }
                             py::list costs;
                             for (const auto& position : result.energies->tables.unary)
                             {
                               const auto size = static_cast<py::ssize_t>(position.size());
                               costs.append(view(position, {size}, self));
                             }
                             return costs;
                           })
    .def_property_readonly("pair_blocks", [](py::object self) -> py::object {
      const auto& result = self.cast<const pack::PackResult&>();
      if (!result.energies)
      {
        return py::none();
      }
      py::dict blocks;
      for (const pack::PairBlock& block : result.energies->tables.pairs)
      {
        blocks[py::make_tuple(block.first, block.second)] = blockEnergies(block, self);
      }
      return blocks;
    });

  module.def("packing_term_names", &pack::packingTermNames,
             "The terms of the packing energy by name.");
  module.def("builtin_reference_energies", &pack::builtinReferenceEnergies,
             "The built-in reference energies per amino acid at an exposed position, kcal/mol.");
  module.def("builtin_buried_reference_energies", &pack::builtinBuriedReferenceEnergies,
             "The built-in reference energies per amino acid at a buried position, kcal/mol.");
  module.def("read_reference_energies", [](const std::string& path) {
    return withoutGil([&] { return pack::readReferenceEnergies(path); });
  }, "Reads reference energies from a file of lines RES ENERGY (of RES EXPOSED BURIED, the "
     "exposed one).");

  module.def("pack_options", [] {
    static const char* const kinds[] = {"flag", "count", "number", "choice", "text", "list"};
    py::list options;
    for (const pack::PackOption& option : pack::packOptionTable())
    {
      py::dict entry;
      entry["name"] = option.name;
      entry["kind"] = kinds[static_cast<int>(option.kind)];
      entry["choices"] = option.choices;
      entry["default"] = option.default_text;
      entry["help"] = option.help;
      entry["least"] = option.least;
      entry["largest"] = option.largest;
      entry["above_least"] = option.above_least;
      options.append(entry);
    }
    return options;
  }, "The packing option table: per option its name, kind, choices, default text and help.");

  module.def(
    "pack",
    [](const py::dict& fields, const std::vector<std::pair<std::string, std::string>>& given,
       const std::vector<std::pair<std::string, std::string>>& named,
       const std::vector<std::string>& settings, float es_weight, const py::object& progress,
       const py::object& write_report) {
      pack::PackSettings run;
      run.structure = fields["structure"].cast<std::string>();
      run.output = fields["output"].cast<std::string>();
      run.model = fields["model"].cast<long>();
      const pack::PositionTexts texts{fields["positions"].cast<std::vector<std::string>>(),
                                      fields["fixed"].cast<std::vector<std::string>>(),
                                      fields["design"].cast<std::vector<std::string>>(),
                                      fields["resfile"].cast<std::string>()};
      run.options = energyOptions(named, settings);
      run.es_weight = es_weight;
      // Positions, design entries and options as the command line writes them, read by the
      // library: a mistake in them is a wrong value.
      try
      {
        run.request.selection = pack::readPositionRequest(texts, "");
        if (!texts.resfile.empty())
        {
          run.inputs.push_back(texts.resfile); // never overwritten by the run
        }
        pack::setPackOptions(run, given);
      }
      catch (const pack::PackError& failure)
      {
        throw py::value_error(failure.what());
      }
      run.keep_energies = true;
      // More workers than cores only share them (cpair.pack checked the number's range).
      const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
      unsigned threads = fields["threads"].cast<unsigned>();
      threads = threads == 0 ? cores : std::min(threads, cores);

      PythonStop stop;
      std::vector<std::string> notes;
      pack::RunControl control;
      control.stop_requested = [&stop] { return stop.requested(); };
      control.progress = [&stop, &progress](const pack::ProgressReport& report) {
        stop.progress(progress, report);
      };
      control.note = [&notes](const std::string& text) { notes.push_back(text); };
      if (!write_report.is_none())
      {
        control.finishing_outputs = {"report.html"};
        control.finishing = [&stop, &write_report](
                              const std::string& folder,
                              const std::vector<std::pair<std::string, double>>& times) {
          stop.finish(write_report, folder, times);
        };
      }
      std::optional<pack::PackResult> result;
      try
      {
        withoutGil([&] {
          pack::ProcessExecutor executor(threads);
          result.emplace(pack::runPack(run, executor, control));
          return 0;
        });
      }
      catch (const pack::PackStopped&)
      {
        stop.raise();
        throw std::runtime_error("the packing run stopped"); // only a Python error stops it
      }
      catch (const pack::PackError&)
      {
        stop.raise(); // the report's own error, when it failed the run
        throw;
      }
      stop.raise();
      return py::make_tuple(std::make_shared<pack::PackResult>(std::move(*result)), notes);
    },
    py::arg("fields"), py::arg("given"), py::arg("named"), py::arg("settings"),
    py::arg("es_weight"), py::arg("progress"), py::arg("write_report"),
    "Runs a packing run (cpair.pack wraps it): (result, notes).");
}
