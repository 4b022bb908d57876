#include "eliminationSolver.h"

#include "packError.h"

#include <algorithm>
#include <limits>

namespace cpair::pack
{
  namespace
  {
    /// A cost table over `scope`, row-major (the last variable of the scope varies fastest).
    struct Function
    {
      std::vector<std::size_t> scope;
      std::vector<std::int64_t> costs;
    };

    /// What eliminating one variable left for finding its value once the others are known.
    struct Elimination
    {
      std::size_t variable = 0;
      std::vector<std::size_t> scope; ///< the variables its best value depends on
      std::vector<std::uint32_t> choice; ///< per assignment of `scope`, row-major
    };

    /** A greedy elimination order of the network's interaction graph: the variable of the
        smallest table next (ties: the fewest fill edges, then the lower index); domains of
        2 to 300 values make the table size a better guide than fill alone. Nothing when one
        of its tables would exceed the limits. */
    std::optional<std::vector<std::size_t>> eliminationOrder(
      const CostNetwork& network, const EliminationLimits& limits, std::size_t& width)
    {
      const std::size_t n = network.variables.size();
      std::vector<std::vector<bool>> adjacent(n, std::vector<bool>(n, false));
      for (const CostNetwork::PairFunction& pair : network.pairs)
      {
        if (pair.first != pair.second)
        {
          adjacent[pair.first][pair.second] = true;
          adjacent[pair.second][pair.first] = true;
        }
      }
      std::vector<std::vector<std::size_t>> neighbours(n);
      for (std::size_t x = 0; x < n; ++x)
      {
        for (std::size_t y = 0; y < n; ++y)
        {
          if (adjacent[x][y])
          {
            neighbours[x].push_back(y);
          }
        }
      }
      std::vector<bool> done(n, false);
      const auto fill = [&](std::size_t x) {
        std::size_t missing = 0;
        const std::vector<std::size_t>& around = neighbours[x];
        for (std::size_t i = 0; i < around.size(); ++i)
        {
          for (std::size_t j = i + 1; j < around.size(); ++j)
          {
            missing += adjacent[around[i]][around[j]] ? 0 : 1;
          }
        }
        return missing;
      };
      const auto tableSize = [&](std::size_t x) {
        double size = 1.0;
        for (const std::size_t y : neighbours[x])
        {
          size *= static_cast<double>(network.unary[y].size());
        }
        return size;
      };
      std::vector<std::size_t> fills(n);
      for (std::size_t x = 0; x < n; ++x)
      {
        fills[x] = fill(x);
      }
      std::vector<std::size_t> order;
      order.reserve(n);
      double work = 0.0;
      width = 0;
      for (std::size_t step = 0; step < n; ++step)
      {
        std::size_t best = n;
        double best_size = 0.0;
        for (std::size_t x = 0; x < n; ++x)
        {
          if (done[x])
          {
            continue;
          }
          const double size = tableSize(x);
          if (best == n || size < best_size || (size == best_size && fills[x] < fills[best]))
          {
            best = x;
            best_size = size;
          }
        }
        const std::size_t x = best;
        const double entries = best_size;
        work += entries * static_cast<double>(network.unary[x].size())
                * static_cast<double>(neighbours[x].size() + 1);
        if (entries > static_cast<double>(limits.max_table) || work > limits.max_work)
        {
          return std::nullopt;
        }
        width = std::max(width, neighbours[x].size() + 1);
        order.push_back(x);
        done[x] = true;
        // The neighbours become a clique; x leaves the graph.
        const std::vector<std::size_t> around = neighbours[x];
        for (const std::size_t y : around)
        {
          auto& list = neighbours[y];
          list.erase(std::find(list.begin(), list.end(), x));
          adjacent[y][x] = adjacent[x][y] = false;
        }
        for (std::size_t i = 0; i < around.size(); ++i)
        {
          for (std::size_t j = i + 1; j < around.size(); ++j)
          {
            const std::size_t a = around[i];
            const std::size_t b = around[j];
            if (!adjacent[a][b])
            {
              adjacent[a][b] = adjacent[b][a] = true;
              neighbours[a].push_back(b);
              neighbours[b].push_back(a);
            }
          }
        }
        // Only the fills of x's neighbours and of theirs can have changed.
        std::vector<bool> seen(n, false);
        for (const std::size_t y : around)
        {
          for (const std::size_t z : neighbours[y])
          {
            if (!seen[z])
            {
              seen[z] = true;
              fills[z] = fill(z);
            }
          }
          if (!seen[y])
          {
            seen[y] = true;
            fills[y] = fill(y);
          }
        }
      }
      return order;
    }
  }

