#include <lumo/kivo/authentication/authentication_manager.hpp>

#include <algorithm>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <boost/dll/shared_library.hpp>

#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>
#include <lumo/kivo/authentication/builtin_realm.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

namespace v2 = iosdk::v2;
namespace ifc = iosdk::v2::interfaces;
using boost::asio::awaitable;

// ---------------------------------------------------------------------------------------------------------------
// Error categories.

namespace {

constexpr utils::error_text manager_messages[] = {
    {authentication_manager_errc::no_error, "no error"},
    {authentication_manager_errc::unknown_realm, "unknown realm"},
    {authentication_manager_errc::already_exists, "already exists"},
    {authentication_manager_errc::realm_library_not_loaded, "realm shared library not loaded"},
    {authentication_manager_errc::no_entrypoint, "no entrypoint"},
    {authentication_manager_errc::realm_init_failed, "realm init failed"},
    {authentication_manager_errc::invalid_realm_name, "invalid realm name"},
};

constexpr utils::error_text user_messages[] = {
    {user_errc::success, "no error"},
    {user_errc::not_found, "not found"},
    {user_errc::already_exists, "already exists"},
    {user_errc::invalid_credentials, "invalid credentials"},
    {user_errc::invalid_password_expiry_duration, "invalid password expiry duration"},
    {user_errc::invalid_username, "invalid username"},
    {user_errc::weak_password, "weak password"},
    {user_errc::invalid_provider, "invalid provider"},
    {user_errc::too_many_login_attempts, "too many login attempts"},
    {user_errc::mfa_required, "mfa required"},
    {user_errc::invalid_mfa_session, "invalid mfa session"},
    {user_errc::trusted_network_required, "trusted network required"},
};

}  // namespace

const std::error_category& authentication_manager_error_category() noexcept {
    static const utils::table_error_category category("lumo:kivo:authentication_manager", manager_messages);
    return category;
}

std::error_code make_error_code(authentication_manager_errc code) noexcept {
    return {static_cast<int>(code), authentication_manager_error_category()};
}

const std::error_category& user_error_category() noexcept {
    static const utils::table_error_category category("lumo:kivo:api:user", user_messages);
    return category;
}

std::error_code make_error_code(user_errc code) noexcept { return {static_cast<int>(code), user_error_category()}; }

// ---------------------------------------------------------------------------------------------------------------
// Names and libraries.

bool is_valid_realm_name(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    // ">:" separates the realm from the user in qualified names: a realm name holding it would not round-trip.
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find(">:") == std::string_view::npos;
}

std::filesystem::path resolve_realm_library(const std::filesystem::path& plugin_directory, std::string_view configured,
                                            std::error_code& error) {
    error.clear();
    std::string_view bare = configured;
    if (const auto slash = bare.find_last_of("/\\"); slash != std::string_view::npos) bare.remove_prefix(slash + 1);
    std::string name(bare);
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
        if (suffix == ".dll") name.resize(name.size() - 4);
    }
    if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
        error = make_error_code(authentication_manager_errc::invalid_realm_name);
        return {};
    }
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) return plugin_directory / name;
    return plugin_directory / ("lib" + name + ".so");
}

v2::config::store read_config_store(const std::map<std::string, lumo::json, std::less<>>& options) {
    v2::config::store store;
    for (const auto& [key, value] : options) {
        v2::io_value v;
        serialization::deserialization_context ctx;
        (void)serialization::deserialize(value, v, ctx);
        store.set(std::string_view(key), std::move(v));
    }
    return store;
}

// ---------------------------------------------------------------------------------------------------------------

authentication_manager::authentication_manager(authentication_scope scope)
    : scope_(std::move(scope)), services_{scope_.logger, scope_.records} {
    if (!scope_.logger) throw std::invalid_argument("authentication manager without a logger");
    if (!scope_.environment) scope_.environment = std::make_shared<realm_environment>();
    token_key_ = token_key::load_or_create(scope_.key_directory, *scope_.logger);
    init_builtin_realm();
}

authentication_manager::~authentication_manager() {
    std::vector<std::shared_ptr<authentication_realm>> list;
    {
        std::lock_guard lock(realm_mutex_);
        list.swap(realm_list_);
    }
    for (auto& r : list) r.reset();
}

void authentication_manager::init_builtin_realm() {
    scope_.logger->trace("Initializing authentication realm for built-in groups...");
    std::lock_guard lock(realm_mutex_);
    realm_list_.push_back(std::make_shared<authentication_realm>("builtin", builtin_priority, services_,
                                                                 make_builtin_authentication_realm()));
}

