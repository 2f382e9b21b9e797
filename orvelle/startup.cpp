#include "orvelle/startup.hpp"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "orvelle/log.hpp"

namespace orvelle::startup {

namespace {

struct Gate {
    std::mutex mutex;
    std::condition_variable released_cv;
    bool held = false;
    bool released = false;
    bool painted = false;
    unsigned generation = 0;  // a reset ends the wait of an earlier hold
    std::vector<std::pair<std::string, std::function<void()>>> waiting;
};

Gate& gate() {
    static Gate g;
    return g;
}

void run_detached(std::string name, std::function<void()> work) {
    std::thread([name = std::move(name), work = std::move(work)] {
        // Thread names are at most 15 characters.
        pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
        try {
            work();
        } catch (const std::exception& e) {
            log::warning(name + " failed: " + e.what());
        }
    }).detach();
}

// Caller holds the gate's mutex; the work starts after it is let go.
std::vector<std::pair<std::string, std::function<void()>>> release_locked(Gate& g) {
    g.released = true;
    g.released_cv.notify_all();
    return std::exchange(g.waiting, {});
}

}  // namespace

void hold_until_first_paint(std::chrono::milliseconds limit) {
    auto& g = gate();
    unsigned generation;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.held || g.released) return;
        g.held = true;
        generation = g.generation;
    }
    // Ends with the release, whoever makes it.
    std::thread([limit, generation] {
        pthread_setname_np(pthread_self(), "Paint wait");
        auto& g = gate();
        std::unique_lock<std::mutex> lock(g.mutex);
        if (g.released_cv.wait_for(lock, limit,
                                   [&] { return g.released || g.generation != generation; }))
            return;
        log::warning("No first paint of the main window after " + std::to_string(limit.count()) +
                     " ms; starting the held start-up work");
        auto work = release_locked(g);
        lock.unlock();
        for (auto& [name, fn] : work) run_detached(std::move(name), std::move(fn));
    }).detach();
}

void after_first_paint(const std::string& name, std::function<void()> work) {
    auto& g = gate();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.held && !g.released) {
            g.waiting.emplace_back(name, std::move(work));
            return;
        }
    }
    run_detached(name, std::move(work));
}

void wait_for_first_paint() {
    auto& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    g.released_cv.wait(lock, [&] { return !g.held || g.released; });
}

bool first_paint() {
    auto& g = gate();
    std::unique_lock<std::mutex> lock(g.mutex);
    if (g.painted) return false;
    g.painted = true;
    auto work = release_locked(g);
    lock.unlock();
    for (auto& [name, fn] : work) run_detached(std::move(name), std::move(fn));
    return true;
}

void reset_for_tests() {
    auto& g = gate();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.held = false;
    g.released = false;
    g.painted = false;
    g.waiting.clear();
    ++g.generation;
    g.released_cv.notify_all();
}

namespace {

long long boot_clock_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Taken while the program's statics are set up, a few milliseconds after exec.
const long long LOADED_MS = boot_clock_ms();

// The kernel's record of the start, or -1.
long long kernel_start_ms() {
    // Field 22 of /proc/self/stat: the start in clock ticks since boot, on the boot-time
    // clock. The command name (field 2) may hold spaces, so count from its closing ")".
    std::ifstream in("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long start_ticks = 0;
    // After ")": field 3 (state) is the first; field 22 is the twentieth.
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) start_ticks = std::stoull(field);
    if (start_ticks == 0) return -1;
    return static_cast<long long>(start_ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

}  // namespace

long long ms_since_process_start() {
    // The kernel dates a process from its fork, which a launcher can make long before the
    // exec (a script that builds, then execs the program): past a second before our
    // statics, the statics' own time is the truer start.
    long long start = kernel_start_ms();
    if (start < 0 || LOADED_MS - start > 1000) start = LOADED_MS;
    return boot_clock_ms() - start;
}

}  // namespace orvelle::startup
