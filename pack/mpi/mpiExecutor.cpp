#include "mpiExecutor.h"

#include <packError.h>
#include <progressThrottle.h>

#include <mpi.h>

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <vector>

namespace cpair::pack
{
  namespace
  {
    using Clock = std::chrono::steady_clock;

    // Messages between rank 0 and the others; every header is two or three uint64 values.
    enum Tag : int
    {
      // Tag values only have to differ from one another and be the same on both sides; nothing
      // depends on their order.
      ready = 1,       ///< rank -> 0: {job count, fingerprint of the job list}
      block = 2,       ///< 0 -> rank: {first job, job count}; count 0: nothing left
      result = 3,      ///< rank -> 0: {first job, job count, nanoseconds computing}
      result_data = 4, ///< rank -> 0: the block's doubles, in job order
      result_floats = 8, ///< rank -> 0: the numbers of its single-precision jobs, as floats
      failed = 5,      ///< rank -> 0: {first job, job count (0: outside a block)}
      failed_text = 6, ///< rank -> 0: the message
      end = 7          ///< 0 -> rank: {1: the run succeeded, 0: stop}
    };

    using Header = std::uint64_t[3];

    // Turns an MPI return code into a PackError made of the attempted action and MPI's own text
    // for the code, so callers can chain calls without testing codes.
    void check(int code, const char* what)
    {
      if (code != MPI_SUCCESS)
      {
        char text[MPI_MAX_ERROR_STRING] = {};
        int length = 0;
        MPI_Error_string(code, text, &length);
        throw PackError(std::string("MPI: ") + what + ": " + text);
      }
    }

    /// Sleeps between polls: the ranks wait for messages without keeping a core busy.
    void nap(long microseconds)
    {
      // The nanosecond field must stay below one second, so the argument has to be under
      // 1,000,000; 100 microseconds become 100,000 ns. A signal that cuts the sleep short merely
      // makes the next poll come earlier.
      const timespec interval = {0, microseconds * 1000};
      ::nanosleep(&interval, nullptr);
    }

    /// Whether a message from `source` with `tag` is waiting; fills `status`.
    bool waiting(int source, int tag, MPI_Status& status)
    {
      // The probe returns at once and leaves the message queued: whoever sees true still has to
      // receive it, and probing again finds the same message.
      int flag = 0;
      check(MPI_Iprobe(source, tag, MPI_COMM_WORLD, &flag, &status), "probing");
      return flag != 0;
    }

    void sendHeader(const std::uint64_t* values, int count, int destination, int tag)
    {
      check(MPI_Send(values, count, MPI_UINT64_T, destination, tag, MPI_COMM_WORLD), "sending");
    }

    // `count` must cover what the sender put in, or MPI reports a truncated message: three values
    // for `result`, two for the other headers.
    void receiveHeader(std::uint64_t* values, int count, int source, int tag)
    {
      check(MPI_Recv(values, count, MPI_UINT64_T, source, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE),
            "receiving");
    }

    /// The same list in two processes gives the same number (FNV-1a over sizes and weights).
    std::uint64_t fingerprint(const JobList& jobs)
    {
      std::uint64_t hash = 14695981039346656037ULL;
      const auto mix = [&](std::uint64_t value) {
        // Taking the bytes by shifts, lowest first, makes the number independent of the machine's
        // byte order.
        for (int byte = 0; byte < 8; ++byte)
        {
          hash = (hash ^ ((value >> (8 * byte)) & 0xFF)) * 1099511628211ULL;
        }
      };
      for (std::size_t k = 0; k < jobs.sizes.size(); ++k)
      {
        mix(jobs.sizes[k]);
        mix(jobs.weights[k]);
        // The precision flag decides in which message a job's numbers travel, so lists that differ
        // in it must not match. A missing flag hashes like a false one.
        mix(k < jobs.single.size() && jobs.single[k] ? 1 : 0);
      }
      return hash;
    }

    // A job beyond the end of `single` counts as double precision, so a list may leave that vector
    // empty.
    bool single(const JobList& jobs, std::size_t job)
    {
      return job < jobs.single.size() && jobs.single[job];
    }

