#include <lumo/utils/zip/zip.hpp>

#include <zlib.h>

#include <string>

namespace lumo::archive {

std::uint32_t crc_filter::update(std::uint32_t accumulator, const void* data, std::size_t n) noexcept
{
    // zlib works on the finished CRC form; the accumulator is its complement.
    return ~static_cast<std::uint32_t>(crc32_z(~accumulator & 0xFFFFFFFFu, static_cast<const Bytef*>(data), n));
}

namespace zip {

const char* error_category_type::name() const noexcept
{
    return "lumo:archive:zip";
}

std::string error_category_type::message(int code) const
{
    switch (static_cast<errc>(code)) {
    case errc::finalized:
        return "finalized";
    case errc::compression_method_not_supported:
        return "compression method not supported";
    case errc::buffer_truncated:
        return "buffer truncated";
    case errc::too_much_data:
        return "too much data";
    case errc::invalid_header_signature:
        return "invalid header signature";
    case errc::crc_check_failed:
        return "crc check failed";
    }
    return "(unknown error)";
}

const std::error_category& error_category() noexcept
{
    static const error_category_type category;
    return category;
}

std::error_code make_error_code(errc e) noexcept
{
    return {static_cast<int>(e), error_category()};
}

namespace {
class zlib_category_type : public std::error_category {
public:
    const char* name() const noexcept override { return "zlib"; }
    std::string message(int code) const override { return zError(code); }
};
} // namespace

const std::error_category& zlib_error_category() noexcept
{
    static const zlib_category_type category;
    return category;
}

} // namespace zip
} // namespace lumo::archive
