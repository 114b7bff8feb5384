/*
 * Runs timers on one thread under a single mutex. Run and WaitFor sleep on the condition variable
 * until the earliest enabled timer is due or another thread notifies it. FireDue then calls each
 * due callback with the mutex released, so callbacks may call back into the loop.
 */
#include "platform/event_loop.h"

#include <algorithm>
#include <exception>

namespace va {

EventLoop::EventLoop(ErrorReporter report_error) : report_error_(std::move(report_error)) {}

EventLoop::TimerId EventLoop::AddTimer(std::chrono::milliseconds interval, bool enabled,
                                       Callback callback) {
    std::lock_guard lock(mutex_);
    timers_.push_back(
        Timer{interval, enabled, std::chrono::steady_clock::now() + interval, std::move(callback)});
    // Timers are never removed, so the index stays a valid id.
    return timers_.size() - 1;
}

void EventLoop::SetEnabled(TimerId timer, bool enabled) {
    std::lock_guard lock(mutex_);
    Timer& t = timers_.at(timer);
    // Only a switch from off to on restarts the interval; enabling a timer that is already on
    // keeps its schedule. The notify makes a sleeping loop work out its deadline again.
    if (enabled && !t.enabled) t.due = std::chrono::steady_clock::now() + t.interval;
    t.enabled = enabled;
    wake_.notify_all();
}

bool EventLoop::Enabled(TimerId timer) const {
    std::lock_guard lock(mutex_);
    return timers_.at(timer).enabled;
}

void EventLoop::Quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    wake_.notify_all();
}

bool EventLoop::QuitRequested() const {
    std::lock_guard lock(mutex_);
    return quit_;
}

EventLoop::SteadyTime EventLoop::NextDue() const {
    // max means no timer is enabled, and the caller then sleeps until it is notified.
    SteadyTime next = SteadyTime::max();
    for (const Timer& t : timers_) {
        if (t.enabled && t.due < next) next = t.due;
    }
    return next;
}

void EventLoop::FireDue(std::unique_lock<std::mutex>& lock) {
    for (std::size_t i = 0; i < timers_.size() && !quit_; ++i) {
        auto now = std::chrono::steady_clock::now();
        Timer& t = timers_[i];
        if (!t.enabled || t.due > now) continue;
        // The next tick comes one interval after now, not after the old due time: a 1 s timer
        // whose thread was busy for 5 s ticks once, then again 1 s later.
        t.due = now + t.interval;
        // A copy is taken because timers_ may change while the lock is released.
        Callback callback = t.callback;
        lock.unlock();
        try {
            callback();
        } catch (const std::exception& e) {
            if (report_error_) report_error_(e.what());
        } catch (...) {
            if (report_error_) report_error_("unknown error");
        }
        lock.lock();
    }
}

void EventLoop::Run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        SteadyTime next = NextDue();
        if (next == SteadyTime::max()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, next);
        }
        FireDue(lock);
    }
}

void EventLoop::ProcessPending() {
    std::unique_lock lock(mutex_);
    FireDue(lock);
}

void EventLoop::Wake() {
    std::lock_guard lock(mutex_);
    ++wakes_;
    wake_.notify_all();
}

bool EventLoop::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto now = std::chrono::steady_clock::now();
    // A timeout of a year or more means no deadline, which also keeps now plus timeout from
    // overflowing.
    const auto deadline =
        timeout >= std::chrono::hours(24 * 365) ? SteadyTime::max() : now + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // The Wake count is read before done() runs unlocked. A Wake during done() changes the
        // count, and the loop then looks again instead of sleeping.
        const std::uint64_t wakes = wakes_;
        lock.unlock();
        bool finished = done();
        lock.lock();
        if (finished) return true;
        if (quit_ || std::chrono::steady_clock::now() >= deadline) return false;
        if (wakes_ == wakes) {
            const SteadyTime until = std::min(deadline, NextDue());
            if (until == SteadyTime::max()) {
                wake_.wait(lock);
            } else {
                wake_.wait_until(lock, until);
            }
        }
        FireDue(lock);
    }
}

}  // namespace va
