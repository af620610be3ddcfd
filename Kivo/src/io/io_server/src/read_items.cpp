// Batch reads: one synchronous read per source for all entries whose items share it.

#include <lumo/kivo/io_server/io_server.hpp>

#include <algorithm>
#include <limits>

namespace lumo::kivo {

namespace sdk = iosdk::v2;

namespace {

bool source_less(const io_server::item_request& a, const io_server::item_request& b) {
    return std::less<const io_source*>{}(get_item_source(a.item.get()).get(), get_item_source(b.item.get()).get());
}

}  // namespace

void io_server::read_items(item_request* first, item_request* last) {
    for (auto* r = first; r != last; ++r) {
        std::error_code error;
        r->resolve(*this, error);
    }
    std::sort(first, last, source_less);
    for (auto* begin = first; begin != last;) {
        auto* end = std::upper_bound(begin, last, *begin, source_less);
        const auto source = get_item_source(begin->item.get());
        error_code group_error;
        if (!source) {
            group_error = std::error_code(io_server_errc::io_source_not_found);
        } else {
            std::vector<sdk::plc_identifier> identifiers;
            identifiers.reserve(static_cast<std::size_t>(end - begin));
            for (auto* r = begin; r != end; ++r) identifiers.push_back(r->item->get_identifier());
            sdk::read_result result;
            group_error = source->read_sync(identifiers, result);
            for (auto* r = begin; r != end; ++r) {
                const auto* entry = result.find(r->item->get_identifier());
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
        begin = end;
    }
}

}  // namespace lumo::kivo
