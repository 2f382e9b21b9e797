#include "orvelle/server/request_threads.hpp"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvelle::server {

namespace {

class RequestThreads {
  public:
    static constexpr int KEPT_IDLE = 8;

    // Never destroyed: detached threads wait on it until the process ends.
    static RequestThreads& instance() {
        static auto* threads = new RequestThreads();
        return *threads;
    }

    void run(std::function<void()> fn) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (idle_ > 0) {
                // Each queued connection has an idle thread of its own set aside for it.
                --idle_;
                queued_.push_back(std::move(fn));
                ready_.notify_one();
                return;
            }
        }
        std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
    }

  private:
    void work(std::function<void()> fn) {
        for (;;) {
            fn();
            fn = nullptr;  // the connection's state goes now, not when the next one comes
            std::unique_lock<std::mutex> lock(mutex_);
            if (idle_ >= KEPT_IDLE) return;
            ++idle_;
            ready_.wait(lock, [this] { return !queued_.empty(); });
            fn = std::move(queued_.front());
            queued_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queued_;
    int idle_ = 0;
};

class ThreadPerConnection : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override {
        RequestThreads::instance().run(std::move(fn));
    }
    void shutdown() override {}
};

}  // namespace

httplib::TaskQueue* new_request_task_queue() {
    return new ThreadPerConnection();
}

}  // namespace orvelle::server
