#pragma once

// Creation of a fresh project's first users.
//
// The project's initial users record names the groups to create, the primary user (whose password the
// client gives) and further users (created disabled, with generated passwords). One run creates all of
// them in the realm that takes the initial user; when a step fails, the run deletes what it created and
// passes the failure on.

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <lumo/iosdk/v2/auth.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/kivo/project_files/initial_user_config.hpp>
#include <lumo/utils/crypto/password_generator.hpp>
#include <lumo/utils/error_category.hpp>

namespace lumo::kivo {

enum class initial_user_manager_errc : int {
    in_use = 1,
    users_already_exist = 2,
    custom_username_not_allowed = 3,
    username_reserved = 4,
    username_empty = 5,
    no_template_for_primary_user = 6,
    user_in_unknown_group = 7,
    group_in_unknown_group = 8,
    no_username = 9,
};

// "lumo:kivo:initial_user_manager"
class initial_user_manager_error_category_type : public utils::table_error_category {
public:
    initial_user_manager_error_category_type() noexcept;
};

const initial_user_manager_error_category_type& initial_user_manager_error_category() noexcept;
std::error_code make_error_code(initial_user_manager_errc code) noexcept;

class initial_user_manager {
public:
    using initial_config = initial_user_config::initial_config;
    using initial_user = initial_user_config::initial_user;

    // What a client learns before it creates the primary user.
    struct initializable_user {
        std::optional<std::string> username;  // the name the primary user gets unless the client may choose
        bool custom_username = false;         // whether the client may choose another name

        friend bool operator==(const initializable_user&, const initializable_user&) = default;
    };

    struct user_info {
        iosdk::v2::guid guid;
        std::string username;
    };
    struct group_info {
        iosdk::v2::guid guid;
        std::string groupname;
    };
    struct user_properties {
        std::int64_t password_validity_duration = 0;  // seconds
        std::string first_name;
        std::string middle_name;
        std::string last_name;
        std::string locale;
        std::string description;
        std::map<std::string, std::string> attributes;
        iosdk::v2::auth_network_trust_requirement network_trust_requirement =
            iosdk::v2::auth_network_trust_requirement::untrusted;
        bool disabled = false;
    };
    struct group_properties {
        iosdk::v2::auth_role_access_map roles;
        std::string description;
        std::map<std::string, std::string> attributes;
    };
    using password_requirements = utils::password_generator::options;

    // What the run needs of an authentication realm. Every operation throws when the realm refuses.
    class realm {
    public:
        virtual ~realm() = default;
        virtual boost::asio::awaitable<std::vector<user_info>> list_users() = 0;
        virtual boost::asio::awaitable<void> create_group(std::string name, group_properties properties) = 0;
        virtual boost::asio::awaitable<group_info> get_group_by_name(std::string name) = 0;
        virtual boost::asio::awaitable<void> assign_member_groups(iosdk::v2::guid group,
                                                                  std::vector<iosdk::v2::guid> members) = 0;
        virtual boost::asio::awaitable<password_requirements> get_password_requirements() = 0;
        virtual boost::asio::awaitable<void> create_user(std::string name, std::string secret,
                                                         user_properties properties) = 0;
        virtual boost::asio::awaitable<user_info> get_user_by_name(std::string name, bool resolve_all_groups) = 0;
        virtual boost::asio::awaitable<void> assign_to_group(iosdk::v2::guid group,
                                                             std::vector<iosdk::v2::guid> users) = 0;
        virtual boost::asio::awaitable<void> delete_user_by_name(std::string name) = 0;
        virtual boost::asio::awaitable<void> delete_group_by_name(std::string name) = 0;
    };

    // Releases the manager when the command that acquired it ends.
    class [[nodiscard]] guard {
    public:
        explicit guard(std::atomic<bool>& in_use) noexcept : in_use_(&in_use) {}
        guard(guard&& other) noexcept : in_use_(std::exchange(other.in_use_, nullptr)) {}
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;
        guard& operator=(guard&&) = delete;
        ~guard() {
            if (in_use_) in_use_->store(false);
        }

    private:
        std::atomic<bool>* in_use_;
    };

    // Group name to guid, filled while the groups are created.
    using group_map = std::map<std::string, iosdk::v2::guid>;

    // Throws std::system_error (codes 6 to 9) on the first broken rule.
    static void validate(const initial_config& config);

    // Never throws. A record that cannot be used leaves the name open to the client.
    static initializable_user get_initializable_user(const initial_user_config& record);

    // Throws std::system_error "in use" (code 1) while another command holds the manager.
    guard acquire();

    // The whole run; the caller keeps the realm alive until it completes. Throws the validation codes,
    // code 2 when the realm has users, codes 3 to 5 for a refused username (nothing created), or the
    // realm's own failure after deleting what the run created.
    static boost::asio::awaitable<void> create_primary_user(initial_user_config record, realm& x, std::string username,
                                                            std::string password);

    bool in_use() const noexcept { return in_use_.load(); }

private:
    std::atomic<bool> in_use_{false};
};

// The user initialization command's answer: {"username": text or null, "custom_username": boolean}.
void to_json(lumo::json& j, const initial_user_manager::initializable_user& value);

}  // namespace lumo::kivo

template <>
struct std::is_error_code_enum<lumo::kivo::initial_user_manager_errc> : std::true_type {};
