#pragma once

// The host side of the plug-in boundary for tests: a backend context that records log records, a certificate
// store that keeps certificates, trust and slots in memory and verifies chains with OpenSSL, an observer, and
// completion objects for reads and writes.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <lumo/iosdk/v2/cert/certificate_error.hpp>
#include <lumo/iosdk/v2/interfaces/io_extension.hpp>

namespace lumo::modbus::test {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;

struct log_entry {
    v2::log_severity_level level;
    std::string text;
};

class test_certificate_store final : public ifc::certificate_store {
public:
    struct entry {
        std::vector<unsigned char> der;
        bool trusted = false;
        std::set<std::pair<bool, std::string>> slots;
    };

    std::map<v2::guid, entry> entries() {
        std::lock_guard lock{mutex_};
        return entries_;
    }
    int calls() const {
        std::lock_guard lock{mutex_};
        return calls_;
    }
    // Puts a certificate in as a user would: stored, trusted or not, with slots.
    v2::guid add(const std::vector<unsigned char>& der, bool trusted, std::set<std::pair<bool, std::string>> slots) {
        std::lock_guard lock{mutex_};
        const v2::guid id = id_of(der);
        entries_[id] = entry{der, trusted, std::move(slots)};
        return id;
    }
    void set_trust(const v2::guid& id, bool trusted) {
        std::lock_guard lock{mutex_};
        entries_[id].trusted = trusted;
    }

    v2::guid import_certificate(v2::cert::encoding format, v2::utility::const_buffer data, v2::cert::import_options,
                                v2::io_error& error) override {
        std::lock_guard lock{mutex_};
        ++calls_;
        error = {};
        auto der = to_der(format, data);
        if (der.empty()) {
            error = v2::cert::make_io_error(v2::cert::errc::not_a_certificate);
            return {};
        }
        const v2::guid id = id_of(der);
        if (entries_.count(id)) {
            error = v2::cert::make_io_error(v2::cert::errc::already_exists);
            return id;
        }
        entries_[id] = entry{der, false, {}};
        return id;
    }
    void set_certificate_trust(v2::guid id, bool trusted, v2::io_error& error) override {
        std::lock_guard lock{mutex_};
        ++calls_;
        error = {};
        auto it = entries_.find(id);
        if (it == entries_.end())
            error = v2::cert::make_io_error(v2::cert::errc::not_found);
        else
            it->second.trusted = trusted;
    }
    v2::cert::certificate_metadata get_certificate_metadata(v2::guid id, v2::io_error& error) override {
        std::lock_guard lock{mutex_};
        ++calls_;
        error = {};
        v2::cert::certificate_metadata m;
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            error = v2::cert::make_io_error(v2::cert::errc::not_found);
            return m;
        }
        m.id = id;
        m.trusted = it->second.trusted;
        return m;
    }
    // Verifies against the trusted certificates the filter selects, a trusted certificate anchoring itself.
    bool verify_certificate(v2::cert::encoding format, v2::utility::const_buffer chain,
                            const v2::cert::slot_filter& filter, v2::io_error& error) override {
        std::lock_guard lock{mutex_};
        ++calls_;
        error = {};
        const auto der = to_der(format, chain);
        X509* leaf = parse(der);
        if (leaf == nullptr) {
            error = v2::cert::make_io_error(v2::cert::errc::not_a_certificate);
            return false;
        }
        X509_STORE* store = X509_STORE_new();
        bool any = false;
        for (const auto& [id, e] : entries_) {
            if (!e.trusted) continue;
            const bool selected = v2::cert::selects(filter, [&](bool shared, v2::utility::string_view name) {
                return e.slots.count({shared, std::string{name.view()}}) > 0;
            });
            if (!selected) continue;
            if (X509* anchor = parse(e.der)) {
                X509_STORE_add_cert(store, anchor);
                X509_free(anchor);
                any = true;
            }
        }
        bool ok = false;
        if (any) {
            X509_STORE_CTX* context = X509_STORE_CTX_new();
            X509_STORE_CTX_init(context, store, leaf, nullptr);
            X509_STORE_CTX_set_flags(context, X509_V_FLAG_PARTIAL_CHAIN);
            ok = X509_verify_cert(context) == 1;
            X509_STORE_CTX_free(context);
        }
        X509_STORE_free(store);
        X509_free(leaf);
        return ok;
    }
    bool add_slot(v2::guid id, v2::utility::string_view slot, bool shared, v2::io_error& error) override {
        std::lock_guard lock{mutex_};
        ++calls_;
        error = {};
        auto it = entries_.find(id);
        if (it == entries_.end()) {
            error = v2::cert::make_io_error(v2::cert::errc::not_found);
            return false;
        }
        it->second.slots.insert({shared, std::string{slot.view()}});
        return true;
    }

