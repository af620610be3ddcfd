#include <lumo/utils/zip/stream_reader.hpp>

#include <lumo/utils/fs/platform.hpp>

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace lumo::archive::zip {
namespace {

constexpr char local_signature_bytes[4] = {'P', 'K', 3, 4};
constexpr char descriptor_signature_bytes[4] = {'P', 'K', 7, 8};

std::uint16_t get16(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::uint64_t get64(const std::string& s, std::size_t at) {
    return get32(s, at) | (std::uint64_t{get32(s, at + 4)} << 32);
}

// Longest tail of [p, p + n) (at most 3 bytes) that starts a 4-byte signature.
std::size_t partial_signature_tail(const char* p, std::size_t n, const char (&sig)[4]) {
    for (std::size_t t = std::min<std::size_t>(3, n); t > 0; --t)
        if (std::memcmp(p + n - t, sig, t) == 0) return t;
    return 0;
}

}  // namespace

struct entry_extractor::inflater {
    z_stream strm{};
    bool stream_end = false;
    std::vector<char> out = std::vector<char>(64 * 1024);
    inflater() {
        if (inflateInit2(&strm, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    }
    ~inflater() { inflateEnd(&strm); }
};

entry_extractor::entry_extractor(std::filesystem::path target) : target_(std::move(target)) {}

entry_extractor::~entry_extractor() { close_output(); }

void entry_extractor::close_output() {
    inflater_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool entry_extractor::collect(const char*& data, std::size_t& size, std::size_t want) {
    const std::size_t k = std::min(size, want - std::min(want, record_.size()));
    record_.append(data, k);
    data += k;
    size -= k;
    return record_.size() >= want;
}

void entry_extractor::parse_local_header(std::error_code& error) {
    if (record_.size() < 30) {
        error = make_error_code(errc::buffer_truncated);
        return;
    }
    if (get32(record_, 0) != local_header_signature) {
        error = make_error_code(errc::invalid_header_signature);
        return;
    }
    version_needed_ = get16(record_, 4);
    flags_ = get16(record_, 6);
    method_ = get16(record_, 8);
    header_crc_ = get32(record_, 14);
    expected_crc_ = header_crc_;
    expected_compressed_ = get32(record_, 18);
    expected_uncompressed_ = get32(record_, 22);
    name_length_ = get16(record_, 26);
    extra_length_ = get16(record_, 28);
    record_.clear();
    state_ = state::name;
}

void entry_extractor::parse_extra(std::error_code& error) {
    std::size_t pos = 0;
    while (pos + 4 <= record_.size()) {
        const std::uint16_t id = get16(record_, pos);
        const std::uint16_t size = get16(record_, pos + 2);
        if (id == zip64_extra_id) {
            if (size != 16 || pos + 4 + 16 > record_.size()) {
                error = make_error_code(errc::buffer_truncated);
                return;
            }
            // Zip64 sizes; the data descriptor, if any, then uses 8-byte sizes too.
            expected_uncompressed_ = get64(record_, pos + 4);
            expected_compressed_ = get64(record_, pos + 12);
            zip64_ = true;
        }
        pos += 4 + size;
    }
    record_.clear();
    state_ = state::open_output;
}

void entry_extractor::open_output(std::error_code& error) {
    namespace fs = std::filesystem;
    output_path_ = utils::safe_path_join(fs::path(name_), target_);

    // The lexical join keeps ".." and absolute names inside; links already present in the
    // target (or planted by earlier entries) could still lead out, so check the resolved form.
    auto refuse_outside = [&](const fs::path& p) {
        std::error_code ec;
        if (!utils::is_within(p, target_, ec)) {
            error = ec ? ec : std::make_error_code(std::errc::permission_denied);
            return true;
        }
        return false;
    };
    if (refuse_outside(output_path_)) return;

    const bool directory_entry = method_ == 0 && header_crc_ == 0 && expected_compressed_ == 0 &&
                                 expected_uncompressed_ == 0 && !name_.empty() &&
                                 (name_.back() == '/' || name_.back() == '\\');
    if (directory_entry) {
        fs::create_directories(output_path_, error);
        if (!error) state_ = state::done;
        return;
    }
    if (version_needed_ != 10 && version_needed_ != 20 && version_needed_ != 45) {
        error = make_error_code(errc::compression_method_not_supported);
        return;
    }
    const fs::path parent = output_path_.parent_path();
    if (!fs::is_directory(parent)) {
        fs::create_directories(parent, error);
        if (error) return;
    }
    if (refuse_outside(parent)) return;

    if (method_ == 8) {
        inflater_ = std::make_unique<inflater>();
    } else if (method_ != 0) {
        error = make_error_code(errc::compression_method_not_supported);
        return;
    }
    // O_NOFOLLOW: a link in the last place is never written through.
    fd_ = ::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
        error = utils::last_error_code();
        inflater_.reset();
        return;
    }
    remaining_ = expected_compressed_;
    state_ = state::data;
}

void entry_extractor::write_out(const char* data, std::size_t size, std::error_code& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = utils::last_error_code();
            return;
        }
        crc_acc_ = crc_filter::update(crc_acc_, data, static_cast<std::size_t>(n));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

void entry_extractor::pass(const char* data, std::size_t size, std::error_code& error) {
    passed_ += size;
    if (!inflater_) {
        write_out(data, size, error);
        return;
    }
    inflater& z = *inflater_;
    if (z.stream_end) return;  // bytes after the end of the deflate stream carry nothing
    z.strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.strm.avail_in = static_cast<uInt>(size);
    do {
        z.strm.next_out = reinterpret_cast<Bytef*>(z.out.data());
        z.strm.avail_out = static_cast<uInt>(z.out.size());
        const int rc = inflate(&z.strm, Z_NO_FLUSH);
        write_out(z.out.data(), z.out.size() - z.strm.avail_out, error);
        if (error) return;
        if (rc == Z_STREAM_END) {
            z.stream_end = true;
            return;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            error = std::error_code(rc == Z_NEED_DICT ? Z_DATA_ERROR : rc, zlib_error_category());
            return;
        }
    } while (z.strm.avail_in > 0 || z.strm.avail_out == 0);
}

std::size_t entry_extractor::scan_data(const char* data, std::size_t size, std::error_code& error) {
    if ((flags_ & 8) == 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, remaining_));
        pass(data, n, error);
        remaining_ -= n;
        if (!error && remaining_ == 0) state_ = state::check;
        return n;
    }

    // Sizes follow the data: look for the descriptor signature.
    const auto& sig = descriptor_signature_bytes;
    std::size_t i = 0;
    if (held_signature_ > 0) {
        while (i < size && held_signature_ < 4 && data[i] == sig[held_signature_]) {
            ++held_signature_;
            ++i;
        }
        if (held_signature_ == 4) {
            record_.assign(sig, 4);
            held_signature_ = 0;
            state_ = state::data_descriptor;
            return i;
        }
        if (i == size) return i;
        // Not a signature after all: the held bytes were data; look again from here.
        const std::size_t held = held_signature_;
        held_signature_ = 0;
        pass(sig, held, error);
        if (error) return i;
    }
    const char* rest = data + i;
    const std::size_t m = size - i;
    const char* found = std::search(rest, rest + m, sig, sig + 4);
    if (found != rest + m) {
        const std::size_t k = static_cast<std::size_t>(found - rest);
        pass(rest, k, error);
        if (!error) {
            record_.clear();
            state_ = state::data_descriptor;
        }
        return i + k;
    }
    const std::size_t keep = partial_signature_tail(rest, m, sig);
    pass(rest, m - keep, error);
    if (!error) held_signature_ = keep;
    return size;
}

void entry_extractor::parse_descriptor(std::error_code& error) {
    const std::size_t want = zip64_ ? 24 : 16;
    if (record_.size() < want) {
        error = make_error_code(errc::buffer_truncated);
        return;
    }
    if (get32(record_, 0) != data_descriptor_signature) {
        error = make_error_code(errc::invalid_header_signature);
        return;
    }
    const std::uint32_t crc = get32(record_, 4);
    const std::uint64_t compressed = zip64_ ? get64(record_, 8) : get32(record_, 8);
    const std::uint64_t uncompressed = zip64_ ? get64(record_, 16) : get32(record_, 12);
    if (compressed == passed_) {
        expected_crc_ = crc;
        expected_compressed_ = compressed;
        expected_uncompressed_ = uncompressed;
        record_.clear();
        state_ = state::check;
        return;
    }
    // The signature was part of the compressed data. The signature cannot overlap itself,
    // so the real one can only start after its four bytes: pass those on as data and scan
    // the rest again.
    std::string rest = record_.substr(4);
    record_.clear();
    pass(descriptor_signature_bytes, 4, error);
    if (error) return;
    state_ = state::data;
    const std::size_t used = process(rest.data(), rest.size(), error);
    if (!error && used < rest.size()) spill_.append(rest, used, std::string::npos);
}

void entry_extractor::finish_entry(std::error_code& error) {
    close_output();
    if (~crc_acc_ == expected_crc_) {
        state_ = state::done;
        return;
    }
    // A damaged file must not stay behind looking like a good one.
    std::error_code ignored;
    std::filesystem::remove(output_path_, ignored);
    error = make_error_code(errc::crc_check_failed);
}

std::size_t entry_extractor::process(const char* data, std::size_t size, std::error_code& error) {
    const std::size_t total = size;
    while (!error && state_ != state::done) {
        switch (state_) {
            case state::local_header:
                if (!collect(data, size, 30)) return total - size;
                parse_local_header(error);
                break;
            case state::name:
                if (!collect(data, size, name_length_)) return total - size;
                // Names are UTF-8 (flag bit 11) or in the process code page, which is UTF-8 too.
                name_ = std::move(record_);
                record_.clear();
                state_ = state::extra;
                break;
            case state::extra:
                if (!collect(data, size, extra_length_)) return total - size;
                parse_extra(error);
                break;
            case state::open_output:
                open_output(error);
                break;
            case state::data: {
                if ((flags_ & 8) == 0 && remaining_ == 0) {
                    state_ = state::check;
                    break;
                }
                if (size == 0) return total;
                const std::size_t n = scan_data(data, size, error);
                data += n;
                size -= n;
                break;
            }
            case state::data_descriptor:
                if (!collect(data, size, zip64_ ? 24 : 16)) return total - size;
                parse_descriptor(error);
                break;
            case state::check:
                finish_entry(error);
                break;
            case state::done:
                break;
        }
    }
    if (error && fd_ >= 0) {
        // The entry failed while its file was being written: remove the partial file.
        close_output();
        std::error_code ignored;
        std::filesystem::remove(output_path_, ignored);
    }
    return total - size;
}

std::size_t entry_extractor::write(const char* data, std::size_t size, std::error_code& error) {
    return process(data, size, error);
}

stream_reader::stream_reader(std::filesystem::path target) : target_(std::move(target)) {}
stream_reader::~stream_reader() = default;

std::size_t stream_reader::write(const char* data, std::size_t size, std::error_code& error) {
    const auto& sig = local_signature_bytes;
    std::size_t consumed = 0;
    while (consumed < size && !error) {
        const char* p = data + consumed;
        const std::size_t m = size - consumed;
        if (state_ == 1) {
            consumed += extractor_->write(p, m, error);
            if (error) return consumed;
            if (extractor_->current_state() == entry_extractor::state::done) {
                const std::string spill = extractor_->take_spill();
                extractor_.reset();
                state_ = 0;
                if (!spill.empty()) write(spill.data(), spill.size(), error);
            }
            continue;
        }
        if (partial_count_ > 0) {
            std::size_t i = 0;
            while (i < m && partial_count_ < 4 && p[i] == sig[partial_count_]) {
                ++partial_count_;
                ++i;
            }
            if (partial_count_ == 4) {
                partial_count_ = 0;
                extractor_ = std::make_unique<entry_extractor>(target_);
                state_ = 1;
                extractor_->write(sig, 4, error);
                consumed += i;
                continue;
            }
            consumed += i;
            if (i < m) partial_count_ = 0;  // the mismatching byte starts a new search
            continue;
        }
        const char* found = std::search(p, p + m, sig, sig + 4);
        if (found != p + m) {
            consumed += static_cast<std::size_t>(found - p);
            extractor_ = std::make_unique<entry_extractor>(target_);
            state_ = 1;
            continue;
        }
        partial_count_ = partial_signature_tail(p, m, sig);
        std::copy_n(p + m - partial_count_, partial_count_, partial_);
        consumed = size;
    }
    return consumed;
}

}  // namespace lumo::archive::zip
