#include <lumo/kivo/app/start_up_report.hpp>

#include <lumo/kivo/config_report.hpp>

namespace lumo::kivo {

void report_config_load_failure(std::exception_ptr exception) { log_config_load_failure(std::move(exception)); }

void report_unexpected_error(std::string_view message) { log_unexpected_error(message); }

}  // namespace lumo::kivo
