// The executors: every job's numbers land in its own slice whichever worker ran it, a job that
// throws or a worker that dies fails the run with a message that says so, and a stop request
// ends the run with no worker left behind.

#include "executor.h"
#include "packError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
  using cpair::pack::Executor;
  using cpair::pack::JobList;
  using cpair::pack::PackError;
  using cpair::pack::PackStopped;
  using cpair::pack::ProcessExecutor;
  using cpair::pack::RunControl;
  using cpair::pack::SerialExecutor;

  /// Jobs of different sizes whose numbers tell which job and slot wrote them.
  JobList numberedJobs(std::size_t count)
  {
    JobList jobs;
    for (std::size_t k = 0; k < count; ++k)
    {
      jobs.sizes.push_back(k % 7);
      jobs.weights.push_back(k % 7 + 1);
    }
    jobs.run = [](std::size_t job, double* output) {
      for (std::size_t i = 0; i < job % 7; ++i)
      {
        output[i] = static_cast<double>(job) * 1000.0 + static_cast<double>(i);
      }
    };
    return jobs;
  }

  /// True while a process with this id exists.
  bool alive(pid_t pid)
  {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
  }

  TEST(Executors, EveryJobWritesItsOwnSliceWhateverRunsIt)
  {
    const JobList jobs = numberedJobs(200);
    std::vector<double> expected;
    for (std::size_t k = 0; k < 200; ++k)
    {
      for (std::size_t i = 0; i < k % 7; ++i)
      {
        expected.push_back(static_cast<double>(k) * 1000.0 + static_cast<double>(i));
      }
    }
    SerialExecutor serial;
    ProcessExecutor one(1);
    ProcessExecutor four(4);
    for (Executor* executor : std::vector<Executor*>{&serial, &one, &four})
    {
      std::uint64_t last_done = 0;
      RunControl control;
      control.progress = [&](const cpair::pack::ProgressReport& report) { last_done = report.done; };
      const std::unique_ptr<cpair::pack::JobResults> results = executor->run(jobs, control);
      ASSERT_EQ(results->size(), expected.size());
      EXPECT_EQ(std::vector<double>(results->data(), results->data() + results->size()), expected);
      EXPECT_EQ(last_done, 200U / 7U * 28U + (1 + 2 + 3 + 4)) << "the last report counts every job";
    }
  }

  // A caller that keeps the numbers in its own form gets each job once, with its own numbers,
  // and no copy of them all; what it throws ends the run.
  TEST(Executors, DeliverHandsEveryJobOverOnceAndKeepsNoCopy)
  {
    SerialExecutor serial;
    ProcessExecutor one(1);
    ProcessExecutor four(4);
    for (Executor* executor : std::vector<Executor*>{&serial, &one, &four})
    {
      JobList jobs = numberedJobs(120);
      std::vector<int> delivered(120, 0);
      jobs.deliver = [&](std::size_t job, const double* values) {
        ++delivered[job];
        for (std::size_t i = 0; i < job % 7; ++i)
        {
          EXPECT_EQ(values[i], static_cast<double>(job) * 1000.0 + static_cast<double>(i));
        }
      };
      const std::unique_ptr<cpair::pack::JobResults> results = executor->run(jobs, RunControl{});
      EXPECT_EQ(results->size(), 0U);
      EXPECT_EQ(delivered, std::vector<int>(120, 1));

      jobs.deliver = [](std::size_t job, const double*) {
        if (job == 30)
        {
          throw PackStopped();
        }
      };
      EXPECT_THROW(executor->run(jobs, RunControl{}), PackStopped);
    }
  }

  // Jobs whose numbers add up to many times what the workers' shared memory holds at once
  // (8 MB each): every number reaches the caller as its job wrote it, whatever the job sizes.
  TEST(Executors, DeliverStreamsMoreNumbersThanTheWorkersHoldAtOnce)
  {
    JobList jobs;
    for (std::size_t k = 0; k < 90; ++k)
    {
      // Sizes that leave odd ends at every turn of a worker's memory; one job larger than it.
      jobs.sizes.push_back(k == 40 ? (std::size_t{3} << 19) : 150'000 + 37'001 * (k % 11));
      jobs.weights.push_back(1);
    }
    jobs.run = [](std::size_t job, double* output) {
      for (std::size_t i = 0; i < (job == 40 ? (std::size_t{3} << 19) : 150'000 + 37'001 * (job % 11)); ++i)
      {
        output[i] = static_cast<double>(job) + 1e-7 * static_cast<double>(i);
      }
    };
    for (const unsigned workers : {1U, 3U})
    {
      SCOPED_TRACE(workers);
      std::vector<int> delivered(jobs.sizes.size(), 0);
      std::size_t wrong = 0;
      JobList streamed = jobs;
      streamed.deliver = [&](std::size_t job, const double* values) {
        ++delivered[job];
        for (std::size_t i = 0; i < streamed.sizes[job]; ++i)
        {
          wrong += values[i] == static_cast<double>(job) + 1e-7 * static_cast<double>(i) ? 0 : 1;
        }
      };
      ProcessExecutor executor(workers);
      executor.run(streamed, RunControl{});
      EXPECT_EQ(delivered, std::vector<int>(jobs.sizes.size(), 1));
      EXPECT_EQ(wrong, 0U);
    }
  }

  TEST(Executors, AFailingJobOrADyingWorkerFailsTheRun)
  {
    struct Case
    {
      const char* what;
      std::function<void()> fault;
      const char* message;
    };
    const std::vector<Case> cases = {
      {"throws", [] { throw std::runtime_error("no parameters for atom 'XX'"); },
       "no parameters for atom 'XX'"},
      {"exits with an error status", [] { ::_exit(3); }, "exited with status 3"},
      {"is killed", [] { ::raise(SIGKILL); }, "was ended by signal 9"},
      {"exits early with success", [] { ::_exit(0); }, "was not computed by any worker"},
    };
    for (const Case& c : cases)
    {
      JobList jobs = numberedJobs(40);
      const auto plain = jobs.run;
      jobs.run = [&](std::size_t job, double* output) {
        if (job == 17)
        {
          c.fault();
        }
        plain(job, output);
      };
      ProcessExecutor executor(3);
      try
      {
        executor.run(jobs, RunControl{});
        ADD_FAILURE() << "a worker that " << c.what << " went unnoticed";
      }
      catch (const PackError& error)
      {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.what << ": " << error.what();
      }
    }
  }

  TEST(Executors, AStopRequestEndsTheRunAndNoWorkerOutlivesIt)
  {
    // Each job records its worker's process id and then waits far longer than the test.
    JobList jobs;
    jobs.sizes.assign(8, 1);
    jobs.weights.assign(8, 1);
    const pid_t parent = ::getpid();
    std::string pid_file = testing::TempDir() + "/executor-stop-pids-" + std::to_string(::getpid());
    std::remove(pid_file.c_str());
    jobs.run = [&](std::size_t, double*) {
      if (::getpid() != parent)
      {
        FILE* out = std::fopen(pid_file.c_str(), "a");
        std::fprintf(out, "%d\n", ::getpid());
        std::fclose(out);
      }
      ::sleep(60);
    };
    int asked = 0;
    RunControl control;
    control.stop_requested = [&] { return ++asked > 25; };
    ProcessExecutor executor(3);
    EXPECT_THROW(executor.run(jobs, control), PackStopped);
    std::vector<pid_t> workers;
    if (FILE* in = std::fopen(pid_file.c_str(), "r"))
    {
      for (int pid = 0; std::fscanf(in, "%d", &pid) == 1;)
      {
        workers.push_back(pid);
      }
      std::fclose(in);
    }
    for (const pid_t worker : workers)
    {
      EXPECT_FALSE(alive(worker)) << "worker " << worker << " outlived the stopped run";
    }
    SerialExecutor serial;
    JobList quick = numberedJobs(5);
    RunControl stopped;
    stopped.stop_requested = [] { return true; };
    EXPECT_THROW(serial.run(quick, stopped), PackStopped);
  }

  TEST(Executors, WorkersDieWithTheProcessThatStartedThem)
  {
    // A child process plays the packer: it starts workers that would run for a minute, writes
    // their ids and is then killed outright, as a batch scheduler's time limit does.
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t packer = ::fork();
    ASSERT_GE(packer, 0);
    if (packer == 0)
    {
      ::close(ids[0]);
      JobList jobs;
      jobs.sizes.assign(3, 1);
      jobs.weights.assign(3, 1);
      jobs.run = [&](std::size_t, double*) {
        const pid_t self = ::getpid();
        [[maybe_unused]] const ssize_t written = ::write(ids[1], &self, sizeof self);
        ::sleep(60);
      };
      ProcessExecutor executor(3);
      try
      {
        executor.run(jobs, RunControl{});
      }
      catch (...)
      {
      }
      ::_exit(0);
    }
    ::close(ids[1]);
    std::vector<pid_t> workers(3);
    for (pid_t& worker : workers)
    {
      ASSERT_EQ(::read(ids[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    }
    ::close(ids[0]);
    ::kill(packer, SIGKILL);
    int status = 0;
    ::waitpid(packer, &status, 0);
    // The kernel delivers the parent-death signal promptly; allow it a few seconds.
    for (int wait = 0; wait < 100; ++wait)
    {
      bool any = false;
      for (const pid_t worker : workers)
      {
        any = any || alive(worker);
      }
      if (!any)
      {
        break;
      }
      ::usleep(50'000);
    }
    for (const pid_t worker : workers)
    {
      EXPECT_FALSE(alive(worker)) << "worker " << worker << " outlived its killed parent";
    }
  }
}
