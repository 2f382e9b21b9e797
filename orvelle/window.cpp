/*
 * Opens, tracks and closes the app's windows by id, and stores the main window's geometry between
 * runs. create_window makes an id, has the backend open the window and records its handle; later
 * calls look the handle up by id, or first by the unique name "main". The two maps share one lock,
 * which is not recursive, so code that holds it uses destroy_locked rather than destroy_window.
 * The geometry file has its own write lock and does not touch the registry.
 */
#include "orvelle/window.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "orvelle/ascii.hpp"
#include "orvelle/errors.hpp"
#include "orvelle/json.hpp"
#include "orvelle/log.hpp"
#include "orvelle/settings/atomic_file.hpp"
#include "orvelle/settings/constants.hpp"

namespace fs = std::filesystem;

namespace orvelle::window {

namespace {

// A name leads to an id and the id to a handle. Destroying a window removes only its ID_TO_WINDOW
// entry; the name keeps pointing at the old id until a new window takes it over. Look-ups by name
// must therefore expect an id without a handle.
struct Registry {
    std::mutex lock;  // guards both maps
    std::map<std::string, webview::WindowHandle> ID_TO_WINDOW;
    std::map<std::string, std::string> UNIQUE_NAME_TO_ID;
    std::unique_ptr<webview::Backend> backend;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Kept apart from the registry lock, so a file write does not hold up window calls.
std::mutex settings_write_lock;

// Caller holds the registry lock.
void destroy_locked(Registry& r, const std::string& id) {
    auto it = r.ID_TO_WINDOW.find(id);
    if (it != r.ID_TO_WINDOW.end()) {
        // Copied out because the erase invalidates the iterator. The entry goes even when the
        // backend then reports that it closed nothing, in which case the warning below is logged
        // as for an unknown id.
        auto handle = it->second;
        r.ID_TO_WINDOW.erase(it);
        if (r.backend && r.backend->close_window(handle)) return;
    }
    log::warning("Tried to destroy non-existant window: " + id);
}

std::string optional_text(const std::optional<int>& v) {
    return v ? std::to_string(*v) : "None";
}

}  // namespace

void set_backend(std::unique_ptr<webview::Backend> b) {
    registry().backend = std::move(b);
}

webview::Backend& backend() {
    auto& r = registry();
    if (!r.backend) r.backend = webview::make_headless_backend();
    return *r.backend;
}

std::string window_url(int port, const std::string& endpoint, const std::string& id) {
    return "http://localhost:" + std::to_string(port) + endpoint + "?window_id=" + id;
}

std::optional<std::string> create_window(const std::string& endpoint,
                                         const std::optional<std::string>& unique_key,
                                         std::optional<int> width, std::optional<int> height,
                                         std::optional<int> x, std::optional<int> y) {
    const auto& env = constants::env();
    if (!env.IS_APP) {
        log::warning("Cannot open window in server mode!");
        return std::nullopt;
    }
    // Made before the window exists because the URL carries it, which lets the page name its own
    // window in later calls.
    std::string id = constants::uuid4();
    webview::WindowOptions options;
    options.title = constants::APP_NAME;
    options.url = window_url(env.SERVER_PORT, endpoint, id);
    options.frameless = env.FRAMELESS;
    options.easy_drag = false;
    options.text_select = true;
    options.width = width;
    options.height = height;
    options.x = x;
    options.y = y;
    log::debug("Opening window (#" + id + ") url=" + endpoint + " kwargs={'width': " +
               optional_text(width) + ", 'height': " + optional_text(height) +
               ", 'x': " + optional_text(x) + ", 'y': " + optional_text(y) + "}");

    auto& r = registry();
    // Called for its side effect: it creates the headless backend if none was set, so that
    // r.backend can be used directly below.
    backend();
    // Held from the look-up of the old keyed window to the recording of the new one, so two
    // openings with one key leave exactly one window registered under it.
    std::lock_guard<std::mutex> guard(r.lock);
    if (unique_key) {
        auto old = r.UNIQUE_NAME_TO_ID.find(*unique_key);
        if (old != r.UNIQUE_NAME_TO_ID.end()) destroy_locked(r, old->second);
    }
    auto handle = r.backend->create_window(options);
    // Recorded only once the backend has returned a handle, so a creation that throws adds no
    // entry.
    r.ID_TO_WINDOW[id] = handle;
    if (unique_key) r.UNIQUE_NAME_TO_ID[*unique_key] = id;
    return id;
}

void destroy_window(const std::string& id) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    destroy_locked(r, id);
}

void minimize_window(const std::string& id) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.ID_TO_WINDOW.find(id);
    if (it == r.ID_TO_WINDOW.end()) {
        log::warning("Tried to minimize non-existant window: " + id);
        return;
    }
    // Runs under the lock, so no other thread can destroy the window through this module between
    // the look-up and the call.
    r.backend->minimize(it->second);
}

