#include <lumo/kivo/io_server/update_function.hpp>

#include <stdexcept>
#include <utility>

#include <lumo/kivo/io_server/io_server.hpp>

namespace lumo::kivo {

namespace sdk = iosdk::v2;

template <class Task>
void updateFunction::post(Task task) {
    const auto server = server_.lock();
    if (!server) return;
    server->post_update([weak = server_, task = std::move(task)]() mutable {
        if (const auto s = weak.lock()) task(*s);
    });
}

std::shared_ptr<updateFunction> updateFunction::create(type_t type, std::string_view parameters,
                                                       std::weak_ptr<io_server> server) {
    switch (type) {
        case type_t::min:
            return std::make_shared<updateFunctionMin>(std::string(parameters), std::move(server));
        case type_t::max:
            return std::make_shared<updateFunctionMax>(std::string(parameters), std::move(server));
        case type_t::copy:
            return updateFunctionCopy::create(parameters, std::move(server));
        default:
            return {};
    }
}

void updateFunctionMax::update(const sdk::io_data_value& value) {
    post([target = target_, minimum = type_ == type_t::min, value](io_server& server) mutable {
        std::error_code ec;
        // The cached item, or one built for this update only: then the limit does not last.
        const auto item = server.get_item(target, ec);
        if (!item) return;
        try {
            if (minimum)
                item->set_min(std::move(value));
            else
                item->set_max(std::move(value));
            item->notify_properties_changed();
        } catch (const std::invalid_argument&) {
        } catch (const std::domain_error&) {}
    });
}

std::shared_ptr<updateFunctionCopy> updateFunctionCopy::create(std::string_view parameters,
                                                               std::weak_ptr<io_server> server) {
    auto function = std::make_shared<updateFunctionCopy>(std::move(server));
    while (!parameters.empty()) {
        const auto comma = parameters.find(',');
        const auto piece = parameters.substr(0, comma);
        if (!piece.empty()) function->add_target(std::string(piece));
        if (comma == std::string_view::npos) break;
        parameters.remove_prefix(comma + 1);
    }
    return function;
}

void updateFunctionCopy::update(const sdk::io_data_value& value) {
    if (targets_.empty()) return;
    // Only the value is written, never its timestamp or quality. One write per target, in list order; a target
    // with a property path gets the read-modify-write of batch writes, not its whole variable overwritten.
    post([targets = targets_, v = value.value()](io_server& server) {
        for (const auto& alias : targets) {
            std::vector<io_server::write_request> request;
            request.emplace_back(alias, v);
            server.write_items(request, sdk::guid{});
        }
    });
}

}  // namespace lumo::kivo
