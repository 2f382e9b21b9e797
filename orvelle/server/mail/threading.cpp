/*
 * Holds a recursive mutex from construction to destruction; the constructor also keeps the debug
 * flag, object text and exception count that the destructor's logging relies on.
 */
#include "orvelle/server/mail/threading.hpp"

#include "orvelle/log.hpp"
#include "orvelle/settings/constants.hpp"

namespace orvelle::mail {

MethodLock::MethodLock(std::recursive_mutex& mutex, Describe describe)
    : mutex_(mutex),
      debug_(constants::env().DEBUG_LOCKS),
      uncaught_at_entry_(std::uncaught_exceptions()) {
    if (debug_) {
        object_ = describe ? describe() : std::string();
        log::debug("Acquire lock for " + object_);
    }
    mutex_.lock();
}

MethodLock::~MethodLock() {
    mutex_.unlock();
    // An operation that ends by an error leaves no release line.
    if (debug_ && std::uncaught_exceptions() <= uncaught_at_entry_) {
        // Destructors are noexcept, so an exception from the log call would terminate the process.
        try {
            log::debug("Release lock for " + object_);
        } catch (...) {
        }
    }
}

}  // namespace orvelle::mail
