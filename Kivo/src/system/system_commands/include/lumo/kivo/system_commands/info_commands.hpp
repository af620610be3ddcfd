#pragma once

// "kivo.info" (build version, host name, the project that serves the request and whether it is a workspace)
// and "kivo.now" (the server's clock).

#include <cstdint>
#include <optional>
#include <string>

#include <lumo/kivo/api/callable_node.hpp>
#include <lumo/kivo/api/command.hpp>
#include <lumo/kivo/command_trees/command_trees.hpp>
#include <lumo/utils/fs/platform.hpp>
#include <lumo/utils/serialization.hpp>

namespace lumo::kivo {

// Facts about the running server that the application hands to the commands that report them.
struct kivo_runtime_info {
    // The build, as "kivo.info" reports it.
    struct version_info {
        std::int64_t major = 0;
        std::int64_t minor = 0;
        std::int64_t patch = 0;
        std::string branch;
        std::string commit;
        std::int64_t timestamp = 0;  // build time, seconds since 1970-01-01 UTC
        bool pristine = false;

        friend constexpr auto serialization_fields(lumo::serialization::type_tag<version_info>) {
            using lumo::serialization::field;
            return lumo::serialization::record(
                field("major", &version_info::major), field("minor", &version_info::minor),
                field("patch", &version_info::patch), field("branch", &version_info::branch),
                field("commit", &version_info::commit), field("timestamp", &version_info::timestamp),
                field("pristine", &version_info::pristine));
        }
    };

    version_info version;
};

// The machine's host name; empty when the system cannot tell it.
std::optional<std::string> host_name();

}  // namespace lumo::kivo

namespace lumo::kivo::kivoshell3::sys {

struct info_result {
    kivo_runtime_info::version_info version;
    bool is_workspace = false;
    std::optional<std::string> current_project;
    std::optional<std::string> hostname;

    friend constexpr auto serialization_fields(lumo::serialization::type_tag<info_result>) {
        using lumo::serialization::field;
        return lumo::serialization::record(
            field("version", &info_result::version), field("is_workspace", &info_result::is_workspace),
            field("current_project", &info_result::current_project), field("hostname", &info_result::hostname));
    }
};

struct now_result {
    lumo::utils::ticks_time_point timestamp;
};

// Milliseconds since 1970-01-01 UTC, the tick count divided by 10000 and truncated toward zero.
void to_json(lumo::json& j, const now_result& result);

// Handler context of both: the project whose tree holds the node (null in the server tree) and the
// application's facts (in a project tree they are reached the same way, through the runtime record).
struct info_handler {
    api::project_services* project = nullptr;
    const kivo_runtime_info* application = nullptr;

    using result_type = info_result;
    info_result operator()(const api::request_context& context) const;
};

struct now_handler {
    api::project_services* project = nullptr;
    const kivo_runtime_info* application = nullptr;

    using result_type = now_result;
    now_result operator()(const api::request_context& context) const;
};

// Registers the makers of "kivo.info" and "kivo.now" for both trees.
void register_info_commands(command_registry& registry, const kivo_runtime_info& runtime);

}  // namespace lumo::kivo::kivoshell3::sys
