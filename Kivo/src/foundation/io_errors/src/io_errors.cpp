#include <lumo/kivo/io_errors/error_code.hpp>
#include <lumo/kivo/io_errors/io_server_errc.hpp>
#include <lumo/utils/error_category.hpp>

#include <array>
#include <string_view>

namespace lumo::kivo {

namespace {

namespace sdk = lumo::iosdk::v2;

constexpr std::array<utils::error_text, 22> io_server_texts{{
    {0, "no error"},
    {1, "not supported"},
    {2, "invalid parameter"},
    {3, "access denied"},
    {4, "item not found"},
    {5, "method not found"},
    {6, "I/O source not found"},
    {7, "invalid internal I/O source name"},
    {8, "invalid I/O source"},
    {9, "no entrypoint"},
    {10, "not found"},
    {11, "invalid type"},
    {12, "already exists"},
    {13, "invalid subscription interval"},
    {14, "unsupported value"},
    {15, "failed to load"},
    {16, "not writable"},
    {17, "partial value"},
    {18, "incompatible value"},
    {19, "property path not traversable"},
    {20, "empty property path"},
    {21, "invalid configuration"},
}};

constinit const utils::table_error_category io_server_category{"lumo:kivo:io_server", io_server_texts};

class io_server_sdk_category final : public sdk::io_error_category {
public:
    const char* name() const noexcept override { return io_server_category.name(); }
    sdk::utility::string message(std::int32_t code) const noexcept override {
        try {
            return sdk::utility::string(std::string_view(io_server_category.text(code)));
        } catch (...) {
            return {};
        }
    }
};

class host_sdk_category final : public sdk::io_error_category {
public:
    const char* name() const noexcept override { return "lumo:iosdk:kivo"; }
    sdk::utility::string message(std::int32_t code) const noexcept override {
        std::string_view text;
        switch (code) {
            case 3:
                text = "invalid value type";
                break;
            case 5:
                text = "subscription gone";
                break;
            case 6:
                text = "unsupported identifier";
                break;
            default:
                break;
        }
        try {
            return sdk::utility::string(text);
        } catch (...) {
            return {};
        }
    }
};

}  // namespace

const std::error_category& io_server_error_category() noexcept { return io_server_category; }

std::error_code make_error_code(io_server_errc e) noexcept { return {static_cast<int>(e), io_server_error_category()}; }

const sdk::io_error_category& io_server_io_error_category() noexcept {
    static const io_server_sdk_category instance;
    return instance;
}

sdk::io_error make_io_server_io_error(io_server_errc e) noexcept {
    return sdk::io_error(static_cast<std::int32_t>(e), io_server_io_error_category());
}

const sdk::io_error_category& io_sdk_error() noexcept {
    static const host_sdk_category instance;
    return instance;
}

sdk::io_error make_io_error(std::int32_t code) noexcept { return sdk::io_error(code, io_sdk_error()); }

std::int32_t error_code::value() const noexcept {
    if (const auto* e = std_error()) return e->value();
    if (const auto* p = plugin()) return p->error.code();
    return 0;
}

std::string error_code::category_name() const {
    if (const auto* e = std_error()) return e->category().name();
    if (const auto* p = plugin()) return p->error.category().name();
    return {};
}

std::string error_code::message() const {
    if (const auto* e = std_error()) return e->message();
    if (const auto* p = plugin()) return std::string(p->error.message().view());
    return {};
}

}  // namespace lumo::kivo
