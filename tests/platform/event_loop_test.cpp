/*
 * Tests EventLoop. Run serves its timers on the calling thread until Quit, which another thread
 * may call. A timer added with false never fires. An exception from a timer goes to the error
 * callback given to the constructor, and the loop keeps running. WaitFor keeps timers served while
 * it waits for a condition, Wake makes it check the condition again, and a timeout makes it return
 * false.
 */
#include "platform/event_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace va {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, ServesEnabledTimersUntilQuitFromAnotherThread) {
    EventLoop loop;
    std::atomic<int> fast{0}, off{0};
    loop.AddTimer(10ms, true, [&] { ++fast; });
    EventLoop::TimerId disabled = loop.AddTimer(10ms, false, [&] { ++off; });
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        loop.Quit();
    });
    loop.Run();
    stopper.join();
    // 200 ms of 10 ms ticks would give about 20. Requiring only 5 leaves room for a slow machine.
    EXPECT_GE(fast.load(), 5);
    EXPECT_EQ(off.load(), 0);
    EXPECT_FALSE(loop.Enabled(disabled));
    EXPECT_TRUE(loop.QuitRequested());
}

TEST(EventLoop, AnErrorInATimerEventEndsThatEventOnly) {
    std::vector<std::string> errors;
    EventLoop loop([&](const std::string& e) { errors.push_back(e); });
    int ticks = 0;
    loop.AddTimer(5ms, true, [&] {
        if (++ticks == 1) throw std::runtime_error("first tick failed");
        if (ticks == 3) loop.Quit();
    });
    loop.Run();
    // Tick 1 throws into the error callback, tick 2 runs normally, and tick 3 calls Quit. A count
    // of exactly 3 shows the throw did not end the loop and that Quit stopped it before a fourth
    // tick.
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(errors, std::vector<std::string>{"first tick failed"});
}

TEST(EventLoop, ALongWaitKeepsTheTimersServed) {
    EventLoop loop;
    std::atomic<int> ticks{0};
    loop.AddTimer(10ms, true, [&] { ++ticks; });
    std::atomic<bool> child_done{false};
    std::thread child([&] {
        std::this_thread::sleep_for(150ms);
        child_done = true;
        loop.Wake();
    });
    // The child's Wake makes WaitFor check the flag again. The 150 ms wait at a 10 ms period gives
    // at least 3 ticks.
    EXPECT_TRUE(loop.WaitFor([&] { return child_done.load(); }, 5s));
    child.join();
    EXPECT_GE(ticks.load(), 3);
    // A condition that never holds ends in false once 50 ms have passed.
    EXPECT_FALSE(loop.WaitFor([] { return false; }, 50ms));
}

}  // namespace
}  // namespace va
