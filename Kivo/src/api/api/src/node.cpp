#include <lumo/kivo/api/node.hpp>

#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>

namespace lumo::kivo::api {

node::node(std::string name) : name(std::move(name)) {}

node::node(std::string name, node_flags flags)
    : name(std::move(name)),
      requires_login(flags.requires_login),
      keeps_result_on_error(flags.keeps_result_on_error),
      allowed_during_init(flags.allowed_during_init) {}

node::node(const node& other)
    : std::enable_shared_from_this<node>(),
      name(other.name),
      requires_login(other.requires_login),
      keeps_result_on_error(other.keeps_result_on_error),
      allowed_during_init(other.allowed_during_init),
      default_access(other.default_access) {
    std::lock_guard lock(other.access_mutex);
    access_map = other.access_map;
}

node::~node() = default;

std::any node::parse_parameter(const lumo::json&) const { return {}; }

boost::asio::awaitable<void> node::call(const request_context&, std::any&, command_result& result, std::any&) {
    result.kind = result_kind::complete;
    result.error = make_error_code(generic_errc::not_callable);
    result.value.reset();
    co_return;
}

std::shared_ptr<node> node::clone_tree() const {
    auto copy = clone();
    child_map_type children_copy;
    {
        std::lock_guard lock(children_mutex);
        children_copy = child_map;
    }
    for (const auto& [key, child] : children_copy) copy->add_child(child->clone_tree());
    return copy;
}

std::shared_ptr<node> node::clone() const { return std::make_shared<node>(*this); }

node& node::add_child(std::shared_ptr<node> child) {
    std::shared_ptr<node> replaced;
    {
        std::lock_guard lock(children_mutex);
        auto [it, inserted] = child_map.try_emplace(key_type(child->name), nullptr);
        replaced = std::exchange(it->second, std::move(child));
    }
    return *this;
}

std::shared_ptr<node> node::find_child(std::string_view child_name) const {
    std::lock_guard lock(children_mutex);
    const auto it = child_map.find(key_type::borrow(child_name));
    return it == child_map.end() ? nullptr : it->second;
}

void node::remove_child(std::string_view child_name) {
    std::shared_ptr<node> removed;
    {
        std::lock_guard lock(children_mutex);
        const auto it = child_map.find(key_type::borrow(child_name));
        if (it == child_map.end()) return;
        removed = std::move(it->second);
        child_map.erase(it);
    }
}

std::size_t node::child_count() const {
    std::lock_guard lock(children_mutex);
    return child_map.size();
}

node::child_map_type node::children() const {
    std::lock_guard lock(children_mutex);
    return child_map;
}

access_value node::access_for(std::span<const std::string_view> groups) const {
    if (groups.empty()) return default_access;
    bool found = false;
    access_value accumulated;
    {
        std::lock_guard lock(access_mutex);
        if (access_map.empty()) return default_access;
        for (const auto group : groups) {
            const auto it = access_map.find(key_type::borrow(group));
            if (it == access_map.end()) continue;
            accumulated = found ? access_value::combine(accumulated, it->second) : it->second;
            found = true;
        }
    }
    return found ? accumulated : default_access;
}

void node::set_access(std::string_view group, access_value value) {
    std::lock_guard lock(access_mutex);
    const auto it = access_map.find(key_type::borrow(group));
    if (it != access_map.end())
        it->second = value;
    else
        access_map.emplace(key_type(std::string(group)), value);
}

std::shared_ptr<node> make_node(std::string name) { return std::make_shared<node>(std::move(name)); }

}  // namespace lumo::kivo::api
