#include "costNetwork.h"

#include "packError.h"
#include "pruning.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace cpair::pack
{
  namespace
  {
    constexpr double largest_cost = 1e7; // kcal/mol; clashes beyond do not differ in kind
    constexpr int local_search_sweeps = 50;

    std::int64_t toUnits(double cost, double scale)
    {
      return std::llround(std::min(cost, largest_cost) * scale);
    }

    double lowest(const std::vector<double>& costs)
    {
      return *std::min_element(costs.begin(), costs.end());
    }

    std::string quoted(const std::string& name)
    {
      std::string text = "\"";
      for (const char c : name)
      {
        if (c == '"' || c == '\\')
        {
          text += '\\';
        }
        text += c;
      }
      return text + '"';
    }

    /// Iterated conditional modes from `values` (one per variable): lowers their cost one
    /// variable at a time until no single change does.
    void descend(const CostNetwork& network, std::vector<std::size_t>& values)
    {
      const std::size_t n = network.variables.size();
      std::vector<std::vector<std::size_t>> touching(n);
      for (std::size_t f = 0; f < network.pairs.size(); ++f)
      {
        touching[network.pairs[f].first].push_back(f);
        touching[network.pairs[f].second].push_back(f);
      }
      for (int sweep = 0; sweep < local_search_sweeps; ++sweep)
      {
        bool changed = false;
        for (std::size_t x = 0; x < n; ++x)
        {
          std::vector<std::int64_t> costs = network.unary[x];
          for (const std::size_t f : touching[x])
          {
            const CostNetwork::PairFunction& pair = network.pairs[f];
            const std::size_t columns = network.unary[pair.second].size();
            for (std::size_t v = 0; v < costs.size(); ++v)
            {
              costs[v] += pair.first == x ? pair.costs[v * columns + values[pair.second]]
                                          : pair.costs[values[pair.first] * columns + v];
            }
          }
          const auto best =
            static_cast<std::size_t>(std::min_element(costs.begin(), costs.end()) - costs.begin());
          if (costs[best] < costs[values[x]])
          {
            values[x] = best;
            changed = true;
          }
        }
        if (!changed)
        {
          break;
        }
      }
    }

    /// Each variable's best unary value where `given` has none (or there is no `given`).
    std::vector<std::size_t> startingValues(const CostNetwork& network,
                                            const std::vector<std::size_t>* given)
    {
      std::vector<std::size_t> values(network.variables.size());
      for (std::size_t x = 0; x < values.size(); ++x)
      {
        const auto& costs = network.unary[x];
        values[x] = given != nullptr && (*given)[x] < costs.size()
                      ? (*given)[x]
                      : static_cast<std::size_t>(std::min_element(costs.begin(), costs.end())
                                                 - costs.begin());
      }
      return values;
    }

    /** The most frequent cost (the lowest of equally frequent ones) and how often it occurs:
        counted in an open-addressing table rather than by sorting a copy, which was most of
        writing a large network's WCSP. */
    class CostCounter
    {
    public:
      std::pair<std::int64_t, std::size_t> mostFrequent(const std::vector<std::int64_t>& costs)
      {
        std::pair<std::int64_t, std::size_t> best{0, 0};
        if (costs.empty())
        {
          return best;
        }
        int bits = 4;
        while ((std::size_t{1} << bits) < 2 * costs.size())
        {
          ++bits;
        }
        const std::size_t mask = (std::size_t{1} << bits) - 1;
        // A count of 0 marks an empty slot.
        slots_.assign(mask + 1, {0, 0});
        for (const std::int64_t cost : costs)
        {
          std::size_t at = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(cost) * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
          while (slots_[at].second != 0 && slots_[at].first != cost)
          {
            at = (at + 1) & mask;
          }
          slots_[at].first = cost;
          ++slots_[at].second;
        }
        for (const auto& slot : slots_)
        {
          if (slot.second > best.second || (slot.second == best.second && slot.second != 0
                                            && slot.first < best.first))
          {
            best = slot;
          }
        }
        return best;
      }

    private:
      std::vector<std::pair<std::int64_t, std::size_t>> slots_;
    };

    std::pair<std::int64_t, std::size_t> mostFrequent(const std::vector<std::int64_t>& costs)
    {
      return CostCounter().mostFrequent(costs);
    }
  }

  double CostNetwork::scale() const { return std::pow(10.0, decimals); }

  double CostNetwork::roundingSlack() const
  {
    return 0.5 * static_cast<double>(1 + unary.size() + pairs.size() + zero_pairs + folded_pairs +
                                     positions) /
           scale();
  }

  std::int64_t CostNetwork::cost(const std::vector<std::size_t>& values) const
  {
    std::int64_t total = 0;
    for (std::size_t x = 0; x < unary.size(); ++x)
    {
      total += unary[x][values[x]];
    }
    for (const PairFunction& pair : pairs)
    {
      total += pair.costs[values[pair.first] * unary[pair.second].size() + values[pair.second]];
    }
    return total;
  }

  std::vector<std::size_t> CostNetwork::positionValues(const std::vector<std::size_t>& values) const
  {
    if (values.size() != variables.size())
    {
      throw PackError(fmt::format("a solution of {} variables for a network of {}", values.size(),
                                  variables.size()));
    }
    std::vector<std::size_t> result(positions, 0);
    for (std::size_t x = 0; x < variables.size(); ++x)
    {
      if (values[x] >= unary[x].size())
      {
        throw PackError(fmt::format("value {} of variable {} is out of range", values[x], x));
      }
      result[variables[x]] = values[x];
    }
    return result;
  }

  CostNetwork buildCostNetwork(const EnergyTables& tables, int decimals,
                               const std::vector<std::size_t>* hint)
  {
    checkTables(tables);
    CostNetwork network;
    network.decimals = decimals;
    network.positions = tables.unary.size();
    const double scale = network.scale();

    constexpr std::size_t none = static_cast<std::size_t>(-1);
    std::vector<std::size_t> variable_of(tables.unary.size(), none);
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      if (tables.unary[p].size() > 1)
      {
        variable_of[p] = network.variables.size();
        network.variables.push_back(p);
      }
    }
    std::vector<std::vector<double>> unary = tables.unary;
    double constant = 0.0;
    std::vector<const PairBlock*> kept;
    for (const PairBlock& block : tables.pairs)
    {
      const bool first_fixed = variable_of[block.first] == none;
      const bool second_fixed = variable_of[block.second] == none;
      if (first_fixed && second_fixed)
      {
        constant += static_cast<double>(block.at(0, 0));
      }
      else if (first_fixed)
      {
        for (std::size_t c = 0; c < block.columns; ++c)
        {
          unary[block.second][c] += static_cast<double>(block.at(0, c));
        }
      }
      else if (second_fixed)
      {
        for (std::size_t r = 0; r < block.rows; ++r)
        {
          unary[block.first][r] += static_cast<double>(block.at(r, 0));
        }
      }
      else
      {
        kept.push_back(&block);
        continue;
      }
      ++network.folded_pairs;
    }
    for (std::size_t p = 0; p < unary.size(); ++p)
    {
      if (variable_of[p] == none)
      {
        constant += unary[p][0];
        continue;
      }
      const double shift = lowest(unary[p]);
      constant += shift;
      std::vector<std::int64_t> costs;
      costs.reserve(unary[p].size());
      for (const double cost : unary[p])
      {
        costs.push_back(toUnits(cost - shift, scale));
      }
      network.unary.push_back(std::move(costs));
    }
    for (const PairBlock* block : kept)
    {
      const double shift =
        static_cast<double>(*std::min_element(block->energies.begin(), block->energies.end()));
      constant += shift;
      CostNetwork::PairFunction pair{variable_of[block->first], variable_of[block->second], {}};
      pair.costs.reserve(block->energies.size());
      bool any = false;
      for (const float energy : block->energies)
      {
        pair.costs.push_back(toUnits(static_cast<double>(energy) - shift, scale));
        any = any || pair.costs.back() != 0;
      }
      if (!any)
      {
        ++network.zero_pairs;
        continue;
      }
      network.pairs.push_back(std::move(pair));
    }
    network.constant = std::llround(constant * scale);

    // The start: a descent from each variable's best unary value, or from the hint (its
    // missing values filled so) when that ends lower.
    network.start = startingValues(network, nullptr);
    descend(network, network.start);
    network.start_cost = network.cost(network.start);
    if (hint != nullptr && hint->size() == tables.unary.size())
    {
      std::vector<std::size_t> given;
      for (const std::size_t p : network.variables)
      {
        given.push_back(hint->at(p));
      }
      std::vector<std::size_t> values = startingValues(network, &given);
      descend(network, values);
      if (const std::int64_t cost = network.cost(values); cost < network.start_cost)
      {
        network.start = values;
        network.start_cost = cost;
      }
    }
    const std::int64_t cap = network.start_cost + 1;
    for (auto& costs : network.unary)
    {
      for (std::int64_t& cost : costs)
      {
        cost = std::min(cost, cap);
      }
    }
    for (CostNetwork::PairFunction& pair : network.pairs)
    {
      for (std::int64_t& cost : pair.costs)
      {
        cost = std::min(cost, cap);
      }
    }
    return network;
  }

  void writeWcsp(const std::string& path, const CostNetwork& network)
  {
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    const std::size_t n = network.variables.size();
    // Room for the tuples at once (a tuple takes about 12 bytes), rather than growing
    // the text again and again through megabytes.
    std::size_t entries = 0;
    for (const CostNetwork::PairFunction& pair : network.pairs)
    {
      entries += pair.costs.size();
    }
    text.reserve(12 * entries + 64 * (n + network.pairs.size()) + 64);
    CostCounter counter;
    std::size_t largest = 0;
    for (const auto& costs : network.unary)
    {
      largest = std::max(largest, costs.size());
    }
    const std::int64_t top = network.start_cost + 1;
    fmt::format_to(out, "cpair_pack {} {} {} {}\n", n, largest, n + network.pairs.size(), top);
    for (std::size_t x = 0; x < n; ++x)
    {
      fmt::format_to(out, "{}{}", x == 0 ? "" : " ", network.unary[x].size());
    }
    fmt::format_to(out, "\n");
    for (std::size_t x = 0; x < n; ++x)
    {
      const auto& costs = network.unary[x];
      const auto [common, count] = counter.mostFrequent(costs);
      fmt::format_to(out, "1 {} {} {}\n", x, common, costs.size() - count);
      for (std::size_t v = 0; v < costs.size(); ++v)
      {
        if (costs[v] != common)
        {
          fmt::format_to(out, "{} {}\n", v, costs[v]);
        }
      }
    }
    // The tuples are most of the file (half a million on large proteins): written digit by
    // digit, without parsing a format per line.
    const auto number = [&text](auto value) {
      const fmt::format_int digits(value);
      text.append(digits.data(), digits.data() + digits.size());
    };
    for (const CostNetwork::PairFunction& pair : network.pairs)
    {
      const auto [common, count] = counter.mostFrequent(pair.costs);
      const std::size_t columns = network.unary[pair.second].size();
      fmt::format_to(out, "2 {} {} {} {}\n", pair.first, pair.second, common,
                     pair.costs.size() - count);
      for (std::size_t k = 0; k < pair.costs.size(); ++k)
      {
        if (pair.costs[k] != common)
        {
          number(k / columns);
          text.push_back(' ');
          number(k % columns);
          text.push_back(' ');
          number(pair.costs[k]);
          text.push_back('\n');
        }
      }
    }
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file)
    {
      throw PackError("cannot write the solver's input '" + path + "'");
    }
  }

  std::string formatUnits(std::int64_t units, int decimals, bool trim)
  {
    std::int64_t scale = 1;
    for (int k = 0; k < decimals; ++k)
    {
      scale *= 10;
    }
    const bool negative = units < 0;
    const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(units + 1)) + 1 : static_cast<std::uint64_t>(units);
    const auto whole = magnitude / static_cast<std::uint64_t>(scale);
    auto fraction = magnitude % static_cast<std::uint64_t>(scale);
    std::string text = fmt::format("{}{}", negative ? "-" : "", whole);
    int digits = decimals;
    if (trim)
    {
      while (digits > 0 && fraction % 10 == 0)
      {
        fraction /= 10;
        --digits;
      }
    }
    if (digits > 0)
    {
      text += fmt::format(".{:0{}}", fraction, digits);
    }
    return text;
  }

  void writeCostNetwork(const std::string& path, const CostNetwork& network,
                        const std::vector<std::string>& variables,
                        const std::vector<std::vector<std::string>>& values)
  {
    if (variables.size() != network.positions || values.size() != network.positions)
    {
      throw PackError("the network's names do not match its positions");
    }
    fmt::memory_buffer text;
    auto out = std::back_inserter(text);
    const int d = network.decimals;
    // toulbar2 takes its precision from the decimals of the bound: they are always written.
    fmt::format_to(out, "{{\n  \"problem\": {{\"name\": \"cpair_pack\", \"mustbe\": \"<{}\"}},\n",
                   formatUnits(network.constant + network.start_cost + 1, d, false));
    fmt::format_to(out, "  \"variables\": {{");
    for (std::size_t x = 0; x < network.variables.size(); ++x)
    {
      const std::size_t p = network.variables[x];
      if (values[p].size() != network.unary[x].size())
      {
        throw PackError("the network's value names do not match its values");
      }
      fmt::format_to(out, "{}\n    {}: [", x == 0 ? "" : ",", quoted(variables[p]));
      for (std::size_t v = 0; v < values[p].size(); ++v)
      {
        fmt::format_to(out, "{}{}", v == 0 ? "" : ", ", quoted(values[p][v]));
      }
      fmt::format_to(out, "]");
    }
    fmt::format_to(out, "\n  }},\n  \"functions\": {{\n    \"constant\": {{\"scope\": [], \"costs\": [{}]}}",
                   formatUnits(network.constant, d));
    for (std::size_t x = 0; x < network.variables.size(); ++x)
    {
      const std::string& name = variables[network.variables[x]];
      fmt::format_to(out, ",\n    {}: {{\"scope\": [{}], \"costs\": [", quoted("u_" + name),
                     quoted(name));
      for (std::size_t v = 0; v < network.unary[x].size(); ++v)
      {
        fmt::format_to(out, "{}{}", v == 0 ? "" : ", ", formatUnits(network.unary[x][v], d));
      }
      fmt::format_to(out, "]}}");
    }
    for (const CostNetwork::PairFunction& pair : network.pairs)
    {
      const std::string& a = variables[network.variables[pair.first]];
      const std::string& b = variables[network.variables[pair.second]];
      fmt::format_to(out, ",\n    {}: {{\"scope\": [{}, {}], ", quoted("b_" + a + "-" + b),
                     quoted(a), quoted(b));
      const auto [common, count] = mostFrequent(pair.costs);
      // A listed entry takes about three numbers, a dense one one.
      if (3 * (pair.costs.size() - count) < pair.costs.size())
      {
        const std::size_t columns = network.unary[pair.second].size();
        fmt::format_to(out, "\"defaultcost\": {}, \"costs\": [", formatUnits(common, d));
        const char* separator = "";
        for (std::size_t k = 0; k < pair.costs.size(); ++k)
        {
          if (pair.costs[k] != common)
          {
            fmt::format_to(out, "{}{}, {}, {}", separator, k / columns, k % columns,
                           formatUnits(pair.costs[k], d));
            separator = ", ";
          }
        }
      }
      else
      {
        fmt::format_to(out, "\"costs\": [");
        for (std::size_t k = 0; k < pair.costs.size(); ++k)
        {
          fmt::format_to(out, "{}{}", k == 0 ? "" : ", ", formatUnits(pair.costs[k], d));
        }
      }
      fmt::format_to(out, "]}}");
    }
    fmt::format_to(out, "\n  }}\n}}\n");
    errno = 0; // so that a failed write says why
    std::ofstream file(path, std::ios::binary);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
    file.close();
    if (!file)
    {
      const int error = errno;
      throw PackError("cannot write problem file '" + path + "'"
                      + (error != 0 ? std::string(": ") + std::strerror(error) : ""));
    }
  }
}