  std::optional<EliminationResult> solveByElimination(const CostNetwork& network,
                                                      const EliminationLimits& limits)
  {
    const std::size_t n = network.variables.size();
    if (network.unary.size() != n)
    {
      throw PackError("the network's unary costs do not match its variables");
    }
    EliminationResult result;
    const auto order = eliminationOrder(network, limits, result.width);
    if (!order)
    {
      return std::nullopt;
    }
    const auto domain = [&](std::size_t x) { return network.unary[x].size(); };

    std::vector<Function> functions;
    functions.reserve(n + network.pairs.size());
    std::vector<std::vector<std::size_t>> containing(n); // function indices, per variable
    std::vector<bool> used;
    const auto add = [&](Function function) {
      for (const std::size_t x : function.scope)
      {
        containing[x].push_back(functions.size());
      }
      functions.push_back(std::move(function));
      used.push_back(false);
    };
    for (std::size_t x = 0; x < n; ++x)
    {
      add({{x}, network.unary[x]});
    }
    for (const CostNetwork::PairFunction& pair : network.pairs)
    {
      if (pair.costs.size() != domain(pair.first) * domain(pair.second) || pair.first == pair.second)
      {
        throw PackError("a pair function of the network does not match its variables");
      }
      add({{pair.first, pair.second}, pair.costs});
    }

    std::int64_t total = 0;
    std::vector<Elimination> eliminations;
    eliminations.reserve(n);
    for (const std::size_t v : *order)
    {
      std::vector<std::size_t> bucket;
      std::vector<std::size_t> scope;
      for (const std::size_t f : containing[v])
      {
        if (used[f])
        {
          continue;
        }
        used[f] = true;
        bucket.push_back(f);
        for (const std::size_t x : functions[f].scope)
        {
          if (x != v)
          {
            scope.push_back(x);
          }
        }
      }
      std::sort(scope.begin(), scope.end());
      scope.erase(std::unique(scope.begin(), scope.end()), scope.end());

      // Each function's table with v fastest, so that its costs for one assignment of the
      // scope are contiguous: the sums over v's values then run down the tables in order.
      const std::size_t values = domain(v);
      const std::size_t k_count = scope.size();
      std::vector<std::vector<std::int64_t>> tables(bucket.size());
      // Per function, its step in its v-fastest table per variable of the scope.
      std::vector<std::size_t> steps(bucket.size() * k_count, 0);
      for (std::size_t b = 0; b < bucket.size(); ++b)
      {
        const Function& function = functions[bucket[b]];
        std::vector<std::size_t> old_strides(function.scope.size());
        std::size_t v_stride = 0;
        for (std::size_t i = function.scope.size(), stride = 1; i-- > 0;)
        {
          old_strides[i] = stride;
          v_stride = function.scope[i] == v ? stride : v_stride;
          stride *= domain(function.scope[i]);
        }
        // The others keep their order; v moves to the end.
        std::vector<std::size_t> others;
        std::vector<std::size_t> other_strides;
        for (std::size_t i = 0; i < function.scope.size(); ++i)
        {
          if (function.scope[i] != v)
          {
            others.push_back(function.scope[i]);
            other_strides.push_back(old_strides[i]);
          }
        }
        for (std::size_t i = others.size(), stride = values; i-- > 0;)
        {
          const auto at = std::lower_bound(scope.begin(), scope.end(), others[i]) - scope.begin();
          steps[b * k_count + static_cast<std::size_t>(at)] = stride;
          stride *= domain(others[i]);
        }
        if (v_stride == 1)
        {
          // v is already the fastest; the function is not read again.
          tables[b] = std::move(functions[bucket[b]].costs);
          continue;
        }
        std::vector<std::int64_t>& table = tables[b];
        table.resize(function.costs.size());
        std::vector<std::size_t> digits(others.size(), 0);
        std::size_t from = 0;
        for (std::size_t to = 0; to < table.size(); to += values)
        {
          for (std::size_t value = 0; value < values; ++value)
          {
            table[to + value] = function.costs[from + value * v_stride];
          }
          for (std::size_t k = others.size(); k-- > 0;)
          {
            from += other_strides[k];
            if (++digits[k] < domain(others[k]))
            {
              break;
            }
            from -= digits[k] * other_strides[k];
            digits[k] = 0;
          }
        }
      }
      // A function whose variables are all in another's is added into that one once: the
      // loop below then reads fewer tables per entry (unary costs and pairs go into the
      // messages that hold their variables). Integer sums are the same in any order.
      std::vector<std::size_t> live(bucket.size());
      for (std::size_t b = 0; b < bucket.size(); ++b)
      {
        live[b] = b;
      }
      std::stable_sort(live.begin(), live.end(), [&tables](std::size_t a, std::size_t b) {
        return tables[a].size() < tables[b].size();
      });
      std::vector<bool> folded(bucket.size(), false);
      const auto holds = [&](std::size_t c, std::size_t b) {
        for (std::size_t k = 0; k < k_count; ++k)
        {
          if (steps[b * k_count + k] != 0 && steps[c * k_count + k] == 0)
          {
            return false;
          }
        }
        return true;
      };
      for (std::size_t i = 0; i < live.size(); ++i)
      {
        const std::size_t b = live[i];
        // The largest that holds it: the most entries over which its reads are shared.
        std::size_t into = bucket.size();
        for (std::size_t j = live.size(); j-- > i + 1;)
        {
          if (!folded[live[j]] && holds(live[j], b))
          {
            into = live[j];
            break;
          }
        }
        if (into == bucket.size())
        {
          continue;
        }
        std::vector<std::size_t> own;
        for (std::size_t k = 0; k < k_count; ++k)
        {
          if (steps[into * k_count + k] != 0)
          {
            own.push_back(k);
          }
        }
        std::vector<std::int64_t>& target = tables[into];
        const std::vector<std::int64_t>& source = tables[b];
        std::vector<std::size_t> digits(own.size(), 0);
        std::size_t at_target = 0;
        std::size_t at_source = 0;
        for (std::size_t done = 0; done < target.size(); done += values)
        {
          std::int64_t* __restrict to = target.data() + at_target;
          const std::int64_t* __restrict from = source.data() + at_source;
          for (std::size_t value = 0; value < values; ++value)
          {
            to[value] += from[value];
          }
          for (std::size_t d = own.size(); d-- > 0;)
          {
            const std::size_t k = own[d];
            at_target += steps[into * k_count + k];
            at_source += steps[b * k_count + k];
            if (++digits[d] < domain(scope[k]))
            {
              break;
            }
            at_target -= digits[d] * steps[into * k_count + k];
            at_source -= digits[d] * steps[b * k_count + k];
            digits[d] = 0;
          }
        }
        folded[b] = true;
        std::vector<std::int64_t>().swap(tables[b]);
      }
      {
        // The functions left, in bucket order, with their steps.
        std::vector<std::vector<std::int64_t>> kept_tables;
        std::vector<std::size_t> kept_steps;
        for (std::size_t b = 0; b < bucket.size(); ++b)
        {
          if (!folded[b])
          {
            kept_tables.push_back(std::move(tables[b]));
            kept_steps.insert(kept_steps.end(), steps.begin() + static_cast<std::ptrdiff_t>(b * k_count),
                              steps.begin() + static_cast<std::ptrdiff_t>((b + 1) * k_count));
          }
        }
        tables = std::move(kept_tables);
        steps = std::move(kept_steps);
      }
      std::size_t entries = 1;
      for (const std::size_t x : scope)
      {
        entries *= domain(x);
      }
      Function message{scope, std::vector<std::int64_t>(entries)};
      Elimination elimination{v, scope, std::vector<std::uint32_t>(entries)};
      std::vector<std::size_t> digits(k_count, 0);
      std::vector<std::size_t> index(tables.size(), 0);
      std::vector<std::int64_t> sums(values);
      for (std::size_t t = 0; t < entries; ++t)
      {
        // Integer sums: the order of the additions does not change them.
        std::int64_t* __restrict sum = sums.data();
        std::copy_n(tables[0].data() + index[0], values, sum);
        for (std::size_t b = 1; b < tables.size(); ++b)
        {
          const std::int64_t* __restrict costs = tables[b].data() + index[b];
          for (std::size_t value = 0; value < values; ++value)
          {
            sum[value] += costs[value];
          }
        }
        // The first of equal sums: ties go to the lower value.
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::uint32_t best_value = 0;
        for (std::size_t value = 0; value < values; ++value)
        {
          if (sums[value] < best)
          {
            best = sums[value];
            best_value = static_cast<std::uint32_t>(value);
          }
        }
        message.costs[t] = best;
        elimination.choice[t] = best_value;
        // The next assignment of the scope, the last variable fastest.
        for (std::size_t k = k_count; k-- > 0;)
        {
          ++digits[k];
          for (std::size_t b = 0; b < tables.size(); ++b)
          {
            index[b] += steps[b * k_count + k];
          }
          if (digits[k] < domain(scope[k]))
          {
            break;
          }
          for (std::size_t b = 0; b < tables.size(); ++b)
          {
            index[b] -= digits[k] * steps[b * k_count + k];
          }
          digits[k] = 0;
        }
      }
      result.work += static_cast<double>(entries * values * bucket.size());
      for (const std::size_t f : bucket)
      {
        // Eliminated: its table is not read again.
        std::vector<std::int64_t>().swap(functions[f].costs);
      }
      if (scope.empty())
      {
        total += message.costs.front();
      }
      else
      {
        add(std::move(message));
      }
      eliminations.push_back(std::move(elimination));
    }

    // The values in the reverse order: every variable a choice depends on is known by then.
    result.values.assign(n, 0);
    for (auto e = eliminations.rbegin(); e != eliminations.rend(); ++e)
    {
      std::size_t at = 0;
      for (const std::size_t x : e->scope)
      {
        at = at * domain(x) + result.values[x];
      }
      result.values[e->variable] = e->choice[at];
    }
    result.cost = total;
    return result;
  }
}
