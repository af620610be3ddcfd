#pragma once

// Response bodies over files and other bodies: a file compressed on the fly, any body compressed on the
// fly, and the byte ranges of a file (one range as plain content, several as multipart/byteranges). Every
// writer keeps fixed buffers, so a body of any size is sent with constant memory.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <lumo/kivo/http/target.hpp>

namespace lumo::web::server::http {

namespace detail {

// zlib's deflate with its defaults (level, 15-bit window, memory level 8, zlib header and Adler-32): the
// "deflate" content coding of HTTP.
class deflater {
public:
    deflater() {
        stream_.zalloc = Z_NULL;
        stream_.zfree = Z_NULL;
        stream_.opaque = Z_NULL;
        ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~deflater() {
        if (ok_) deflateEnd(&stream_);
    }
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;

    // Compresses [in, in + in_size) into [out, out + out_size); `finish` ends the stream. Returns false once
    // the end of the stream has been written; `consumed` and `produced` tell how far it got.
    bool run(const char* in, std::size_t in_size, char* out, std::size_t out_size, bool finish, std::size_t& consumed,
             std::size_t& produced, boost::beast::error_code& ec) {
        if (!ok_) {
            ec = boost::beast::error_code(ENOMEM, boost::beast::system_category());
            consumed = produced = 0;
            return false;
        }
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        stream_.avail_in = static_cast<uInt>(in_size);
        stream_.next_out = reinterpret_cast<Bytef*>(out);
        stream_.avail_out = static_cast<uInt>(out_size);
        const int rc = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
        consumed = in_size - stream_.avail_in;
        produced = out_size - stream_.avail_out;
        if (rc == Z_STREAM_END) return false;
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            ec = boost::beast::error_code(EIO, boost::beast::system_category());
            return false;
        }
        return true;
    }

private:
    z_stream stream_{};
    bool ok_ = false;
};

inline constexpr std::size_t body_chunk = 4096;

}  // namespace detail

// A file sent deflate-compressed; the provider sets Content-Encoding "deflate" and chunked coding.
template <class File>
struct basic_compressed_file_body {
    struct value_type {
        File file;
        bool is_open() const { return file.is_open(); }
    };

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& value) : value_(value) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (finished_) return boost::none;
            std::size_t out_used = 0;
            for (;;) {
                if (in_begin_ == in_end_ && !flush_) {
                    if (!value_.file.is_open()) {
                        ec = boost::beast::error_code(EBADF, boost::beast::generic_category());
                        return boost::none;
                    }
                    std::size_t got = 0;
                    while (got < in_.size()) {
                        const std::size_t n = value_.file.read(in_.data() + got, in_.size() - got, ec);
                        if (ec) return boost::none;
                        if (n == 0) break;
                        got += n;
                    }
                    in_begin_ = 0;
                    in_end_ = got;
                    if (got == 0) flush_ = true;
                }
                std::size_t consumed = 0, produced = 0;
                const bool more = deflater_.run(in_.data() + in_begin_, in_end_ - in_begin_, out_.data() + out_used,
                                                out_.size() - out_used, flush_, consumed, produced, ec);
                if (ec) return boost::none;
                in_begin_ += consumed;
                out_used += produced;
                if (!more) {
                    finished_ = true;
                    return std::make_pair(const_buffers_type(out_.data(), out_used), false);
                }
                if (out_used == out_.size()) return std::make_pair(const_buffers_type(out_.data(), out_used), true);
                if (in_begin_ == in_end_ || out_used == 0) continue;
                return std::make_pair(const_buffers_type(out_.data(), out_used), true);
            }
        }

    private:
        value_type& value_;
        std::array<char, detail::body_chunk> in_;
        std::array<char, detail::body_chunk> out_;
        std::size_t in_begin_ = 0;
        std::size_t in_end_ = 0;
        bool flush_ = false;
        bool finished_ = false;
        detail::deflater deflater_;
    };
};

