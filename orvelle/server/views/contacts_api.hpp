#pragma once

namespace orvelle::server {
class App;
}

namespace orvelle::views {

// POST /api/contacts, PUT and DELETE /api/contacts/<contact_id>, GET /contact-icon/<email>.
void register_contacts_routes(server::App& app);

}  // namespace orvelle::views
