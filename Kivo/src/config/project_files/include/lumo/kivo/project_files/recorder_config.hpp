#pragma once

// "recorders.json": the project's data recorders and trends.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <lumo/kivo/config_record/pds_sync_mode.hpp>
#include <lumo/kivo/config_record/versioned_config.hpp>
#include <lumo/kivo/project_files/event_config.hpp>

namespace lumo::kivo {

// The SQLite synchronous setting of a recorder's database: the names and values of the data store's.
using data_recorder_sync_mode = pds_sync_mode;

// How the values of a recorded item are aggregated.
enum class data_recorder_aggregate : std::uint32_t { last = 0, avg = 1, min = 2, max = 3, med = 4 };

constexpr auto serialization_names(lumo::serialization::type_tag<data_recorder_aggregate>) noexcept {
    namespace s = lumo::serialization;
    using a = data_recorder_aggregate;
    return s::enum_names(s::value_name(a::last, "last"), s::value_name(a::avg, "avg"), s::value_name(a::min, "min"),
                         s::value_name(a::max, "max"), s::value_name(a::med, "med"));
}

struct recorder_config {
    struct recorder_t {
        enum class integrity_check_behavior_t : std::uint32_t {
            always = 0,
            quick_checks = 1,
            unclean_shutdown = 2,
            unclean_shutdown_quick_checks = 3,
            never = 4,
        };

        struct recorded_item_t {
            std::string item_alias;
            data_recorder_aggregate aggregate = data_recorder_aggregate::last;

            friend bool operator==(const recorded_item_t&, const recorded_item_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<recorded_item_t>) {
                using namespace lumo::kivo::config;
                return members(required("item_alias", "itemAlias", &recorded_item_t::item_alias),
                               keeps("aggregate", &recorded_item_t::aggregate));
            }
        };

        std::string recorder_name;
        std::filesystem::path database_path;  // a file, or "internal:hmi" / "internal:custom"
        std::chrono::milliseconds commit_interval{0};
        std::chrono::milliseconds recording_interval{0};
        std::chrono::milliseconds max_age{0};
        bool optional = false;
        bool hidden = false;
        bool start_paused = false;
        bool manual_mode = false;
        integrity_check_behavior_t integrity_check_behavior = integrity_check_behavior_t::quick_checks;
        data_recorder_sync_mode sync_mode = data_recorder_sync_mode::automatic;
        std::optional<std::string> description;
        std::vector<recorded_item_t> items;
        std::optional<event_config> toggle_condition;
        std::optional<event_config> trigger_condition;

        friend bool operator==(const recorder_t&, const recorder_t&) = default;

        // Also used to resolve sort and filter names of the recorder list by either key.
        friend constexpr auto config_members(lumo::serialization::type_tag<recorder_t>) {
            using namespace lumo::kivo::config;
            return members(
                required("recorder_name", "recorderName", &recorder_t::recorder_name),
                required("database_path", "databasePath", &recorder_t::database_path),
                required("commit_interval", "commitInterval", &recorder_t::commit_interval),
                required("recording_interval", "recordingInterval", &recorder_t::recording_interval),
                keeps("max_age", "maxAge", &recorder_t::max_age), keeps("optional", &recorder_t::optional),
                keeps("hidden", &recorder_t::hidden), keeps("start_paused", "startPaused", &recorder_t::start_paused),
                keeps("manual_mode", "manualMode", &recorder_t::manual_mode),
                keeps("integrity_check_behavior", "integrityCheckBehavior", &recorder_t::integrity_check_behavior),
                keeps("sync_mode", "syncMode", &recorder_t::sync_mode),
                emptied("description", &recorder_t::description), keeps("items", &recorder_t::items),
                emptied("toggle_condition", "toggleCondition", &recorder_t::toggle_condition),
                emptied("trigger_condition", "triggerCondition", &recorder_t::trigger_condition));
        }

        // Read by either name, written by the camelCase one.
        friend constexpr auto serialization_names(lumo::serialization::type_tag<integrity_check_behavior_t>) {
            namespace s = lumo::serialization;
            using b = integrity_check_behavior_t;
            return s::enum_names<s::key_style::camel_case>(
                s::value_name(b::always, "always"), s::value_name(b::quick_checks, "quick_checks", "quickChecks"),
                s::value_name(b::unclean_shutdown, "unclean_shutdown", "uncleanShutdown"),
                s::value_name(b::unclean_shutdown_quick_checks, "unclean_shutdown_quick_checks",
                              "uncleanShutdownQuickChecks"),
                s::value_name(b::never, "never"));
        }
    };

    struct trend_t {
        struct trend_item_t {
            std::string item_alias;
            std::string recorder_name;

            friend bool operator==(const trend_item_t&, const trend_item_t&) = default;
            friend constexpr auto config_members(lumo::serialization::type_tag<trend_item_t>) {
                using namespace lumo::kivo::config;
                return members(required("item_alias", "itemAlias", &trend_item_t::item_alias),
                               required("recorder_name", "recorderName", &trend_item_t::recorder_name));
            }
        };

        std::string trend_name;
        std::vector<trend_item_t> items;
        std::optional<std::string> description;
        // 0 until the trends are started, which number every such trend.
        std::int64_t object_reference_id = 0;

        friend bool operator==(const trend_t&, const trend_t&) = default;
        friend constexpr auto config_members(lumo::serialization::type_tag<trend_t>) {
            using namespace lumo::kivo::config;
            return members(required("trend_name", "trendName", &trend_t::trend_name),
                           required("items", &trend_t::items), emptied("description", &trend_t::description),
                           required("object_reference_id", "objectReferenceId", &trend_t::object_reference_id));
        }
    };

    static trend_t default_trend();

    // The path of the file the record was read from when it was read straight from a file.
    std::filesystem::path config_file;
    std::vector<recorder_t> recorders;
    // A new project starts with the default trend; a file without "trends" has none.
    std::vector<trend_t> trends{default_trend()};

    friend bool operator==(const recorder_config&, const recorder_config&) = default;
    friend constexpr auto config_members(lumo::serialization::type_tag<recorder_config>) {
        using namespace lumo::kivo::config;
        return members(keeps("recorders", &recorder_config::recorders), keeps("trends", &recorder_config::trends));
    }

    // Version 0 only; throws std::runtime_error "Invalid configuration version" or
    // lumo::serialization::exception_with_context.
    static recorder_config from_json(const lumo::json& j);
    static lumo::json to_json(const recorder_config& value);
};

struct recorder_config_tag;
template <>
struct versioned_config_storage<recorder_config_tag, 0> {
    using type = recorder_config;
};

}  // namespace lumo::kivo
