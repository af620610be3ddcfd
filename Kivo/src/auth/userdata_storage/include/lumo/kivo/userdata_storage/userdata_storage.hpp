#pragma once

// Free-form key/value data of the users and groups of authentication realms, kept in an SQLite file
// ("userdata.sqlite"): one instance for the server, one per project. Users and groups are registered with their
// realm and GUID; data rows hang off the GUID through foreign keys, so unregistering removes the data.
//
// Values keep the storage class SQLite gives them: booleans and every integer come back as signed 64-bit
// integers, floats as doubles, unsigned values above the signed range as their decimal text, and objects and
// arrays as empty values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/authentication/user_info.hpp>
#include <lumo/sqlite3pp/database.hpp>
#include <lumo/sqlite3pp/result.hpp>

namespace spdlog {
class logger;
}

namespace lumo::kivo {

using user_data_map = key_value_map;

struct group_data_entry {
    iosdk::v2::io_value value;
    std::int64_t priority = 0;
};
using group_data_entries = std::unordered_map<std::string, group_data_entry>;

// Every operation reports failure through `error` (cleared on success) and never throws.
class sqlite_userdata_storage final : public userdata_storage {
public:
    // Opens (creating it when missing), brings the schema to its latest version and prepares every statement.
    // Throws the database error when the file cannot be opened or a schema step fails, and std::runtime_error
    // "failed to update userdata storage" when the stored version cannot be brought up to date.
    sqlite_userdata_storage(const std::filesystem::path& file, std::shared_ptr<spdlog::logger> logger);
    ~sqlite_userdata_storage() override;
    sqlite_userdata_storage(const sqlite_userdata_storage&) = delete;
    sqlite_userdata_storage& operator=(const sqlite_userdata_storage&) = delete;

    // An existing row of the GUID (under any realm) is kept as it is.
    void add_realm_user(std::string_view realm, const iosdk::v2::guid& user, std::error_code& error);
    void add_realm_group(std::string_view realm, const iosdk::v2::guid& group, std::error_code& error);
    void remove_realm_user(const iosdk::v2::guid& user, std::error_code& error);
    void remove_realm_group(const iosdk::v2::guid& group, std::error_code& error);

    // Refused with the foreign-key constraint error for a GUID that is not registered.
    void set_user_value(const iosdk::v2::guid& user, std::string_view key, const iosdk::v2::io_value& value,
                        std::error_code& error);
    void set_group_value(const iosdk::v2::guid& group, std::string_view key, const iosdk::v2::io_value& value,
                         std::int64_t priority, std::error_code& error);
    void delete_user_value(const iosdk::v2::guid& user, std::string_view key, std::error_code& error);
    void delete_group_value(const iosdk::v2::guid& group, std::string_view key, std::error_code& error);
    void clear_user_data(const iosdk::v2::guid& user, std::error_code& error);

    // On failure: an empty result and the error.
    user_data_map load_user_data(const iosdk::v2::guid& user, std::error_code& error);
    group_data_entries load_group_entries(const iosdk::v2::guid& group, std::error_code& error);
    // Each key takes the value of the group with the highest priority for it; on a tie the group that comes
    // first in `groups` wins.
    user_data_map load_group_data(std::span<const iosdk::v2::guid> groups, std::error_code& error);

    // The authentication manager's view of the store.
    void load_user_data(key_value_map& out, const iosdk::v2::guid& user, std::error_code& error) override;
    void load_group_data(key_value_map& out, std::span<const iosdk::v2::guid> groups, std::error_code& error) override;

private:
    struct statements;

    std::shared_ptr<spdlog::logger> logger_;
    sqlite3pp::database db_;
    std::unique_ptr<statements> statements_;
};

}  // namespace lumo::kivo
