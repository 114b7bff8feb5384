// The main thread's event loop: it serves the timers, one event at a time. Long waits
// on the main thread call ProcessPending or WaitFor so that timer ticks keep being
// served meanwhile (a tick may then run nested inside the wait). Nothing here spins:
// the loop sleeps until the next timer is due or another thread wakes it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace va {

class EventLoop {
  public:
    using Callback = std::function<void()>;
    using TimerId = std::size_t;
    // Told of an error that escaped a timer event; the loop goes on.
    using ErrorReporter = std::function<void(const std::string&)>;

    explicit EventLoop(ErrorReporter report_error = {});
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Adds a timer whose callback runs on the loop's thread every interval while it is
    // enabled. Ticks that fall due while the thread is busy are not made up: one tick
    // follows soon after it is free again. Call before Run.
    TimerId AddTimer(std::chrono::milliseconds interval, bool enabled, Callback callback);
    // Switches a timer on (its next tick one interval from now) or off. Any thread.
    void SetEnabled(TimerId timer, bool enabled);
    bool Enabled(TimerId timer) const;

    // Serves timers until Quit. The loop's thread only.
    void Run();
    // Makes Run return once the event in progress ends. Any thread.
    void Quit();
    bool QuitRequested() const;

    // Runs the timer events that are due now, then returns. The loop's thread only.
    void ProcessPending();
    // Serves timers until done() is true, the timeout passes or Quit is called. done()
    // is looked at after every timer event and every Wake; between them the thread
    // sleeps. True when done() became true.
    bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Makes a WaitFor in progress look at its condition again. Any thread.
    void Wake();

  private:
    using SteadyTime = std::chrono::steady_clock::time_point;
    struct Timer {
        std::chrono::milliseconds interval;
        bool enabled;
        SteadyTime due;
        Callback callback;
    };

    // Runs every due timer once; the lock is held on entry and exit, not during callbacks.
    void FireDue(std::unique_lock<std::mutex>& lock);
    SteadyTime NextDue() const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Timer> timers_;
    bool quit_ = false;
    std::uint64_t wakes_ = 0;
    ErrorReporter report_error_;
};

}  // namespace va
