#include <dlfcn.h>

#include <filesystem>

#include "orvelle/platform/webview/webview.hpp"

namespace orvelle::webview {

// The GTK back end is a module of its own, loaded only in app mode: server mode then never
// maps the toolkit and the web engine, which start slowly and take tens of megabytes.
std::unique_ptr<Backend> make_gtk_backend() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw OSError("Cannot find the program's directory: " + ec.message());
    auto module = exe.parent_path() / "liborvelle_webview_gtk.so";
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) throw OSError(std::string("Cannot load the window back end: ") + ::dlerror());
    using Factory = Backend* (*)();
    auto factory = reinterpret_cast<Factory>(::dlsym(handle, "orvelle_make_gtk_backend"));
    if (!factory) throw OSError(std::string("Invalid window back end: ") + ::dlerror());
    return std::unique_ptr<Backend>(factory());
}

}  // namespace orvelle::webview