// Any body compressed on the fly: the value is the inner body's value.
template <class Inner>
struct deflate_body_adapter {
    using value_type = typename Inner::value_type;

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>& header, value_type& value) : inner_(header, value) {}

        void init(boost::beast::error_code& ec) { inner_.init(ec); }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            if (finished_) return boost::none;
            std::size_t out_used = 0;
            for (;;) {
                if (in_begin_ == in_end_ && !flush_) {
                    if (inner_more_) {
                        auto chunk = inner_.get(ec);
                        if (ec) return boost::none;
                        if (chunk) {
                            chunk_ = static_cast<const char*>(chunk->first.data());
                            in_begin_ = 0;
                            in_end_ = chunk->first.size();
                            inner_more_ = chunk->second;
                        } else {
                            inner_more_ = false;
                            flush_ = true;
                        }
                    } else {
                        flush_ = true;
                    }
                }
                std::size_t consumed = 0, produced = 0;
                const bool more = deflater_.run(chunk_ + in_begin_, in_end_ - in_begin_, out_.data() + out_used,
                                                out_.size() - out_used, flush_, consumed, produced, ec);
                if (ec) return boost::none;
                in_begin_ += consumed;
                out_used += produced;
                if (!more) {
                    finished_ = true;
                    return std::make_pair(const_buffers_type(out_.data(), out_used), false);
                }
                if (out_used == out_.size()) return std::make_pair(const_buffers_type(out_.data(), out_used), true);
                if (in_begin_ == in_end_ || out_used == 0) continue;
                return std::make_pair(const_buffers_type(out_.data(), out_used), true);
            }
        }

    private:
        typename Inner::writer inner_;
        bool inner_more_ = true;
        const char* chunk_ = "";
        std::size_t in_begin_ = 0;
        std::size_t in_end_ = 0;
        bool flush_ = false;
        bool finished_ = false;
        std::array<char, detail::body_chunk> out_;
        detail::deflater deflater_;
    };
};

// The byte ranges of a file. The provider resolves the ranges, sets Content-Type, then Content-Length from
// `content_length` (which matches the bytes the writer produces).
template <class File>
struct basic_multipart_file_body {
    struct value_type {
        File file;
        std::vector<requested_range> ranges;
        std::uint64_t data_length = 0;
        std::uint64_t file_size = 0;

        // Stores the resolved ranges and their total length.
        void set_ranges(std::vector<requested_range> resolved, std::uint64_t size) {
            ranges = std::move(resolved);
            file_size = size;
            data_length = 0;
            for (const auto& r : ranges) data_length += r.last - r.first + 1;
        }
    };