void maximize_window(const std::string& id) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.ID_TO_WINDOW.find(id);
    if (it == r.ID_TO_WINDOW.end()) {
        log::warning("Tried to maximize non-existant window: " + id);
        return;
    }
    // Toggles rather than sets a state, so callers cannot use it to make sure that a window is
    // maximized.
    r.backend->toggle_fullscreen(it->second);
}

// The two errors tell apart a main window that was never opened from one that was opened and since
// destroyed. The lock is let go on return, so the handle can go stale before the caller uses it.
webview::WindowHandle get_main_window() {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = r.UNIQUE_NAME_TO_ID.find("main");
    if (key == r.UNIQUE_NAME_TO_ID.end()) throw RuntimeError("No main window exists");
    auto it = r.ID_TO_WINDOW.find(key->second);
    if (it == r.ID_TO_WINDOW.end()) throw RuntimeError("The main window was closed");
    return it->second;
}

void destroy_main_window() {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = r.UNIQUE_NAME_TO_ID.find("main");
    if (key == r.UNIQUE_NAME_TO_ID.end()) throw RuntimeError("No main window exists");
    // Unlike get_main_window, a main window that is already closed brings only a warning here, not
    // an exception.
    destroy_locked(r, key->second);
}

bool is_main_window(const std::string& id) {
    auto& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto key = r.UNIQUE_NAME_TO_ID.find("main");
    // Compares ids only, so it stays true for a main window that has been destroyed, until another
    // one takes the name.
    return key != r.UNIQUE_NAME_TO_ID.end() && key->second == id;
}

void evaluate_js_in_main_window(const std::string& script) {
    backend().evaluate_js(get_main_window(), script);
}

void reload_main_window() {
    // Does nothing in server mode, where create_window opens no windows; in app mode a missing
    // main window raises RuntimeError.
    if (!constants::env().IS_APP) return;
    evaluate_js_in_main_window("window.location.reload()");
}

webview::Geometry get_main_window_size_position() {
    return backend().geometry(get_main_window());
}

std::optional<std::vector<std::string>> create_open_dialog(const std::string& directory,
                                                           bool allow_multiple) {
    return backend().open_file_dialog(get_main_window(), directory, allow_multiple);
}

WindowSettings get_window_settings() {
    WindowSettings s{constants::DEFAULT_WINDOW_WIDTH, constants::DEFAULT_WINDOW_HEIGHT,
                     constants::DEFAULT_WINDOW_LEFT, constants::DEFAULT_WINDOW_TOP};
    const std::string& path = constants::env().WINDOW_CACHE_FILE;
    // No saved file is a normal case and gives the defaults without a warning.
    if (!fs::exists(path)) return s;
    Json data;
    try {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        data = Json::parse(text.str());
    } catch (const std::exception& e) {
        // The main window must open even when the saved geometry is unreadable.
        log::warning("Ignoring unreadable window settings: " + std::string(e.what()));
        return s;
    }
    log::debug("Loaded window settings: " + dump_json(data));
    if (!data.is_object()) return s;
    for (auto it = data.begin(); it != data.end(); ++it) {
        std::string key = it.key();
        if (key.rfind("WINDOW_", 0) == 0) {
            // Takes the part between the first and second underscore: "WINDOW_WIDTH" has no second
            // one and gives "width", while "WINDOW_X_POS" has them at 6 and 8, so one character is
            // cut out, giving "x". The file itself is not rewritten here.
            size_t first = key.find('_');
            size_t second = key.find('_', first + 1);
            key = ascii_lower(key.substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
            log::warning("Updated old window setting: WINDOW_" + key + " -> " + key);
        }
        // A value that is not an integer, 800.0 included, leaves the default for that field in
        // place; the other fields are still read.
        if (!it.value().is_number_integer()) continue;
        int v = it.value().get<int>();
        if (key == "width")
            s.width = v;
        else if (key == "height")
            s.height = v;
        else if (key == "x")
            s.x = v;
        else if (key == "y")
            s.y = v;
    }
    return s;
}

void set_window_settings(int width, int height, int left, int top) {
    // `left` and `top` are stored as "x" and "y", the names get_window_settings reads back. The
    // values are plain integers, so the hand-built JSON needs no escaping.
    std::string line = "{\"width\": " + std::to_string(width) +
                       ", \"height\": " + std::to_string(height) +
                       ", \"x\": " + std::to_string(left) + ", \"y\": " + std::to_string(top) + "}";
    log::debug("Writing window settings: " + line);
    std::lock_guard<std::mutex> guard(settings_write_lock);
    // Replaced whole, so a crash never leaves half a file.
    settings::write_file_atomically(constants::env().WINDOW_CACHE_FILE, line);
}

}  // namespace orvelle::window
