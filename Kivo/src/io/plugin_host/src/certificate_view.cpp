#include <lumo/kivo/plugin_host/certificate_view.hpp>

#include <climits>
#include <exception>

#include <spdlog/logger.h>

#include <lumo/iosdk/v2/cert/certificate_error.hpp>
#include <lumo/kivo/plugin_host/certificate_verification.hpp>

namespace lumo::kivo {
namespace sdk = iosdk::v2;
namespace {

sdk::io_error cert_error(sdk::cert::errc e) { return sdk::cert::make_io_error(e); }

sdk::utility::array<std::uint8_t> bytes_of(const std::string& s) {
    if (s.empty()) return {};
    return sdk::utility::array<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

sdk::utility::array<sdk::cert::slot_assignment> slots_of(const std::vector<cert_slot>& slots) {
    sdk::utility::array<sdk::cert::slot_assignment> out(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        out[i].scope = slots[i].storage;
        out[i].slot = sdk::utility::string(std::string_view(slots[i].name));
    }
    return out;
}

sdk::cert::private_key_metadata to_sdk(const cert_key_record& r) {
    sdk::cert::private_key_metadata m;
    m.id = r.id;
    m.slots = slots_of(r.slots);
    return m;
}

sdk::cert::certificate_metadata to_sdk(const cert_certificate_record& r) {
    sdk::cert::certificate_metadata m;
    m.id = r.id;
    m.trusted = r.trusted;
    m.has_private_key = r.private_key.has_value();
    if (r.private_key) m.private_key = *r.private_key;
    m.slots = slots_of(r.slots);
    return m;
}

std::vector<openssl::x509> parse_chain(sdk::cert::encoding format, sdk::utility::const_buffer data) {
    if (format == sdk::cert::encoding::pem)
        return openssl::x509_chain_from_pem(static_cast<const char*>(data.data()), data.size());
    if (format == sdk::cert::encoding::der) {
        if (data.size() == 0 || data.size() > INT_MAX) return {};
        return openssl::x509_chain_from_der(data.data(), data.size());
    }
    return {};
}

}  // namespace

io_backend_context_certificate_store::io_backend_context_certificate_store(
    std::shared_ptr<certificate_store_backend> store, std::shared_ptr<spdlog::logger> logger,
    sdk::guid instance_storage, sdk::guid plugin_storage)
    : store_(std::move(store)), logger_(std::move(logger)), instance_(instance_storage), plugin_(plugin_storage) {}

void io_backend_context_certificate_store::report_exception(const char* name, sdk::io_error& error) noexcept {
    try {
        try {
            throw;
        } catch (const std::system_error& e) {
            const auto& c = e.code();
            if (&c.category() == &store_->category()) {
                error = cert_error(static_cast<sdk::cert::errc>(c.value()));
                logger_->trace("{} failed with error code {}:{}:{}\n  what(): {}", name, c.category().name(), c.value(),
                               c.message(), e.what());
            } else {
                error = cert_error(sdk::cert::errc::underlying_error);
                logger_->debug("{} failed with error code {}:{}:{}\n  what(): {}", name, c.category().name(), c.value(),
                               c.message(), e.what());
            }
        } catch (const std::exception& e) {
            error = cert_error(sdk::cert::errc::underlying_error);
            logger_->debug("{} failed.\n  what(): {}", name, e.what());
        } catch (...) {
            error = cert_error(sdk::cert::errc::underlying_error);
            logger_->debug("{} failed with unknown exception.", name);
        }
    } catch (...) {
        error = cert_error(sdk::cert::errc::underlying_error);
    }
}

template <class R, class F>
R io_backend_context_certificate_store::guarded(const char* name, sdk::io_error& error, F&& f) noexcept {
    try {
        error = sdk::io_error{};
        return f();
    } catch (...) {
        report_exception(name, error);
        try {
            return R{};
        } catch (...) {
            std::terminate();  // an empty result cannot fail to build
        }
    }
}

sdk::guid io_backend_context_certificate_store::generate_rsa_keypair(std::uint32_t bits,
                                                                     sdk::cert::generate_options options,
                                                                     sdk::io_error& error) {
    return guarded<sdk::guid>("generate_rsa_keypair", error, [&] {
        auto key = openssl::generate_rsa_key(static_cast<int>(std::min<std::uint32_t>(bits, INT_MAX)));
        if (!key) throw std::system_error(static_cast<int>(sdk::cert::errc::underlying_error), store_->category());
        return store_->add_private_key(std::move(key), options.system_store);
    });
}

sdk::guid io_backend_context_certificate_store::generate_ecdh_keypair(std::int32_t curve,
                                                                      sdk::cert::generate_options options,
                                                                      sdk::io_error& error) {
    return guarded<sdk::guid>("generate_ecdh_keypair", error, [&] {
        auto key = openssl::generate_ec_key(curve);
        if (!key) throw std::system_error(static_cast<int>(sdk::cert::errc::underlying_error), store_->category());
        return store_->add_private_key(std::move(key), options.system_store);
    });
}

sdk::guid io_backend_context_certificate_store::import_keypair(sdk::cert::encoding format,
                                                               sdk::utility::const_buffer data,
                                                               sdk::cert::import_options options,
                                                               sdk::io_error& error) {
    return guarded<sdk::guid>("import_keypair", error, [&]() -> sdk::guid {
        openssl::pkey key;
        if (format == sdk::cert::encoding::pem)
            key = openssl::private_key_from_pem(static_cast<const char*>(data.data()), data.size());
        else if (format == sdk::cert::encoding::der)
            key = openssl::private_key_from_der(data.data(), data.size());
        if (!key) {
            error = cert_error(sdk::cert::errc::not_a_private_key);
            return {};
        }
        const auto id = store_->private_key_guid(key);
        try {
            return store_->add_private_key(std::move(key), options.system_store);
        } catch (const std::system_error& e) {
            if (options.accept_existing && &e.code().category() == &store_->category() &&
                e.code().value() == static_cast<int>(sdk::cert::errc::already_exists))
                return id;
            throw;
        }
    });
}

sdk::guid io_backend_context_certificate_store::import_certificate(sdk::cert::encoding format,
                                                                   sdk::utility::const_buffer data,
                                                                   sdk::cert::import_options options,
                                                                   sdk::io_error& error) {
    return guarded<sdk::guid>("import_certificate", error, [&]() -> sdk::guid {
        openssl::x509 cert;
        if (format == sdk::cert::encoding::pem)
            cert = openssl::x509_from_pem(static_cast<const char*>(data.data()), data.size());
        else if (format == sdk::cert::encoding::der)
            cert = openssl::x509_from_der(data.data(), data.size());
        if (!cert) {
            error = cert_error(sdk::cert::errc::not_a_certificate);
            return {};
        }
        const auto id = store_->certificate_guid(cert);
        try {
            return store_->add_certificate(std::move(cert), options.system_store);
        } catch (const std::system_error& e) {
            if (options.accept_existing && &e.code().category() == &store_->category() &&
                e.code().value() == static_cast<int>(sdk::cert::errc::already_exists))
                return id;
            throw;
        }
    });
}

void io_backend_context_certificate_store::set_certificate_trust(sdk::guid certificate, bool trusted,
                                                                 sdk::io_error& error) {
    guarded<int>("set_certificate_trust", error, [&] {
        store_->set_certificate_trust(certificate, trusted);
        return 0;
    });
}

void io_backend_context_certificate_store::set_certificate_private_key(sdk::guid certificate, sdk::guid key,
                                                                       sdk::io_error& error) {
    guarded<int>("set_certificate_private_key", error, [&] {
        store_->set_certificate_private_key(certificate, key);
        return 0;
    });
}

void io_backend_context_certificate_store::clear_certificate_private_key(sdk::guid certificate, sdk::io_error& error) {
    guarded<int>("clear_certificate_private_key", error, [&] {
        store_->clear_certificate_private_key(certificate);
        return 0;
    });
}

sdk::utility::array<std::uint8_t> io_backend_context_certificate_store::get_private_key_data(sdk::guid key,
                                                                                             sdk::cert::encoding format,
                                                                                             sdk::io_error& error) {
    return guarded<sdk::utility::array<std::uint8_t>>("get_private_key_data", error, [&] {
        const auto k = store_->private_key(key);
        if (format == sdk::cert::encoding::der) return bytes_of(openssl::private_key_to_der(k));
        if (format == sdk::cert::encoding::pem) return bytes_of(openssl::private_key_to_pem(k));
        return sdk::utility::array<std::uint8_t>{};
    });
}

sdk::utility::array<std::uint8_t> io_backend_context_certificate_store::get_certificate_data(sdk::guid certificate,
                                                                                             sdk::cert::encoding format,
                                                                                             sdk::io_error& error) {
    return guarded<sdk::utility::array<std::uint8_t>>("get_certificate_data", error, [&] {
        const auto c = store_->certificate(certificate);
        if (format == sdk::cert::encoding::der) return bytes_of(openssl::x509_to_der(c));
        if (format == sdk::cert::encoding::pem) return bytes_of(openssl::x509_to_pem(c));
        return sdk::utility::array<std::uint8_t>{};
    });
}

sdk::cert::private_key_metadata io_backend_context_certificate_store::get_private_key_metadata(sdk::guid key,
                                                                                               sdk::io_error& error) {
    return guarded<sdk::cert::private_key_metadata>("get_private_key_metadata", error,
                                                    [&] { return to_sdk(store_->get_private_key(key)); });
}

sdk::cert::certificate_metadata io_backend_context_certificate_store::get_certificate_metadata(sdk::guid certificate,
                                                                                               sdk::io_error& error) {
    return guarded<sdk::cert::certificate_metadata>("get_certificate_metadata", error,
                                                    [&] { return to_sdk(store_->get_certificate(certificate)); });
}

sdk::utility::array<sdk::cert::private_key_metadata> io_backend_context_certificate_store::list_private_keys(
    sdk::io_error& error) {
    return guarded<sdk::utility::array<sdk::cert::private_key_metadata>>("list_private_keys", error, [&] {
        const auto records = store_->list_private_keys();
        sdk::utility::array<sdk::cert::private_key_metadata> out(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) out[i] = to_sdk(records[i]);
        return out;
    });
}

sdk::utility::array<sdk::cert::certificate_metadata> io_backend_context_certificate_store::list_certificates(
    sdk::io_error& error) {
    return guarded<sdk::utility::array<sdk::cert::certificate_metadata>>("list_certificates", error, [&] {
        const auto records = store_->list_certificates();
        sdk::utility::array<sdk::cert::certificate_metadata> out(records.size());
        for (std::size_t i = 0; i < records.size(); ++i) out[i] = to_sdk(records[i]);
        return out;
    });
}

void io_backend_context_certificate_store::delete_certificate(sdk::guid certificate, sdk::io_error& error) {
    guarded<int>("delete_certificate", error, [&] {
        if (!store_->delete_certificate(certificate)) error = cert_error(sdk::cert::errc::not_found);
        return 0;
    });
}

bool io_backend_context_certificate_store::verify_certificate(sdk::cert::encoding format,
                                                              sdk::utility::const_buffer chain,
                                                              const sdk::cert::slot_filter& filter,
                                                              sdk::io_error& error) {
    return guarded<bool>("verify_certificate", error, [&] {
        const auto certs = parse_chain(format, chain);
        if (certs.empty()) {
            error = cert_error(sdk::cert::errc::not_a_certificate);
            return false;
        }
        std::vector<cert_condition> conditions;
        for (auto it = filter.begin(); it != filter.end(); ++it) {
            cert_condition c;
            for (const auto& pair : *it) c.emplace_back(select_storage(pair.first), std::string(pair.second.view()));
            conditions.push_back(std::move(c));
        }
        const auto candidates = store_->select_certificates(conditions);
        std::vector<selected_certificate> selected;
        for (const auto& [cert, trusted] : candidates) selected.push_back({cert.get(), trusted});
        std::vector<const X509*> additional;
        for (std::size_t i = 1; i < certs.size(); ++i) additional.push_back(certs[i].get());
        return verify_certificate_chain(certs[0].get(), additional, selected, *logger_);
    });
}

bool io_backend_context_certificate_store::add_slot(sdk::guid entry, sdk::utility::string_view slot, bool shared,
                                                    sdk::io_error& error) {
    return guarded<bool>("add_slot", error,
                         [&] { return store_->add_slot(entry, select_storage(shared), slot.view()); });
}

bool io_backend_context_certificate_store::remove_slot(sdk::guid entry, sdk::utility::string_view slot, bool shared,
                                                       sdk::io_error& error) {
    return guarded<bool>("remove_slot", error,
                         [&] { return store_->remove_slot(entry, select_storage(shared), slot.view()); });
}

std::uint64_t io_backend_context_certificate_store::purge_slot(sdk::utility::string_view slot, bool shared,
                                                               sdk::io_error& error) {
    return guarded<std::uint64_t>(
        "purge_slot", error, [&] { return std::uint64_t{store_->purge_slot(select_storage(shared), slot.view())}; });
}

sdk::utility::array<sdk::guid> io_backend_context_certificate_store::find_by_slot(sdk::utility::string_view slot,
                                                                                  sdk::io_error& error) {
    return guarded<sdk::utility::array<sdk::guid>>("find_by_slot", error, [&] {
        std::vector<sdk::guid> found;
        store_->find_by_slot(instance_, slot.view(), found);
        store_->find_by_slot(plugin_, slot.view(), found);
        if (found.empty()) return sdk::utility::array<sdk::guid>{};
        return sdk::utility::array<sdk::guid>(found.data(), found.size());
    });
}

}  // namespace lumo::kivo
