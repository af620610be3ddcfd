#include <lumo/utils/zip/stream_writer.hpp>

#include <lumo/utils/fs/platform.hpp>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace lumo::archive::zip {
namespace {

constexpr std::size_t input_buffer_size = 32 * 1024;

void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put64(std::string& s, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

constexpr std::uint16_t entry_flags = 0x0808;  // data descriptor follows; UTF-8 name
constexpr std::uint16_t method_deflate = 8;

}  // namespace

struct entry_source::impl {
    z_stream strm{};
    bool initialised = false;
    std::vector<unsigned char> input = std::vector<unsigned char>(input_buffer_size);
    ~impl() {
        if (initialised) deflateEnd(&strm);
    }
};

entry_source::entry_source() = default;

entry_source::~entry_source() {
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<entry_source> entry_source::create(const std::filesystem::path& source,
                                                   const std::filesystem::path& name, std::error_code& error) {
    std::unique_ptr<entry_source> e(new entry_source());
    e->fd_ = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (e->fd_ < 0) {
        error = utils::last_error_code();
        return nullptr;
    }
    const off_t end = ::lseek(e->fd_, 0, SEEK_END);
    ::lseek(e->fd_, 0, SEEK_SET);
    e->size_at_add_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;

    e->name_ = name.generic_string();
    std::replace(e->name_.begin(), e->name_.end(), '\\', '/');
    e->version_needed_ = e->size_at_add_ > zip64_size_threshold ? 45 : 20;

    e->z_ = std::make_unique<impl>();
    const int rc = deflateInit2(&e->z_->strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
        error = std::error_code(rc, zlib_error_category());
        return nullptr;
    }
    e->z_->initialised = true;
    return e;
}

std::size_t entry_source::read_data(char* out, std::size_t n, std::error_code& error) {
    z_stream& s = z_->strm;
    std::size_t placed = 0;
    while (placed < n && !data_end_) {
        if (s.avail_in == 0 && !input_end_) {
            ssize_t got;
            do {
                got = ::read(fd_, z_->input.data(), z_->input.size());
            } while (got < 0 && errno == EINTR);
            if (got < 0) {
                error = utils::last_error_code();
                return placed;
            }
            if (got == 0) {
                input_end_ = true;
            } else {
                crc_acc_ = crc_filter::update(crc_acc_, z_->input.data(), static_cast<std::size_t>(got));
                bytes_read_ += static_cast<std::uint64_t>(got);
                s.next_in = z_->input.data();
                s.avail_in = static_cast<uInt>(got);
            }
        }
        const std::size_t room = std::min<std::size_t>(n - placed, 1u << 30);
        s.next_out = reinterpret_cast<Bytef*>(out + placed);
        s.avail_out = static_cast<uInt>(room);
        const int rc = deflate(&s, input_end_ ? Z_FINISH : Z_NO_FLUSH);
        const std::size_t produced = room - s.avail_out;
        placed += produced;
        compressed_ += produced;
        if (rc == Z_STREAM_END) {
            data_end_ = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            error = std::error_code(rc, zlib_error_category());
            return placed;
        }
    }
    // A file that grew past what a plain entry can describe cannot be stored correctly.
    if (!zip64() && (bytes_read_ > 0xFFFFFFFFu || compressed_ > 0xFFFFFFFFu))
        error = make_error_code(errc::too_much_data);
    return placed;
}

std::size_t entry_source::read(char* buffer, std::size_t size, std::error_code& error) {
    std::size_t placed = 0;
    if (!header_built_) {
        const bool z64 = zip64();
        header_.reserve(30 + name_.size() + (z64 ? 20 : 0));
        put32(header_, local_header_signature);
        put16(header_, version_needed_);
        put16(header_, entry_flags);
        put16(header_, method_deflate);
        put16(header_, 0);  // time
        put16(header_, 0);  // date
        put32(header_, 0);  // CRC follows in the descriptor
        put32(header_, z64 ? 0xFFFFFFFFu : 0);
        put32(header_, z64 ? 0xFFFFFFFFu : 0);
        put16(header_, static_cast<std::uint16_t>(name_.size()));
        put16(header_, z64 ? 20 : 0);
        header_ += name_;
        if (z64) {
            put16(header_, zip64_extra_id);
            put16(header_, 16);
            put64(header_, 0);
            put64(header_, 0);
        }
        header_built_ = true;
    }
    if (header_sent_ < header_.size()) {
        const std::size_t k = std::min(size, header_.size() - header_sent_);
        std::copy_n(header_.data() + header_sent_, k, buffer);
        header_sent_ += k;
        placed += k;
    }
    if (placed < size && !data_end_) {
        placed += read_data(buffer + placed, size - placed, error);
        if (error) return placed;
    }
    if (placed < size && data_end_) {
        if (!descriptor_built_) {
            put32(descriptor_, data_descriptor_signature);
            put32(descriptor_, crc());
            if (zip64()) {
                put64(descriptor_, compressed_);
                put64(descriptor_, bytes_read_);
            } else {
                put32(descriptor_, static_cast<std::uint32_t>(compressed_));
                put32(descriptor_, static_cast<std::uint32_t>(bytes_read_));
            }
            descriptor_built_ = true;
            // Everything is read: give the file back now rather than at the end of the archive.
            ::close(fd_);
            fd_ = -1;
            z_.reset();
        }
        const std::size_t k = std::min(size - placed, descriptor_.size() - descriptor_sent_);
        std::copy_n(descriptor_.data() + descriptor_sent_, k, buffer + placed);
        descriptor_sent_ += k;
        placed += k;
    }
    return placed;
}

stream_writer::stream_writer() = default;
stream_writer::~stream_writer() = default;

void stream_writer::add_entry(const std::filesystem::path& source, const std::filesystem::path& name,
                              std::error_code& error) {
    error.clear();
    if (finished_) {
        error = make_error_code(errc::finalized);
        return;
    }
    if (pending_.size() >= pending_.max_size()) throw std::length_error("list too long");
    auto e = entry_source::create(source, name, error);
    if (!e) return;
    pending_.push_back(std::move(e));
    ++entry_count_;
}

void stream_writer::append_central_header(const entry_source& e, std::uint64_t offset) {
    const bool z64 = offset >= 0xFFFFFFFFu || e.version_needed() >= 45;
    std::string& s = central_directory_;
    const std::size_t before = s.size();
    put32(s, central_header_signature);
    put16(s, 14);  // version made by
    put16(s, e.version_needed());
    put16(s, entry_flags);
    put16(s, method_deflate);
    put16(s, 0);
    put16(s, 0);
    put32(s, e.crc());
    put32(s, z64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.compressed_size()));
    put32(s, z64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.uncompressed_size()));
    put16(s, static_cast<std::uint16_t>(e.name().size()));
    put16(s, z64 ? 28 : 0);
    put16(s, 0);  // comment
    put16(s, 0);  // disk
    put16(s, 0);  // internal attributes
    put32(s, 0);  // external attributes
    put32(s, z64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(offset));
    s += e.name();
    if (z64) {
        put16(s, zip64_extra_id);
        put16(s, 24);
        put64(s, e.uncompressed_size());
        put64(s, e.compressed_size());
        put64(s, offset);
    }
    central_directory_size_ += s.size() - before;
}

