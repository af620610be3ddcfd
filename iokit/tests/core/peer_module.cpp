#include "peer_module.hpp"

#include <string>
#include <utility>
#include <vector>

#include "sample_values.hpp"

namespace peer {

sdk::io_value make_value(std::size_t index) { return samples::value_for(index); }

void consume_value(sdk::io_value&& value) { sdk::io_value local(std::move(value)); }

sdk::utility::string make_string(std::size_t length) {
    std::string text(length, 'x');
    return sdk::utility::string(text.data(), text.size());
}

void consume_string(sdk::utility::string&& text) { sdk::utility::string local(std::move(text)); }

sdk::utility::array<unsigned long long> make_u64_array(std::size_t count) {
    sdk::utility::array<unsigned long long> elements(count);
    for (std::size_t i = 0; i < count; ++i) elements[i] = i;
    return elements;
}

void consume_u64_array(sdk::utility::array<unsigned long long>&& elements) {
    sdk::utility::array<unsigned long long> local(std::move(elements));
}

sdk::io_error make_error_with_diagnostics() {
    sdk::io_error_diagnostics_generic diagnostics;
    diagnostics.set("code", sdk::io_value(7));
    diagnostics.set("path", sdk::io_value("a/b"));
    return sdk::io_error(static_cast<std::int32_t>(sdk::io_errc::not_found), sdk::generic_io_error_category(),
                         std::move(diagnostics));
}

void consume_error(sdk::io_error&& error) { sdk::io_error local(std::move(error)); }

sdk::read_result make_read_result(std::size_t count) {
    std::vector<sdk::plc_identifier> ids;
    for (std::size_t i = 0; i < count; ++i) ids.emplace_back(sdk::plc_identifier("node-" + std::to_string(i), i));
    sdk::read_result result(ids);
    if (count > 0)
        result.set(0, sdk::io_data_value(sdk::io_value("filled by the peer"), sdk::io_data_value::value_quality::good));
    return result;
}

void consume_read_result(sdk::read_result&& result) { sdk::read_result local(std::move(result)); }

unsigned revision_seen_by_peer() { return __lumo_iosdk_library_revision_0_10; }

}  // namespace peer
