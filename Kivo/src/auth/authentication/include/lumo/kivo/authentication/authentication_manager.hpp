#pragma once

// The authentication service of one scope (the server, or one project): its realms in priority order headed by
// the loaded plug-ins and ending with the built-in groups realm, the key that signs its tokens, logins, group
// resolution and access rights. Every operation that waits for a realm is a coroutine awaited on the caller's
// executor; the manager starts no threads.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/awaitable.hpp>

#include <lumo/iosdk/v2/config/store.hpp>
#include <lumo/kivo/authentication/auth_backend_context.hpp>
#include <lumo/kivo/authentication/authentication_realm.hpp>
#include <lumo/kivo/authentication/errors.hpp>
#include <lumo/kivo/authentication/token_key.hpp>
#include <lumo/kivo/authentication/user_info.hpp>
#include <lumo/kivo/io_access/access_rights.hpp>
#include <lumo/kivo/records/records.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::kivo {

// What a manager is given by its owner.
struct authentication_scope {
    std::shared_ptr<spdlog::logger> logger;         // the manager's own ("…>auth")
    std::shared_ptr<records::record_sink> records;  // where realm records go; may be empty
    std::filesystem::path key_directory;            // holds "token-privkey.pem"
    userdata_storage* user_data_storage = nullptr;  // not owned; may be null
    std::shared_ptr<const realm_environment> environment;
};

// A realm option object ({"key": JSON value}) as the plug-in's configuration store.
iosdk::v2::config::store read_config_store(const std::map<std::string, lumo::json, std::less<>>& options);

// The library file a configured library name stands for: only the bare name counts (any directory part, also a
// Windows one, is dropped, and a ".dll" suffix), resolved in the plug-in directory as "lib<name>.so" (or the name
// itself when it already ends in ".so"). Refuses "", "." and "..".
std::filesystem::path resolve_realm_library(const std::filesystem::path& plugin_directory, std::string_view configured,
                                            std::error_code& error);
// Realm names that cannot escape a data area: not "", ".", "..", and without "/", "\" or NUL; nor ">:".
bool is_valid_realm_name(std::string_view name) noexcept;

class authentication_manager {
public:
    template <typename T>
    using awaitable = boost::asio::awaitable<T>;

    static constexpr std::int64_t builtin_priority = INT64_MIN;

    explicit authentication_manager(authentication_scope scope);
    ~authentication_manager();
    authentication_manager(const authentication_manager&) = delete;
    authentication_manager& operator=(const authentication_manager&) = delete;

    const std::shared_ptr<spdlog::logger>& logger() const noexcept { return scope_.logger; }

    // Realm list.
    std::shared_ptr<authentication_realm> default_realm() const;
    std::shared_ptr<authentication_realm> find_realm(std::string_view name) const;
    std::vector<std::shared_ptr<authentication_realm>> realms() const;
    bool remove_realm(std::string_view name);

    // Loading realms from plug-in libraries.
    std::shared_ptr<authentication_realm> create_realm(std::string_view name, const std::filesystem::path& library,
                                                       std::optional<std::string_view> display_name,
                                                       std::optional<std::string_view> description,
                                                       std::int64_t priority, bool can_create_initial_user,
                                                       std::error_code& error);
    std::shared_ptr<authentication_realm> load_realm_library(const std::filesystem::path& library,
                                                             std::error_code& error);
    void load_realm(std::string_view name, const std::filesystem::path& library,
                    std::optional<std::string_view> display_name, std::optional<std::string_view> description,
                    iosdk::v2::config::store configuration, std::int64_t priority, bool can_create_initial_user,
                    std::error_code& error);

    // Logins.
    awaitable<authentication_session> authenticate(std::string user_name, std::string secret, std::string extra,
                                                   bool trusted);
    awaitable<authentication_session> authenticate_in_realm(std::string realm_name, std::string user_name,
                                                            std::string secret, std::string extra, bool trusted);

    awaitable<std::vector<auth_id>> resolve_groups(std::vector<iosdk::v2::guid> guids);
    awaitable<std::shared_ptr<authentication_realm>> find_initial_user_realm();

    // Tokens.
    std::string create_token(std::string_view realm, const iosdk::v2::guid& user, std::string_view security_token,
                             std::optional<std::int64_t> validity) const;
    awaitable<user_info> verify_token(std::string token, bool trusted);
    const token_key& token_signing_key() const noexcept { return token_key_; }

    // Access rights. `rights` is any access list with `get(name)` giving the bits stored under exactly that name.
    template <typename RightList>
    std::int32_t get_access_rights(const user_info& user, const RightList& rights,
                                   std::optional<std::string_view> role) const {
        const std::vector<std::string> names = group_names(user.group_guids());
        const access_subject subject{names, user.is_authenticated(), limited_.load(std::memory_order_relaxed)};
        std::optional<std::uint32_t> role_access;
        if (role) role_access = user.roles.get(*role).bits();
        return combine_access_rights(
            [&](std::string_view name) { return static_cast<std::int32_t>(right_bits(rights.get(name))); }, subject,
            role_access);
    }
    // Names of the groups known to the realms' caches, in the order given; unknown guids give no name.
    std::vector<std::string> group_names(std::span<const iosdk::v2::guid> guids) const;

    // A limited server grants nothing but read.
    void set_limited(bool limited) noexcept { limited_.store(limited); }

    // Adds the user's stored data and the merged data of its groups.
    void complete_user_record(user_info& user) const;

private:
    // The bits of a right set, or the number a plain list stores.
    template <typename V>
    static auto right_bits(const V& v) {
        if constexpr (requires { v.bits(); })
            return v.bits();
        else
            return v;
    }

    void init_builtin_realm();
    void write_load_record(const std::shared_ptr<authentication_realm>& realm, bool success,
                           const std::string& error_message);

    authentication_scope scope_;
    realm_services services_;
    mutable std::mutex realm_mutex_;
    std::vector<std::shared_ptr<authentication_realm>> realm_list_;
    token_key token_key_;
    std::atomic<bool> limited_{false};
};

}  // namespace lumo::kivo
