// A small I/O plug-in used only by the tests: numbered nodes 1 to 9 hold the
// value node * 10; everything it completes, it completes on its own thread.

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/interfaces/factory.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>
#include <lumo/iosdk/v2/interfaces/object_ptr.hpp>

#include "plugin_connectivity.hpp"
#include "plugin_worker.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using ifc::object_ptr;

// The plug-in's own error category: its singleton lives in this module.
class test_io_category final : public v2::io_error_category {
public:
    const char* name() const noexcept override { return "test-io"; }
    v2::utility::string message(std::int32_t code) const noexcept override {
        try {
            if (code == 1) return v2::utility::string{"configuration invalid"};
        } catch (...) {}
        return {};
    }
};

const test_io_category& own_category() noexcept {
    static const test_io_category category;
    return category;
}

v2::io_error not_supported() { return v2::make_io_error(v2::io_errc::not_supported); }

bool known_node(const v2::plc_identifier& id) {
    return id.node().is_number() && id.node().number_value() >= 1 && id.node().number_value() <= 9;
}

v2::io_value current_value(const v2::plc_identifier& id) {
    return v2::io_value{static_cast<std::int32_t>(id.node().number_value() * 10)};
}

class subscription_handle final : public v2::make_object_implementation<ifc::object> {};

class test_io_extension final : public kivo_test::with_connectivity<v2::make_object_implementation<ifc::io_extension>> {
public:
    explicit test_io_extension(ifc::backend_context* context) : p_backend(context) {
        // Lets a test make construction fail, to see the factory convert it.
        if (p_backend.private_extension_directory().filename() == "refuse")
            throw std::runtime_error("construction refused");
    }

    ~test_io_extension() override {
        p_worker.reset();
        p_backend.push_log_record(v2::log_severity_level::info, "test-io destroyed");
    }

    v2::io_version version() override { return v2::io_version{1, 2, 3, 4}; }
    v2::utility::string internal_name() override { return v2::utility::string{"test-io"}; }
    v2::utility::string display_name() override { return v2::utility::string{"Test I/O"}; }
    v2::utility::string description() override { return v2::utility::string{"I/O plug-in of the SDK tests"}; }
    v2::utility::enum_bitset<v2::io_features> features() override {
        return {v2::io_features::subscribe, v2::io_features::read_async, v2::io_features::methods_sync};
    }

    v2::config::config_template configuration_template() override { return {}; }
    v2::config::verification_result verify_configuration(const v2::config::store&) override { return {}; }
    v2::config::option_issue verify_option(v2::utility::string_view, const v2::io_value&) override { return {}; }
    v2::utility::array<v2::config::certificate_slot> certificate_slots() override { return {}; }

    v2::io_error init(const v2::config::store& configuration) override {
        if (configuration.has("fail")) return v2::io_error{1, own_category()};
        return {};
    }

    v2::io_error start_connecting(ifc::io_connection_observer* observer) override {
        if (observer != nullptr) add_connectivity_observer(observer);
        set_state(v2::connectivity_state::connecting);
        p_worker->post([this] { set_state(v2::connectivity_state::connected); });
        return {};
    }

    v2::io_error subscribe(std::uint32_t interval, v2::utility::data_view<const v2::io_subscribe_request> requests,
                           v2::subscription_result& result) override {
        std::lock_guard lock{p_mutex};
        for (const auto& request : requests) {
            if (!known_node(request.identifier) || request.callback == nullptr) {
                result.set(request.identifier, v2::make_io_error(v2::io_errc::not_found));
                continue;
            }
            auto handle = ifc::make_object<subscription_handle>();
            auto callback = object_ptr<ifc::io_variable_callback>::share(request.callback);
            p_subscriptions.push_back({handle, callback});
            v2::io_data_type type;
            type.type = v2::io_data_type::i32;
            result.set(request.identifier, type, interval, v2::subscription_id::share(handle.get()));
            p_worker->post([callback, value = current_value(request.identifier)]() mutable {
                callback->update(v2::io_data_value{std::move(value), v2::io_data_value::value_quality::good});
            });
        }
        return {};
    }

    v2::io_error unsubscribe(v2::utility::data_view<const v2::subscription_id> ids) override {
        std::lock_guard lock{p_mutex};
        for (const auto& id : ids)
            std::erase_if(p_subscriptions, [&](const subscription& s) { return s.handle.get() == id.get_object(); });
        return {};
    }

    v2::io_error read_sync(v2::utility::data_view<const v2::plc_identifier>, v2::read_result&) override {
        return not_supported();
    }

    v2::io_error read_async(v2::utility::data_view<const v2::plc_identifier> identifiers,
                            const object_ptr<ifc::async_read_callback>& callback) override {
        std::vector<v2::plc_identifier> wanted(identifiers.begin(), identifiers.end());
        p_worker->post([callback, wanted = std::move(wanted)] {
            v2::read_result result{v2::utility::data_view<const v2::plc_identifier>{wanted.data(), wanted.size()}};
            for (std::uint64_t i = 0; i < result.size(); ++i) {
                if (known_node(wanted[i]))
                    result.set(i, v2::io_data_value{current_value(wanted[i]), v2::io_data_value::value_quality::good});
                else
                    result.set(i, v2::make_io_error(v2::io_errc::not_found));
            }
            callback->complete(result, v2::io_error{});
        });
        return {};
    }

    v2::io_error write_sync(v2::utility::data_view<const v2::io_write_request>, v2::write_result&) override {
        return not_supported();
    }
    v2::io_error write_async(v2::utility::data_view<const v2::io_write_request>,
                             const object_ptr<ifc::async_write_callback>&) override {
        return not_supported();
    }
    // Replaces the caller's result with text built here: the caller's old
    // storage is freed by this module, the new one by the caller.
    v2::io_error call_method_sync(const v2::plc_identifier& method, const v2::plc_identifier&,
                                  const v2::io_value& argument, v2::io_value& result) override {
        const auto* text = argument.get_if<v2::utility::string>();
        if (!method.node().is_text() || method.node().text_value().view() != "echo" || text == nullptr)
            return v2::make_io_error(v2::io_errc::not_found);
        std::string echoed{text->view()};
        echoed += " from the plug-in";
        result = v2::io_value{std::string_view{echoed}};
        return {};
    }
    v2::io_error call_method_async(const v2::plc_identifier&, const v2::plc_identifier&, const v2::io_value&,
                                   const object_ptr<ifc::async_method_callback>&) override {
        return not_supported();
    }
    v2::io_error browse(const v2::plc_identifier&, v2::browse_result&) override { return not_supported(); }
    v2::io_error structure_info(const v2::io_data_type&, v2::io_structure_type&) override { return not_supported(); }
    v2::io_error namespaces(v2::utility::array<v2::namespace_info>&) override { return not_supported(); }

private:
    struct subscription {
        object_ptr<subscription_handle> handle;
        object_ptr<ifc::io_variable_callback> callback;
    };

    v2::backend_query p_backend;
    std::mutex p_mutex;
    std::vector<subscription> p_subscriptions;
    // Declared last: its thread is joined before anything it uses goes away.
    std::unique_ptr<kivo_test::plugin_worker> p_worker = std::make_unique<kivo_test::plugin_worker>("test-io-worker");
};

}  // namespace

LUMO_IOSDK_PLUGIN_EXPORT void CreateIoInstance2(ifc::io_extension** out, ifc::backend_context* context,
                                                v2::io_error* error) {
    ifc::create_extension_instance<test_io_extension>(out, context, error);
}