    // Messages count jobs from 1 while indices start at 0: first 4 and count 3 of 10 give "jobs
    // 5-7 of 10", count 1 gives "job 5 of 10".
    std::string jobRange(std::uint64_t first, std::uint64_t count, std::size_t total)
    {
      return count == 1 ? fmt::format("job {} of {}", first + 1, total)
                        : fmt::format("jobs {}-{} of {}", first + 1, first + count, total);
    }

    /// A block of consecutive jobs that one rank holds.
    struct Block
    {
      std::uint64_t first = 0;
      std::uint64_t count = 0;
    };

    /// The numbers of a block that travel as doubles and as floats.
    std::pair<std::size_t, std::size_t> valuesOf(const JobList& jobs, const Block& held)
    {
      // Sender and receiver must split a block alike, since these sums are the receive counts on
      // rank 0. Jobs of sizes 3, 2 and 4 with the middle one single give 7 doubles and 2 floats.
      std::size_t doubles = 0;
      std::size_t floats = 0;
      for (std::uint64_t k = held.first; k < held.first + held.count; ++k)
      {
        (single(jobs, k) ? floats : doubles) += jobs.sizes[k];
      }
      return {doubles, floats};
    }

    // What MpiExecutor::run() returns: by then the numbers have gone to the list's `deliver`, so
    // there is nothing left to hold.
    class NoResults final : public JobResults
    {
    public:
      const double* data() const override { return nullptr; }
      std::size_t size() const override { return 0; }
    };

    // Blocks hold about this many pair-equivalents per worker of the rank (about 0.3 s of one
    // core), but at most an eighth of a worker's share, so that every rank gets several and
    // the last ones to finish are short.
    constexpr std::uint64_t block_weight_per_worker = 2'000'000;
    // A block's doubles travel in one message, whose count is an int.
    constexpr std::size_t block_values_limit = std::size_t{1} << 27;
    constexpr long rank0_nap = 100;  // microseconds
    constexpr long worker_nap = 500; // microseconds
  }

