#pragma once

// What a connected client has to do with live items: its item subscriptions (with the "item.info" and "io.values"
// notifications they produce), its rights on items and its I/O method calls. The state lives beside the client's
// context and ends with it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/io_server/io_item.hpp>
#include <lumo/kivo/io_server/item_subscription.hpp>
#include <lumo/kivo/websocket/client_context.hpp>
#include <lumo/utils/string_hash.hpp>

namespace lumo::kivo {

class Project;

// The rights of the user on an access list (with the list's access group as role): through the project's
// authentication manager when it has one, else from the group names of the user record.
std::uint32_t user_access_rights(const Project& project, const user_info& user, const item_access_right_list& rights,
                                 std::optional<std::string_view> role);

// The client's rights on the item: read 1, write 2, lock 4, supervisor 8; 0 without an item.
std::uint32_t item_access(const client_context& client, const Project& project, const io_item& item);

// The rights of one user record on many items (a request over many items): the user is read from the client once
// and its group names are gathered once. Without an authentication manager the rights depend on the item's list and
// access group alone, and items mostly share a few lists: the rights of each (list, group) pair are kept. For one
// request at a time, not shared between threads.
class user_item_access {
public:
    user_item_access(const Project& project, user_info user);
    // As item_access() for a client with this user.
    std::uint32_t operator()(const io_item& item) const;
    const user_info& user() const noexcept { return user_; }

private:
    struct known_rights {
        std::shared_ptr<const item_access_right_list> list;  // held: its address stays this list's
        std::optional<std::string> group;
        std::uint32_t bits = 0;
    };
    static constexpr std::size_t max_known = 8;

    const Project* project_;
    user_info user_;
    std::vector<std::string> groups_;
    mutable std::vector<known_rights> known_;
};

// The "item.info" notification of an item for a client with the given rights, and the closing one of an alias.
std::string item_info_frame(const io_item& item, std::uint32_t access);
std::string cleared_item_info_frame(std::string_view alias, bool failed);

class client_io : public std::enable_shared_from_this<client_io> {
public:
    class subscription_handler;

    // The state of `client`, made on first use.
    static std::shared_ptr<client_io> of(client_context& client);

    explicit client_io(std::weak_ptr<client_context> client) : client_(std::move(client)) {}
    client_io(const client_io&) = delete;
    client_io& operator=(const client_io&) = delete;
    ~client_io();

    // Subscribes the aliases not subscribed yet; false (and nothing done) when the client is bound to no project.
    bool subscribe(const std::shared_ptr<Project>& project, const std::vector<std::string>& aliases);
    // Ends the subscriptions of the aliases; each sends its closing "item.info". False without a bound project.
    bool unsubscribe(const std::vector<std::string>& aliases);
    // Sends "item.info" again (and the value with the next "io.values"); false when the alias is not subscribed.
    bool refresh_subscription(std::string_view alias);
    void refresh_subscription_access();

    // Starts the method; its result goes to the client in an "io.method" frame carrying `request_id`.
    void call_io_method(std::string_view name, const iosdk::v2::io_value& parameters, std::uint64_t request_id,
                        const std::shared_ptr<Project>& project, error_code& error);

    std::size_t subscription_count() const;

private:
    friend class subscription_handler;

    std::shared_ptr<client_context> client() const { return client_.lock(); }
    std::shared_ptr<Project> project() const { return project_.lock(); }
    // Sends a frame in order with this client's value notifications.
    void send(std::string frame);
    // The closing "item.info" of the alias; no value of the alias follows it.
    void send_closing(std::string_view alias, bool failed);
    // Drops the alias's value queued for the next "io.values" frame.
    void forget(std::string_view alias);
    // Queues the value for the next "io.values" frame.
    void mark(std::string_view alias, const iosdk::v2::io_value& value);
    void flush();
    // Drops the alias's entry when it still belongs to `handler`.
    void remove(std::string_view alias, const subscription_handler* handler);

    std::weak_ptr<client_context> client_;
    std::weak_ptr<Project> project_;
    mutable std::recursive_mutex subscriptions_mutex_;
    utils::string_key_map<item_subscription> subscriptions_;

    // Orders this client's "item.info" and "io.values" frames; guards the pending values.
    std::mutex notify_mutex_;
    std::vector<std::pair<std::string, iosdk::v2::io_value>> pending_;
    bool flush_scheduled_ = false;
};

}  // namespace lumo::kivo
