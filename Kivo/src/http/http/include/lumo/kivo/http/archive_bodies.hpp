#pragma once

// Response bodies that stream a directory tree as a ZIP archive while the response is written, one file at
// a time: a whole directory, or a project directory without its private data. The length is known only at
// the end, so such a response carries no Content-Length.

#include <lumo/utils/zip/stream_writer.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <utility>

namespace lumo::kivo::http {

namespace detail {

// The walk shared by both archive bodies: `Value` gives root(), base() (what entry names are relative to)
// and excluded(path).
template <class Value>
class archive_writer {
public:
    using const_buffers_type = boost::asio::const_buffer;

    archive_writer(Value& value) : value_(value), iterator_(value.iterator) {}

    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
        ec = {};
        std::size_t used = 0;
        for (;;) {
            std::error_code zip_error;
            used += zip_.read(buffer_.data() + used, buffer_.size() - used, zip_error);
            if (zip_error) {
                ec = boost::beast::error_code(zip_error.value(), boost::beast::system_category());
                return boost::none;
            }
            if (used == buffer_.size()) break;
            if (!next_entry()) break;
        }
        if (used == 0) return boost::none;
        return std::make_pair(const_buffers_type(buffer_.data(), used), true);
    }

private:
    // Queues the next file; false when nothing more follows.
    bool next_entry() {
        namespace fs = std::filesystem;
        for (;;) {
            if (iterator_ == fs::recursive_directory_iterator()) {
                if (finished_) return false;
                zip_.finish();
                finished_ = true;
                return true;
            }
            const fs::directory_entry& entry = *iterator_;
            std::error_code ec;
            const fs::file_status status = entry.symlink_status(ec);
            bool is_file = false;
            if (ec) {
                // An entry that vanished meanwhile, or whose name is not valid, is just not there.
                if (ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory &&
                    ec != std::errc::filename_too_long && ec != std::errc::invalid_argument)
                    throw fs::filesystem_error("directory_entry::status", entry.path(), ec);
            } else {
                is_file = fs::is_regular_file(status);
            }
            if (!is_file || value_.excluded(entry.path())) {
                advance();
                continue;
            }
            const fs::path file = entry.path();
            advance();
            std::error_code add_error;
            const fs::path name = file.lexically_relative(value_.base());
            if (name.empty()) continue;
            zip_.add_entry(file, name, add_error);
            if (add_error) continue;  // a file that cannot be opened is left out
            return true;
        }
    }

    void advance() {
        std::error_code ec;
        iterator_.increment(ec);
        if (ec) throw std::filesystem::filesystem_error("recursive_directory_iterator::operator++", ec);
    }

    Value& value_;
    std::filesystem::recursive_directory_iterator iterator_;
    lumo::archive::zip::stream_writer zip_;
    bool finished_ = false;
    std::array<char, 4096> buffer_;
};

}  // namespace detail

// A whole directory tree; entry names are relative to the root.
struct directory_archive_body {
    struct value_type {
        std::filesystem::path root;
        std::filesystem::recursive_directory_iterator iterator;

        const std::filesystem::path& base() const { return root; }
        bool excluded(const std::filesystem::path&) const { return false; }
    };

    class writer : public detail::archive_writer<value_type> {
    public:
        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& value)
            : detail::archive_writer<value_type>(value) {}
    };
};

// A project directory without "data-private"; entry names begin with the project directory's own name.
// `registration` is the project download's registration, released with the response.
struct project_archive_body {
    struct value_type {
        std::filesystem::path root;
        std::filesystem::recursive_directory_iterator iterator;
        std::shared_ptr<void> registration;

        std::filesystem::path base() const { return root.parent_path(); }
        bool excluded(const std::filesystem::path& path) const {
            const std::filesystem::path private_dir = root / "data-private";
            auto p = path.begin();
            for (auto q = private_dir.begin(); q != private_dir.end(); ++q, ++p)
                if (p == path.end() || *p != *q) return false;
            return true;
        }
    };

    class writer : public detail::archive_writer<value_type> {
    public:
        template <bool isRequest, class Fields>
        writer(boost::beast::http::header<isRequest, Fields>&, value_type& value)
            : detail::archive_writer<value_type>(value) {}
    };
};

}  // namespace lumo::kivo::http
