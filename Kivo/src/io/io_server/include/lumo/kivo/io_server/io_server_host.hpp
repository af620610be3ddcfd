#pragma once

// What the I/O server needs of the project that owns it. The project implements it; the I/O server sits below
// the project and reaches it only through this view.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <lumo/kivo/access/access_rights.hpp>
#include <lumo/kivo/project_files/item_config.hpp>

namespace lumo::kivo {

class io_server_host {
public:
    virtual ~io_server_host() = default;

    virtual std::string name() const = 0;
    // The rights of items that name no access group.
    virtual item_access_right_list get_default_item_access() const = 0;
    // The rights of an access group; sets `error` and returns an empty list when there is no such group.
    virtual item_access_right_list get_group_rights(std::string_view group, std::error_code& error) const = 0;
};

// The project's item definitions, shared by the project, the item commands and the I/O server; whoever reads or
// changes them holds the mutex.
struct shared_item_config {
    mutable std::mutex mutex;
    item_config config;
};

}  // namespace lumo::kivo
