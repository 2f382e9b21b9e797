/*
 * Exercises a gate that holds start-up work until the first paint of the main window or until a
 * time limit. Tests queue named jobs, release the gate one way or the other, and wait on a
 * recorder that the jobs report to. The gate is state shared by the process, so the fixture resets
 * it around each test. A last test, outside the fixture, checks the clock that counts from process
 * start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvelle/startup.hpp"
#include "support/log_capture.hpp"

using namespace orvelle;
using namespace std::chrono_literals;

namespace {

// Names of the work that ran, and a way to wait for a number of them.
class Ran {
  public:
    // The returned job keeps a pointer to this object, so the object must outlive the job.
    // Notifying under the lock means notify_all has finished before a waiter can see the new
    // count.
    std::function<void()> work(const std::string& name) {
        return [this, name] {
            std::lock_guard<std::mutex> lock(mutex_);
            names_.push_back(name);
            changed_.notify_all();
        };
    }
    // Returns false when the limit passes first. The predicate is checked before sleeping, so work
    // that has already run is not missed.
    bool wait_for(size_t count, std::chrono::milliseconds limit = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return names_.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_.size();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> names_;
};

class StartupGate : public ::testing::Test {
  protected:
    void SetUp() override { startup::reset_for_tests(); }
    void TearDown() override { startup::reset_for_tests(); }
};

}  // namespace

TEST_F(StartupGate, NothingHeldRunsAtOnce) {
    // Server mode and the engine's own tests never hold: work starts as before.
    Ran ran;
    startup::after_first_paint("Work", ran.work("a"));
    EXPECT_TRUE(ran.wait_for(1));
    startup::wait_for_first_paint();  // returns at once
}

TEST_F(StartupGate, HeldWorkWaitsForTheFirstPaint) {
    Ran ran;
    // The limit is far longer than the test, so only first_paint() can release the work here.
    startup::hold_until_first_paint(60s);
    startup::after_first_paint("Outbox", ran.work("outbox"));
    startup::after_first_paint("Warm-up", ran.work("warm-up"));
    std::atomic<bool> waiter_done{false};
    // The call blocks while the gate is held, so it needs its own thread.
    std::thread waiter([&] {
        startup::wait_for_first_paint();
        waiter_done = true;
    });

    // Gives work that wrongly ignores the gate time to show itself.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ran.count(), 0u) << "held work ran before the paint";
    EXPECT_FALSE(waiter_done.load()) << "an icon look-up went ahead before the paint";

    EXPECT_TRUE(startup::first_paint());
    EXPECT_TRUE(ran.wait_for(2));
    // Joining first makes the flag final before it is read.
    waiter.join();
    EXPECT_TRUE(waiter_done.load());

    // A reload of the main page paints again: no second mark, and later work runs at once.
    EXPECT_FALSE(startup::first_paint());
    startup::after_first_paint("Late", ran.work("late"));
    // The count adds up over the test: outbox, warm-up and late make 3.
    EXPECT_TRUE(ran.wait_for(3));
}

TEST_F(StartupGate, TheLimitReleasesWhenNoPaintComes) {
    testkit::LogCapture log;
    Ran ran;
    startup::hold_until_first_paint(150ms);
    startup::after_first_paint("Outbox", ran.work("outbox"));
    // The wait is much longer than the 150 ms limit, which leaves room for a slow machine.
    EXPECT_TRUE(ran.wait_for(1, 5s));
    startup::wait_for_first_paint();
    bool warned = false;
    // A find result of 0 means the message starts with this text.
    for (const auto& line : log.lines())
        warned |= line.level == "WARNING" &&
                  line.message.find("No first paint of the main window after 150 ms") == 0;
    EXPECT_TRUE(warned);
    // A paint that comes late still counts once, for the mark.
    EXPECT_TRUE(startup::first_paint());
    EXPECT_FALSE(startup::first_paint());
}

TEST_F(StartupGate, FailingWorkIsLoggedAndTheRestRuns) {
    testkit::LogCapture log;
    Ran ran;
    startup::hold_until_first_paint(60s);
    // Queued ahead of "Fine", so an exception that escaped would keep the second job from running.
    startup::after_first_paint("Broken", [] { throw std::runtime_error("no disk"); });
    startup::after_first_paint("Fine", ran.work("fine"));
    startup::first_paint();
    EXPECT_TRUE(ran.wait_for(1));
    bool logged = false;
    // "Fine" having run does not prove the warning is already captured, so this polls up to 100
    // times, 20 ms apart, about 2 s.
    for (int i = 0; i < 100 && !logged; ++i) {
        for (const auto& line : log.lines())
            logged |= line.level == "WARNING" && line.message == "Broken failed: no disk";
        if (!logged) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(logged);
}

TEST(ProcessStart, CountsFromTheProcessStart) {
    // A wrong field of /proc/self/stat gives nonsense: negative, or years.
    long long first = startup::ms_since_process_start();
    EXPECT_GE(first, 0);
    EXPECT_LT(first, 60'000);
    std::this_thread::sleep_for(50ms);
    // The sleep lasts at least 50 ms; asking for 40 leaves room for a coarse or rounded clock.
    EXPECT_GE(startup::ms_since_process_start() - first, 40);
}
