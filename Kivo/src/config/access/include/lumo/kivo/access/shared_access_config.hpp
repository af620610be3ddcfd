#pragma once

// The access configuration of a project as the access-list updater holds it: the record of "access.json"
// together with the one mutex every reader and writer holds while it works.

#include <memory>
#include <mutex>

#include <lumo/kivo/access/access_config.hpp>

namespace lumo::kivo {

struct shared_access_config_data {
    std::mutex mutex;
    access_config config;
};
using shared_access_config = std::shared_ptr<shared_access_config_data>;

}  // namespace lumo::kivo
