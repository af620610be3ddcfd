#pragma once

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/operations.hpp>

#include <cstddef>
#include <cstdint>
#include <ios>
#include <system_error>
#include <type_traits>

#include <lumo/utils/error_category.hpp>

namespace lumo::archive {

// CRC-32 of the ZIP format over the bytes passing through a stream chain. The owner sets
// the accumulator to 0xFFFFFFFF before the first byte; the CRC is ~accumulator at the end.
class crc_filter {
public:
    using char_type = char;
    struct category : boost::iostreams::dual_use,
                      boost::iostreams::filter_tag,
                      boost::iostreams::multichar_tag,
                      boost::iostreams::closable_tag {};

    explicit crc_filter(std::uint32_t* accumulator) noexcept : acc_(accumulator) {}

    template <class Source>
    std::streamsize read(Source& src, char* s, std::streamsize n) {
        const std::streamsize got = boost::iostreams::read(src, s, n);
        if (got > 0) update(s, static_cast<std::size_t>(got));
        return got;
    }

    template <class Sink>
    std::streamsize write(Sink& snk, const char* s, std::streamsize n) {
        const std::streamsize put = boost::iostreams::write(snk, s, n);
        if (put > 0) update(s, static_cast<std::size_t>(put));
        return put;
    }

    template <class Device>
    void close(Device&, std::ios_base::openmode) {}

    void update(const void* data, std::size_t n) noexcept { *acc_ = update(*acc_, data, n); }
    // accumulator form in, accumulator form out
    static std::uint32_t update(std::uint32_t accumulator, const void* data, std::size_t n) noexcept;

private:
    std::uint32_t* acc_;
};

namespace zip {

enum class errc {
    finalized = 1,
    compression_method_not_supported = 2,
    buffer_truncated = 3,
    too_much_data = 4,
    invalid_header_signature = 5,
    crc_check_failed = 6,
};

class error_category_type : public lumo::utils::table_error_category {
public:
    error_category_type() noexcept;
};

const std::error_category& error_category() noexcept;
std::error_code make_error_code(errc e) noexcept;

// Failures of the deflate library (its own return codes, e.g. Z_DATA_ERROR).
const std::error_category& zlib_error_category() noexcept;

// Record signatures and limits shared by the writer and the reader.
inline constexpr std::uint32_t local_header_signature = 0x04034b50;
inline constexpr std::uint32_t data_descriptor_signature = 0x08074b50;
inline constexpr std::uint32_t central_header_signature = 0x02014b50;
inline constexpr std::uint32_t zip64_end_signature = 0x06064b50;
inline constexpr std::uint32_t zip64_locator_signature = 0x07064b50;
inline constexpr std::uint32_t end_signature = 0x06054b50;
inline constexpr std::uint16_t zip64_extra_id = 1;
// Entries above this size are written in the zip64 form from the start.
inline constexpr std::uint64_t zip64_size_threshold = 2147483647;

}  // namespace zip
}  // namespace lumo::archive

template <>
struct std::is_error_code_enum<lumo::archive::zip::errc> : std::true_type {};
