#pragma once
// A secret store held in memory, for suites that exercise the routes and settings without a
// keyring daemon. Its entries stay readable so that tests can see what was stored.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "orvelle/platform/keyring/keyring.hpp"

namespace orvelle::testing {

class MemoryKeyring : public keyring::Keyring {
  public:
    std::string name() const override { return "memory"; }
    std::optional<std::string> get_password(const std::string& service,
                                            const std::string& username) override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = entries.find({service, username});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    void set_password(const std::string& service, const std::string& username,
                      const std::string& password) override {
        std::lock_guard<std::mutex> lock(mutex);
        entries[{service, username}] = password;
    }
    bool delete_password(const std::string& service, const std::string& username) override {
        std::lock_guard<std::mutex> lock(mutex);
        return entries.erase({service, username}) > 0;
    }
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, std::string> entries;
};

}  // namespace orvelle::testing
