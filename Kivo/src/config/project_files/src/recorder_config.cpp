#include <lumo/kivo/project_files/recorder_config.hpp>

namespace lumo::kivo {

recorder_config::trend_t recorder_config::default_trend() {
    trend_t trend;
    trend.trend_name = "Trend";
    trend.description = "This is the default trend. You may remove this and/or create your own.";
    trend.object_reference_id = 1;
    return trend;
}

recorder_config recorder_config::from_json(const lumo::json& j) {
    // Unlike a new project's record, a file starts from no trends at all.
    recorder_config config;
    config.trends.clear();
    read_config_document(j, config, 0);
    return config;
}

lumo::json recorder_config::to_json(const recorder_config& value) { return write_config_document(value, 0); }

}  // namespace lumo::kivo