std::shared_ptr<authentication_realm> authentication_manager::default_realm() const {
    std::lock_guard lock(realm_mutex_);
    return realm_list_.empty() ? nullptr : realm_list_.front();
}

std::shared_ptr<authentication_realm> authentication_manager::find_realm(std::string_view name) const {
    std::lock_guard lock(realm_mutex_);
    for (const auto& r : realm_list_) {
        if (r->name() == name) return r;
    }
    return nullptr;
}

std::vector<std::shared_ptr<authentication_realm>> authentication_manager::realms() const {
    std::lock_guard lock(realm_mutex_);
    return realm_list_;
}

bool authentication_manager::remove_realm(std::string_view name) {
    std::vector<std::shared_ptr<authentication_realm>> removed;
    {
        std::lock_guard lock(realm_mutex_);
        for (auto it = realm_list_.begin(); it != realm_list_.end();) {
            if ((*it)->name() == name) {
                removed.push_back(std::move(*it));
                it = realm_list_.erase(it);
            } else {
                ++it;
            }
        }
    }
    return !removed.empty();  // the realms go here, outside the lock
}

std::shared_ptr<authentication_realm> authentication_manager::create_realm(
    std::string_view name, const std::filesystem::path& library, std::optional<std::string_view> display_name,
    std::optional<std::string_view> description, std::int64_t priority, bool can_create_initial_user,
    std::error_code& error) {
    error.clear();
    const std::filesystem::path file =
        resolve_realm_library(scope_.environment->plugin_directory, library.string(), error);
    if (error) return nullptr;
    auto lib = std::make_shared<boost::dll::shared_library>();
    boost::system::error_code load_error;
    lib->load(boost::dll::fs::path(file.string()), boost::dll::load_mode::rtld_now | boost::dll::load_mode::rtld_local,
              load_error);
    if (load_error) {
        std::error_code ignored;
        error = std::filesystem::exists(file, ignored) ? static_cast<std::error_code>(load_error)
                                                       : std::make_error_code(std::errc::no_such_file_or_directory);
        if (!error) error = std::make_error_code(std::errc::executable_format_error);
        return nullptr;
    }
    if (!lib->is_loaded() || !lib->has("CreateAuthRealmInstance2")) {
        error = make_error_code(authentication_manager_errc::no_entrypoint);
        return nullptr;
    }
    auto& factory = lib->get<ifc::create_auth_realm_instance2_function>("CreateAuthRealmInstance2");
    std::string realm_name(name);
    auto logger = scope_.logger->clone(fmt::format("{}>{}", scope_.logger->name(), realm_name));
    auto context = std::make_unique<auth_backend_context>(std::filesystem::path(library).filename().string(),
                                                          realm_name, scope_.environment, logger);
    ifc::auth_extension* object = nullptr;
    v2::io_error factory_error(0, v2::generic_io_error_category());
    factory(&object, context.get(), &factory_error);
    if (factory_error.code() != 0 || object == nullptr) {
        if (object) object->release();
        error = make_error_code(authentication_manager_errc::realm_init_failed);
        return nullptr;
    }
    // The library is unloaded when the last reference goes: the realm's, or one held by an error or result.
    realm_library_ref library_ref(lib, lib.get());
    return std::make_shared<authentication_realm>(
        std::move(realm_name), display_name ? std::optional<std::string>(*display_name) : std::nullopt,
        description ? std::optional<std::string>(*description) : std::nullopt, priority, services_, object,
        std::move(context), std::move(library_ref), can_create_initial_user);
}

std::shared_ptr<authentication_realm> authentication_manager::load_realm_library(const std::filesystem::path& library,
                                                                                 std::error_code& error) {
    return create_realm({}, library, std::nullopt, std::nullopt, 0, false, error);
}

void authentication_manager::write_load_record(const std::shared_ptr<authentication_realm>& realm, bool success,
                                               const std::string& error_message) {
    auto& ext = *realm->extension();
    const v2::io_version version = ext.version();
    lumo::json data{{"name", std::string(realm->name())},
                    {"internalName", get_extension_identifier(ext)},
                    {"displayName", get_extension_display_name(ext)},
                    {"features", auth_feature_names(ext.features())},
                    {"version",
                     {{"major", version.major_number()},
                      {"minor", version.minor_number()},
                      {"patch", version.patch_number()},
                      {"build", version.build_number()}}},
                    {"description", get_extension_description(ext)}};
    if (success) {
        records::create_log_record(scope_.records, records::severity::info, "authRealm", "loadSuccess", nullptr,
                                   std::move(data));
    } else {
        data["unlocalizedErrorMessage"] = error_message;
        records::create_log_record(scope_.records, records::severity::error, "authRealm", "loadFailed", nullptr,
                                   std::move(data));
    }
}

