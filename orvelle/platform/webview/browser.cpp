/*
 * Hands a URL to the desktop's default application through GIO and returns whether the launch
 * succeeded.
 */
#include <gio/gio.h>

#include "orvelle/platform/webview/webview.hpp"

namespace orvelle::webview {

bool open_in_browser(const std::string& url) {
    GError* error = nullptr;
    gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return ok;
}

}  // namespace orvelle::webview
