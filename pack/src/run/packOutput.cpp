#include "packOutput.h"

#include "packError.h"
#include "rotamerSets.h"

#include <fixedPoint.h>


#include <fmt/core.h>
#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>

namespace cpair::pack
{
  namespace
  {
    std::string valueName(const ConformerSet& set, std::size_t conformer)
    {
      return set.residue_name + "_" + set.conformers.id(conformer);
    }

    void finish(std::ofstream& out, const std::string& path, const std::string& what)
    {
      out.close();
      if (!out)
      {
        const int error = errno;
        throw PackError("cannot write " + what + " '" + path + "'"
                        + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
      }
    }

  }

  void writeUnaryFile(const std::string& path, const std::vector<Position>& positions,
                      const std::vector<std::vector<ValueEnergy>>& energies)
  {
    errno = 0; // so that a failed write says why
    std::ofstream out(path);
    // The lines formatted into one buffer and written at once: a line per conformer, thousands.
    fmt::memory_buffer text;
    const std::string_view header =
      "position\tconformer\tenergy\tvdW\tES\tsolvation\thbond\tprobability\trotamer_term\treference\n";
    text.append(header.data(), header.data() + header.size());
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const std::string label = positions[p].label.text();
      for (std::size_t v = 0; v < positions[p].valueCount(); ++v)
      {
        const auto [set, k] = positions[p].value(v);
        const ValueEnergy& energy = energies[p][v];
        fmt::format_to(std::back_inserter(text),
                       "{}\t{}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.4f}\t{:.6f}\t{:.4f}\t{:.4f}\n",
                       label, valueName(*set, k), energy.energy(), energy.vdw, energy.es,
                       energy.solvation, energy.hydrogen_bonds, set->probabilities[k],
                       energy.rotamer, energy.reference);
      }
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    finish(out, path, "unary energy file");
  }

  void writePackedStructure(const std::string& path, const StructureSource& source,
                            StructureFormat format, HydrogenOutput hydrogens,
                            const std::vector<Position>& positions,
                            const std::vector<std::size_t>& choice)
  {
    std::vector<PackedResidue> packed;
    std::vector<std::unique_ptr<BALL::Residue>> chosen; // whole, for the writer
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const auto [set, k] = positions[p].value(choice[p]);
      chosen.push_back(set->conformers.residue(k));
      packed.push_back({positions[p].residue, chosen.back().get()});
    }
    source.writePacked(path, format, packed, hydrogens);
  }

  void writeTableFile(const std::string& path, const ConformerSet& rows,
                      const ConformerSet& columns, const double* energies)
  {
    std::string text = "\t";
    const std::string column_name = columns.conformers.empty()
                                      ? columns.residue_name
                                      : columns.conformers.name(0);
    for (std::size_t c = 0; c < columns.conformers.size(); ++c)
    {
      text += fmt::format("{}{}_{}_Total", c == 0 ? "" : "\t\t", column_name, c + 1);
    }
    text += "\t\n";
    for (std::size_t r = 0; r < rows.conformers.size(); ++r)
    {
      const std::string row_name = rows.conformers.name(r);
      const std::string row_id = rows.conformers.id(r);
      text.append(row_name).append("_").append(row_id);
      for (std::size_t c = 0; c < columns.conformers.size(); ++c)
      {
        const double energy = energies[r * columns.conformers.size() + c];
        if (!std::isfinite(energy))
        {
          // Only parameters far outside the force field's get here: no table holds inf or NaN.
          throw PackError(fmt::format("pair energy of {}_{} x {}_{} is not finite ({}): the "
                                      "parameters give energies beyond double precision",
                                      row_name, row_id,
                                      column_name, c + 1, energy));
        }
        text += ' ';
        cpair::detail::appendFixed4(text, energy, 11);
      }
      text += '\n';
    }
    errno = 0; // so that a failed write says why
    std::ofstream out(path, std::ios::binary);
    out << text;
    finish(out, path, "table file");
  }

  void writeSummary(const std::string& path, const std::string& heading,
                    const std::vector<Position>& positions, const std::vector<std::size_t>& choice,
                    const std::vector<std::vector<ValueEnergy>>& energies,
                    const std::optional<SolutionEnergy>& total)
  {
    errno = 0; // so that a failed write says why
    std::ofstream out(path);
    out << "# " << heading << '\n';
    if (total)
    {
      writeScoreTotals(out, total->score);
      out << "solver " << total->solver_status << '\n';
      if (!total->pruning.empty())
      {
        out << total->pruning << '\n';
      }
      if (!total->refinement.empty())
      {
        out << total->refinement << '\n';
      }
    }
    else
    {
      out << "total energy not computed (--baseline)\n";
    }
    out << fmt::format("{:<9} {:<7} {:>7} {:<7} {:>8} {:>7} {:>7} {:>7} {:>7} {:>12} {:>12}\n",
                       "position", "residue", "rotamer", "from", "P", "chi1", "chi2", "chi3",
                       "chi4", "unary", "pairs");
    for (std::size_t p = 0; p < positions.size(); ++p)
    {
      const auto [set, k] = positions[p].value(choice[p]);
      const std::string from = set->last_is_input && k + 1 == set->conformers.size() ? "input"
                                                                                    : set->library;
      const std::vector<float> chis = chiAngles(*set, k);
      std::string angles;
      for (std::size_t t = 0; t < 4; ++t)
      {
        angles += t < chis.size() ? fmt::format(" {:>7.1f}", chis[t]) : fmt::format(" {:>7}", "-");
      }
      const std::string unary =
        total ? fmt::format("{:>12.4f} {:>12.4f}", energies[p][choice[p]].energy(),
                            total->score.positions.at(p).pairs.sum())
              : fmt::format("{:>12} {:>12}", "-", "-");
      out << fmt::format("{:<9} {:<7} {:>7} {:<7} {:>8.6f}{} {}\n", positions[p].label.text(),
                         set->residue_name, set->conformers.id(k), from,
                         set->probabilities[k], angles, unary);
    }
    finish(out, path, "summary file");
  }
}
