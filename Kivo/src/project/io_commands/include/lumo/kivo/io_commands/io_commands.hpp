#pragma once

// The "io" command area of a project: reading, writing, compare-and-exchange, subscriptions, information refresh
// and I/O method calls, and the error category "lumo:kivo:api:io" of its per-item outcomes.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/io_server/io_item.hpp>
#include <lumo/utils/serialization.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {

class Project;

// Finds the loaded project behind the project services of a command tree.
using io_project_lookup = std::function<std::shared_ptr<Project>(api::project_services&)>;

// Registers the makers of the "io" commands of project trees.
void register_io_commands(command_registry& registry, io_project_lookup lookup);

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::io {

enum class io_errc : int {
    success = 0,
    item_not_found = 1,
    no_write_access = 2,
    write_failed = 3,
    method_not_found = 4,
    invalid_method_result = 5,
    expectation_failed = 6,
};
const std::error_category& io_error_category() noexcept;
std::error_code make_error_code(io_errc e) noexcept;

// Writes "Failed to read item." at most once per alias and error in each period, with the number of repeats.
class read_failure_log {
public:
    explicit read_failure_log(std::chrono::steady_clock::duration period = std::chrono::seconds(60))
        : period_(period) {}
    void failed(const std::shared_ptr<spdlog::logger>& logger, std::string_view alias, const io_item* item,
                const error_code& error);

private:
    struct entry {
        std::chrono::steady_clock::time_point logged;
        std::uint64_t repeats = 0;
    };
    std::chrono::steady_clock::duration period_;
    std::mutex mutex_;
    std::map<std::string, entry, std::less<>> entries_;
};

// Values of the aliases, read in one batch; null for aliases that name no item, that the client may not read or
// whose read failed. Without a client nothing is checked.
void read_items(Project& project, std::unordered_map<std::string, iosdk::v2::io_value>& result,
                const std::vector<std::string>& aliases, const client_context* client,
                read_failure_log* failures = nullptr);

struct read_result {
    std::unordered_map<std::string, iosdk::v2::io_value> values;
};
void to_json(lumo::json& j, const read_result& r);

struct read_handler {
    using parameter_type = std::vector<std::string>;
    using result_type = read_result;
    std::weak_ptr<Project> project;
    std::shared_ptr<read_failure_log> failures;
    void operator()(const api::request_context& ctx, std::vector<std::string>&& aliases, read_result& result,
                    error_code& error) const;
};

// The display information of one item for one caller.
struct item_info {
    std::int32_t value_type = 0;
    std::uint32_t access = 0;
    std::optional<std::uint64_t> digits;
    std::optional<std::string> unit;
    std::optional<std::string> label;
    iosdk::v2::io_value min, max, step;
    iosdk::v2::io_value prewarn_min, prewarn_max, warn_min, warn_max, tolerance_min, tolerance_max;
};
struct item_info_result {
    std::map<std::string, item_info> items;
};
void to_json(lumo::json& j, const item_info_result& r);

struct read_item_info_handler {
    using parameter_type = std::vector<std::string>;
    using result_type = item_info_result;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, std::vector<std::string>&& aliases, item_info_result& result,
                    error_code& error) const;
};

// Per-alias outcomes of io.write and io.refresh_info.
struct error_map {
    std::map<std::string, error_code> entries;
};
void to_json(lumo::json& j, const error_map& r);

struct refresh_info_handler {
    using parameter_type = std::vector<std::string>;
    using result_type = error_map;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, std::vector<std::string>&& aliases, error_map& result,
                    error_code& error) const;
};

struct subscribe_handler {
    using parameter_type = std::vector<std::string>;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, std::vector<std::string>&& aliases, api::no_result_t&,
                    error_code& error) const;
};

struct unsubscribe_handler {
    using parameter_type = std::vector<std::string>;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, std::vector<std::string>&& aliases, api::no_result_t&,
                    error_code& error) const;
};

struct write_parameter {
    std::map<std::string, iosdk::v2::io_value> values;
    bool direct = false;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<write_parameter>) {
        using lumo::serialization::field;
        using lumo::serialization::keeps;
        return lumo::serialization::record(field("values", &write_parameter::values),
                                           keeps("direct", &write_parameter::direct));
    }
};

struct write_handler {
    using parameter_type = write_parameter;
    using result_type = error_map;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, write_parameter&& parameter, error_map& result,
                    error_code& error) const;
};

struct cmpxchg_parameter {
    std::string item_alias;
    iosdk::v2::io_value expected;
    iosdk::v2::io_value desired;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<cmpxchg_parameter>) {
        using lumo::serialization::required;
        return lumo::serialization::record(required("item_alias", &cmpxchg_parameter::item_alias),
                                           required("expected", &cmpxchg_parameter::expected),
                                           required("desired", &cmpxchg_parameter::desired));
    }
};

struct cmpxchg_handler {
    using parameter_type = cmpxchg_parameter;
    using result_type = iosdk::v2::io_value;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, cmpxchg_parameter&& parameter, iosdk::v2::io_value& result,
                    error_code& error) const;
};

struct method_parameter {
    std::string name;
    iosdk::v2::io_value params;
    friend constexpr auto serialization_fields(lumo::serialization::type_tag<method_parameter>) {
        using lumo::serialization::required;
        return lumo::serialization::record(required("name", &method_parameter::name),
                                           required("params", &method_parameter::params));
    }
};

struct method_handler {
    using parameter_type = method_parameter;
    std::weak_ptr<Project> project;
    void operator()(const api::request_context& ctx, method_parameter&& parameter, api::no_result_t&,
                    error_code& error) const;
};

// The data of the audit records of item writes.
struct io_write_log_data {
    std::uint64_t version = 0;
    std::string item_alias;
    iosdk::v2::io_value old_value;
    iosdk::v2::io_value new_value;
};
lumo::json to_json(const io_write_log_data& data);

}  // namespace lumo::kivo::kivoshell3::io

namespace std {
template <>
struct is_error_code_enum<lumo::kivo::kivoshell3::io::io_errc> : true_type {};
}  // namespace std
