/*
 * Collects the start-up callbacks into one BootSteps value: fake connections, secrets, tables,
 * pages and API routes. Building the list runs none of them; they take effect when the holder of
 * the returned value calls them.
 */
#include "orvelle/server/views/boot.hpp"

#include "orvelle/secrets.hpp"
#include "orvelle/server/mail/connection_mocks.hpp"
#include "orvelle/server/mail/contacts.hpp"
#include "orvelle/server/mail/folder_cache.hpp"
#include "orvelle/server/views/accounts_api.hpp"
#include "orvelle/server/views/contacts_api.hpp"
#include "orvelle/server/views/email_api.hpp"
#include "orvelle/server/views/pages.hpp"
#include "orvelle/server/views/settings_api.hpp"
#include "orvelle/server/views/update_api.hpp"
#include "orvelle/server/views/window_api.hpp"

namespace orvelle::views {

server::BootSteps boot_steps() {
    server::BootSteps steps;
    steps.enable_fake_imap = [] { mail::bootstrap_fake_connections(); };
    steps.prepare_secrets = [] { secrets::prepare(); };
    // The vector keeps push order, so the contacts step comes before the folder cache step.
    steps.create_tables.push_back([] { mail::create_contacts_table(); });
    steps.create_tables.push_back([] { mail::create_folder_cache_tables(); });
    // Registration functions are stored uncalled and need an App when invoked. A route family that
    // is not pushed here is absent from the returned steps.
    steps.register_pages.push_back(register_page_routes);
    steps.register_api.push_back(register_accounts_routes);
    steps.register_api.push_back(register_contacts_routes);
    steps.register_api.push_back(register_email_routes);
    steps.register_api.push_back(register_settings_routes);
    steps.register_api.push_back(register_window_routes);
    steps.register_api.push_back(register_update_routes);
    return steps;
}

}  // namespace orvelle::views
