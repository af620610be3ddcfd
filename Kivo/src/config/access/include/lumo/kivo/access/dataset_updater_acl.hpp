#pragma once

// Brings the built-in rules of a project's API access list to their latest version ("acl" dataset).
// Every step adds rules for new commands; a grant never overrides a value the group already has.

#include <lumo/kivo/access/shared_access_config.hpp>
#include <lumo/kivo/dataset/dataset_updater.hpp>

namespace lumo::kivo {

class dataset_updater_acl : public dataset_updater {
public:
    // The configuration must outlive the updater.
    explicit dataset_updater_acl(shared_access_config_data& config) noexcept : config_(&config) {}

    // defaults_version, or the smallest 64-bit value when the list carries none: no step leads from
    // there, so such a list is reported and left untouched.
    std::int64_t get_version() override;
    void set_version(std::int64_t version) override;
    std::int64_t latest_version() override { return 19; }
    bool can_update(std::int64_t version) override;
    std::int64_t next_version(std::int64_t version) override;
    std::int64_t update(std::int64_t version) override;

private:
    shared_access_config_data* config_;
};

}  // namespace lumo::kivo