void stream_writer::append_end_records() {
    if (end_written_) return;
    end_written_ = true;
    const std::uint64_t cd_offset = current_entry_offset_;
    const std::uint64_t cd_size = central_directory_size_;
    std::string& s = central_directory_;
    if (cd_size >= (std::uint64_t{1} << 32) || cd_offset >= 0xFFFFFFFFu || entry_count_ >= 65536) {
        put32(s, zip64_end_signature);
        put64(s, 44);
        put16(s, 14);
        put16(s, 45);
        put32(s, 0);
        put32(s, 0);
        put64(s, entry_count_);
        put64(s, entry_count_);
        put64(s, cd_size);
        put64(s, cd_offset);
        put32(s, zip64_locator_signature);
        put32(s, 0);
        put64(s, cd_offset + cd_size);
        put32(s, 1);
        put32(s, end_signature);
        put16(s, 0);
        put16(s, 0);
        put16(s, 0xFFFF);
        put16(s, 0xFFFF);
        put32(s, 0xFFFFFFFFu);
        put32(s, 0xFFFFFFFFu);
        put16(s, 0);
    } else {
        put32(s, end_signature);
        put16(s, 0);
        put16(s, 0);
        put16(s, static_cast<std::uint16_t>(entry_count_));
        put16(s, static_cast<std::uint16_t>(entry_count_));
        put32(s, static_cast<std::uint32_t>(cd_size));
        put32(s, static_cast<std::uint32_t>(cd_offset));
        put16(s, 0);
    }
}

std::size_t stream_writer::read(char* buffer, std::size_t size, std::error_code& error) {
    error.clear();
    std::size_t placed = 0;
    while (placed < size && !pending_.empty()) {
        entry_source& e = *pending_.front();
        const std::size_t got = e.read(buffer + placed, size - placed, error);
        if (error) return placed;
        if (got > 0) {
            placed += got;
            produced_ += got;
            continue;
        }
        append_central_header(e, current_entry_offset_);
        pending_.pop_front();
        current_entry_offset_ = produced_;
        if (finished_ && pending_.empty()) append_end_records();
    }
    if (!finished_) return placed;
    if (pending_.empty()) append_end_records();
    // The central directory is only sent once every entry is complete.
    if (pending_.empty() && central_directory_sent_ < central_directory_.size()) {
        const std::size_t k = std::min(size - placed, central_directory_.size() - central_directory_sent_);
        std::copy_n(central_directory_.data() + central_directory_sent_, k, buffer + placed);
        central_directory_sent_ += k;
        placed += k;
        produced_ += k;
    }
    return placed;
}

}  // namespace lumo::archive::zip
