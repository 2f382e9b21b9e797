// Desktop web-view windows behind one interface: a GTK + WebKitGTK back end and a
// headless one for server mode. Every call may come from any thread; the GTK back end
// carries it out on the main loop and hands the result back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/errors.hpp"

namespace orvelle::webview {

struct WindowOptions {
    std::string title;
    std::string url;
    bool frameless = false;
    bool easy_drag = false;
    bool text_select = true;
    std::optional<int> width, height, x, y;
};

struct Geometry {
    int left = 0, top = 0, width = 0, height = 0;
};

using WindowHandle = std::uint64_t;

// The window a handle names has been closed already.
ORVELLE_ERROR_KIND(WindowGoneError, Error);

class Backend {
  public:
    virtual ~Backend() = default;
    virtual WindowHandle create_window(const WindowOptions& options) = 0;
    // False when the window no longer exists (closed by the user, say).
    virtual bool close_window(WindowHandle window) = 0;
    virtual bool minimize(WindowHandle window) = 0;
    virtual bool toggle_fullscreen(WindowHandle window) = 0;
    virtual bool is_fullscreen(WindowHandle window) = 0;
    virtual void evaluate_js(WindowHandle window, const std::string& script) = 0;
    virtual Geometry geometry(WindowHandle window) = 0;
    // Chosen paths in the dialog's order, or nothing when cancelled.
    virtual std::optional<std::vector<std::string>> open_file_dialog(WindowHandle parent,
                                                                     const std::string& directory,
                                                                     bool allow_multiple) = 0;
    // Runs the event loop on the calling (main) thread until the last window closed.
    virtual void run(bool debug) = 0;
};

// Needs a display; throws OSError when the toolkit cannot start.
std::unique_ptr<Backend> make_gtk_backend();
// Opens no windows; its loop just keeps the process alive.
std::unique_ptr<Backend> make_headless_backend();

}  // namespace orvelle::webview
