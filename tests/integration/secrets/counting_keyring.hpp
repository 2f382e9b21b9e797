// Wraps a real back end and counts the calls that reach it, so tests can tell how often
// the secret store read, wrote and deleted.
#pragma once

#include <atomic>
#include <memory>

#include "orvelle/platform/keyring/keyring.hpp"

namespace orvelle::testing {

class CountingKeyring final : public keyring::Keyring {
  public:
    explicit CountingKeyring(std::unique_ptr<keyring::Keyring> inner) : inner_(std::move(inner)) {}

    std::string name() const override { return inner_->name(); }
    std::optional<std::string> get_password(const std::string& service,
                                            const std::string& username) override {
        ++gets;
        return inner_->get_password(service, username);
    }
    void set_password(const std::string& service, const std::string& username,
                      const std::string& password) override {
        ++sets;
        inner_->set_password(service, username, password);
    }
    bool delete_password(const std::string& service, const std::string& username) override {
        ++deletes;
        return inner_->delete_password(service, username);
    }

    std::atomic<int> gets{0}, sets{0}, deletes{0};

  private:
    std::unique_ptr<keyring::Keyring> inner_;
};

}  // namespace orvelle::testing
