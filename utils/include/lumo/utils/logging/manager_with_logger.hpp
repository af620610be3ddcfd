#pragma once

// The base of the server's managers: a logger of their own and the data store they record into.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace lumo::kivo {

class project_data_store;

struct manager_with_logger {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<project_data_store> data_store;
};

// A child of `parent`'s logger named "parent>name", recording into the parent's data store.
manager_with_logger make_child_logger_with_context(const manager_with_logger& parent, std::string_view name);

}  // namespace lumo::kivo
