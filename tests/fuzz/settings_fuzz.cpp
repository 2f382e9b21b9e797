// Settings validation, migration, merge and the file format on arbitrary JSON.
// Invariants: only Orvelle's own error kinds escape validation and migration, a migrated
// record needs no second migration, a merge is idempotent, and the file format reads
// back as the same record.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "orvelle/errors.hpp"
#include "orvelle/secrets.hpp"
#include "orvelle/settings/model.hpp"
#include "orvelle/settings/store.hpp"

namespace {

using orvelle::Json;

// Keeps fuzzing in memory: the migration's passwords land here, not on disk.
class MemoryKeyring final : public orvelle::keyring::Keyring {
  public:
    std::string name() const override { return "memory"; }
    std::optional<std::string> get_password(const std::string& s, const std::string& u) override {
        auto it = entries_.find({s, u});
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }
    void set_password(const std::string& s, const std::string& u, const std::string& p) override {
        entries_[{s, u}] = p;
    }
    bool delete_password(const std::string& s, const std::string& u) override {
        return entries_.erase({s, u}) > 0;
    }

  private:
    std::map<std::pair<std::string, std::string>, std::string> entries_;
};

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        orvelle::secrets::use_store(std::make_unique<MemoryKeyring>());
        return true;
    }();
    (void)ready;

    Json value = Json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;

    try {
        orvelle::settings::validate_settings(value);
    } catch (const orvelle::Error&) {
    }

    check(Json::parse(orvelle::settings::format_settings_file(value)) == value);

    Json merged = orvelle::settings::get_default_settings();
    if (value.is_object()) {
        orvelle::settings::merge_settings(merged, value);
        check(orvelle::settings::merge_settings(merged, value).empty());
    }

    Json migrated = value;
    try {
        if (orvelle::settings::fix_any_old_setings(migrated))
            check(!orvelle::settings::fix_any_old_setings(migrated));
    } catch (const orvelle::Error&) {
    }
    return 0;
}