    // Not used by the Modbus plug-ins.
    v2::guid generate_rsa_keypair(std::uint32_t, v2::cert::generate_options, v2::io_error& e) override {
        return unsupported<v2::guid>(e);
    }
    v2::guid generate_ecdh_keypair(std::int32_t, v2::cert::generate_options, v2::io_error& e) override {
        return unsupported<v2::guid>(e);
    }
    v2::guid import_keypair(v2::cert::encoding, v2::utility::const_buffer, v2::cert::import_options,
                            v2::io_error& e) override {
        return unsupported<v2::guid>(e);
    }
    void set_certificate_private_key(v2::guid, v2::guid, v2::io_error& e) override { unsupported<int>(e); }
    void clear_certificate_private_key(v2::guid, v2::io_error& e) override { unsupported<int>(e); }
    v2::utility::array<std::uint8_t> get_private_key_data(v2::guid, v2::cert::encoding, v2::io_error& e) override {
        return unsupported<v2::utility::array<std::uint8_t>>(e);
    }
    v2::utility::array<std::uint8_t> get_certificate_data(v2::guid, v2::cert::encoding, v2::io_error& e) override {
        return unsupported<v2::utility::array<std::uint8_t>>(e);
    }
    v2::cert::private_key_metadata get_private_key_metadata(v2::guid, v2::io_error& e) override {
        return unsupported<v2::cert::private_key_metadata>(e);
    }
    v2::utility::array<v2::cert::private_key_metadata> list_private_keys(v2::io_error& e) override {
        return unsupported<v2::utility::array<v2::cert::private_key_metadata>>(e);
    }
    v2::utility::array<v2::cert::certificate_metadata> list_certificates(v2::io_error& e) override {
        return unsupported<v2::utility::array<v2::cert::certificate_metadata>>(e);
    }
    void delete_certificate(v2::guid, v2::io_error& e) override { unsupported<int>(e); }
    bool remove_slot(v2::guid, v2::utility::string_view, bool, v2::io_error& e) override {
        return unsupported<bool>(e);
    }
    std::uint64_t purge_slot(v2::utility::string_view, bool, v2::io_error& e) override {
        return unsupported<std::uint64_t>(e);
    }
    v2::utility::array<v2::guid> find_by_slot(v2::utility::string_view, v2::io_error& e) override {
        return unsupported<v2::utility::array<v2::guid>>(e);
    }

    static std::vector<unsigned char> der_of_pem_file(const std::string& path) {
        std::vector<unsigned char> der;
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) return der;
        X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
        std::fclose(f);
        if (x == nullptr) return der;
        const int n = i2d_X509(x, nullptr);
        der.resize(static_cast<std::size_t>(n));
        unsigned char* out = der.data();
        i2d_X509(x, &out);
        X509_free(x);
        return der;
    }

private:
    template <class R>
    static R unsupported(v2::io_error& e) {
        e = v2::make_io_error(v2::io_errc::not_supported);
        return R{};
    }
    static X509* parse(const std::vector<unsigned char>& der) {
        const unsigned char* p = der.data();
        return der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    static std::vector<unsigned char> to_der(v2::cert::encoding format, v2::utility::const_buffer data) {
        const auto* bytes = static_cast<const unsigned char*>(data.data());
        std::vector<unsigned char> der(bytes, bytes + data.size());
        if (format != v2::cert::encoding::der) return {};
        X509* x = parse(der);
        if (x == nullptr) return {};
        X509_free(x);
        return der;
    }
    // The store names a certificate by its SHA-1 digest.
    static v2::guid id_of(const std::vector<unsigned char>& der) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha1(), nullptr);
        std::uint64_t high = 0, low = 0;
        for (int i = 0; i < 8; ++i) high = (high << 8) | digest[i];
        for (int i = 8; i < 16; ++i) low = (low << 8) | digest[i];
        return v2::guid{high, low};
    }

    mutable std::mutex mutex_;
    std::map<v2::guid, entry> entries_;
    int calls_ = 0;
};