void authentication_manager::load_realm(std::string_view name, const std::filesystem::path& library,
                                        std::optional<std::string_view> display_name,
                                        std::optional<std::string_view> description, v2::config::store configuration,
                                        std::int64_t priority, bool can_create_initial_user, std::error_code& error) {
    error.clear();
    if (!is_valid_realm_name(name)) {
        error = make_error_code(authentication_manager_errc::invalid_realm_name);
        return;
    }
    std::lock_guard lock(realm_mutex_);
    for (const auto& r : realm_list_) {
        if (r->name() == name) {
            error = make_error_code(authentication_manager_errc::already_exists);
            return;
        }
    }
    auto realm = create_realm(name, library, display_name, description, priority, can_create_initial_user, error);
    if (!realm) return;
    auto& ext = *realm->extension();
    {
        const v2::io_version v = ext.version();
        std::string features;
        for (const auto& f : auth_feature_names(ext.features())) features += " " + f;
        std::string version = fmt::format("{}.{}.{}", v.major_number(), v.minor_number(), v.patch_number());
        if (v.build_number() != 0) version += fmt::format(" build {}", v.build_number());
        scope_.logger->trace(
            "Loaded authentication realm \"{}\".\n  internal_name() : {}\n  display_name()  : {}\n  features()      "
            ":{} "
            "\n  version()       : {}\n  description()   : {}\n",
            realm->name(), get_extension_identifier(ext), get_extension_display_name(ext), features, version,
            get_extension_description(ext));
    }
    const auto fail = [&](const char* step, const v2::io_error& e) {
        const std::string message(e.message().c_str());
        scope_.logger->debug("{}() failed.\n  error_code(): {}:{}", step,
                             fmt::format("{}:{}", e.category().name(), e.code()), message);
        write_load_record(realm, false, message);
        error = make_error_code(authentication_manager_errc::realm_init_failed);
    };
    if (const v2::io_error e = ext.init(configuration); e.code() != 0) {
        fail("init", e);
        return;
    }
    if (const auto [e, keep] = realm->start_connecting(); e.code() != 0) {
        fail("start_connecting", e);
        return;
    }
    write_load_record(realm, true, {});
    realm_list_.push_back(std::move(realm));
    std::stable_sort(realm_list_.begin(), realm_list_.end(),
                     [](const auto& a, const auto& b) { return a->priority() > b->priority(); });
}

// ---------------------------------------------------------------------------------------------------------------
// Logins and users.

void authentication_manager::complete_user_record(user_info& user) const {
    if (!scope_.user_data_storage) return;
    std::error_code ignored;
    key_value_map data;
    scope_.user_data_storage->load_user_data(data, user.guid, ignored);
    user.user_data = std::move(data);
    const auto guids = user.group_guids();
    key_value_map group_data;
    scope_.user_data_storage->load_group_data(group_data, guids, ignored);
    user.group_data = std::move(group_data);
}

awaitable<authentication_session> authentication_manager::authenticate(std::string user_name, std::string secret,
                                                                       std::string extra, bool trusted) {
    auto realm = default_realm();
    if (!realm) {
        throw std::system_error(make_error_code(authentication_manager_errc::unknown_realm), "No realm configured");
    }
    authentication_session session =
        co_await realm->authenticate(std::move(user_name), std::move(secret), std::move(extra), trusted);
    complete_user_record(session.user);
    co_return session;
}

awaitable<authentication_session> authentication_manager::authenticate_in_realm(std::string realm_name,
                                                                                std::string user_name,
                                                                                std::string secret, std::string extra,
                                                                                bool trusted) {
    auto realm = find_realm(realm_name);
    if (!realm) {
        throw std::system_error(make_error_code(authentication_manager_errc::unknown_realm),
                                "Realm " + realm_name + " not found");
    }
    authentication_session session =
        co_await realm->authenticate(std::move(user_name), std::move(secret), std::move(extra), trusted);
    complete_user_record(session.user);
    co_return session;
}

