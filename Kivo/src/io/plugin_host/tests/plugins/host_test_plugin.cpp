// The I/O plug-in that the plug-in host tests load from the plug-in directory. Its behaviour follows its
// configuration: "mode" ("good", "fail_connect", "slow", "delayed", "background"), "fail_init", and an obfuscated
// "password" that it reports back as the value of the identifier "password". Every instance registers one
// structure type through its backend context.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lumo/iosdk/v2/backend_query.hpp>
#include <lumo/iosdk/v2/interfaces/factory.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>

#include "plugin_connectivity.hpp"
#include "plugin_worker.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using ifc::object_ptr;

v2::io_error not_supported() { return v2::make_io_error(v2::io_errc::not_supported); }

class handle final : public v2::make_object_implementation<ifc::object> {};

class host_test_extension final
    : public kivo_test::with_connectivity<v2::make_object_implementation<ifc::io_extension>> {
public:
    explicit host_test_extension(ifc::backend_context* context) : context_(context) {
        if (v2::backend_query(context).private_extension_directory().filename() == "refuse_factory")
            throw std::runtime_error("factory refused");
    }
    ~host_test_extension() override { worker_.reset(); }

    v2::io_version version() override { return v2::io_version{1, 2, 3, 4}; }
    v2::utility::string internal_name() override { return v2::utility::string{"host-test"}; }
    v2::utility::string display_name() override { return v2::utility::string{"Host Test"}; }
    v2::utility::string description() override { return {}; }
    v2::utility::enum_bitset<v2::io_features> features() override {
        return {v2::io_features::subscribe, v2::io_features::read_sync, v2::io_features::write_sync};
    }

    v2::config::config_template configuration_template() override {
        v2::config::config_template tpl;
        v2::config::category settings("Settings", "", false, false);
        settings.add_option(v2::config::option("mode", "Mode", "", v2::io_value(std::string_view("good"))));
        settings.add_option(v2::config::option("password", "Password", "", v2::io_value(std::string_view("")),
                                               v2::config::option_options::obfuscated));
        settings.add_option(
            v2::config::option("pin", "PIN", "", v2::io_value(0), v2::config::option_options::obfuscated));
        tpl.add_category(std::move(settings));
        return tpl;
    }
    v2::config::verification_result verify_configuration(const v2::config::store&) override { return {}; }
    v2::config::option_issue verify_option(v2::utility::string_view, const v2::io_value&) override { return {}; }
    v2::utility::array<v2::config::certificate_slot> certificate_slots() override { return {}; }

    v2::io_error init(const v2::config::store& configuration) override {
        if (configuration.has("fail_init")) return v2::make_io_error(v2::io_errc::invalid_property);
        if (configuration.has("mode"))
            mode_ = std::string(v2::get_as<v2::utility::string>(configuration.get("mode")).view());
        if (configuration.has("password"))
            password_ = std::string(v2::get_as<v2::utility::string>(configuration.get("password")).view());
        if (configuration.has("pin")) pin_ = v2::get_as<long long>(configuration.get("pin"));
        v2::io_error error;
        v2::io_structure_type structure(v2::utility::string("point"));
        (void)context_->register_structure_type(v2::plc_identifier("point"), std::move(structure), error);
        return error;
    }

    v2::io_error start_connecting(ifc::io_connection_observer* observer) override {
        if (observer != nullptr) add_connectivity_observer(observer);
        if (mode_ == "fail_connect") return v2::make_io_error(v2::io_errc::not_found);
        set_state(v2::connectivity_state::connecting);
        if (mode_ == "delayed") {
            worker_->post([this] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                set_state(v2::connectivity_state::connected);
            });
        } else if (mode_ != "slow") {
            worker_->post([this] { set_state(v2::connectivity_state::connected); });
        }
        return {};
    }
    v2::io_error connect() override {
        if (mode_ == "fail_connect") return v2::make_io_error(v2::io_errc::not_found);
        if (mode_ == "background") return v2::make_io_error(v2::io_errc::not_implemented);
        set_state(v2::connectivity_state::connected);
        return {};
    }

    v2::io_error subscribe(std::uint32_t interval, v2::utility::data_view<const v2::io_subscribe_request> requests,
                           v2::subscription_result& result) override {
        for (const auto& request : requests) {
            auto h = ifc::make_object<handle>();
            auto callback = object_ptr<ifc::io_variable_callback>::share(request.callback);
            v2::io_data_type type;
            type.type = v2::io_data_type::i32;
            result.set(request.identifier, type, interval, v2::subscription_id::share(h.get()));
            worker_->post([callback] {
                callback->update(v2::io_data_value{v2::io_value{42}, v2::io_data_value::value_quality::good});
            });
        }
        return {};
    }
    v2::io_error unsubscribe(v2::utility::data_view<const v2::subscription_id>) override { return {}; }

    v2::io_error read_sync(v2::utility::data_view<const v2::plc_identifier> identifiers,
                           v2::read_result& result) override {
        for (const auto& id : identifiers) {
            const bool wants_password = id.node().is_text() && id.node().text_value().view() == "password";
            const bool wants_pin = id.node().is_text() && id.node().text_value().view() == "pin";
            const bool wants_store = id.node().is_text() && id.node().text_value().view() == "has_store";
            v2::io_value value = wants_password ? v2::io_value(std::string_view(password_))
                                 : wants_pin    ? v2::io_value(pin_)
                                 : wants_store  ? v2::io_value(context_->certificate_store() != nullptr)
                                                : v2::io_value(42);
            result.set(id, v2::io_data_value{std::move(value), v2::io_data_value::value_quality::good});
        }
        return {};
    }
    v2::io_error read_async(v2::utility::data_view<const v2::plc_identifier>,
                            const object_ptr<ifc::async_read_callback>&) override {
        return not_supported();
    }
    v2::io_error write_sync(v2::utility::data_view<const v2::io_write_request> requests,
                            v2::write_result& result) override {
        for (const auto& r : requests) result.set(r.identifier, v2::io_error{});
        return {};
    }
    v2::io_error write_async(v2::utility::data_view<const v2::io_write_request>,
                             const object_ptr<ifc::async_write_callback>&) override {
        return not_supported();
    }
    v2::io_error call_method_sync(const v2::plc_identifier&, const v2::plc_identifier&, const v2::io_value&,
                                  v2::io_value&) override {
        return not_supported();
    }
    v2::io_error call_method_async(const v2::plc_identifier&, const v2::plc_identifier&, const v2::io_value&,
                                   const object_ptr<ifc::async_method_callback>&) override {
        return not_supported();
    }
    v2::io_error browse(const v2::plc_identifier&, v2::browse_result&) override { return not_supported(); }
    v2::io_error structure_info(const v2::io_data_type&, v2::io_structure_type&) override { return not_supported(); }
    v2::io_error namespaces(v2::utility::array<v2::namespace_info>&) override { return not_supported(); }

private:
    ifc::backend_context* context_;
    std::string mode_ = "good";
    std::string password_;
    long long pin_ = 0;
    std::unique_ptr<kivo_test::plugin_worker> worker_ = std::make_unique<kivo_test::plugin_worker>("host-test");
};

}  // namespace

LUMO_IOSDK_PLUGIN_EXPORT void CreateIoInstance2(ifc::io_extension** out, ifc::backend_context* context,
                                                v2::io_error* error) {
    ifc::create_extension_instance<host_test_extension>(out, context, error);
}
