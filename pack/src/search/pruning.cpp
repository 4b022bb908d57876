#include "pruning.h"

#include "packError.h"
#include "threadedWork.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cpair::pack
{
  namespace
  {
    // A value is a dead end only when another is better by more than this in every context:
    // equal conformers (an input rotamer that is also in the library) must not remove each
    // other through rounding.
    constexpr double dee_margin = 1e-6;
    // Each value is checked against this many competitors at most, the most promising first:
    // the full check is quadratic in the values of a position, and with hundreds of values
    // (expanded rotamers, design) the others rarely eliminate what these did not.
    constexpr std::size_t dee_competitors = 12;

    /** The rows (`rows`) or columns of `block.energies` of `values`, of its first or second
        position. The values read here are alive ones, which are always stored. */
    std::vector<std::size_t> storedSlots(const PairBlock& block, bool rows,
                                         const std::vector<std::size_t>& values)
    {
      if (block.isWhole())
      {
        return values;
      }
      std::vector<std::size_t> slots(values.size());
      for (std::size_t k = 0; k < values.size(); ++k)
      {
        slots[k] = rows ? block.rowSlot(values[k]) : block.columnSlot(values[k]);
        if (slots[k] == StoredValues::left_out)
        {
          throw PackError(fmt::format("internal error: value {} has no pair energies stored",
                                      values[k]));
        }
      }
      return slots;
    }

    // Differences of infinite energies count as equal rather than as NaN.
    double difference(double a, double b) { return a == b ? 0.0 : a - b; }

    /** The lowest difference(r[j], t[j]) over j < m of finite floats, where it is r[j] - t[j]:
        two lanes at a time. A minimum does not depend on the order in which it is taken, so
        the value is the one of the plain loop (but for the sign of a zero, which no sum or
        comparison here sees). */
    double lowestDifference(const float* r, const float* t, std::size_t m)
    {
      double lowest = std::numeric_limits<double>::infinity();
      std::size_t j = 0;
#if defined(__SSE2__)
      __m128d low = _mm_set1_pd(lowest);
      for (; j + 4 <= m; j += 4)
      {
        const __m128 a = _mm_loadu_ps(r + j);
        const __m128 b = _mm_loadu_ps(t + j);
        low = _mm_min_pd(low, _mm_sub_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b)));
        low = _mm_min_pd(low, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)),
                                         _mm_cvtps_pd(_mm_movehl_ps(b, b))));
      }
      double lanes[2];
      _mm_storeu_pd(lanes, low);
      lowest = std::min(lanes[0], lanes[1]);
