// Batch reads: one synchronous read per source for all entries whose items share it.

#include <lumo/kivo/io_server/io_server.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "identifier_index.hpp"

namespace lumo::kivo {

namespace sdk = iosdk::v2;

void io_server::read_items(item_request* first, item_request* last) {
    for (auto* r = first; r != last; ++r) {
        std::error_code error;
        r->resolve(*this, error);
    }
    // Group by source, each entry's source taken once (it is a guarded weak reference); entries of one source keep
    // their order.
    const auto count = static_cast<std::size_t>(last - first);
    std::vector<std::pair<std::shared_ptr<io_source>, std::size_t>> order;
    order.reserve(count);
    for (std::size_t i = 0; i < count; ++i) order.emplace_back(get_item_source(first[i].item.get()), i);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        return std::less<const io_source*>{}(a.first.get(), b.first.get());
    });
    {
        std::vector<item_request> sorted;
        sorted.reserve(count);
        for (const auto& entry : order) sorted.push_back(std::move(first[entry.second]));
        std::move(sorted.begin(), sorted.end(), first);
    }
    for (std::size_t group = 0; group < count;) {
        const auto& source = order[group].first;
        std::size_t group_end = group;
        while (group_end < count && order[group_end].first == source) ++group_end;
        auto* const begin = first + group;
        auto* const end = first + group_end;
        group = group_end;
        error_code group_error;
        if (!source) {
            group_error = std::error_code(io_server_errc::io_source_not_found);
        } else {
            std::vector<sdk::plc_identifier> identifiers;
            identifiers.reserve(static_cast<std::size_t>(end - begin));
            for (auto* r = begin; r != end; ++r) identifiers.push_back(r->item->get_identifier());
            sdk::read_result result;
            group_error = source->read_sync(identifiers, result);
            const detail::identifier_index index(identifiers);
            const bool laid_out = index.matches(result);
            for (auto* r = begin; r != end; ++r) {
                const auto& id = identifiers[static_cast<std::size_t>(r - begin)];
                const auto* entry =
                    laid_out ? &result[index.first_of(static_cast<std::size_t>(r - begin))] : result.find(id);
                if (!entry) {
                    r->set_result(
                        std::error_code(std::numeric_limits<std::int32_t>::max(), io_server_error_category()));
                    continue;
                }
                if (entry->error.code() != 0) {
                    r->set_result(source->make_error(entry->error));
                    continue;
                }
                const auto path = r->item->get_property_path();
                if (!path) {
                    r->set_value(entry->value);
                } else if (path->empty()) {
                    r->set_result(std::error_code(io_server_errc::empty_property_path));
                } else {
                    r->set_value(sdk::io_data_value(path->apply(entry->value.value()), entry->value.timestamp(),
                                                    entry->value.quality()));
                }
            }
        }
        if (group_error.value() != 0)
            for (auto* r = begin; r != end; ++r) r->set_result(group_error);
    }
}

}  // namespace lumo::kivo
