// Everything the server boot registers: pages, API families, tables. Start-up and the tests
// that walk the route table share this one list.
#pragma once

#include "orvelle/server/app.hpp"

namespace orvelle::views {

server::BootSteps boot_steps();

}  // namespace orvelle::views
