#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "orvelle/platform/webview/webview.hpp"

namespace orvelle::webview {

class GtkBackend;

namespace {

struct WindowState {
    GtkBackend* backend = nullptr;
    WindowHandle handle = 0;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool fullscreen = false;
};

// Whether WebKit could composite on a GPU: a DRM render node this user may open. Without
// one (Xvfb, a virtual machine, a remote X session) its compositing runs in Mesa's software
// rasteriser, which costs the web process tens of megabytes and draws no faster.
bool has_render_node() {
    GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
    if (!dir) return false;
    bool found = false;
    while (const char* name = g_dir_read_name(dir)) {
        std::string path = std::string("/dev/dri/") + name;
        if (g_str_has_prefix(name, "renderD") && ::access(path.c_str(), R_OK | W_OK) == 0) {
            found = true;
            break;
        }
    }
    g_dir_close(dir);
    return found;
}

constexpr unsigned WEB_PROCESS_MEMORY_LIMIT_MB = 100;

// One context for every window, so they share one network process and their caches.
WebKitWebContext* make_context() {
    // WebKit frees its caches, collects the script heap and hands unused memory back to the
    // system when a web process grows past a share of this limit (a third: conservative,
    // half: strict), checked every few seconds instead of every thirty.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, WEB_PROCESS_MEMORY_LIMIT_MB);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    auto* context = WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    // The pages come from our own server on the loopback address: a cache of their resources
    // and of pages gone back from saves nothing worth its memory.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

WebKitSettings* make_settings(bool debug) {
    auto* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, debug);
    if (!has_render_node())
        webkit_settings_set_hardware_acceleration_policy(settings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace

class GtkBackend : public Backend {
  public:
    GtkBackend() : main_thread_(std::this_thread::get_id()) {
        if (!gtk_init_check(nullptr, nullptr)) throw OSError("Cannot open a display for GTK");
    }

    WindowHandle create_window(const WindowOptions& options) override {
        return on_main<WindowHandle>([&] { return create_on_main(options); });
    }

    bool close_window(WindowHandle handle) override {
        return on_main<bool>([&] {
            auto* w = find(handle);
            if (!w) return false;
            gtk_widget_destroy(w->window);
            return true;
        });
    }

    bool minimize(WindowHandle handle) override {
        return on_main<bool>([&] {
            auto* w = find(handle);
            if (!w) return false;
            gtk_window_iconify(GTK_WINDOW(w->window));
            return true;
        });
    }

    bool toggle_fullscreen(WindowHandle handle) override {
        return on_main<bool>([&] {
            auto* w = find(handle);
            if (!w) return false;
            // Our own flag flips at once, so two quick requests enter and leave full screen
            // even before the window manager has answered the first.
            w->fullscreen = !w->fullscreen;
            if (w->fullscreen)
                gtk_window_fullscreen(GTK_WINDOW(w->window));
            else
                gtk_window_unfullscreen(GTK_WINDOW(w->window));
            return true;
        });
    }

    bool is_fullscreen(WindowHandle handle) override {
        return on_main<bool>([&] {
            auto* w = find(handle);
            return w && w->fullscreen;
        });
    }

    void evaluate_js(WindowHandle handle, const std::string& script) override {
        on_main<bool>([&] {
            auto* w = find(handle);
            if (!w) throw WindowGoneError("The window no longer exists");
            webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
            return true;
        });
    }

    Geometry geometry(WindowHandle handle) override {
        return on_main<Geometry>([&] {
            auto* w = find(handle);
            if (!w) throw WindowGoneError("The window no longer exists");
            Geometry g;
            gtk_window_get_position(GTK_WINDOW(w->window), &g.left, &g.top);
            gtk_window_get_size(GTK_WINDOW(w->window), &g.width, &g.height);
            return g;
        });
    }

    std::optional<std::vector<std::string>> open_file_dialog(WindowHandle parent,
                                                             const std::string& directory,
                                                             bool allow_multiple) override {
        return on_main<std::optional<std::vector<std::string>>>(
            [&]() -> std::optional<std::vector<std::string>> {
                auto* w = find(parent);
                GtkWidget* dialog = gtk_file_chooser_dialog_new(
                    "Open", w ? GTK_WINDOW(w->window) : nullptr, GTK_FILE_CHOOSER_ACTION_OPEN,
                    "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
                auto* chooser = GTK_FILE_CHOOSER(dialog);
                gtk_file_chooser_set_select_multiple(chooser, allow_multiple);
                if (!directory.empty())
                    gtk_file_chooser_set_current_folder(chooser, directory.c_str());
                std::optional<std::vector<std::string>> result;
                if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
                    result.emplace();
                    GSList* files = gtk_file_chooser_get_filenames(chooser);
                    for (GSList* it = files; it; it = it->next) {
                        result->emplace_back(static_cast<char*>(it->data));
                        g_free(it->data);
                    }
                    g_slist_free(files);
                }
                gtk_widget_destroy(dialog);
                return result;
            });
    }

    void run(bool debug) override {
        debug_ = debug;
        // The main window was made before the loop, and so before the switch was known.
        if (settings_) webkit_settings_set_enable_developer_extras(settings_, debug);
        if (open_ == 0) return;
        running_ = true;
        gtk_main();
        running_ = false;
    }

  private:
    template <typename R, typename F>
    R on_main(F&& fn) {
        if (std::this_thread::get_id() == main_thread_) return fn();
        // An idle source always runs on the loop's own thread; invoking the context
        // directly could run toolkit code here when no loop owns it yet.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
        auto future = task->get_future();
        auto* boxed = new std::function<void()>([task] { (*task)(); });
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* f = static_cast<std::function<void()>*>(data);
                (*f)();
                delete f;
                return G_SOURCE_REMOVE;
            },
            boxed, nullptr);
        return future.get();
    }

    WindowState* find(WindowHandle handle) {
        auto it = windows_.find(handle);
        return it == windows_.end() ? nullptr : it->second.get();
    }

    WindowHandle create_on_main(const WindowOptions& o) {
        auto state = std::make_unique<WindowState>();
        state->backend = this;
        state->handle = ++next_handle_;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), o.width.value_or(800),
                                    o.height.value_or(600));
        if (o.x && o.y) gtk_window_move(GTK_WINDOW(window), *o.x, *o.y);
        if (o.frameless) gtk_window_set_decorated(GTK_WINDOW(window), FALSE);

