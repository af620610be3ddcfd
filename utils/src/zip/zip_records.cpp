#include <lumo/utils/zip/zip.hpp>

#include <zlib.h>

#include <string>

namespace lumo::archive {

std::uint32_t crc_filter::update(std::uint32_t accumulator, const void* data, std::size_t n) noexcept {
    // zlib works on the finished CRC form; the accumulator is its complement.
    return ~static_cast<std::uint32_t>(crc32_z(~accumulator & 0xFFFFFFFFu, static_cast<const Bytef*>(data), n));
}

namespace zip {

namespace {
constexpr lumo::utils::error_text zip_messages[] = {
    {errc::finalized, "finalized"},
    {errc::compression_method_not_supported, "compression method not supported"},
    {errc::buffer_truncated, "buffer truncated"},
    {errc::too_much_data, "too much data"},
    {errc::invalid_header_signature, "invalid header signature"},
    {errc::crc_check_failed, "crc check failed"},
};
}  // namespace

error_category_type::error_category_type() noexcept
    : lumo::utils::table_error_category("lumo:archive:zip", zip_messages) {}

const std::error_category& error_category() noexcept {
    static const error_category_type category;
    return category;
}

std::error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), error_category()}; }

const std::error_category& zlib_error_category() noexcept {
    static const lumo::utils::function_error_category category("zlib", &zError);
    return category;
}

}  // namespace zip
}  // namespace lumo::archive
