#include <lumo/kivo/plugin_host/structure_types.hpp>

#include <random>

#include <lumo/kivo/io_errors/io_server_errc.hpp>

namespace lumo::kivo {
namespace {

using iosdk::v2::io_data_type;

std::uint64_t draw_structure_id() {
    // One generator per thread, seeded once from the system's random source.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator() & ((std::uint64_t{1} << 53) - 1);
}

bool is_object(const io_data_type& type) noexcept { return type.type == io_data_type::object; }

}  // namespace

io_data_type structure_type_registry::add(iosdk::v2::io_structure_type structure) {
    std::lock_guard lock(mutex_);
    std::uint64_t id = draw_structure_id();
    while (types_.contains(id)) id = draw_structure_id();
    types_.emplace(id, std::move(structure));
    io_data_type type;
    type.type = io_data_type::object;
    type.extended_type = id;
    return type;
}

std::error_code structure_type_registry::remove(const io_data_type& type) {
    if (!is_object(type)) return make_error_code(io_server_errc::invalid_type);
    std::lock_guard lock(mutex_);
    return types_.erase(type.extended_type) != 0 ? std::error_code{} : make_error_code(io_server_errc::not_found);
}

iosdk::v2::io_structure_type structure_type_registry::lookup_structure_type(const io_data_type& type,
                                                                            std::error_code& error) const {
    if (!is_object(type)) {
        error = make_error_code(io_server_errc::invalid_type);
        return {};
    }
    std::lock_guard lock(mutex_);
    const auto it = types_.find(type.extended_type);
    if (it == types_.end()) {
        error = make_error_code(io_server_errc::not_found);
        return {};
    }
    error.clear();
    return it->second;
}

std::error_code structure_type_registry::replace_structure_type(const io_data_type& type,
                                                                iosdk::v2::io_structure_type structure) {
    if (!is_object(type)) return make_error_code(io_server_errc::invalid_type);
    std::lock_guard lock(mutex_);
    const auto it = types_.find(type.extended_type);
    if (it == types_.end()) return make_error_code(io_server_errc::not_found);
    it->second = std::move(structure);
    return {};
}

std::size_t structure_type_registry::size() const {
    std::lock_guard lock(mutex_);
    return types_.size();
}

structure_type_scope::~structure_type_scope() {
    for (const auto& [identifier, type] : types_) (void)registry_->remove(type);
}

io_data_type structure_type_scope::lookup_data_type(const iosdk::v2::plc_identifier& identifier,
                                                    std::error_code& error) const {
    std::lock_guard lock(mutex_);
    const auto it = types_.find(identifier);
    if (it == types_.end()) {
        error = make_error_code(io_server_errc::not_found);
        return {};
    }
    error.clear();
    return it->second;
}

io_data_type structure_type_scope::register_structure_type(const iosdk::v2::plc_identifier& identifier,
                                                           iosdk::v2::io_structure_type structure,
                                                           std::error_code& error) {
    std::lock_guard lock(mutex_);
    if (types_.contains(identifier)) {
        error = make_error_code(io_server_errc::already_exists);
        return {};
    }
    const io_data_type type = registry_->add(std::move(structure));
    try {
        types_.emplace(identifier, type);
    } catch (...) {
        (void)registry_->remove(type);
        throw;
    }
    error.clear();
    return type;
}

std::error_code structure_type_scope::unregister_structure_type(const io_data_type& type) {
    if (!is_object(type)) return make_error_code(io_server_errc::invalid_type);
    std::lock_guard lock(mutex_);
    for (auto it = types_.begin(); it != types_.end(); ++it) {
        if (it->second == type) {
            types_.erase(it);
            (void)registry_->remove(type);
            return {};
        }
    }
    return make_error_code(io_server_errc::not_found);
}

void structure_type_scope::clear_structure_types() {
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, type] : types_) (void)registry_->remove(type);
    types_.clear();
}

}  // namespace lumo::kivo