        if (!context_) context_ = make_context();
        if (!settings_) settings_ = make_settings(debug_);
        // Related to an open window's view, a new window shares its web process: one page
        // more in a process that runs already, not a process of its own.
        WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second->view;
        auto* view =
            WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                   "settings", settings_, nullptr)
                                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                   "settings", settings_, nullptr));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        webkit_web_view_load_uri(view, o.url.c_str());

        state->window = window;
        state->view = view;
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             auto* s = static_cast<WindowState*>(data);
                             s->backend->forget(s->handle);
                         }),
                         state.get());
        g_signal_connect(window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) {
                             auto* s = static_cast<WindowState*>(data);
                             if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)
                                 s->fullscreen =
                                     (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                             return FALSE;
                         }),
                         state.get());
        gtk_widget_show_all(window);
        WindowHandle handle = state->handle;
        windows_[handle] = std::move(state);
        ++open_;
        return handle;
    }

    void forget(WindowHandle handle) {
        windows_.erase(handle);
        if (--open_ == 0 && running_) gtk_main_quit();
    }

    WebKitWebContext* context_ = nullptr;  // made with the first window, kept
    WebKitSettings* settings_ = nullptr;
    std::thread::id main_thread_;
    std::map<WindowHandle, std::unique_ptr<WindowState>> windows_;  // main thread only
    WindowHandle next_handle_ = 0;
    int open_ = 0;
    bool running_ = false;
    bool debug_ = false;
};

}  // namespace orvelle::webview

// Entry point of the loadable module; the caller owns the result.
extern "C" __attribute__((visibility("default"))) orvelle::webview::Backend*
orvelle_make_gtk_backend() {
    return new orvelle::webview::GtkBackend();
}
