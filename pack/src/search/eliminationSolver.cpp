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

      // Each function's step in its table per variable of the scope, and per value of v.
      const std::size_t k_count = scope.size();
      std::vector<std::size_t> steps(bucket.size() * k_count, 0);
      std::vector<std::size_t> value_steps(bucket.size(), 0);
      for (std::size_t b = 0; b < bucket.size(); ++b)
      {
        const Function& function = functions[bucket[b]];
        std::size_t stride = 1;
        for (std::size_t i = function.scope.size(); i-- > 0;)
        {
          const std::size_t x = function.scope[i];
          if (x == v)
          {
            value_steps[b] = stride;
          }
          else
          {
            const auto at = std::lower_bound(scope.begin(), scope.end(), x) - scope.begin();
            steps[b * k_count + static_cast<std::size_t>(at)] = stride;
          }
          stride *= domain(x);
        }
      }
      std::size_t entries = 1;
      for (const std::size_t x : scope)
      {
        entries *= domain(x);
      }
      Function message{scope, std::vector<std::int64_t>(entries)};
      Elimination elimination{v, scope, std::vector<std::uint32_t>(entries)};
      std::vector<std::size_t> digits(k_count, 0);
      std::vector<std::size_t> index(bucket.size(), 0);
      const std::size_t values = domain(v);
      for (std::size_t t = 0; t < entries; ++t)
      {
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::uint32_t best_value = 0;
        for (std::size_t value = 0; value < values; ++value)
        {
          std::int64_t sum = 0;
          for (std::size_t b = 0; b < bucket.size(); ++b)
          {
            sum += functions[bucket[b]].costs[index[b] + value * value_steps[b]];
          }
          if (sum < best)
          {
            best = sum;
            best_value = static_cast<std::uint32_t>(value);
          }
        }
        message.costs[t] = best;
        elimination.choice[t] = best_value;
        // The next assignment of the scope, the last variable fastest.
        for (std::size_t k = k_count; k-- > 0;)
        {
          ++digits[k];
          for (std::size_t b = 0; b < bucket.size(); ++b)
          {
            index[b] += steps[b * k_count + k];
          }
          if (digits[k] < domain(scope[k]))
          {
            break;
          }
          for (std::size_t b = 0; b < bucket.size(); ++b)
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
