// Interrupts a blocking system call again and again: SIGALRM without
// SA_RESTART, and after the n-th signal a release action (feeding or
// draining a pipe) that lets the next attempt succeed. For children only:
// it takes over SIGALRM and the real-time timer.
//
// A signal that arrives while the caller is not blocked in the call (before
// the first attempt, or between two attempts of a loaded machine or an
// emulator) is counted without interrupting anything, so the gaps are wide:
// the first signal comes well after the caller entered the call, the later
// ones far apart.
#pragma once

#include <csignal>
#include <sys/time.h>

namespace vela::test {

class InterruptingTimer {
public:
    using Release = void (*)();

    InterruptingTimer(int releaseAfter, Release release)
    {
        releaseAfter_ = releaseAfter;
        release_ = release;
        signals_ = 0;
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigaction(SIGALRM, &action, nullptr);
        itimerval every{{0, kIntervalUs}, {0, kFirstUs}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    ~InterruptingTimer()
    {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
    }
    InterruptingTimer(const InterruptingTimer &) = delete;
    InterruptingTimer &operator=(const InterruptingTimer &) = delete;

    static int Signals() { return signals_; }

private:
    static constexpr long kFirstUs = 200000;
    static constexpr long kIntervalUs = 100000;

    static void OnSignal(int)
    {
        signals_ = signals_ + 1;
        if (signals_ == releaseAfter_) {
            release_();
        }
    }

    static inline volatile sig_atomic_t signals_ = 0;
    static inline int releaseAfter_ = 0;
    static inline Release release_ = nullptr;
};

}  // namespace vela::test