  MpiSession::MpiSession()
  {
    int provided = 0;
    // MPI_THREAD_SINGLE is the lowest level MPI defines, so `provided` needs no check.
    check(MPI_Init_thread(nullptr, nullptr, MPI_THREAD_SINGLE, &provided), "starting");
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    // Ranks of this node, of which rank 0 mostly waits.
    MPI_Comm node = MPI_COMM_NULL;
    // Groups the ranks that share memory, which means those on one node. The call is collective,
    // so every rank has to make it, as with the reduction below.
    MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, rank_, MPI_INFO_NULL, &node);
    int here = 1;
    MPI_Comm_size(node, &here);
    // Just rank 0 contributes a 1, so the maximum tells the ranks of a node whether rank 0 is
    // among them.
    int first_here = rank_ == 0 ? 1 : 0;
    int rank0_here = 0;
    MPI_Allreduce(&first_here, &rank0_here, 1, MPI_INT, MPI_MAX, node);
    MPI_Comm_free(&node);
    // Eight ranks on the node of rank 0 give 7, eight on another node give 8. Rank 0 alone on its
    // node would give 0, which is raised to 1.
    computing_here_ = std::max(1, here - rank0_here);
  }

  MpiSession::~MpiSession()
  {
    if (rank_ == 0 && size_ > 1 && !ended_)
    {
      abort(1); // the other ranks may be waiting for blocks or sending numbers
    }
    // Finalizing is collective. Rank 0 comes here after endRun() or when it is the sole rank,
    // since abort() does not return.
    MPI_Finalize();
  }

  // Reads nothing but the environment, so it can be asked before a session exists. One of the
  // variables being set is enough, whatever its value.
  bool MpiSession::launchedByMpi()
  {
    // Open MPI's mpirun, PMIx launchers (srun --mpi=pmix, prterun) and PMI ones (MPICH, srun).
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    {
      if (std::getenv(name) != nullptr)
      {
        return true;
      }
    }
    return false;
  }

  void MpiSession::endRun(bool ok)
  {
    // Makes a second call harmless: another rank gets a single end message, which is all that
    // waitForEnd() takes from the queue.
    if (ended_ || rank_ != 0)
    {
      return;
    }
    ended_ = true;
    const std::uint64_t message[2] = {ok ? 1U : 0U, 0};
    for (int other = 1; other < size_; ++other)
    {
      sendHeader(message, 2, other, end);
    }
  }

  void MpiSession::abort(int status)
  {
    // MPI_Abort may kill the process without flushing its streams, which would lose the last
    // messages.
    std::fflush(nullptr);
    MPI_Abort(MPI_COMM_WORLD, status);
    // Keeps the [[noreturn]] promise should MPI_Abort come back, and ends the process without
    // running static destructors.
    std::_Exit(status);
  }

  std::vector<int> MpiSession::ranksDifferingFromRankZero(std::uint64_t digest)
  {
    std::vector<std::uint64_t> all(static_cast<std::size_t>(size_));
    check(MPI_Allgather(&digest, 1, MPI_UINT64_T, all.data(), 1, MPI_UINT64_T, MPI_COMM_WORLD),
          "comparing the runs' settings");
    std::vector<int> differing;
    for (int other = 1; other < size_; ++other)
    {
      if (all[static_cast<std::size_t>(other)] != all[0])
      {
        differing.push_back(other);
      }
    }
    return differing;
  }

  void MpiSession::reportFailure(const std::string& message)
  {
    // A job count of 0 marks a failure outside a block; the `failed` branch of MpiExecutor::run()
    // tells the two cases apart by it.
    const std::uint64_t header[2] = {0, 0};
    sendHeader(header, 2, 0, failed);
    check(MPI_Send(message.data(), static_cast<int>(message.size()), MPI_CHAR, 0, failed_text,
                   MPI_COMM_WORLD),
          "sending");
  }

  // Takes the end message off the queue, which MpiJobServer::serve() has at most probed. A stop
  // requested by `control` leaves through the PackStopped of checkStop() instead.
  bool MpiSession::waitForEnd(const RunControl& control)
  {
    MPI_Status status;
    while (!waiting(0, end, status))
    {
      control.checkStop();
      nap(worker_nap);
    }
    std::uint64_t message[2] = {};
    receiveHeader(message, 2, 0, end);
    return message[0] == 1;
  }

  MpiExecutor::MpiExecutor(MpiSession& session) : session_(session)
  {
    // Rank 0 computes no jobs, so it adds 0 to the gather, whose entries land in `rank_workers_`
    // by rank.
    unsigned none = 0;
    rank_workers_.assign(static_cast<std::size_t>(session.size()), 0);
    MPI_Gather(&none, 1, MPI_UNSIGNED, rank_workers_.data(), 1, MPI_UNSIGNED, 0, MPI_COMM_WORLD);
    rank_workers_[0] = 0;
    for (const unsigned count : rank_workers_)
    {
      workers_ += count;
    }
  }

  namespace
  {
    /// Rank 0's side of one run: the blocks handed out and those each rank holds, the numbers
    /// as they come back, and what the projection to more ranks needs.
    struct BlockDealing
    {
      BlockDealing(const JobList& job_list, const RunControl& run_control,
                   const std::vector<unsigned>& workers_of_rank, std::size_t rank_count,
                   unsigned workers)
        : jobs(job_list), control(run_control), rank_workers(workers_of_rank),
          ranks(rank_count), total(jobs.sizes.size()), expected_print(fingerprint(jobs)),
          per_worker(std::min<std::uint64_t>(
            block_weight_per_worker,
            std::max<std::uint64_t>(1, totalWeight(jobs) / (8 * std::max(1U, workers))))),
          held(ranks), progress(control, jobs)
      {
      }

      /// Sends `rank` its next block (a count of 0 when nothing is left).
      void handOut(int rank)
      {
        Block given{next, 0};
        const std::uint64_t target =
          per_worker * std::max(1U, rank_workers[static_cast<std::size_t>(rank)]);
        std::uint64_t weight = 0;
        std::size_t values = 0;
        while (next < total
               && (given.count == 0
                   || (weight < target && values + jobs.sizes[next] <= block_values_limit)))
        {
          weight += jobs.weights[next];
          values += jobs.sizes[next];
          ++next;
          ++given.count;
        }
        const std::uint64_t message[2] = {given.first, given.count};
        sendHeader(message, 2, rank, block);
        if (given.count > 0)
        {
          held[static_cast<std::size_t>(rank)].push_back(given);
        }
      }

      /// The jobs `rank` holds, for messages.
      std::string heldBy(int rank) const
      {
        std::string text;
        for (const Block& b : held[static_cast<std::size_t>(rank)])
        {
          text += fmt::format("{}{}-{}", text.empty() ? "jobs " : ", ", b.first + 1,
                              b.first + b.count);
        }
        return text.empty() ? std::string("no jobs") : text + fmt::format(" of {}", total);
      }

      /// Stops the run on a signal, saying what each rank held.
      void stop() const
      {
        // Also when mpirun stops the job because a rank died: say what each rank held.
        std::string holders;
        for (int rank = 1; rank < static_cast<int>(ranks); ++rank)
        {
          holders += fmt::format("{}rank {} held {}", rank == 1 ? "" : "; ", rank, heldBy(rank));
        }
        control.tell("stopped during the energies (by a signal; from mpirun when a rank has "
                     "died): " + holders);
        control.checkStop();
      }

      /// A rank that has built the problem: two blocks to begin with.
      void takeReady(int rank)
      {
        std::uint64_t message[2] = {};
        receiveHeader(message, 2, rank, ready);
        if (message[0] != total || message[1] != expected_print)
        {
          throw PackError(fmt::format(
            "rank {} built another problem from the same input ({} energy jobs against {} on "
            "rank 0): every rank needs the same cpair, input files and options",
            rank, message[0], total));
        }
        handOut(rank);
        handOut(rank);
      }

      /// The numbers of the block `rank` held first, handed to the job list.
      void takeResult(int rank)
      {
        const auto r = static_cast<std::size_t>(rank);
        const Clock::time_point start = Clock::now();
        Header header = {};
        receiveHeader(header, 3, rank, result);
        if (held[r].empty() || held[r].front().first != header[0]
            || held[r].front().count != header[1])
        {
          throw PackError(fmt::format("rank {} sent the numbers of {}, which it did not hold",
                                      rank, jobRange(header[0], header[1], total)));
        }
        const Block done = held[r].front();
        const auto [doubles, floats] = valuesOf(jobs, done);
        buffer.resize(doubles);
        narrow.resize(floats);
        check(MPI_Recv(buffer.data(), static_cast<int>(doubles), MPI_DOUBLE, rank, result_data,
                       MPI_COMM_WORLD, MPI_STATUS_IGNORE),
              "receiving");
        check(MPI_Recv(narrow.data(), static_cast<int>(floats), MPI_FLOAT, rank, result_floats,
                       MPI_COMM_WORLD, MPI_STATUS_IGNORE),
              "receiving");
        held[r].pop_front();
        handOut(rank);
        const Clock::time_point received = Clock::now();
        const double* wide = buffer.data();
        const float* low = narrow.data();
        for (std::uint64_t k = done.first; k < done.first + done.count; ++k)
        {
          if (single(jobs, k))
          {
            widened.assign(low, low + jobs.sizes[k]);
            jobs.deliver(k, widened.data());
            low += jobs.sizes[k];
          }
          else
          {
            jobs.deliver(k, wide);
            wide += jobs.sizes[k];
          }
          weight_done += jobs.weights[k];
          ++jobs_done;
        }
        bytes += static_cast<double>(doubles * sizeof(double) + floats * sizeof(float));
        ++blocks;
        core_seconds += static_cast<double>(header[2]) * 1e-9 * std::max(1U, rank_workers[r]);
        receiving += std::chrono::duration<double>(received - start).count();
        keeping += std::chrono::duration<double>(Clock::now() - received).count();
        progress.show(jobs_done, weight_done);
      }

      /// A rank that failed: the run fails with its message.
      [[noreturn]] void takeFailure(int rank) const
      {
        const auto r = static_cast<std::size_t>(rank);
        std::uint64_t message[2] = {};
        receiveHeader(message, 2, rank, failed);
        MPI_Status text_status;
        check(MPI_Probe(rank, failed_text, MPI_COMM_WORLD, &text_status), "probing");
        int length = 0;
        MPI_Get_count(&text_status, MPI_CHAR, &length);
        std::string text(static_cast<std::size_t>(std::max(0, length)), '\0');
        check(MPI_Recv(text.data(), length, MPI_CHAR, rank, failed_text, MPI_COMM_WORLD,
                       MPI_STATUS_IGNORE),
              "receiving");
        if (message[1] == 0)
        {
          throw PackError(fmt::format("rank {} failed before computing: {}", rank, text));
        }
        std::string also;
        for (const Block& b : held[r])
        {
          if (b.first != message[0])
          {
            also += fmt::format("{}{}-{}", also.empty() ? ", holding also jobs " : ", ",
                                b.first + 1, b.first + b.count);
          }
        }
        const std::string first =
          jobs.describe ? " (" + jobs.describe(message[0])
                            + (message[1] > 1 ? fmt::format(" and {} more", message[1] - 1) : "")
                            + ")"
                        : "";
        throw PackError(fmt::format("rank {} failed on {}{}{}: {}", rank,
                                    jobRange(message[0], message[1], total), first, also, text));
      }

      /// The blocks' figures, for the projection to more ranks.
      void tellBlocks() const
      {
        if (blocks > 0)
        {
          const auto count = static_cast<double>(blocks);
          control.tell(fmt::format(
            "{} blocks over {} ranks: {:.1f} MB received, {:.0f} kB a block; {:.1f} core-seconds "
            "of computing on the ranks; on rank 0 {:.2f} ms a block receiving, {:.2f} ms keeping",
            blocks, ranks - 1, bytes / 1e6, bytes / 1e3 / count, core_seconds,
            receiving * 1e3 / count, keeping * 1e3 / count));
        }
      }

      const JobList& jobs;
      const RunControl& control;
      const std::vector<unsigned>& rank_workers; ///< per rank; 0 for rank 0
      const std::size_t ranks;
      const std::size_t total;
      const std::uint64_t expected_print;
      const std::uint64_t per_worker;
      std::vector<std::deque<Block>> held;
      std::size_t next = 0;
      std::size_t jobs_done = 0;
      std::uint64_t weight_done = 0;
      ProgressThrottle progress;

      // What the projection to more ranks needs: blocks, bytes, time on the ranks and here.
      std::size_t blocks = 0;
      double bytes = 0.0;
      double core_seconds = 0.0; // block times the workers of its rank
      double receiving = 0.0;    // here, waiting for and copying the numbers
      double keeping = 0.0;      // here, handing them to the job list

      std::vector<double> buffer;
      std::vector<float> narrow;
      std::vector<double> widened;
    };
  }

  std::unique_ptr<JobResults> MpiExecutor::run(const JobList& jobs, const RunControl& control)
  {
    if (!jobs.deliver || !jobs.run || jobs.weights.size() != jobs.sizes.size())
    {
      throw PackError("the MPI executor needs a job list that takes the numbers as they come");
    }
    BlockDealing dealing(jobs, control, rank_workers_, static_cast<std::size_t>(session_.size()),
                         workers_);
    while (dealing.jobs_done < dealing.total)
    {
      if (control.stopRequested())
      {
        dealing.stop();
      }
      MPI_Status status;
      if (!waiting(MPI_ANY_SOURCE, MPI_ANY_TAG, status))
      {
        dealing.progress.show(dealing.jobs_done, dealing.weight_done);
        nap(rank0_nap);
        continue;
      }
      const int rank = status.MPI_SOURCE;
      if (status.MPI_TAG == ready)
      {
        dealing.takeReady(rank);
      }
      else if (status.MPI_TAG == result)
      {
        dealing.takeResult(rank);
      }
      else if (status.MPI_TAG == failed)
      {
        dealing.takeFailure(rank);
      }
      else
      {
        throw PackError(fmt::format("rank {} sent an unexpected message (tag {})", rank,
                                    status.MPI_TAG));
      }
    }
    dealing.progress.show(dealing.jobs_done, dealing.weight_done, true);
    dealing.tellBlocks();
    return std::make_unique<NoResults>();
  }

  // At least one worker, settled before the gather, so that rank 0 sizes blocks by the count this
  // rank really uses.
  MpiJobServer::MpiJobServer(MpiSession& session, unsigned workers)
    : session_(session), workers_(std::max(1U, workers))
  {
    // MPI ignores the receiving arguments on ranks other than the root, so they can be null and 0.
    MPI_Gather(&workers_, 1, MPI_UNSIGNED, nullptr, 0, MPI_UNSIGNED, 0, MPI_COMM_WORLD);
  }

  void MpiJobServer::serve(const JobList& jobs, const RunControl& control)
  {
    MPI_Status status;
    // Rank 0 may have ended the run (it failed) while this one built the problem.
    if (waiting(0, end, status))
    {
      return;
    }
    const std::uint64_t hello[2] = {jobs.sizes.size(), fingerprint(jobs)};
    sendHeader(hello, 2, 0, ready);
    // Probes without receiving: the end message must stay queued for waitForEnd(), which reads
    // from it whether the run succeeded.
    const auto ended = [&] {
      MPI_Status probe;
      return waiting(0, end, probe);
    };
    // Lets a block under computation stop when rank 0 ends the run, not just when this rank is
    // asked to stop. Progress and notes stay unset here; rank 0 does the reporting.
    RunControl block_control;
    block_control.stop_requested = [&] { return control.stopRequested() || ended(); };
    ProcessExecutor executor(workers_);
    std::vector<double> wide;
    std::vector<float> narrow;
    for (;;)
    {
      while (!waiting(0, block, status))
      {
        if (ended())
        {
          return;
        }
        control.checkStop();
        nap(worker_nap);
      }
      std::uint64_t message[2] = {};
      receiveHeader(message, 2, 0, block);
      const Block given{message[0], message[1]};
      if (given.count == 0)
      {
        continue; // nothing left: wait for the end of the run
      }
      // Has to come before the iterators below, which would otherwise point past the end of this
      // rank's vectors.
      if (given.first + given.count > jobs.sizes.size())
      {
        throw PackError(fmt::format("rank 0 handed out {}, beyond this rank's list",
                                    jobRange(given.first, given.count, jobs.sizes.size())));
      }
      // The block as a list of its own, numbered from 0; `run` shifts back to the full list, so
      // job 2 of a block starting at 40 computes job 42.
      JobList part;
      part.sizes.assign(jobs.sizes.begin() + static_cast<std::ptrdiff_t>(given.first),
                        jobs.sizes.begin() + static_cast<std::ptrdiff_t>(given.first + given.count));
      part.weights.assign(jobs.weights.begin() + static_cast<std::ptrdiff_t>(given.first),
                          jobs.weights.begin() + static_cast<std::ptrdiff_t>(given.first + given.count));
      part.unit = jobs.unit;
      part.run = [&](std::size_t k, double* output) { jobs.run(given.first + k, output); };
      const Clock::time_point start = Clock::now();
      std::unique_ptr<JobResults> numbers;
      try
      {
        numbers = executor.run(part, block_control);
      }
      catch (const PackStopped&)
      {
        // The same exception stands for two cases: rank 0 ended the run, which is a normal return,
        // or this rank was asked to stop, which the caller must learn.
        if (ended())
        {
          return;
        }
        throw;
      }
      catch (const std::exception& error)
      {
        // The job count is above 0 here, which tells rank 0 that the failure belongs to a block.
        const std::uint64_t header[2] = {given.first, given.count};
        sendHeader(header, 2, 0, failed);
        const std::string text = error.what();
        check(MPI_Send(text.data(), static_cast<int>(text.size()), MPI_CHAR, 0, failed_text,
                       MPI_COMM_WORLD),
              "sending");
        return; // rank 0 fails the run and ends it
      }
      const auto nanoseconds = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
      const Header header = {given.first, given.count, nanoseconds};
      wide.clear();
      narrow.clear();
      const double* values = numbers->data();
      // `numbers` holds the block's jobs one after another as doubles; they are sorted into the
      // two buffers in job order, the order in which rank 0 unpacks them.
      for (std::uint64_t k = given.first; k < given.first + given.count; ++k)
      {
        if (single(jobs, k))
        {
          std::transform(values, values + jobs.sizes[k], std::back_inserter(narrow),
                         [](double value) { return static_cast<float>(value); });
        }
        else
        {
          wide.insert(wide.end(), values, values + jobs.sizes[k]);
        }
        values += jobs.sizes[k];
      }
      // Header, doubles, floats: rank 0 receives in this order. MPI_Send may block until its
      // message is received, so another order could leave both sides waiting for each other.
      sendHeader(header, 3, 0, result);
      check(MPI_Send(wide.data(), static_cast<int>(wide.size()), MPI_DOUBLE, 0, result_data,
                     MPI_COMM_WORLD),
            "sending");
      check(MPI_Send(narrow.data(), static_cast<int>(narrow.size()), MPI_FLOAT, 0, result_floats,
                     MPI_COMM_WORLD),
            "sending");
    }
  }
}
