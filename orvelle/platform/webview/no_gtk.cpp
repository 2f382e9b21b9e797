/*
 * Provides a make_gtk_backend that throws OSError, so callers still link.
 */
#include "orvelle/platform/webview/webview.hpp"

namespace orvelle::webview {

std::unique_ptr<Backend> make_gtk_backend() {
    throw OSError("This build has no GTK window back end");
}

}  // namespace orvelle::webview
