#pragma once

// The initial user manager's view of a realm, served by a realm wrapper.

#include <memory>

#include <lumo/kivo/authentication/authentication_realm.hpp>
#include <lumo/kivo/initial_user/initial_user_manager.hpp>

namespace lumo::kivo {

class initial_user_realm final : public initial_user_manager::realm {
public:
    explicit initial_user_realm(std::shared_ptr<authentication_realm> realm) : realm_(std::move(realm)) {}

    boost::asio::awaitable<std::vector<initial_user_manager::user_info>> list_users() override;
    boost::asio::awaitable<void> create_group(std::string name,
                                              initial_user_manager::group_properties properties) override;
    boost::asio::awaitable<initial_user_manager::group_info> get_group_by_name(std::string name) override;
    boost::asio::awaitable<void> assign_member_groups(iosdk::v2::guid group,
                                                      std::vector<iosdk::v2::guid> members) override;
    boost::asio::awaitable<initial_user_manager::password_requirements> get_password_requirements() override;
    boost::asio::awaitable<void> create_user(std::string name, std::string secret,
                                             initial_user_manager::user_properties properties) override;
    boost::asio::awaitable<initial_user_manager::user_info> get_user_by_name(std::string name,
                                                                             bool resolve_all_groups) override;
    boost::asio::awaitable<void> assign_to_group(iosdk::v2::guid group, std::vector<iosdk::v2::guid> users) override;
    boost::asio::awaitable<void> delete_user_by_name(std::string name) override;
    boost::asio::awaitable<void> delete_group_by_name(std::string name) override;

private:
    std::shared_ptr<authentication_realm> realm_;
};

}  // namespace lumo::kivo
