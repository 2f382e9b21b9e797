// Puts back the process-wide state that engine tests change: the account registry, the
// connection factories and password lookup, this thread's database handles, the
// environment and the held settings record.
#pragma once

#include "orvelle/server/mail/connection.hpp"
#include "orvelle/server/mail/database.hpp"
#include "orvelle/server/mail/service.hpp"
#include "orvelle/settings/constants.hpp"
#include "orvelle/settings/store.hpp"

namespace orvelle::testkit {

// For a fixture's TearDown; `saved` is the environment as SetUp found it.
inline void reset_engine_globals(const constants::Environment& saved) {
    mail::reset_accounts();
    mail::reset_connection_factories();
    mail::reset_password_lookup();
    mail::close_thread_connections();
    constants::mutable_env() = saved;
    settings::reset_settings_for_tests();
}

}  // namespace orvelle::testkit