class test_context final : public ifc::backend_context {
public:
    explicit test_context(ifc::certificate_store* store = nullptr) : store_(store) {}

    std::vector<log_entry> logs() {
        std::lock_guard lock{mutex_};
        return logs_;
    }
    bool has_log(const std::string& text) {
        std::lock_guard lock{mutex_};
        for (const auto& e : logs_)
            if (e.text.find(text) != std::string::npos) return true;
        return false;
    }
    // Waits until a record holding the text is written.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, limit, [&] {
            for (const auto& e : logs_)
                if (e.text.find(text) != std::string::npos) return true;
            return false;
        });
    }

    v2::io_version backend_version() override { return v2::io_version{0, 10, 0, 0}; }
    v2::utility::string backend_data_directory() override { return {}; }
    v2::utility::string project_directory() override { return {}; }
    v2::utility::string shared_extension_directory() override { return {}; }
    v2::utility::string private_extension_directory() override { return {}; }
    v2::utility::string resource_directory() override { return {}; }
    ifc::certificate_store* certificate_store() override { return store_; }
    void push_log_record(v2::log_severity_level level, v2::utility::string_view text) override {
        {
            std::lock_guard lock{mutex_};
            logs_.push_back({level, std::string{text.view()}});
        }
        changed_.notify_all();
    }
    v2::io_data_type lookup_data_type(const v2::plc_identifier&, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::not_supported);
        return {};
    }
    v2::io_structure_type lookup_structure_type(const v2::io_data_type&, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::not_supported);
        return {};
    }
    v2::io_data_type register_structure_type(const v2::plc_identifier&, v2::io_structure_type,
                                             v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::not_supported);
        return {};
    }
    void replace_structure_type(const v2::io_data_type&, v2::io_structure_type, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::not_supported);
    }
    void unregister_structure_type(const v2::io_data_type&, v2::io_error& error) override {
        error = v2::make_io_error(v2::io_errc::not_supported);
    }
    void clear_structure_types() override {}

private:
    ifc::certificate_store* store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<log_entry> logs_;
};

class recording_observer final : public ifc::io_connection_observer {
public:
    void state_changed(v2::connectivity_state state) override {
        {
            std::lock_guard lock{mutex_};
            states_.push_back(state);
        }
        changed_.notify_all();
    }
    std::vector<v2::connectivity_state> states() {
        std::lock_guard lock{mutex_};
        return states_;
    }
    // Waits until the state has been reported `times` times in all.
    bool wait_for(v2::connectivity_state state, std::size_t times = 1,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, limit, [&] {
            return static_cast<std::size_t>(std::count(states_.begin(), states_.end(), state)) >= times;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<v2::connectivity_state> states_;
};

struct read_entry {
    v2::io_value value;
    std::int32_t quality = 0;
    std::int32_t code = 0;
    std::string category;
};

class read_completion final : public v2::make_object_implementation<ifc::async_read_callback> {
public:
    std::promise<std::vector<read_entry>> done;
    std::atomic<int> calls{0};
    void complete(const v2::read_result& result, const v2::io_error&) override {
        std::vector<read_entry> out;
        for (const auto& e : result)
            out.push_back({e.value.value(), static_cast<std::int32_t>(e.value.quality()), e.error.code(),
                           e.error.category().name()});
        if (calls++ == 0) done.set_value(std::move(out));
    }
};

class write_completion final : public v2::make_object_implementation<ifc::async_write_callback> {
public:
    std::promise<std::vector<std::pair<std::int32_t, std::string>>> done;
    std::atomic<int> calls{0};
    void complete(const v2::write_result& result, const v2::io_error&) override {
        std::vector<std::pair<std::int32_t, std::string>> out;
        for (const auto& e : result) out.push_back({e.error.code(), e.error.category().name()});
        if (calls++ == 0) done.set_value(std::move(out));
    }
};

class value_sink final : public v2::make_object_implementation<ifc::io_variable_callback> {
public:
    v2::io_error update(const v2::io_data_value& value) override {
        {
            std::lock_guard lock{mutex_};
            values_.push_back(value);
        }
        changed_.notify_all();
        return {};
    }
    std::vector<v2::io_data_value> values() {
        std::lock_guard lock{mutex_};
        return values_;
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, limit, [&] { return values_.size() >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<v2::io_data_value> values_;
};

template <class T>
T wait_result(std::future<T>& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no completion");
    return f.get();
}

}  // namespace lumo::modbus::test