#endif
      for (; j < m; ++j)
      {
        lowest = std::min(lowest, static_cast<double>(r[j]) - static_cast<double>(t[j]));
      }
      return lowest;
    }

    struct Neighbour
    {
      const PairBlock* block;
      std::size_t other;
      bool first; ///< the position is the block's first (rows)
      bool finite; ///< no infinite energy between alive values
    };

    class DeadEndElimination
    {
    public:
      /** Blocks whose every pair energy over the alive values is below `weak` in magnitude
          (most of a protein's, which the pair threshold drops later) are not read value by
          value: each adds at most twice its largest |energy| to what one value can lose
          against another, which the tests take off (exact, as alive values only go). */
      DeadEndElimination(const EnergyTables& tables,
                         const std::vector<std::vector<std::size_t>>& alive,
                         const std::vector<std::size_t>& changes, double weak)
        : tables_(tables), alive_(alive), changes_(changes), neighbours_(tables.unary.size()),
          weak_slack_(tables.unary.size(), 0.0), memos_(tables.unary.size())
      {
        for (const PairBlock& block : tables.pairs)
        {
          float largest = 0.0F;
          const std::vector<std::size_t> columns = storedSlots(block, false, alive[block.second]);
          for (const std::size_t r : storedSlots(block, true, alive[block.first]))
          {
            const float* row = block.energies.data() + r * block.stride();
            for (const std::size_t c : columns)
            {
              largest = std::max(largest, std::fabs(row[c]));
            }
          }
          if (weak > 0.0 && largest < weak)
          {
            weak_slack_[block.first] += 2.0 * static_cast<double>(largest);
            weak_slack_[block.second] += 2.0 * static_cast<double>(largest);
            continue;
          }
          const bool finite = std::isfinite(largest);
          neighbours_[block.first].push_back({&block, block.second, true, finite});
          neighbours_[block.second].push_back({&block, block.first, false, finite});
        }
      }

      /** Whether position i has dead ends against the alive values of all positions (which
          it only reads, so that positions can be swept concurrently: only i's memo is
          written); when it has, `kept` receives its other values. */
      bool sweepPosition(std::size_t i, std::vector<std::size_t>& kept)
      {
        const std::vector<std::size_t>& values = alive_[i];
        if (values.size() < 2)
        {
          return false;
        }
        const std::vector<Neighbour>& around = neighbours_[i];
        // Per neighbour, per alive value of i, its best pair energy over the neighbour's alive
        // values, kept from i's last sweep for the neighbours whose values have not changed
        // since (alive values only go, in order: the bests of the values left stay); the pair
        // energies themselves, a row per value of i, are copied only for the neighbours that a
        // test reads (copyRows).
        Memo& memo = memos_[i];
        std::vector<std::vector<float>>& best = memo.best;
        if (!memo.swept)
        {
          memo.swept = true;
          best.assign(around.size(), {});
          memo.seen.assign(around.size(), std::numeric_limits<std::size_t>::max());
        }
        else if (memo.values != values)
        {
          std::vector<std::size_t> left;
          for (std::size_t k = 0, at = 0; k < values.size(); ++k)
          {
            while (memo.values[at] != values[k])
            {
              ++at;
            }
            left.push_back(at);
          }
          for (std::vector<float>& lowest : best)
          {
            for (std::size_t k = 0; k < left.size(); ++k)
            {
              lowest[k] = lowest[left[k]];
            }
            lowest.resize(left.size());
          }
        }
        memo.values = values;
        std::vector<std::vector<float>> rows(around.size());
        std::vector<double> optimistic(values.size());
        std::vector<double> spread(around.size(), 0.0);
        for (std::size_t k = 0; k < values.size(); ++k)
        {
          optimistic[k] = tables_.unary[i][values[k]];
        }
        for (std::size_t n = 0; n < around.size(); ++n)
        {
          std::vector<float>& lowest = best[n];
          if (memo.seen[n] != changes_[around[n].other])
          {
            memo.seen[n] = changes_[around[n].other];
            const PairBlock& block = *around[n].block;
            const std::vector<std::size_t> others =
              storedSlots(block, !around[n].first, alive_[around[n].other]);
            const std::vector<std::size_t> mine = storedSlots(block, around[n].first, values);
            const std::size_t stride = block.stride();
            const std::size_t m = others.size();
            lowest.assign(values.size(), std::numeric_limits<float>::infinity());
            if (around[n].first)
            {
              for (std::size_t k = 0; k < values.size(); ++k)
              {
                const float* source = block.energies.data() + mine[k] * stride;
                float low = lowest[k];
                for (std::size_t j = 0; j < m; ++j)
                {
                  low = std::min(low, source[others[j]]);
                }
                lowest[k] = low;
              }
            }
            else
            {
              for (std::size_t j = 0; j < m; ++j)
              {
                const float* source = block.energies.data() + others[j] * stride;
                for (std::size_t k = 0; k < values.size(); ++k)
                {
                  lowest[k] = std::min(lowest[k], source[mine[k]]);
                }
              }
            }
          }
          double low = std::numeric_limits<double>::infinity();
          double high = -std::numeric_limits<double>::infinity();
          for (std::size_t k = 0; k < values.size(); ++k)
          {
            optimistic[k] += static_cast<double>(lowest[k]);
            low = std::min(low, static_cast<double>(lowest[k]));
            high = std::max(high, static_cast<double>(lowest[k]));
          }
          spread[n] = std::isnan(high - low) ? std::numeric_limits<double>::infinity() : high - low;
        }
        // The test of a value against another stops once the neighbours read cannot leave it
        // worse: those of the widest energies, which take most off the optimistic sum, first.
        std::vector<std::size_t> visit(around.size());
        std::iota(visit.begin(), visit.end(), std::size_t{0});
        std::stable_sort(visit.begin(), visit.end(),
                         [&spread](std::size_t a, std::size_t b) { return spread[a] > spread[b]; });
        std::vector<double> rest(around.size() + 1);
        // Competitors that are good in their best context are tried first: they eliminate most.
        std::vector<std::size_t> order(values.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
          return optimistic[a] < optimistic[b];
        });
        std::vector<bool> removed(values.size(), false);
        bool any = false;
        for (std::size_t r = 0; r < values.size(); ++r)
        {
          std::size_t tried = 0;
          for (const std::size_t t : order)
          {
            if (t == r || removed[t])
            {
              continue;
            }
            if (++tried > dee_competitors)
            {
              break;
            }
            // min_s (a_s - b_s) <= min a - min b: when even that bound does not make r worse,
            // the exact sum cannot.
            double bound = difference(tables_.unary[i][values[r]], tables_.unary[i][values[t]])
                           - weak_slack_[i];
            for (std::size_t n = 0; n < around.size(); ++n)
            {
              bound += difference(best[n][r], best[n][t]);
            }
            if (!(bound > dee_margin) || !dominated(i, values, rows, best, visit, rest, r, t))
            {
              continue;
            }
            removed[r] = true;
            any = true;
            break;
          }
        }
        if (any)
        {
          kept.clear();
          for (std::size_t k = 0; k < values.size(); ++k)
          {
            if (!removed[k])
            {
              kept.push_back(values[k]);
            }
          }
        }
        return any;
      }

      /// The positions that share a pair block with position i.
      std::vector<std::size_t> neighbourPositions(std::size_t i) const
      {
        std::vector<std::size_t> positions;
        for (const Neighbour& n : neighbours_[i])
        {
          positions.push_back(n.other);
        }
        return positions;
      }

      /// The cost of sweeping position i, roughly: its values times its neighbours' values.
      std::size_t work(std::size_t i) const
      {
        std::size_t around = 0;
        for (const Neighbour& n : neighbours_[i])
        {
          around += alive_[n.other].size();
        }
        return alive_[i].size() * around;
      }

    private:
      /// The pair energies of i's alive values (`values`) with neighbour n's, a row per value.
      void copyRows(std::size_t i, std::size_t n, const std::vector<std::size_t>& values,
                    std::vector<float>& copy) const
      {
        const Neighbour& around = neighbours_[i][n];
        const PairBlock& block = *around.block;
        const std::vector<std::size_t> others =
          storedSlots(block, !around.first, alive_[around.other]);
        const std::vector<std::size_t> mine = storedSlots(block, around.first, values);
        const std::size_t stride = block.stride();
        const std::size_t m = others.size();
        copy.resize(values.size() * m);
        if (around.first)
        {
          for (std::size_t k = 0; k < values.size(); ++k)
          {
            const float* source = block.energies.data() + mine[k] * stride;
            for (std::size_t j = 0; j < m; ++j)
            {
              copy[k * m + j] = source[others[j]];
            }
          }
        }
        else
        {
          for (std::size_t j = 0; j < m; ++j)
          {
            const float* source = block.energies.data() + others[j] * stride;
            for (std::size_t k = 0; k < values.size(); ++k)
            {
              copy[k * m + j] = source[mine[k]];
            }
          }
        }
      }

      /** Goldstein: alive value r of position i (an index into `values`) is worse than t
          whatever the other positions take; `rows` as sweepPosition has them, each copied when
          first read; `visit` the order of the neighbours, `rest` room for their suffix sums. */
      bool dominated(std::size_t i, const std::vector<std::size_t>& values,
                     std::vector<std::vector<float>>& rows,
                     const std::vector<std::vector<float>>& best,
                     const std::vector<std::size_t>& visit, std::vector<double>& rest,
                     std::size_t r, std::size_t t) const
      {
        double sum = difference(tables_.unary[i][values[r]], tables_.unary[i][values[t]])
                     - weak_slack_[i];
        const std::vector<Neighbour>& around = neighbours_[i];
        // What the neighbours from the k-th visited on can add at most (min a - min b each,
        // which the caller found to sum above the margin, so none is minus infinity): once
        // even that leaves r clearly within the margin, the answer is no. The slack is far
        // above the rounding of the sums, so that the answer is the one the whole sum gives.
        rest[around.size()] = 0.0;
        for (std::size_t k = around.size(); k-- > 0;)
        {
          const std::size_t n = visit[k];
          rest[k] = rest[k + 1] + difference(best[n][r], best[n][t]);
        }
        for (std::size_t k = 0; k < around.size(); ++k)
        {
          const double most = sum + rest[k];
          if (most + 1e-9 * (1.0 + std::fabs(sum) + std::fabs(rest[k])) <= dee_margin)
          {
            return false;
          }
          const std::size_t n = visit[k];
          if (rows[n].empty())
          {
            copyRows(i, n, values, rows[n]);
          }
          const std::size_t m = alive_[around[n].other].size();
          const float* r_row = rows[n].data() + r * m;
          const float* t_row = rows[n].data() + t * m;
          double lowest = std::numeric_limits<double>::infinity();
          if (around[n].finite)
          {
            lowest = lowestDifference(r_row, t_row, m);
          }
          else
          {
            for (std::size_t j = 0; j < m; ++j)
            {
              lowest = std::min(lowest, difference(static_cast<double>(r_row[j]),
                                                   static_cast<double>(t_row[j])));
            }
          }
          sum += lowest;
        }
        return sum > dee_margin;
      }

      /// What a position's last sweep found that the next can keep.
      struct Memo
      {
        std::vector<std::size_t> values; ///< its alive values then
        /// Per neighbour, per value: the best pair energy (a float of the tables: kept exactly).
        std::vector<std::vector<float>> best;
        std::vector<std::size_t> seen; ///< per neighbour: its count of changes then
        bool swept = false;
      };

      const EnergyTables& tables_;
      const std::vector<std::vector<std::size_t>>& alive_;
      /// Per position, how often its alive values have changed.
      const std::vector<std::size_t>& changes_;
      std::vector<std::vector<Neighbour>> neighbours_;
      std::vector<double> weak_slack_; ///< per position: what its weak blocks can add at most
      std::vector<Memo> memos_;
    };
    /** An assignment of the alive values found by descent: each position's best unary value,
        then single changes that lower the energy until none does. Its energy bounds the
        optimum from above. */
    std::vector<std::size_t> descentAssignment(const EnergyTables& tables,
                                               const std::vector<std::vector<std::size_t>>& alive)
    {
      const std::size_t n = tables.unary.size();
      const auto blocks = blocksByPosition(tables);
      std::vector<std::size_t> choice(n);
      for (std::size_t p = 0; p < n; ++p)
      {
        choice[p] = *std::min_element(alive[p].begin(), alive[p].end(),
                                      [&](std::size_t a, std::size_t b) {
                                        return tables.unary[p][a] < tables.unary[p][b];
                                      });
      }
      // Per alive value of a position, what valueCost gives with the others held: all values
      // at once, block by block, so that a block's row or column is read once; every value's
      // sum adds the same terms in the same order as valueCost.
      std::vector<double> costs;
      // The alive values are stored in every block (checked here once).
      for (const PairBlock& block : tables.pairs)
      {
        storedSlots(block, true, alive[block.first]);
        storedSlots(block, false, alive[block.second]);
      }
      const auto costsAt = [&](std::size_t p) {
        const std::vector<std::size_t>& values = alive[p];
        costs.resize(values.size());
        for (std::size_t k = 0; k < values.size(); ++k)
        {
          costs[k] = tables.unary[p][values[k]];
        }
        for (const PairBlock* block : blocks[p])
        {
          const std::size_t stride = block->stride();
          if (block->first == p)
          {
            const std::size_t other = block->columnSlot(choice[block->second]);
            if (other == StoredValues::left_out)
            {
              continue; // 0 with every value
            }
            const float* column = block->energies.data() + other;
            if (block->isWhole())
            {
              for (std::size_t k = 0; k < values.size(); ++k)
              {
                costs[k] += column[values[k] * stride];
              }
              continue;
            }
            for (std::size_t k = 0; k < values.size(); ++k)
            {
              costs[k] += column[block->rowSlot(values[k]) * stride];
            }
          }
          else
          {
            const std::size_t other = block->rowSlot(choice[block->first]);
            if (other == StoredValues::left_out)
            {
              continue;
            }
            const float* row = block->energies.data() + other * stride;
            if (block->isWhole())
            {
              for (std::size_t k = 0; k < values.size(); ++k)
              {
                costs[k] += row[values[k]];
              }
              continue;
            }
            for (std::size_t k = 0; k < values.size(); ++k)
            {
              costs[k] += row[block->columnSlot(values[k])];
            }
          }
        }
      };
      // Each round lowers the energy; the cap keeps a pathological case bounded.
      for (std::size_t round = 0; round < 100; ++round)
      {
        bool changed = false;
        for (std::size_t p = 0; p < n; ++p)
        {
          // A position's costs do not depend on its own value.
          double current = valueCost(tables, blocks, choice, p, choice[p]);
          costsAt(p);
          for (std::size_t k = 0; k < alive[p].size(); ++k)
          {
            const std::size_t v = alive[p][k];
            const double candidate = costs[k];
            if (candidate < current - 1e-9)
            {
              choice[p] = v;
              current = candidate;
              changed = true;
            }
          }
        }
        if (!changed)
        {
          break;
        }
      }
      return choice;
    }

    /** Removes the alive values that no assignment better than `upper` can hold: for value r
        of position p, a lower bound of every assignment with r is its unary cost plus its
        lowest pair energy with each neighbour, plus, for every other position, the lowest of
        its unary costs with the negative parts of its lowest pair energies (which at worst
        counts a pair twice, making the bound lower). Exact; returns the number removed. */
    std::size_t boundPrune(const EnergyTables& tables, std::vector<std::vector<std::size_t>>& alive,
                           double upper)
    {
      const std::size_t n = tables.unary.size();
      std::vector<std::vector<double>> own(n);      // per alive value: unary + best pairs
      std::vector<std::vector<double>> optimist(n); // per alive value: unary + negative bests
      std::vector<std::vector<std::size_t>> slot(n);
      for (std::size_t p = 0; p < n; ++p)
      {
        slot[p].assign(tables.unary[p].size(), std::numeric_limits<std::size_t>::max());
        for (std::size_t k = 0; k < alive[p].size(); ++k)
        {
          slot[p][alive[p][k]] = k;
          own[p].push_back(tables.unary[p][alive[p][k]]);
        }
        optimist[p] = own[p];
      }
      for (const PairBlock& block : tables.pairs)
      {
        const std::vector<std::size_t>& rows = alive[block.first];
        const std::vector<std::size_t>& columns = alive[block.second];
        std::vector<double> column_best(columns.size(), std::numeric_limits<double>::infinity());
        for (std::size_t a = 0; a < rows.size(); ++a)
        {
          double row_best = std::numeric_limits<double>::infinity();
          for (std::size_t b = 0; b < columns.size(); ++b)
          {
            const double e = static_cast<double>(block.at(rows[a], columns[b]));
            row_best = std::min(row_best, e);
            column_best[b] = std::min(column_best[b], e);
          }
          if (!rows.empty() && !columns.empty())
          {
            own[block.first][a] += row_best;
            optimist[block.first][a] += std::min(0.0, row_best);
          }
        }
        for (std::size_t b = 0; b < columns.size() && !rows.empty(); ++b)
        {
          own[block.second][b] += column_best[b];
          optimist[block.second][b] += std::min(0.0, column_best[b]);
        }
      }
      double rest = 0.0;
      std::vector<double> least(n, 0.0);
      for (std::size_t p = 0; p < n; ++p)
      {
        least[p] = *std::min_element(optimist[p].begin(), optimist[p].end());
        rest += least[p];
      }
      // Float pair energies summed in double: a margin far above their rounding.
      const double margin = 1e-3 * (1.0 + std::fabs(upper));
      std::size_t removed = 0;
      for (std::size_t p = 0; p < n; ++p)
      {
        if (alive[p].size() < 2)
        {
          continue;
        }
        const double others = rest - least[p];
        std::vector<std::size_t> kept;
        for (std::size_t k = 0; k < alive[p].size(); ++k)
        {
          if (own[p][k] + others <= upper + margin)
          {
            kept.push_back(alive[p][k]);
          }
        }
        if (kept.empty())
        {
          continue; // cannot happen for a true upper bound; keep the position whole
        }
        removed += alive[p].size() - kept.size();
        alive[p] = std::move(kept);
      }
      return removed;
    }
  }

  std::vector<std::size_t> descentAssignment(const EnergyTables& tables)
  {
    std::vector<std::vector<std::size_t>> finite(tables.unary.size());
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      const std::vector<double>& costs = tables.unary[p];
      for (std::size_t v = 0; v < costs.size(); ++v)
      {
        if (!std::isinf(costs[v]))
        {
          finite[p].push_back(v);
        }
      }
      if (finite[p].empty())
      {
        finite[p].push_back(0);
      }
    }
    return descentAssignment(tables, finite);
  }

  std::string PruningStats::describe() const
  {
    return fmt::format("pruning kept {} of {} values ({}{} outside the unary window, {} beyond the "
                       "bounds, {} dead ends in {} sweeps) and {} of {} position pairs ({} below "
                       "the threshold, changing energies by at most {:.4f} kcal/mol)",
                       values_after, values_before,
                       removed_unscored == 0
                         ? std::string()
                         : fmt::format("{} outside the pair window, ", removed_unscored),
                       removed_by_window, removed_by_bound,
                       removed_by_dee, dee_sweeps,
                       pairs_after, pairs_before, pairs_below_threshold, dropped_pair_bound);
  }

  std::vector<std::size_t> PrunedProblem::originalAssignment(
    const std::vector<std::size_t>& values) const
  {
    if (values.size() != original_values.size())
    {
      throw PackError(fmt::format("an assignment of {} positions for a problem of {}",
                                  values.size(), original_values.size()));
    }
    std::vector<std::size_t> original(values.size());
    for (std::size_t p = 0; p < values.size(); ++p)
    {
      if (values[p] >= original_values[p].size())
      {
        throw PackError(fmt::format("value {} of position {} is not in the pruned problem",
                                    values[p], p));
      }
      original[p] = original_values[p][values[p]];
    }
    return original;
  }

  namespace
  {
    /// A trimmed block's places: one per stored row and column and one more, within `energies`.
    bool trimmedFits(const PairBlock& block)
    {
      if (block.row_at.empty() || block.column_at.empty())
      {
        return block.row_at.empty() && block.column_at.empty();
      }
      const std::uint32_t last_row = block.row_at.back();
      const std::uint32_t last_column = block.column_at.back();
      return block.row_at.size() == block.storedRows() + 1
             && block.column_at.size() == block.storedColumns() + 1
             && block.trimmed_columns == std::size_t{last_column} + 1
             && *std::max_element(block.row_at.begin(), block.row_at.end()) == last_row
             && *std::max_element(block.column_at.begin(), block.column_at.end()) == last_column;
    }
  }

  void checkTables(const EnergyTables& tables)
  {
    const std::size_t n = tables.unary.size();
    for (std::size_t p = 0; p < n; ++p)
    {
      if (tables.unary[p].empty())
      {
        throw PackError(fmt::format("position {} has no value", p));
      }
      for (const double cost : tables.unary[p])
      {
        if (std::isnan(cost))
        {
          throw PackError(fmt::format("position {} has a NaN unary cost", p));
        }
      }
    }
    for (std::size_t b = 0; b < tables.pairs.size(); ++b)
    {
      const PairBlock& block = tables.pairs[b];
      if (block.first >= block.second || block.second >= n)
      {
        throw PackError(fmt::format("pair block {}-{} is not a pair of positions", block.first,
                                    block.second));
      }
      if (b > 0 && std::make_pair(tables.pairs[b - 1].first, tables.pairs[b - 1].second) >=
                     std::make_pair(block.first, block.second))
      {
        throw PackError(fmt::format("pair block {}-{} is out of order", block.first, block.second));
      }
      if (block.rows != tables.unary[block.first].size() ||
          block.columns != tables.unary[block.second].size() ||
          (block.row_values && block.row_values->slot.size() != block.rows) ||
          (block.column_values && block.column_values->slot.size() != block.columns) ||
          !trimmedFits(block) ||
          block.energies.size() != (block.row_at.empty() ? block.storedRows() * block.storedColumns()
                                                         : (block.row_at.back() + 1) * block.stride()))
      {
        throw PackError(fmt::format("pair block {}-{} does not match its positions' values",
                                    block.first, block.second));
      }
      if (std::any_of(block.energies.begin(), block.energies.end(),
                      [](float e) { return std::isnan(e); }))
      {
        throw PackError(fmt::format("pair block {}-{} holds a NaN", block.first, block.second));
      }
    }
  }

  std::vector<std::vector<const PairBlock*>> blocksByPosition(const EnergyTables& tables)
  {
    std::vector<std::vector<const PairBlock*>> blocks(tables.unary.size());
    for (const PairBlock& block : tables.pairs)
    {
      blocks[block.first].push_back(&block);
      blocks[block.second].push_back(&block);
    }
    return blocks;
  }

  double valueCost(const EnergyTables& tables,
                   const std::vector<std::vector<const PairBlock*>>& blocks,
                   const std::vector<std::size_t>& values, std::size_t p, std::size_t value)
  {
    double sum = tables.unary[p][value];
    for (const PairBlock* block : blocks[p])
    {
      sum += block->first == p ? block->at(value, values[block->second])
                               : block->at(values[block->first], value);
    }
    return sum;
  }

  double assignmentEnergy(const EnergyTables& tables, const std::vector<std::size_t>& values)
  {
    double total = 0.0;
    for (std::size_t p = 0; p < tables.unary.size(); ++p)
    {
      total += tables.unary[p][values[p]];
    }
    for (const PairBlock& block : tables.pairs)
    {
      total += static_cast<double>(block.at(values[block.first], values[block.second]));
    }
    return total;
  }

  namespace
  {
    using ValueLists = std::vector<std::vector<std::size_t>>;

    void throwIfStopped(const std::function<bool()>& stop_requested)
    {
      if (stop_requested && stop_requested())
      {
        throw PackStopped();
      }
    }

    std::size_t countValues(const ValueLists& alive)
    {
      return std::accumulate(
        alive.begin(), alive.end(), std::size_t{0},
        [](std::size_t sum, const std::vector<std::size_t>& values) { return sum + values.size(); });
    }

    /** Per position, the values within the unary window of its lowest; never a value without
        a score (+inf), but always the lowest. */
    ValueLists valuesInWindow(const EnergyTables& tables, const PruningOptions& options,
                              PruningStats& stats)
    {
      const std::size_t n = tables.unary.size();
      ValueLists alive(n);
      for (std::size_t p = 0; p < n; ++p)
      {
        const std::vector<double>& costs = tables.unary[p];
        stats.values_before += costs.size();
        const std::size_t lowest = static_cast<std::size_t>(
          std::min_element(costs.begin(), costs.end()) - costs.begin());
        std::size_t unscored = 0;
        for (std::size_t v = 0; v < costs.size(); ++v)
        {
          if (v != lowest && std::isinf(costs[v]) && costs[v] > 0.0)
          {
            ++unscored;
          }
          else if (options.unary_window <= 0.0 || v == lowest ||
                   costs[v] <= costs[lowest] + options.unary_window)
          {
            alive[p].push_back(v);
          }
        }
        stats.removed_unscored += unscored;
        stats.removed_by_window += costs.size() - unscored - alive[p].size();
      }
      return alive;
    }

    /** The bound of the descent assignment (or of `known`, when lower and still alive). */
    double upperBound(const EnergyTables& tables, const ValueLists& alive,
                      const std::vector<std::size_t>* known)
    {
      const std::size_t n = tables.unary.size();
      double upper = assignmentEnergy(tables, descentAssignment(tables, alive));
      if (known != nullptr && known->size() == n)
      {
        bool inside = true;
        for (std::size_t p = 0; p < n; ++p)
        {
          inside = inside && std::find(alive[p].begin(), alive[p].end(), (*known)[p]) != alive[p].end();
        }
        if (inside)
        {
          upper = std::min(upper, assignmentEnergy(tables, *known));
        }
      }
      return upper;
    }

    void removeAboveBound(const EnergyTables& tables, const std::vector<std::size_t>* known,
                          const std::function<bool()>& stop_requested, ValueLists& alive,
                          PruningStats& stats)
    {
      const double upper = upperBound(tables, alive, known);
      for (std::size_t round = 0; round < 5; ++round)
      {
        throwIfStopped(stop_requested);
        const std::size_t removed = boundPrune(tables, alive, upper);
        stats.removed_by_bound += removed;
        if (removed == 0)
        {
          break;
        }
      }
    }

    void removeDeadEnds(const EnergyTables& tables, const PruningOptions& options,
                        const std::function<bool()>& stop_requested, ValueLists& alive,
                        PruningStats& stats)
    {
      const std::size_t n = tables.unary.size();
      const std::size_t before = countValues(alive);
      // Every position of a sweep is tested against the alive values as the sweep found them,
      // and the removals are applied together: with strict dominance no optimum of those
      // values holds any removed one, and the result does not depend on the threads.
      std::vector<std::size_t> changes(n, 0);
      DeadEndElimination dee(tables, alive, changes, options.pair_threshold);
      ValueLists kept(n);
      std::vector<char> changed_at(n, 0);
      // A position loses values again when a neighbour lost some (its own competitors are
      // almost always the same): after the first sweep only those are swept again. The
      // costly ones go first, for the threads' balance.
      std::vector<std::size_t> due(n);
      std::iota(due.begin(), due.end(), std::size_t{0});
      while (!due.empty())
      {
        ++stats.dee_sweeps;
        std::vector<std::size_t> cost(n, 0);
        for (const std::size_t p : due)
        {
          cost[p] = dee.work(p);
        }
        std::stable_sort(due.begin(), due.end(),
                         [&cost](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
        runOnThreads(
          due.size(), std::max(1U, options.threads),
          [&stop_requested] { return stop_requested && stop_requested(); },
          [&](std::size_t k) {
            changed_at[due[k]] = dee.sweepPosition(due[k], kept[due[k]]) ? 1 : 0;
          });
        throwIfStopped(stop_requested);
        std::vector<char> next_due(n, 0);
        for (const std::size_t p : due)
        {
          if (changed_at[p] != 0)
          {
            alive[p].swap(kept[p]);
            ++changes[p];
            changed_at[p] = 0;
            for (const std::size_t q : dee.neighbourPositions(p))
            {
              next_due[q] = 1;
            }
          }
        }
        due.clear();
        for (std::size_t p = 0; p < n; ++p)
        {
          if (next_due[p] != 0)
          {
            due.push_back(p);
          }
        }
      }
      stats.removed_by_dee = before - countValues(alive);
    }

    /** The tables restricted to the alive values, without the blocks below the pair
        threshold. */
    EnergyTables aliveTables(const EnergyTables& tables, const ValueLists& alive,
                             const PruningOptions& options,
                             const std::function<bool()>& stop_requested, PruningStats& stats)
    {
      const std::size_t n = tables.unary.size();
      EnergyTables kept_tables;
      kept_tables.unary.resize(n);
      for (std::size_t p = 0; p < n; ++p)
      {
        for (const std::size_t v : alive[p])
        {
          kept_tables.unary[p].push_back(tables.unary[p][v]);
        }
        stats.values_after += alive[p].size();
      }
      for (const PairBlock& block : tables.pairs)
      {
        throwIfStopped(stop_requested);
        // Most blocks fall below the threshold: their largest energy first, a copy only of those kept.
        float largest = 0.0F;
        const std::vector<std::size_t> rows = storedSlots(block, true, alive[block.first]);
        const std::vector<std::size_t> columns = storedSlots(block, false, alive[block.second]);
        const std::size_t stride = block.stride();
        for (const std::size_t r : rows)
        {
          const float* row = block.energies.data() + r * stride;
          for (const std::size_t c : columns)
          {
            largest = std::max(largest, std::fabs(row[c]));
          }
        }
        if (options.pair_threshold > 0.0 && largest < options.pair_threshold)
        {
          ++stats.pairs_below_threshold;
          stats.dropped_pair_bound += largest;
          continue;
        }
        PairBlock kept{block.first, block.second, alive[block.first].size(),
                       alive[block.second].size(), {}, nullptr, nullptr};
        kept.energies.reserve(kept.rows * kept.columns);
        for (const std::size_t r : rows)
        {
          const float* row = block.energies.data() + r * stride;
          for (const std::size_t c : columns)
          {
            kept.energies.push_back(row[c]);
          }
        }
        kept_tables.pairs.push_back(std::move(kept));
      }
      stats.pairs_after = kept_tables.pairs.size();
      return kept_tables;
    }
  }

  PrunedProblem prune(const EnergyTables& tables, const PruningOptions& options,
                      const std::function<bool()>& stop_requested)
  {
    return prune(tables, options, stop_requested, nullptr);
  }

  PrunedProblem prune(const EnergyTables& tables, const PruningOptions& options,
                      const std::function<bool()>& stop_requested,
                      const std::vector<std::size_t>* known)
  {
    checkTables(tables);
    PrunedProblem result;
    PruningStats& stats = result.stats;
    stats.pairs_before = tables.pairs.size();

    ValueLists alive = valuesInWindow(tables, options, stats);
    if (options.bound_pruning)
    {
      // Before Goldstein: clashing values, which make its test weak, go here.
      removeAboveBound(tables, known, stop_requested, alive, stats);
    }
    if (options.dead_end_elimination)
    {
      removeDeadEnds(tables, options, stop_requested, alive, stats);
    }
    result.tables = aliveTables(tables, alive, options, stop_requested, stats);
    result.original_values = std::move(alive);
    return result;
  }
}