awaitable<std::vector<auth_id>> authentication_manager::resolve_groups(std::vector<v2::guid> guids) {
    std::vector<auth_id> result;
    if (guids.empty()) co_return result;
    const auto list = realms();
    std::sort(guids.begin(), guids.end());
    std::vector<v2::guid> resolved;
    for (const auto& g : guids) {
        for (const auto& r : list) {
            if (auto name = r->find_cached_group_name(g)) {
                result.emplace_back(g, std::move(*name), std::string(r->name()));
                resolved.push_back(g);
                break;
            }
        }
    }
    std::vector<v2::guid> unresolved;
    std::set_difference(guids.begin(), guids.end(), resolved.begin(), resolved.end(), std::back_inserter(unresolved));
    for (const auto& g : unresolved) {
        for (const auto& r : list) {
            try {
                user_group_info group = co_await r->get_group(g);
                result.push_back(std::move(group.identity));
            } catch (const std::exception&) {
                // Not this realm's group.
            }
        }
    }
    co_return result;
}

awaitable<std::shared_ptr<authentication_realm>> authentication_manager::find_initial_user_realm() {
    std::shared_ptr<authentication_realm> chosen;
    for (const auto& r : realms()) {
        std::exception_ptr failure;
        std::string what;
        try {
            const auto users = co_await r->list_users();
            if (!users.empty()) co_return nullptr;
            if (r->can_create_initial_user()) chosen = r;
        } catch (const std::exception& e) {
            what = e.what();
        }
        if (!what.empty()) {
            scope_.logger->warn(
                "Failed to get user list for realm during user init check.\n  realm(): {}\n  what(): {}", r->name(),
                what);
        }
    }
    co_return chosen;
}

std::vector<std::string> authentication_manager::group_names(std::span<const v2::guid> guids) const {
    std::vector<std::string> names;
    names.reserve(guids.size());
    std::lock_guard lock(realm_mutex_);
    for (const auto& g : guids) {
        for (const auto& r : realm_list_) {
            if (auto name = r->find_cached_group_name(g)) {
                names.push_back(std::move(*name));
                break;
            }
        }
    }
    return names;
}

// ---------------------------------------------------------------------------------------------------------------
// Tokens.

std::string authentication_manager::create_token(std::string_view realm, const v2::guid& user,
                                                 std::string_view security_token,
                                                 std::optional<std::int64_t> validity) const {
    return token_key_.create(realm, user, security_token, validity);
}

namespace {

const std::string& string_claim(const lumo::json& payload, const char* name) {
    const auto& v = payload.at(name);
    if (v.is_null()) throw std::logic_error("invalid type");
    if (!v.is_string()) {
        throw std::system_error(make_error_code(authentication_manager_errc::invalid_token_claim),
                                std::string("invalid type for ") + name + " in auth token");
    }
    return v.get_ref<const std::string&>();
}

bool same_secret(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

awaitable<user_info> authentication_manager::verify_token(std::string token, bool trusted) {
    const lumo::json payload = token_key_.verify(token);
    std::shared_ptr<authentication_realm> realm;
    if (payload.contains("realm")) {
        const std::string& name = string_claim(payload, "realm");
        realm = find_realm(name);
        if (!realm) {
            throw std::system_error(make_error_code(authentication_manager_errc::unknown_realm),
                                    "Realm " + name + " not found");
        }
    } else {
        realm = default_realm();
        if (!realm) {
            throw std::system_error(make_error_code(authentication_manager_errc::unknown_realm), "No realm configured");
        }
    }
    user_info user;
    if (payload.contains("user")) {
        user = co_await realm->get_user_by_name(string_claim(payload, "user"), true);
    } else if (payload.contains("user_guid")) {
        const std::string& text = string_claim(payload, "user_guid");
        const v2::guid id = v2::guid::from_string(std::string_view(text));
        if (id.is_invalid()) {
            throw std::system_error(make_error_code(authentication_manager_errc::invalid_token_claim),
                                    "invalid user_guid in auth token");
        }
        user = co_await realm->get_user(id, true);
    } else {
        throw std::system_error(make_error_code(authentication_manager_errc::invalid_token_claim),
                                "missing user_guid in auth token");
    }
    if (!payload.contains("security_token")) throw token_error("claim not found");
    const auto& claimed = payload.at("security_token");
    if (!claimed.is_string()) throw token_error("bad cast");
    if (!same_secret(claimed.get_ref<const std::string&>(), user.security_token) || user.disabled) {
        throw v2::io_exception(v2::make_io_error(v2::auth_errc::invalid_credentials));
    }
    if (!trusted && user.network_trust_requirement == v2::auth_network_trust_requirement::trusted) {
        throw v2::io_exception(v2::make_io_error(v2::auth_errc::trusted_network_required));
    }
    complete_user_record(user);
    co_return user;
}

}  // namespace lumo::kivo
