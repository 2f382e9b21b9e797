// Start-up: environment, HTTP application, server thread, readiness wait, main window,
// monitor, then the window toolkit's loop on the main thread.
#include <httplib.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "orvelle/log.hpp"
#include "orvelle/platform/https/https.hpp"
#include "orvelle/platform/tls/transport.hpp"
#include "orvelle/server/app.hpp"
#include "orvelle/server/views/boot.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/startup.hpp"
#include "orvelle/version.hpp"
#include "orvelle/window.hpp"

using namespace orvelle;

namespace {

[[noreturn]] void exit_process(int status) {
    // Background threads end with the process; nothing else needs closing.
    std::fflush(nullptr);
    ::_exit(status);
}

// Polls /ping until the server answers below 400; false after ten failed attempts.
bool wait_for_server() {
    const auto& env = constants::env();
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string failure;
        httplib::Client client(constants::SERVER_HOST, env.SERVER_PORT);
        // A program that holds the port and never answers must not hang start-up: each
        // attempt gets a few seconds, enough for a boot that keeps it waiting in the backlog.
        client.set_connection_timeout(std::chrono::seconds(2));
        client.set_read_timeout(std::chrono::seconds(3));
        client.set_write_timeout(std::chrono::seconds(2));
        auto result = client.Get("/ping");
        if (result && result->status < 400) return true;
        if (result) {
            failure = std::to_string(result->status) + " " + reason_phrase(result->status);
        } else {
            failure = "no answer from http://" + std::string(constants::SERVER_HOST) + ":" +
                      std::to_string(env.SERVER_PORT) + "/ping (" +
                      httplib::to_string(result.error()) + " error)";
        }
        log::warning("Waiting for main window: " + failure);
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
    return false;
}

}  // namespace

int main() {
    // A large folder's UID search makes buffers of several megabytes. glibc raises its mmap
    // threshold to the size of each such buffer freed, so later ones come from the heap and
    // stay resident: about 60 MB after a few first pages of a 100,000-message folder, 28 to
    // 30 MB with the mmap threshold fixed at its usual 128 KiB. Below that, a request
    // thread's arena keeps up to 1 MiB free at its top: trimmed at 128 KiB, each cached
    // page gave back its reply's memory (an madvise whose TLB flush interrupts every CPU,
    // about a sixth of the page's time) only to fault it in again on the next request.
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    // Each request thread would get an arena of its own (up to eight per core), and each
    // arena keeps what its thread freed: the heap would grow with the number of threads that
    // ever served a request. Two arenas bound it; on two cores more would rarely be busy.
    ::mallopt(M_ARENA_MAX, 2);

    // 1. The runtime environment, ending with logging.
    try {
        constants::fix_environment();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Orvelle cannot start: %s\n", e.what());
        return 1;
    }
    const auto& env = constants::env();

    // libcurl's global set-up is not safe once other threads run.
    try {
        https::global_init();
    } catch (const std::exception& e) {
        log::critical(std::string("Cannot start: ") + e.what());
        exit_process(1);
    }

    // The window back end lives on the main thread and must exist before any window.
    if (env.IS_APP) {
        try {
            window::set_backend(webview::make_gtk_backend());
        } catch (const std::exception& e) {
            log::critical(std::string("Cannot start the window toolkit: ") + e.what());
            exit_process(1);
        }
    } else {
        window::set_backend(webview::make_headless_backend());
    }

    // 2. The HTTP application (on the socket that already listens in app mode).
    auto app = std::make_shared<server::App>(constants::take_bound_server());

    // 3. The banner. A broken version record ends start-up here, logged like any other
    // start-up failure.
    std::string version;
    try {
        version = get_version();
    } catch (const std::exception& e) {
        log::critical(std::string("Cannot start: the version record is unreadable: ") + e.what());
        exit_process(1);
    }
    log::info_lines("\n#\n# Booting Orvelle " + version + "\n#");

    // In app mode, start-up work that can wait does until the main window shows its first
    // rows (or ten seconds passed): the window, its page and the first folder page come first.
    if (env.IS_APP) startup::hold_until_first_paint(std::chrono::seconds(10));
    // The first request to a mail server would wait for the TLS context and its trusted
    // roots; made ahead, they are ready when the user first reaches for mail beyond the cache.
    startup::after_first_paint("Warm-up", [] { tls::prepare_client_context(); });
    // What the start-up's pages and threads freed goes back to the system.
    startup::after_first_paint("Trim", [] { ::malloc_trim(0); });

    // 4. The server thread: boot, then serve.
    auto server_alive = std::make_shared<std::atomic<bool>>(true);
    std::thread server_thread([app, server_alive] {
        pthread_setname_np(pthread_self(), "Server");
        try {
            log::debug("Starting server on " + std::string(constants::SERVER_HOST) + ":" +
                       std::to_string(constants::env().SERVER_PORT));
            app->boot(views::boot_steps());
            app->serve();
        } catch (const std::exception& e) {
            log::exception(std::string("Exception in server thread!: ") + e.what(), e);
        }
        server_alive->store(false);
    });
    server_thread.detach();

    // 5. The readiness wait.
    if (!wait_for_server()) {
        log::critical("Webserver did not start properly!");
        exit_process(2);
    }

    // 6. The main window with the saved geometry.
    auto geometry = window::get_window_settings();
    window::create_window("/", std::string("main"), geometry.width, geometry.height, geometry.x,
                          geometry.y);

    // 7. The monitor closes the main window when the server thread dies.
    std::thread monitor([server_alive] {
        pthread_setname_np(pthread_self(), "Thread monitor");
        while (true) {
            if (!server_alive->load()) {
                log::critical("Thread: Server (background, stopped) died, exiting!");
                // In server mode there is no window whose closing would end the process, and
                // a process that serves nothing must not look alive.
                if (!constants::env().IS_APP) exit_process(1);
                try {
                    window::destroy_main_window();
                } catch (const std::exception& e) {
                    log::warning(std::string("No main window to close: ") + e.what());
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    monitor.detach();

    // 8. The toolkit's loop until the last window closed; 9. exit.
    window::backend().run(env.DEBUG);
    exit_process(0);
}
