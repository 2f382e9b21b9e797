// The window registry: the only place that opens, finds and closes desktop windows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvelle/platform/webview/webview.hpp"

namespace orvelle::window {

struct WindowSettings {
    int width, height, x, y;
};

// Chosen once at start-up: the GTK back end in app mode, the headless one otherwise.
void set_backend(std::unique_ptr<webview::Backend> backend);
webview::Backend& backend();

// A window id (UUID text), or nothing in server mode.
std::optional<std::string> create_window(
    const std::string& endpoint = "/", const std::optional<std::string>& unique_key = std::nullopt,
    std::optional<int> width = std::nullopt, std::optional<int> height = std::nullopt,
    std::optional<int> x = std::nullopt, std::optional<int> y = std::nullopt);
void destroy_window(const std::string& id);
void minimize_window(const std::string& id);
void maximize_window(const std::string& id);
void reload_main_window();
// The main window's handle; throws RuntimeError when there is none.
webview::WindowHandle get_main_window();
void destroy_main_window();
// True when `id` names the window that is the main window now.
bool is_main_window(const std::string& id);
webview::Geometry get_main_window_size_position();
std::optional<std::vector<std::string>> create_open_dialog(const std::string& directory,
                                                           bool allow_multiple = true);
void evaluate_js_in_main_window(const std::string& script);

WindowSettings get_window_settings();
void set_window_settings(int width, int height, int left, int top);

// The address a window opens: http://localhost:{port}{endpoint}?window_id={id}.
std::string window_url(int port, const std::string& endpoint, const std::string& id);

}  // namespace orvelle::window
