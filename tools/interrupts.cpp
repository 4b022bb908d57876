#include "interrupts.h"

#include <csignal>
#include <cstddef>

namespace cpair::cli
{
  namespace
  {
    constexpr int handled_signals[] = {SIGINT, SIGTERM, SIGHUP};
    constexpr std::size_t handled_count = sizeof handled_signals / sizeof handled_signals[0];

    // A signal handler can only reach state of static storage.
    volatile std::sig_atomic_t received_signal = 0;
    struct sigaction previous_actions[handled_count];

    extern "C" void recordSignal(int signal_number)
    {
      // The first signal is kept; later ones do not overwrite it.
      if (received_signal == 0)
      {
        received_signal = signal_number;
      }
    }
  }

  InterruptHandling::InterruptHandling()
  {
    received_signal = 0;
    struct sigaction action = {};
    action.sa_handler = recordSignal;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART, a blocking system call may return early with EINTR, giving the work a
    // chance to look at the flag.
    action.sa_flags = 0;
    for (std::size_t k = 0; k < handled_count; ++k)
    {
      sigaction(handled_signals[k], nullptr, &previous_actions[k]);
      if (previous_actions[k].sa_handler != SIG_IGN)
      {
        sigaction(handled_signals[k], &action, nullptr);
      }
    }
  }

  InterruptHandling::~InterruptHandling()
  {
    for (std::size_t k = 0; k < handled_count; ++k)
    {
      sigaction(handled_signals[k], &previous_actions[k], nullptr);
    }
  }

  int receivedSignal() noexcept
  {
    return received_signal;
  }
}
