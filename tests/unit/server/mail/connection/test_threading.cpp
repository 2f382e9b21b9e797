/*
 * Checks two helpers for threaded mail work: running a function once per argument tuple on
 * parallel threads, and holding a lock for the length of a scope. The first half forces a known
 * finishing order with a turn counter shared by the calls, then compares results and errors with
 * that order. The second half takes the lock from nested calls, rival threads and failing calls.
 * Its log checks depend on a process-wide debug switch, which the fixture saves before and
 * restores after each test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "orvelle/errors.hpp"
#include "orvelle/server/mail/threading.hpp"
#include "orvelle/settings/constants.hpp"
#include "unit/server/mail/connection/log_capture.hpp"

using orvelle::mail::execute_threaded;
using orvelle::mail::lock_class_method;

namespace {

// Makes the calls finish in a chosen order: call k runs once the calls before it in
// `order` have passed their turn, and then waits a little more, so that the previous
// call has long since returned and queued its outcome.
class Turns {
  public:
    explicit Turns(std::vector<int> order) : order_(std::move(order)) {}

    // Blocks until the entry of order_ at index passed_ is k. With order {2, 0, 3, 1}, call 0
    // continues once passed_ is 1, after call 2 has passed. Every k must occur exactly once in the
    // order: a missing one would wait forever or index past the end.
    void wait(int k) {
        std::size_t position;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return order_[passed_] == k; });
            position = passed_;
        }
        // Sleeps with the mutex already released, so pass() is not held up. The first call in the
        // order has no predecessor to let finish and skips the delay.
        if (position > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    void pass() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++passed_;
        }
        // Each waiter waits for a different turn, so waking just one could pick the wrong thread
        // and leave the right one asleep.
        changed_.notify_all();
    }

  private:
    std::vector<int> order_;
    std::size_t passed_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace

TEST(ExecuteThreaded, EmptyListGivesEmptyResult) {
    std::atomic<int> calls{0};
    auto results = execute_threaded([&](int) { return ++calls; }, std::vector<std::tuple<int>>{});
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(calls, 0);
}

TEST(ExecuteThreaded, StartsEveryThreadBeforeWaitingForAny) {
    // Each call waits until all have started: run one at a time, this never ends.
    constexpr int n = 6;
    std::latch all_started(n);
    std::vector<std::tuple<int, int>> args;
    for (int i = 0; i < n; ++i) args.emplace_back(i, i * 10);
    auto results = execute_threaded(
        [&](int a, int b) {
            all_started.arrive_and_wait();
            return a + b;
        },
        args);
    // The latch frees all six calls together, so their completion order is arbitrary and must be
    // sorted away. Call i returns i + 10 * i, for example 3 + 30 = 33.
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<int>{0, 11, 22, 33, 44, 55}));
}

TEST(ExecuteThreaded, ResultsComeInCompletionOrder) {
    Turns turns({2, 0, 3, 1});
    auto results = execute_threaded(
        [&](int k) {
            turns.wait(k);
            // The turn is passed before the result is returned, because nothing can run after the
            // return. The delay in wait() covers that gap.
            turns.pass();
            return "r" + std::to_string(k);
        },
        std::vector<std::tuple<int>>{{0}, {1}, {2}, {3}});
    EXPECT_EQ(results, (std::vector<std::string>{"r2", "r0", "r3", "r1"}));
}

TEST(ExecuteThreaded, FirstErrorInCompletionOrderIsRaisedAfterAllFinished) {
    // Call 2 fails first, call 1 fails next, call 0 succeeds last with a side effect.
    Turns turns({2, 1, 0});
    std::atomic<bool> side_effect{false};
    auto function = [&](int k) -> int {
        turns.wait(k);
        turns.pass();
        if (k == 2) throw orvelle::ValueError("first failure");
        if (k == 1) throw orvelle::KeyError("second failure");
        side_effect = true;
        return 0;
    };
    try {
        execute_threaded(function, std::vector<std::tuple<int>>{{0}, {1}, {2}});
        // FAIL() returns from the test instead of throwing, so the catch below does not swallow
        // it. A KeyError, the second failure, would not match that catch and would fail the test
        // as an unexpected exception.
        FAIL() << "no error raised";
    } catch (const orvelle::ValueError& e) {
        EXPECT_STREQ(e.what(), "first failure");
    }
    // Call 0 has the last turn, so the flag can be set here only if the error was held back until
    // that call had run.
    EXPECT_TRUE(side_effect) << "the successful call still ran to the end";
}

TEST(ExecuteThreaded, VoidFunctionRunsEveryCallAndRaises) {
    std::atomic<int> calls{0};
    execute_threaded([&](int n) { calls += n; }, std::vector<std::tuple<int>>{{1}, {2}, {3}});
    EXPECT_EQ(calls, 6);
    EXPECT_THROW(execute_threaded(
                     [&](int n) {
                         if (n == 2) throw orvelle::OSError("boom");
                     },
                     std::vector<std::tuple<int>>{{1}, {2}}),
                 orvelle::OSError);
}

// ---- lock_class_method -----------------------------------------------------------------

namespace {

class Guarded : public orvelle::mail::LockedObject {
  public:
    std::string to_string() const { return "Folder(Work/INBOX)"; }

    // Calls inner() while still holding the lock, so the same thread locks twice. A plain mutex
    // would hang here; a reentrant one gives 41 + 1 = 42.
    int outer() {
        auto lock = lock_class_method(*this);
        return inner() + 1;
    }
    int inner() {
        auto lock = lock_class_method(*this);
        return 41;
    }
    // Leaves by an exception with the lock held, so only the guard's destructor can release it.
    void failing() {
        auto lock = lock_class_method(*this);
        throw orvelle::RuntimeError("fails under the lock");
    }
};

// DEBUG_LOCKS is global state. Restoring it in TearDown keeps a changed value from reaching later
// tests, even when an expectation fails.
class LockDebug : public ::testing::Test {
  protected:
    void SetUp() override { saved_ = orvelle::constants::env().DEBUG_LOCKS; }
    void TearDown() override { orvelle::constants::mutable_env().DEBUG_LOCKS = saved_; }
    bool saved_ = false;
};

}  // namespace

TEST_F(LockDebug, LockIsReentrantAndSharedByTheObjectsOperations) {
    Guarded g;
    EXPECT_EQ(g.outer(), 42);

    // While one thread holds the lock, another thread's operation waits.
    std::atomic<bool> inside{false};
    std::atomic<bool> released{false};
    std::atomic<bool> entered_early{false};
    std::thread holder([&] {
        auto lock = lock_class_method(g);
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Set while the guard is still alive, so a thread that gets the lock after this one must
        // see true.
        released = true;
    });
    while (!inside) std::this_thread::yield();
    // Started only after the holder has reported that it is inside, so this thread cannot win the
    // lock first.
    std::thread other([&] {
        auto lock = lock_class_method(g);
        if (!released) entered_early = true;
    });
    holder.join();
    other.join();
    EXPECT_FALSE(entered_early);
}

TEST_F(LockDebug, DebugLinesAcquireAndReleaseOnlyWhenSwitchedOn) {
    struct Case {
        bool debug_locks;
        bool fails;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {true,
         false,
         {"Acquire lock for Folder(Work/INBOX)", "Release lock for Folder(Work/INBOX)"}},
        // An operation that ends by an error logs no release line.
        {true, true, {"Acquire lock for Folder(Work/INBOX)"}},
        {false, false, {}},
        {false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "debug_locks=" << c.debug_locks << " fails=" << c.fails);
        orvelle::constants::mutable_env().DEBUG_LOCKS = c.debug_locks;
        // A new capture for each case keeps the lines of earlier cases out of the comparison.
        orvelle::testkit::LogCapture capture;
        Guarded g;
        if (c.fails) {
            EXPECT_THROW(g.failing(), orvelle::RuntimeError);
        } else {
            g.inner();
        }
        // Read before the extra inner() call below, which logs lines of its own when the switch is
        // on. That call needs another thread, since this one could re-enter a reentrant lock that
        // was never released.
        EXPECT_EQ(capture.messages("DEBUG"), c.expected);
        // The lock was released either way.
        std::thread([&] { EXPECT_EQ(g.inner(), 41); }).join();
    }
}

TEST_F(LockDebug, TextFormIsNotComputedWhenSwitchedOff) {
    orvelle::constants::mutable_env().DEBUG_LOCKS = false;
    std::recursive_mutex m;
    int described = 0;
    {
        // This form takes a bare mutex and a callable that supplies the text. The scope ends
        // before the count is checked, so both acquiring and releasing are covered.
        auto lock = lock_class_method(m, [&] {
            ++described;
            return std::string("x");
        });
    }
    EXPECT_EQ(described, 0);
}
