/*
 * Implements the window interface for a process without a display. Opening a window throws, calls
 * on a handle return false or throw because no handle was ever issued, and the event loop is an
 * endless wait that blocks the calling thread.
 */
#include <condition_variable>
#include <mutex>

#include "orvelle/platform/webview/webview.hpp"

namespace orvelle::webview {

namespace {

class HeadlessBackend : public Backend {
  public:
    WindowHandle create_window(const WindowOptions&) override {
        throw OSError("No windows can be opened without a display");
    }
    bool close_window(WindowHandle) override { return false; }
    bool minimize(WindowHandle) override { return false; }
    bool toggle_fullscreen(WindowHandle) override { return false; }
    bool is_fullscreen(WindowHandle) override { return false; }
    void evaluate_js(WindowHandle, const std::string&) override {
        throw WindowGoneError("No window");
    }
    Geometry geometry(WindowHandle) override { throw WindowGoneError("No window"); }
    std::optional<std::vector<std::string>> open_file_dialog(WindowHandle, const std::string&,
                                                             bool) override {
        throw WindowGoneError("No window");
    }
    void run(bool) override {
        // Server mode: the process serves for as long as the main thread lives.
        std::mutex m;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(m);
        // The predicate stays false, so a spurious wake-up goes back to sleep. Nothing can notify
        // the variable, which is local to this call, so the call does not return.
        never.wait(lock, [] { return false; });
    }
};

}  // namespace

std::unique_ptr<Backend> make_headless_backend() {
    return std::make_unique<HeadlessBackend>();
}

}  // namespace orvelle::webview