    // The Content-Length of a response over `value`, given the Content-Type the provider set (empty: none).
    static std::uint64_t content_length(const value_type& value, std::string_view content_type) {
        if (value.ranges.size() < 2) return value.data_length;
        std::uint64_t total = value.data_length + 24;  // closing "\r\n--" boundary "--\r\n"
        for (std::size_t i = 0; i < value.ranges.size(); ++i) {
            const auto& r = value.ranges[i];
            char line[128];
            const int n = std::snprintf(
                line, sizeof line, "Content-Range: bytes %llu-%llu/%llu\r\n", static_cast<unsigned long long>(r.first),
                static_cast<unsigned long long>(r.last), static_cast<unsigned long long>(value.file_size));
            total += 20 + static_cast<std::uint64_t>(n) + 2;  // "--" boundary CRLF, the range line, the blank line
            if (!content_type.empty()) total += 14 + content_type.size() + 2;  // "Content-Type: " type CRLF
            if (i > 0) total += 2;
        }
        return total;
    }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;

        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>& header, value_type& value) : value_(value) {
            namespace http = boost::beast::http;
            if (value_.ranges.size() == 1) {
                const auto& r = value_.ranges.front();
                position_ = r.first;
                header_pending_ = false;
                const int n = std::snprintf(
                    buffer_.data(), buffer_.size(), "bytes %llu-%llu/%llu", static_cast<unsigned long long>(r.first),
                    static_cast<unsigned long long>(r.last), static_cast<unsigned long long>(value_.file_size));
                header.set(http::field::content_range, std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
            } else {
                header_pending_ = true;
                std::random_device device;
                std::mt19937_64 generator(device());
                std::snprintf(boundary_.data(), boundary_.size(), "%016llx",
                              static_cast<unsigned long long>(generator()));
                const auto type = header.find(http::field::content_type);
                if (type != header.end()) part_type_ = std::string(type->value());
                header.set(http::field::content_type,
                           std::string("multipart/byteranges; boundary=") + boundary_.data());
            }
            header.set(http::field::accept_ranges, "bytes");
        }

        void init(boost::beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            const auto& ranges = value_.ranges;
            if (header_pending_) {
                if (ranges.size() == 1) return boost::none;
                if (index_ >= ranges.size()) {
                    if (closed_) return boost::none;
                    const int n = std::snprintf(buffer_.data(), buffer_.size(), "\r\n--%s--\r\n", boundary_.data());
                    closed_ = true;
                    return std::make_pair(const_buffers_type(buffer_.data(), static_cast<std::size_t>(n)), false);
                }
                const auto& r = ranges[index_];
                std::size_t used = 0;
                auto append = [&](const char* format, auto... args) {
                    if (used >= buffer_.size()) {
                        used = buffer_.size() + 1;
                        return;
                    }
                    const int n = std::snprintf(buffer_.data() + used, buffer_.size() - used, format, args...);
                    used += n < 0 ? buffer_.size() + 1 : static_cast<std::size_t>(n);
                };
                if (index_ > 0) append("\r\n");
                append("--%s\r\n", boundary_.data());
                append("Content-Range: bytes %llu-%llu/%llu\r\n", static_cast<unsigned long long>(r.first),
                       static_cast<unsigned long long>(r.last), static_cast<unsigned long long>(value_.file_size));
                if (part_type_) append("Content-Type: %s\r\n", part_type_->c_str());
                append("\r\n");
                if (used >= buffer_.size()) {
                    ec = boost::beast::error_code(ENOBUFS, boost::beast::system_category());
                    return boost::none;
                }
                position_ = r.first;
                header_pending_ = false;
                return std::make_pair(const_buffers_type(buffer_.data(), used), true);
            }
            if (index_ >= ranges.size()) return boost::none;
            const auto& r = ranges[index_];
            if (!value_.file.is_open()) {
                ec = boost::beast::error_code(EBADF, boost::beast::generic_category());
                return boost::none;
            }
            if (position_ == r.first) {
                value_.file.seek(position_, ec);
                if (ec) return boost::none;
            }
            if (position_ > r.last) {
                header_pending_ = true;
                ++index_;
                return std::make_pair(const_buffers_type(buffer_.data(), 0), true);
            }
            if (position_ >= value_.file_size) return boost::none;
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(r.last + 1 - position_, buffer_.size()));
            std::size_t got = 0;
            while (got < want) {
                const std::size_t n = value_.file.read(buffer_.data() + got, want - got, ec);
                if (ec) return boost::none;
                if (n == 0) break;
                got += n;
            }
            if (got == 0) {
                ec = boost::beast::http::error::short_read;
                return boost::none;
            }
            position_ += got;
            if (position_ > r.last) {
                header_pending_ = true;
                ++index_;
            }
            return std::make_pair(const_buffers_type(buffer_.data(), got), true);
        }

    private:
        value_type& value_;
        std::uint64_t position_ = 0;
        std::uint64_t index_ = 0;
        bool header_pending_ = false;
        bool closed_ = false;
        std::array<char, 17> boundary_{};
        std::optional<std::string> part_type_;
        std::array<char, detail::body_chunk> buffer_;
    };
};

}  // namespace lumo::web::server::http
