#include <lumo/kivo/plugin_host/legacy_adapter.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <deque>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <lumo/iosdk/v2/detail/get_as.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/utils/logging/plugin_severity.hpp>
#include <lumo/utils/serialization/io_value.hpp>

namespace lumo::kivo {
namespace sdk = iosdk::v2;
using sdk::connectivity_state;

namespace {

sdk::io_error sdk_error(std::int32_t code) { return kivo::make_io_error(code); }
sdk::io_error ext_error(io_extension_errc e) { return make_io_extension_error(e); }

std::string vformat_printf(const char* format, va_list args) {
    if (format == nullptr) return {};
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::optional<std::string> copy_text(const char* p) { return p ? std::optional<std::string>(p) : std::nullopt; }

// Item names of the older interface: text identifiers without a namespace.
std::int32_t check_identifier(const sdk::plc_identifier& id, std::string& name) {
    if (id.node().is_number()) return 6;
    if (!id.ns().is_empty()) return 7;
    name = id.node().is_text() ? std::string(id.node().text_value().view()) : std::string();
    return 0;
}

sdk::io_value from_legacy(const IoValue& v) {
    switch (v.type) {
        case IOVT_STRING:
            return v.payload.text ? sdk::io_value(v.payload.text) : sdk::io_value(std::string_view{});
        case IOVT_BOOL:
            return sdk::io_value(v.payload.i64 != 0);
        case IOVT_INT64:
            return sdk::io_value(static_cast<long long>(v.payload.i64));
        case IOVT_DOUBLE:
            return sdk::io_value(v.payload.f64);
        case IOVT_UINT64:
            return sdk::io_value(static_cast<unsigned long long>(v.payload.u64));
        default:
            return {};
    }
}

// The record points into `value`'s text, which must outlive the call.
IoValue to_legacy(const sdk::io_value& value) {
    IoValue out{};
    using T = sdk::io_data_type;
    switch (value.type().type) {
        case T::empty:
            out.type = IOVT_EMPTY;
            break;
        case T::boolean:
            out.type = IOVT_BOOL;
            out.payload.i64 = sdk::get_as<bool>(value) ? 1 : 0;
            break;
        case T::u8:
        case T::u16:
        case T::u32:
        case T::u64:
            out.type = IOVT_UINT64;
            out.payload.u64 = sdk::get_as<unsigned long long>(value);
            break;
        case T::i8:
        case T::i16:
        case T::i32:
        case T::i64:
            out.type = IOVT_INT64;
            out.payload.i64 = sdk::get_as<long long>(value);
            break;
        case T::float_:
        case T::double_:
            out.type = IOVT_DOUBLE;
            out.payload.f64 = sdk::get_as<double>(value);
            break;
        case T::string:
            out.type = IOVT_STRING;
            if (const auto* s = value.get_if<sdk::utility::string>())
                out.payload.text = s->c_str() ? s->c_str() : "";
            else
                out.payload.text = "";
            break;
        default:
            out.type = IOVT_UNREPRESENTABLE;
            break;
    }
    return out;
}

class legacy_adapter;

// One item name that is subscribed or being read.
class subscription_info final : public sdk::make_object_implementation<sdk::interfaces::object> {
public:
    explicit subscription_info(std::string n) : name(std::move(n)) {}
    std::string name;
    // Guarded by the adapter's subscription mutex.
    sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> callback;
    std::vector<sdk::read_result*> pending_reads;
    bool idle() const noexcept { return !callback && pending_reads.empty(); }
};
using entry_ptr = sdk::interfaces::object_ptr<subscription_info>;

class legacy_adapter final : public sdk::make_object_implementation<sdk::interfaces::io_extension> {
public:
    legacy_adapter(std::string name, plugin_library_ptr library, std::shared_ptr<spdlog::logger> logger)
        : name_(std::move(name)), library_(std::move(library)), logger_(std::move(logger)) {
        const auto find = [&]<class F>(F*& target, const char* symbol) {
            target = library_->has(symbol) ? &library_->get<F>(symbol) : nullptr;
        };
        find(create_, "CreateIoInstance");
        find(destroy_, "DestroyIoInstance");
        find(subscribe_, "SubscribeItems");
        find(unsubscribe_, "UnsubscribeItems");
        find(read_, "ReadItem");
        find(read2_, "ReadItem2");
        find(write_, "WriteItem");
        find(write2_, "WriteItem2");
        find(call_, "CallMethod");
        find(info_fn_, "GetIoInfo");
        legacy_io_info info;
        if (fetch_info(info) == io_extension_errc::no_error) info_ = std::move(info);
    }

    ~legacy_adapter() override {
        disconnect();
        std::vector<sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback>> calls;
        {
            std::lock_guard lock(call_mutex_);
            calls.swap(pending_calls_);
        }
        calls.clear();
        {
            std::lock_guard lock(subscription_mutex_);
            entries_.clear();
        }
        callbacks_.reset();
        logger_.reset();
        // The library goes last, with the adapter's members already gone.
    }

    sdk::io_version version() override { return sdk::io_version(info_ ? info_->version : 0); }
    sdk::utility::string internal_name() override {
        return info_ && info_->name ? sdk::utility::string(std::string_view(*info_->name)) : sdk::utility::string();
    }
    sdk::utility::string display_name() override { return internal_name(); }
    sdk::utility::string description() override {
        return info_ && info_->description ? sdk::utility::string(std::string_view(*info_->description))
                                           : sdk::utility::string();
    }
    sdk::utility::enum_bitset<sdk::io_features> features() override {
        std::uint32_t bits = 0;
        if (subscribe_ && unsubscribe_) bits |= 1;
        if (read2_ || read_) bits |= 2;
        if (write2_ || write_) bits |= 8;
        if (call_) bits |= 64;
        return sdk::utility::enum_bitset<sdk::io_features>::from_bits(bits);
    }

    sdk::config::config_template configuration_template() override {
        sdk::config::config_template tpl;
        if (!info_ || !info_->without_connection_settings) {
            sdk::config::category connection("Connection Settings", "", false, false);
            connection.add_option(sdk::config::option("ip_address", "IP Address", "", sdk::io_data_type::string));
            connection.add_option(sdk::config::option("port", "Port", "", sdk::io_data_type::u16));
            tpl.add_category(std::move(connection));
        }
        sdk::config::category parameters("Parameters", "", false, false);
        if (info_) {
            for (std::size_t i = 0; i < info_->parameters.size(); ++i) {
                const auto& p = info_->parameters[i];
                const std::string key = std::to_string(i);
                const std::string label = p.name ? *p.name : "Parameter " + key;
                const std::string description = p.description.value_or("");
                const std::string_view k(key), l(label), d(description);
                if (p.optional)
                    parameters.add_option(sdk::config::option(k, l, d, sdk::io_value(std::string_view{})));
                else
                    parameters.add_option(sdk::config::option(k, l, d, sdk::io_data_type::string));
            }
        } else {
            for (int i = 0; i < 10; ++i) {
                const std::string key = std::to_string(i);
                const std::string label = "Parameter " + key;
                parameters.add_option(sdk::config::option(std::string_view(key), std::string_view(label), "",
                                                          sdk::io_value(std::string_view{})));
            }
        }
        tpl.add_category(std::move(parameters));
        return tpl;
    }

    sdk::config::option_issue verify_option(sdk::utility::string_view key_view, const sdk::io_value& value) override {
        using severity = sdk::config::verification_result::severity_type;
        const auto issue = [](severity s, const char* text) {
            sdk::config::option_issue i;
            i.severity = s;
            i.message = sdk::utility::string(text);
            return i;
        };
        if (!info_) return issue(severity::warning, "Unable to verify option");
        const std::string_view key = key_view.view();
        if (!info_->without_connection_settings) {
            if (key == "ip_address") {
                const auto& t = value.type();
                if (t.type != sdk::io_data_type::string || t.is_array() || t.extended_type != 0)
                    return issue(severity::error, "Invalid value type");
                return {};
            }
            if (key == "port") {
                sdk::io_error e;
                (void)sdk::detail::get_as<unsigned long long>(value, e);
                if (e.code() != 0) return issue(severity::error, "Invalid value type");
                (void)sdk::detail::get_as<unsigned short>(value, e);
                if (e.code() != 0) return issue(severity::error, "Value too large");
                return {};
            }
        }
        std::uint64_t index = 0;
        if (!key.empty() && key.front() >= '0' && key.front() <= '9') {
            const auto [end, err] = std::from_chars(key.data(), key.data() + key.size(), index);
            if (err == std::errc::result_out_of_range) {
                index = 0;
            } else if (end != key.data() + key.size()) {
                return issue(severity::error, "Option does not exist");
            }
        }
        if (index >= info_->parameter_count) return issue(severity::error, "Option does not exist");
        sdk::io_error e;
        (void)sdk::detail::get_as<sdk::utility::string>(value, e);
        if (e.code() != 0) return issue(severity::error, "Invalid value type");
        return {};
    }

    sdk::config::verification_result verify_configuration(const sdk::config::store& configuration) override {
        sdk::config::verification_result result;
        if (!info_) {
            result.add_issue({sdk::config::verification_result::severity_type::warning,
                              sdk::utility::string("Unable to verify configuration"),
                              {}});
            return result;
        }
        for (const auto& key : configuration.keys()) {
            auto i = verify_option(key, configuration.get(key));
            if (i.severity != sdk::config::verification_result::severity_type::none)
                result.add_issue({i.severity, std::move(i.message), {}});
        }
        return result;
    }

    sdk::utility::array<sdk::config::certificate_slot> certificate_slots() override { return {}; }

    sdk::io_error init(const sdk::config::store& configuration) override {
        try {
            if (!create_ || !destroy_) return ext_error(io_extension_errc::incomplete_entrypoint);
            if ((subscribe_ == nullptr) != (unsubscribe_ == nullptr))
                return ext_error(io_extension_errc::incomplete_subscription);
            const std::size_t count = info_ ? static_cast<std::size_t>(info_->parameter_count) : 10;
            parameter_values_.assign(count, std::string());
            for (const auto& key_view : configuration.keys()) {
                const std::string_view key = key_view.view();
                const auto value = configuration.get(key_view);
                sdk::io_error e;
                if (key == "port") {
                    const auto port = sdk::detail::get_as<unsigned short>(value, e);
                    if (e.code() != 0) return sdk_error(3);
                    port_ = port;
                    continue;
                }
                const auto text = sdk::detail::get_as<sdk::utility::string>(value, e);
                if (e.code() != 0) return sdk_error(3);
                if (key == "ip_address") {
                    host_ = std::string(text.view());
                    continue;
                }
                std::uint64_t index = 0;
                const auto [end, err] = std::from_chars(key.data(), key.data() + key.size(), index);
                if (!key.empty() && err == std::errc{} && end == key.data() + key.size() && index < count)
                    parameter_values_[index] = std::string(text.view());
            }
            if (const auto failure = check_parameters(); failure != io_extension_errc::no_error)
                return ext_error(failure);
            auto table = std::make_unique<IoCallbacks>();
            table->log = &log_callback;
            table->context = this;
            table->data = &data_callback;
            table->function = &function_callback;
            for (std::size_t i = 0; i < 10; ++i)
                table->parameters[i] = i < parameter_values_.size() ? parameter_values_[i].c_str() : nullptr;
            table->signal = &signal_callback;
            table->context_log = &context_log_callback;
            table->context_logf = &context_logf_callback;
            callbacks_ = std::move(table);
            return {};
        } catch (const sdk::io_exception&) {
            return sdk_error(3);
        } catch (...) {
            return sdk::make_io_error(sdk::io_errc::todo);
        }
    }

    sdk::io_error start_connecting(sdk::interfaces::io_connection_observer* observer) override {
        if (observer != nullptr) add_connectivity_observer(observer);
        return connect();
    }
    void add_connectivity_observer(sdk::interfaces::io_connection_observer* observer) override {
        std::lock_guard lock(observer_mutex_);
        if (observer != nullptr && std::find(observers_.begin(), observers_.end(), observer) == observers_.end())
            observers_.push_back(observer);
    }
    void remove_connectivity_observer(sdk::interfaces::io_connection_observer* observer) override {
        std::lock_guard lock(observer_mutex_);
        std::erase(observers_, observer);
    }

    sdk::io_error connect() override {
        if (!callbacks_) return ext_error(io_extension_errc::not_initialized);
        if (instance_ != nullptr) return ext_error(io_extension_errc::already_connected);
        if (!create_) return ext_error(io_extension_errc::incomplete_entrypoint);
        set_state(connectivity_state::connected);
        void* created = nullptr;
        if (create_(host_.c_str(), port_, callbacks_.get(), &created) != 0) {
            set_state(connectivity_state::disconnected);
            return ext_error(io_extension_errc::initialization_error);
        }
        instance_ = created;
        return {};
    }

    void disconnect() override {
        if (destroy_ && instance_ != nullptr) destroy_(std::exchange(instance_, nullptr));
        set_state(connectivity_state::disconnected);
    }

    sdk::io_error subscribe(std::uint32_t interval, sdk::utility::data_view<const sdk::io_subscribe_request> requests,
                            sdk::subscription_result& result) override {
        if (!subscribe_) return sdk_error(1);
        struct kept {
            const sdk::plc_identifier* id;
            entry_ptr entry;
        };
        std::vector<kept> batch;
        std::vector<std::string> names;
        {
            std::vector<std::pair<const sdk::io_subscribe_request*, std::string>> accepted;
            for (const auto& r : requests) {
                std::string name;
                if (const auto code = check_identifier(r.identifier, name); code != 0) {
                    result.set(r.identifier, sdk_error(code));
                    continue;
                }
                accepted.emplace_back(&r, std::move(name));
            }
            std::lock_guard lock(subscription_mutex_);
            for (auto& [r, name] : accepted) {
                auto& slot = entries_[name];
                if (!slot) slot = entry_ptr::adopt(new subscription_info(name));
                slot->callback = sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback>::share(r->callback);
                batch.push_back({&r->identifier, slot});
                names.push_back(std::move(name));
            }
        }
        std::vector<const char*> pointers;
        for (const auto& n : names) pointers.push_back(n.c_str());
        std::vector<std::int32_t> types(names.size(), IOVT_EMPTY);
        if (subscribe_(interval, names.size(), pointers.data(), types.data(), instance_) != 0) {
            {
                std::lock_guard lock(subscription_mutex_);
                for (const auto& n : names) {
                    const auto it = entries_.find(n);
                    if (it == entries_.end()) continue;
                    it->second->callback.reset();
                    if (it->second->idle()) entries_.erase(it);
                }
            }
            for (const auto& k : batch)
                if (!result.has(*k.id)) result.set(*k.id, sdk_error(2));
            return sdk_error(2);
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            sdk::io_data_type type;
            switch (types[i]) {
                case IOVT_STRING:
                    type.type = sdk::io_data_type::string;
                    break;
                case IOVT_BOOL:
                    type.type = sdk::io_data_type::boolean;
                    break;
                case IOVT_INT64:
                    type.type = sdk::io_data_type::i64;
                    break;
                case IOVT_DOUBLE:
                    type.type = sdk::io_data_type::double_;
                    break;
                case IOVT_UINT64:
                    type.type = sdk::io_data_type::u64;
                    break;
                case IOVT_EMPTY:
                    break;
                default:
                    result.set(*batch[i].id, sdk_error(4));
                    continue;
            }
            result.set(*batch[i].id, type, interval, sdk::subscription_id::share(batch[i].entry.get()));
        }
        return {};
    }

    sdk::io_error unsubscribe(sdk::utility::data_view<const sdk::subscription_id> ids) override {
        if (!unsubscribe_) return sdk_error(1);
        std::vector<std::string> names;
        for (const auto& id : ids) {
            if (id.kind() != sdk::subscription_id::object || id.get_object() == nullptr) continue;
            names.push_back(static_cast<subscription_info*>(id.get_object())->name);
        }
        std::vector<const char*> pointers;
        for (const auto& n : names) pointers.push_back(n.c_str());
        const int rc = unsubscribe_(names.size(), pointers.data(), instance_);
        std::vector<entry_ptr> dropped;  // released after the lock: a callback release may call back in
        {
            std::lock_guard lock(subscription_mutex_);
            for (const auto& n : names) {
                const auto it = entries_.find(n);
                if (it == entries_.end()) continue;
                dropped.push_back(std::move(it->second));
                entries_.erase(it);
            }
        }
        return rc != 0 ? sdk_error(2) : sdk::io_error{};
    }

    sdk::io_error read_sync(sdk::utility::data_view<const sdk::plc_identifier> identifiers,
                            sdk::read_result& result) override {
        if (!read2_ && !read_) return sdk_error(1);
        std::vector<std::string> names;
        std::vector<const sdk::plc_identifier*> ids;
        for (const auto& id : identifiers) {
            std::string name;
            if (const auto code = check_identifier(id, name); code != 0) {
                result.set(id, sdk_error(code));
                continue;
            }
            names.push_back(std::move(name));
            ids.push_back(&id);
        }
        {
            std::lock_guard lock(subscription_mutex_);
            for (const auto& n : names) {
                auto& slot = entries_[n];
                if (!slot) slot = entry_ptr::adopt(new subscription_info(n));
                slot->pending_reads.push_back(&result);
            }
        }
        std::vector<const char*> pointers;
        for (const auto& n : names) pointers.push_back(n.c_str());
        if (read2_) {
            std::vector<std::int32_t> status(names.size(), 0);
            const int rc = read2_(names.size(), pointers.data(), status.data(), instance_);
            for (std::size_t i = 0; i < names.size(); ++i)
                if (rc != 0 || status[i] != 0) result.set(*ids[i], sdk_error(2));
        } else {
            for (std::size_t i = 0; i < names.size(); ++i)
                if (read_(pointers[i], instance_) != 0) result.set(*ids[i], sdk_error(2));
        }
        std::vector<entry_ptr> dropped;
        {
            std::lock_guard lock(subscription_mutex_);
            for (const auto& n : names) {
                const auto it = entries_.find(n);
                if (it == entries_.end()) continue;
                std::erase(it->second->pending_reads, &result);
                if (it->second->idle()) {
                    dropped.push_back(std::move(it->second));
                    entries_.erase(it);
                }
            }
        }
        return {};
    }

    sdk::io_error write_sync(sdk::utility::data_view<const sdk::io_write_request> requests,
                             sdk::write_result& result) override {
        if (!write2_ && !write_) return sdk_error(1);
        try {
            std::vector<std::string> names;
            std::vector<const sdk::io_write_request*> kept;
            for (const auto& r : requests) {
                std::string name;
                if (const auto code = check_identifier(r.identifier, name); code != 0) {
                    result.set(r.identifier, sdk_error(code));
                    continue;
                }
                names.push_back(std::move(name));
                kept.push_back(&r);
            }
            if (write2_) {
                std::vector<IoWriteRecord> records(kept.size());
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    records[i].name = names[i].empty() ? nullptr : names[i].c_str();
                    records[i].value = to_legacy(kept[i]->value);
                    records[i].status = 0;
                }
                const int rc = write2_(records.size(), records.data(), instance_);
                for (const auto* r : kept) result.set(r->identifier, rc == 0 ? sdk::io_error{} : sdk_error(2));
            } else {
                for (std::size_t i = 0; i < kept.size(); ++i) {
                    const IoValue v = to_legacy(kept[i]->value);
                    const int rc = write_(names[i].empty() ? nullptr : names[i].c_str(), &v, nullptr, instance_);
                    result.set(kept[i]->identifier, rc == 0 ? sdk::io_error{} : sdk_error(2));
                }
            }
            return {};
        } catch (...) {
            return sdk::make_io_error(sdk::io_errc::todo);
        }
    }

    sdk::io_error call_method_async(
        const sdk::plc_identifier& method, const sdk::plc_identifier& object, const sdk::io_value& argument,
        const sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback>& callback) override {
        if (!call_) return sdk_error(1);
        std::string method_name, object_name;
        if (const auto code = check_identifier(method, method_name); code != 0) return sdk_error(code);
        if (const auto code = check_identifier(object, object_name); code != 0) return sdk_error(code);
        std::string arguments;
        try {
            lumo::json j;
            sdk::to_json(j, argument);
            arguments = j.dump();
        } catch (...) {
            return sdk::make_io_error(sdk::io_errc::todo);
        }
        auto* context = callback.get();
        {
            std::lock_guard lock(call_mutex_);
            const auto at = std::lower_bound(pending_calls_.begin(), pending_calls_.end(), context,
                                             [](const auto& p, auto* c) { return p.get() < c; });
            pending_calls_.insert(at, callback);
        }
        if (call_(context, object_name.c_str(), method_name.c_str(), arguments.c_str(), instance_) != 0) {
            sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback> removed;
            {
                std::lock_guard lock(call_mutex_);
                removed = take_call(context);
            }
            return sdk_error(2);
        }
        return {};
    }

    sdk::io_error read_async(sdk::utility::data_view<const sdk::plc_identifier>,
                             const sdk::interfaces::object_ptr<sdk::interfaces::async_read_callback>&) override {
        return sdk_error(1);
    }
    sdk::io_error write_async(sdk::utility::data_view<const sdk::io_write_request>,
                              const sdk::interfaces::object_ptr<sdk::interfaces::async_write_callback>&) override {
        return sdk_error(1);
    }
    sdk::io_error call_method_sync(const sdk::plc_identifier&, const sdk::plc_identifier&, const sdk::io_value&,
                                   sdk::io_value&) override {
        return sdk_error(1);
    }
    sdk::io_error browse(const sdk::plc_identifier&, sdk::browse_result&) override { return sdk_error(1); }
    sdk::io_error structure_info(const sdk::io_data_type&, sdk::io_structure_type&) override { return sdk_error(1); }
    sdk::io_error namespaces(sdk::utility::array<sdk::namespace_info>&) override { return sdk_error(1); }

private:
    io_extension_errc fetch_info(legacy_io_info& info) const {
        if (!info_fn_) return io_extension_errc::operation_not_supported;
        return read_io_info(info_fn_(), info) ? io_extension_errc::no_error : io_extension_errc::no_info;
    }

    io_extension_errc check_parameters() {
        legacy_io_info info;
        if (fetch_info(info) != io_extension_errc::no_error) return io_extension_errc::no_error;
        if (info.interface_version < IOINFO_INTERFACE_VERSION) return io_extension_errc::api_version_outdated;
        if (info.interface_version > IOINFO_INTERFACE_VERSION) return io_extension_errc::api_version_too_new;
        const std::uint64_t n = std::max<std::uint64_t>(parameter_values_.size(), info.parameter_count);
        for (std::uint64_t i = 0; i < n; ++i) {
            const bool missing = i >= parameter_values_.size() || parameter_values_[i].empty();
            if (i < info.parameters.size() && missing && !info.parameters[i].optional) {
                if (info.parameters[i].name)
                    logger_->error("Required parameter '{}' not found.", *info.parameters[i].name);
                else
                    logger_->error("Required parameter {} not found.", i);
                return io_extension_errc::missing_parameter;
            }
            if (i >= info.parameter_count && !missing) {
                logger_->error("Found value for unknown parameter {}", i);
                return io_extension_errc::too_many_parameters;
            }
        }
        return io_extension_errc::no_error;
    }

    // Each change reaches every observer once, in order, outside the state lock. One thread delivers at a time;
    // a change queued while another thread delivers is delivered by that thread. Observers are called under the
    // observer lock, so removing an observer waits for a delivery in progress.
    void set_state(connectivity_state next) {
        {
            std::lock_guard lock(state_mutex_);
            if (state_ == next) return;
            state_ = next;
            queue_.push_back(next);
        }
        for (;;) {
            std::unique_lock delivery(delivery_mutex_, std::try_to_lock);
            if (!delivery.owns_lock()) return;
            for (;;) {
                connectivity_state state;
                {
                    std::lock_guard lock(state_mutex_);
                    if (queue_.empty()) break;
                    state = queue_.front();
                    queue_.pop_front();
                }
                std::lock_guard lock(observer_mutex_);
                for (auto* o : observers_) o->state_changed(state);
            }
            delivery.unlock();
            // A change queued between the last check and the unlock found the delivery lock taken.
            std::lock_guard lock(state_mutex_);
            if (queue_.empty()) return;
        }
    }

    sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback> take_call(void* context) {
        const auto at = std::lower_bound(pending_calls_.begin(), pending_calls_.end(), context,
                                         [](const auto& p, void* c) { return static_cast<void*>(p.get()) < c; });
        if (at == pending_calls_.end() || static_cast<void*>(at->get()) != context) return {};
        auto taken = std::move(*at);
        pending_calls_.erase(at);
        return taken;
    }

    void on_data(const char* item, const IoValue& value) {
        const sdk::io_data_value data(from_legacy(value), sdk::io_timestamp::now(),
                                      sdk::io_data_value::value_quality::good);
        sdk::interfaces::object_ptr<sdk::interfaces::io_variable_callback> callback;
        {
            std::lock_guard lock(subscription_mutex_);
            const auto it = entries_.find(std::string_view(item));
            if (it == entries_.end()) return;
            auto& entry = *it->second;
            if (!entry.pending_reads.empty()) {
                const sdk::plc_identifier id{sdk::plc_identifier::part(std::string_view(item))};
                for (auto* r : entry.pending_reads) r->set(id, data);
                entry.pending_reads.clear();
            }
            callback = entry.callback;
        }
        if (callback) (void)callback->update(data);
    }

    void on_function(void* context, const char* text) {
        sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback> callback;
        {
            std::lock_guard lock(call_mutex_);
            callback = take_call(context);
        }
        if (!callback) {
            logger_->warn("ioHandler passed invalid or expired context pointer to function callback. Ignoring data.");
            return;
        }
        sdk::io_value result;
        try {
            auto j = lumo::json::parse(text);
            if (j.is_null()) j = lumo::json::object();
            if (!j.is_object()) throw std::invalid_argument("function data is not an object");
            const auto member = j.find("data");
            if (member != j.end()) {
                serialization::deserialization_context ctx;
                if (!serialization::deserialize(*member, result, ctx))
                    throw std::invalid_argument("function data cannot be converted");
            }
        } catch (const std::exception& e) {
            logger_->warn("Failed to process function data.\n  what(): {}", e.what());
            return;
        }
        callback->complete(result, sdk::io_error{});
    }

    void on_signal(int signal, int argument) {
        if (signal != IOSIG_CONNECTIVITY) {
            logger_->warn("Received unknown signal ({:#x}) from ioHandler.", signal);
            return;
        }
        if (argument > 0) {
            logger_->debug("Received IOSIG_CONNECTIVITY from ioHandler: Connection established");
            set_state(connectivity_state::connected);
        } else if (argument == 0) {
            logger_->debug("Received IOSIG_CONNECTIVITY from ioHandler: Connection lost.");
            set_state(connectivity_state::disconnected);
        } else {
            logger_->debug("Received IOSIG_CONNECTIVITY from ioHandler: Unknow connection state.");
            set_state(connectivity_state::connected);
        }
    }

    static void log_callback(const char* format, ...) {
        va_list args;
        va_start(args, format);
        const std::string text = vformat_printf(format, args);
        va_end(args);
        if (!text.empty()) spdlog::default_logger_raw()->info(text);
    }
    static void context_log_callback(void* handle, int level, const char* text) {
        if (text == nullptr) return;
        auto* log = handle ? static_cast<legacy_adapter*>(handle)->logger_.get() : spdlog::default_logger_raw();
        log->log(utils::level_of_plugin_severity(static_cast<std::uint32_t>(level)), std::string_view(text));
    }
    static void context_logf_callback(void* handle, int level, const char* format, ...) {
        va_list args;
        va_start(args, format);
        const std::string text = vformat_printf(format, args);
        va_end(args);
        if (!text.empty()) context_log_callback(handle, level, text.c_str());
    }
    static void data_callback(const char* item, const IoValue* value, void* handle) {
        auto* log = spdlog::default_logger_raw();
        if (handle == nullptr)
            return log->warn("ioHandler passed a nullptr as handle for data callback. Ignoring data.");
        if (value == nullptr) return log->warn("ioHandler passed a nullptr as value for data callback. Ignoring data.");
        if (item == nullptr)
            return log->warn("ioHandler passed a nullptr as item name for data callback. Ignoring data.");
        try {
            static_cast<legacy_adapter*>(handle)->on_data(item, *value);
        } catch (...) {
            // Memory exhausted while copying a value: the value is lost, the library must not see an exception.
        }
    }
    static void function_callback(void* context, const char* text, void* handle) {
        auto* log = spdlog::default_logger_raw();
        if (handle == nullptr)
            return log->warn("ioHandler passed a nullptr as handle for function callback. Ignoring data.");
        if (text == nullptr)
            return log->warn("ioHandler passed a nullptr as value for function callback. Ignoring data.");
        try {
            static_cast<legacy_adapter*>(handle)->on_function(context, text);
        } catch (...) {}
    }
    static void signal_callback(void* handle, int signal, ...) {
        if (handle == nullptr) {
            spdlog::default_logger_raw()->warn(
                "ioHandler passed a nullptr as handle for signal callback. Ignoring signal.");
            return;
        }
        int argument = 0;
        if (signal == IOSIG_CONNECTIVITY) {
            va_list args;
            va_start(args, signal);
            argument = va_arg(args, int);
            va_end(args);
        }
        try {
            static_cast<legacy_adapter*>(handle)->on_signal(signal, argument);
        } catch (...) {}
    }

    std::string name_;
    plugin_library_ptr library_;
    std::shared_ptr<spdlog::logger> logger_;
    std::optional<legacy_io_info> info_;
    std::string host_;
    std::uint16_t port_ = 0;
    std::vector<std::string> parameter_values_;
    void* instance_ = nullptr;
    CreateIoInstanceFn create_ = nullptr;
    DestroyIoInstanceFn destroy_ = nullptr;
    SubscribeItemsFn subscribe_ = nullptr;
    UnsubscribeItemsFn unsubscribe_ = nullptr;
    ReadItemFn read_ = nullptr;
    ReadItem2Fn read2_ = nullptr;
    WriteItemFn write_ = nullptr;
    WriteItem2Fn write2_ = nullptr;
    CallMethodFn call_ = nullptr;
    GetIoInfoFn info_fn_ = nullptr;
    std::unique_ptr<IoCallbacks> callbacks_;
    std::mutex subscription_mutex_;
    utils::string_key_map<entry_ptr> entries_;
    std::mutex call_mutex_;
    std::vector<sdk::interfaces::object_ptr<sdk::interfaces::async_method_callback>> pending_calls_;  // by address
    std::mutex state_mutex_;
    connectivity_state state_ = connectivity_state::disconnected;
    std::deque<connectivity_state> queue_;
    std::mutex delivery_mutex_;
    std::mutex observer_mutex_;
    std::vector<sdk::interfaces::io_connection_observer*> observers_;
};

}  // namespace

sdk::io_error make_io_extension_error(io_extension_errc e) noexcept { return make_io_error(e); }

bool read_io_info(const IoInfo* record, legacy_io_info& target) {
    if (record == nullptr) return false;
    if (record->layout != IOINFO_LAYOUT_1 && record->layout != IOINFO_LAYOUT_2) return false;
    legacy_io_info info;
    info.interface_version = record->interface_version;
    info.name = copy_text(record->name);
    info.description = copy_text(record->description);
    info.version = record->version;
    info.parameter_count = record->parameter_count;
    // A layout 1 record ends before the flag: it is not read.
    info.without_connection_settings = record->layout == IOINFO_LAYOUT_2 && record->no_connection_settings != 0;
    if (record->parameters != nullptr) {
        info.parameters.reserve(static_cast<std::size_t>(record->parameter_count));
        for (std::uint64_t i = 0; i < record->parameter_count; ++i) {
            const auto& p = record->parameters[i];
            info.parameters.push_back({copy_text(p.name), copy_text(p.description), p.optional != 0});
        }
    }
    target = std::move(info);
    return true;
}

io_source::extension_ptr make_legacy_adapter(std::string name, plugin_library_ptr library,
                                             std::shared_ptr<spdlog::logger> logger) {
    return io_source::extension_ptr::adopt(new legacy_adapter(std::move(name), std::move(library), std::move(logger)));
}

}  // namespace lumo::kivo
