// Helpers the mail engine shares: fan-out over short-lived threads, and the per-object
// re-entrant lock that serialises an object's guarded operations.
#pragma once

#include <concepts>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace orvelle::mail {

// Runs `function` once per argument tuple, each on a thread of its own, all started
// before any is waited for. Results come back in the order the calls finished, never
// in input order. When any call fails, every thread is still waited for, and then the
// first failure in completion order is rethrown; the other results are dropped.
// A function returning void gives a void result.
template <class Function, class... Args>
auto execute_threaded(Function&& function,
                      const std::vector<std::tuple<Args...>>& argument_tuples) {
    using Result = std::invoke_result_t<Function&, Args&...>;
    constexpr bool is_void = std::is_void_v<Result>;
    using Stored = std::conditional_t<is_void, std::monostate, Result>;
    using Outcome = std::variant<Stored, std::exception_ptr>;

    std::mutex queue_mutex;
    std::vector<Outcome> queue;
    queue.reserve(argument_tuples.size());

    std::vector<std::thread> threads;
    threads.reserve(argument_tuples.size());
    auto join_all = [&threads] {
        for (auto& thread : threads)
            if (thread.joinable()) thread.join();
    };
    try {
        for (const auto& arguments : argument_tuples) {
            threads.emplace_back([&function, &queue_mutex, &queue, arguments]() mutable {
                Outcome outcome;
                try {
                    if constexpr (is_void) {
                        std::apply(function, arguments);
                        outcome.template emplace<0>();
                    } else {
                        outcome.template emplace<0>(std::apply(function, arguments));
                    }
                } catch (...) {
                    outcome.template emplace<1>(std::current_exception());
                }
                std::lock_guard<std::mutex> lock(queue_mutex);
                queue.push_back(std::move(outcome));
            });
        }
    } catch (...) {
        // Could not start every thread: the started ones reference this frame.
        join_all();
        throw;
    }
    join_all();

    for (auto& outcome : queue)
        if (outcome.index() == 1) std::rethrow_exception(std::get<1>(outcome));

    if constexpr (is_void) {
        return;
    } else {
        std::vector<Result> results;
        results.reserve(queue.size());
        for (auto& outcome : queue) results.push_back(std::move(std::get<0>(outcome)));
        return results;
    }
}

// Scoped hold of an object's re-entrant lock. With ORVELLE_DEBUG_LOCKS on it logs
// "Acquire lock for {object}" before waiting and "Release lock for {object}" after
// releasing, the latter only when the guarded operation did not end by an error.
class MethodLock {
  public:
    using Describe = std::function<std::string()>;

    MethodLock(std::recursive_mutex& mutex, Describe describe);
    ~MethodLock();
    MethodLock(const MethodLock&) = delete;
    MethodLock& operator=(const MethodLock&) = delete;
    MethodLock(MethodLock&&) = delete;
    MethodLock& operator=(MethodLock&&) = delete;

  private:
    std::recursive_mutex& mutex_;
    std::string object_;  // text form, only filled when lock debugging is on
    bool debug_;
    int uncaught_at_entry_;
};

// Gives an object the one re-entrant lock shared by all of its guarded operations.
class LockedObject {
  public:
    std::recursive_mutex& class_lock() const { return class_lock_; }

  private:
    mutable std::recursive_mutex class_lock_;
};

// The guard for one operation; `describe` gives the object's text form and is only
// called when lock debugging is on. Usage:
//     auto lock = lock_class_method(class_lock(), [this] { return to_string(); });
[[nodiscard]] inline MethodLock lock_class_method(std::recursive_mutex& mutex,
                                                  MethodLock::Describe describe) {
    return MethodLock(mutex, std::move(describe));
}

// The same for an object that derives from LockedObject and has a to_string() text form.
template <class Object>
requires requires(const Object& o) {
    o.class_lock();
    { o.to_string() } -> std::convertible_to<std::string>;
}
[[nodiscard]] MethodLock lock_class_method(const Object& object) {
    return lock_class_method(object.class_lock(),
                             [&object] { return std::string(object.to_string()); });
}

}  // namespace orvelle::mail
