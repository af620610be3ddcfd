#pragma once

// The one writer of a project's access groups and trusted networks.
//
// Every change happens under the access configuration's mutex, marks "access.json" for the project's
// debounced save and, for access groups, writes an audit record once the mutex is released. After every
// change of the trusted networks the project receives the address ranges they stand for, and after every
// change of the access groups their rights. The manager keeps no state of its own beyond its hooks, so a
// project may make one wherever it needs it. Readers get copies, never references into the locked record.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <lumo/kivo/access/access_config.hpp>
#include <lumo/kivo/access/access_errors.hpp>
#include <lumo/kivo/access/shared_access_config.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/utils/net/address_ranges.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

using access_group = access_config::access_group_t;

// --- reading, under the configuration's mutex ------------------------------------------------------------

// The rights of the first group of that exact name; empty and 2 "access group not found" when none.
item_access_right_list get_group_rights(shared_access_config_data& config, std::string_view name,
                                        std::error_code& error);
// A copy of the first group of that exact name; an empty group and error 2 when none.
access_group get_access_group(shared_access_config_data& config, std::string_view name, std::error_code& error);
// Copies of all groups in stored order.
std::vector<access_group> list_access_groups(shared_access_config_data& config);

// The ranges the entries stand for, one per entry, in entry order.
std::vector<utils::address_range> to_address_ranges(const std::vector<trusted_network_entry>& entries);

// The access group as audit records show it: {"accessRights", "description" (text or null), "name"}.
lumo::json audit_json(const access_group& group);

class access_manager {
public:
    // What the manager needs of its project.
    struct project_hooks {
        // "access.json" changed; the project saves it a little later. Called with the mutex held.
        std::function<void()> mark_config_dirty;
        // The project's trusted address ranges; called with the configuration's mutex held.
        std::function<void(std::vector<utils::address_range>)> set_trusted_networks;
        // The access groups after a change, for the project's rights lookups; called with the mutex held.
        std::function<void(const std::vector<access_group>&)> groups_changed;
    };

    // `audit` and `logger` may be empty.
    access_manager(shared_access_config config, std::shared_ptr<records::record_sink> audit, project_hooks hooks,
                   std::shared_ptr<spdlog::logger> logger = nullptr);

    // Hands the configured trusted networks to the project; with none configured it logs once that no
    // client will be trusted (the project calls this when it loads).
    void publish_trusted_networks();

    const shared_access_config& config() const noexcept { return config_; }

    // 1 "already exists" when a group of that exact name exists; the description is stored as given
    // (an empty text stays an empty description).
    void create_access_group(std::string name, item_access_right_list rights, std::optional<std::string> description,
                             const records::caller_identity* caller, std::error_code& error);
    // The first group of that name: given rights replace its whole list; a given description replaces
    // it, an empty one removes it. Marks the configuration changed even when nothing was given.
    void modify_access_group(std::string_view name, std::optional<item_access_right_list> rights,
                             std::optional<std::string> description, const records::caller_identity* caller,
                             std::error_code& error);
    // Every group of that exact name; 2 "access group not found" when none.
    void delete_access_group(std::string_view name, const records::caller_identity* caller, std::error_code& error);

    // Trusted networks. Entries are equal when they are of the same kind with equal members; the preset
    // flag takes no part. 1 "already exists", 3 "trusted network not found", 5 "trusted network preset
    // can't be removed" (a preset entry while `allow_presets` is false).
    template <class T>
    void add_trusted_network(const T& entry, bool preset, std::error_code& error) {
        trusted_networks_struct_wrapper<T> stored;
        static_cast<T&>(stored) = entry;
        stored.preset = preset;
        add_trusted_network_entry(trusted_network_entry(std::move(stored)), error);
    }
    template <class T>
    void remove_trusted_network(const T& entry, bool allow_presets, std::error_code& error) {
        trusted_networks_struct_wrapper<T> wanted;
        static_cast<T&>(wanted) = entry;
        remove_trusted_network_entry(trusted_network_entry(std::move(wanted)), allow_presets, error);
    }
    // Overwrites the found entry in place with `replacement` as given (its kind and preset flag included).
    template <class T>
    void replace_trusted_networks(const T& entry, bool allow_presets, trusted_network_entry replacement,
                                  std::error_code& error) {
        trusted_networks_struct_wrapper<T> wanted;
        static_cast<T&>(wanted) = entry;
        replace_trusted_network_entry(trusted_network_entry(std::move(wanted)), allow_presets, std::move(replacement),
                                      error);
    }
    std::vector<trusted_network_entry> list_trusted_networks() const;

private:
    void add_trusted_network_entry(trusted_network_entry entry, std::error_code& error);
    void remove_trusted_network_entry(const trusted_network_entry& wanted, bool allow_presets, std::error_code& error);
    void replace_trusted_network_entry(const trusted_network_entry& wanted, bool allow_presets,
                                       trusted_network_entry replacement, std::error_code& error);
    // With the mutex held.
    void changed_locked();
    void groups_changed_locked();
    void publish_locked();
    void audit(const char* sub_type, const records::caller_identity* caller, lumo::json data) const;

    shared_access_config config_;
    std::shared_ptr<records::record_sink> audit_;
    project_hooks hooks_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace lumo::kivo
