#pragma once

// Structure types that plug-ins register for the structured values they deliver. The registry (one per I/O server)
// owns every layout of the project under a random id; a scope (one per plug-in instance) remembers which identifier
// that instance registered and removes its types again when the instance goes away.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_object.hpp>
#include <lumo/iosdk/v2/results.hpp>

namespace lumo::kivo {

class structure_type_registry {
public:
    // Always succeeds: {object, new id}.
    iosdk::v2::io_data_type add(iosdk::v2::io_structure_type structure);
    // io_server_errc 11 for a type that is not an object, 10 for an unknown id.
    std::error_code remove(const iosdk::v2::io_data_type& type);
    iosdk::v2::io_structure_type lookup_structure_type(const iosdk::v2::io_data_type& type,
                                                       std::error_code& error) const;
    std::error_code replace_structure_type(const iosdk::v2::io_data_type& type, iosdk::v2::io_structure_type structure);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::uint64_t, iosdk::v2::io_structure_type> types_;
};

class structure_type_scope {
public:
    explicit structure_type_scope(std::shared_ptr<structure_type_registry> registry) : registry_(std::move(registry)) {}
    ~structure_type_scope();
    structure_type_scope(const structure_type_scope&) = delete;
    structure_type_scope& operator=(const structure_type_scope&) = delete;

    structure_type_registry& registry() const noexcept { return *registry_; }

    iosdk::v2::io_data_type lookup_data_type(const iosdk::v2::plc_identifier& identifier, std::error_code& error) const;
    iosdk::v2::io_data_type register_structure_type(const iosdk::v2::plc_identifier& identifier,
                                                    iosdk::v2::io_structure_type structure, std::error_code& error);
    std::error_code unregister_structure_type(const iosdk::v2::io_data_type& type);
    void clear_structure_types();

private:
    std::shared_ptr<structure_type_registry> registry_;
    mutable std::mutex mutex_;
    std::map<iosdk::v2::plc_identifier, iosdk::v2::io_data_type> types_;
};

}  // namespace lumo::kivo
