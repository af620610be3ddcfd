#pragma once

// The nodes of a command tree.
//
// A dotted command name ("user.login") is the path of node names from the root to the node. Inner nodes are
// plain nodes that serve as directories; the leaves are callable nodes, one per command handler. Every node
// carries three flags the dispatcher reads and the access settings that the path walk combines into an
// allow or deny decision.

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include <lumo/kivo/access/access_value.hpp>
#include <lumo/utils/serialization/json.hpp>

namespace lumo::detail {

// A map key that owns its text or views text owned elsewhere. Hash and equality look at the text alone, so
// a map keyed by it is searched with a viewing key and no allocation; copies always own their text.
template <class Char>
class basic_unordered_string_key {
public:
    using view_type = std::basic_string_view<Char>;

    basic_unordered_string_key() = default;
    explicit basic_unordered_string_key(std::basic_string<Char> text) : owned_(std::move(text)), owning_(true) {}
    basic_unordered_string_key(const basic_unordered_string_key& other) : owned_(other.view()), owning_(true) {}
    basic_unordered_string_key(basic_unordered_string_key&& other) noexcept
        : owned_(std::move(other.owned_)), borrowed_(other.borrowed_), owning_(other.owning_) {}
    basic_unordered_string_key& operator=(const basic_unordered_string_key& other) {
        if (this != &other) {
            owned_ = std::basic_string<Char>(other.view());
            borrowed_ = {};
            owning_ = true;
        }
        return *this;
    }
    basic_unordered_string_key& operator=(basic_unordered_string_key&& other) noexcept {
        owned_ = std::move(other.owned_);
        borrowed_ = other.borrowed_;
        owning_ = other.owning_;
        return *this;
    }

    // A key that views `text`, for lookups only; `text` must outlive it.
    static basic_unordered_string_key borrow(view_type text) noexcept {
        basic_unordered_string_key key;
        key.borrowed_ = text;
        key.owning_ = false;
        return key;
    }

    view_type view() const noexcept { return owning_ ? view_type(owned_) : borrowed_; }
    bool owns() const noexcept { return owning_; }

    friend bool operator==(const basic_unordered_string_key& a, const basic_unordered_string_key& b) noexcept {
        return a.view() == b.view();
    }

    struct hash {
        std::size_t operator()(const basic_unordered_string_key& key) const noexcept {
            return std::hash<view_type>{}(key.view());
        }
    };

private:
    std::basic_string<Char> owned_;
    view_type borrowed_;
    bool owning_ = true;
};

using unordered_string_key = basic_unordered_string_key<char>;

}  // namespace lumo::detail

namespace lumo::kivo::api {

struct request_context;
struct command_result;

// The three flags of a node, fixed by the factory that makes it.
struct node_flags {
    bool requires_login = false;
    bool keeps_result_on_error = false;
    bool allowed_during_init = false;
};

class node : public std::enable_shared_from_this<node> {
public:
    using key_type = lumo::detail::unordered_string_key;
    using access_map_type = std::unordered_map<key_type, access_value, key_type::hash>;
    using child_map_type = std::unordered_map<key_type, std::shared_ptr<node>, key_type::hash>;

    explicit node(std::string name);
    node(std::string name, node_flags flags);
    // Name, flags, default access and access entries; never the children.
    node(const node& other);
    node& operator=(const node&) = delete;
    virtual ~node();

    // Reads the request's "data" into the command's parameter; a directory takes any data and gives nothing.
    virtual std::any parse_parameter(const lumo::json& data) const;
    // Same, but may take the data over; the dispatcher calls this one.
    virtual std::any parse_parameter(lumo::json&& data) const { return parse_parameter(std::as_const(data)); }
    // Runs the command and fills `result`; a directory stores generic error 5 "not callable".
    virtual boost::asio::awaitable<void> call(const request_context& context, std::any& parameter,
                                              command_result& result, std::any& state);
    // Deep copy of the subtree; callable nodes copy their handler contexts.
    virtual std::shared_ptr<node> clone_tree() const;
    virtual std::shared_ptr<node> clone() const;

    // Stores `child` under its name, replacing a child of the same name.
    node& add_child(std::shared_ptr<node> child);
    std::shared_ptr<node> find_child(std::string_view name) const;
    void remove_child(std::string_view name);
    std::size_t child_count() const;
    child_map_type children() const;

    // The node's access for the client's group names, in the list's order.
    access_value access_for(std::span<const std::string_view> groups) const;
    // Sets the entry of `group`, inserting or overwriting it.
    void set_access(std::string_view group, access_value value);
    node_flags flags() const noexcept { return {requires_login, keeps_result_on_error, allowed_during_init}; }

    std::string name;
    bool requires_login = false;
    bool keeps_result_on_error = false;
    bool allowed_during_init = false;
    // Written while a tree is set up or configured, read without a lock afterwards.
    access_value default_access = access_value::inherit;
    mutable std::mutex access_mutex;
    access_map_type access_map;
    mutable std::mutex children_mutex;
    child_map_type child_map;
};

std::shared_ptr<node> make_node(std::string name);

}  // namespace lumo::kivo::api
