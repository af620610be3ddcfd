#pragma once

#include <lumo/utils/zip/zip.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace lumo::archive::zip {

// One file of the archive: local header, raw deflate data and data descriptor, produced
// on demand while the file is read.
class entry_source {
public:
    // Opens the file; on failure sets error and returns null.
    static std::unique_ptr<entry_source> create(const std::filesystem::path& source, const std::filesystem::path& name,
                                                std::error_code& error);
    ~entry_source();
    entry_source(const entry_source&) = delete;
    entry_source& operator=(const entry_source&) = delete;

    // The entry's next bytes; 0 once header, data and descriptor have all been handed out.
    std::size_t read(char* buffer, std::size_t size, std::error_code& error);

    const std::string& name() const noexcept { return name_; }
    std::uint16_t version_needed() const noexcept { return version_needed_; }
    bool zip64() const noexcept { return version_needed_ >= 45; }
    std::uint32_t crc() const noexcept { return ~crc_acc_; }
    std::uint64_t compressed_size() const noexcept { return compressed_; }
    // Bytes actually read from the file (the size may change after the entry was added).
    std::uint64_t uncompressed_size() const noexcept { return bytes_read_; }
    std::uint64_t size_when_added() const noexcept { return size_at_add_; }

private:
    entry_source();
    std::size_t read_data(char* out, std::size_t n, std::error_code& error);

    struct impl;
    std::unique_ptr<impl> z_;
    int fd_ = -1;
    std::string name_;
    std::uint16_t version_needed_ = 10;
    std::uint64_t size_at_add_ = 0;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t compressed_ = 0;
    std::uint32_t crc_acc_ = 0xFFFFFFFF;
    bool input_end_ = false;
    bool data_end_ = false;
    std::string header_;
    std::size_t header_sent_ = 0;
    bool header_built_ = false;
    std::string descriptor_;
    std::size_t descriptor_sent_ = 0;
    bool descriptor_built_ = false;
};

// Produces a ZIP archive as a byte stream while files are added: no list of files in
// advance, no temporary file. Not synchronised: one caller adds, reads and finishes.
class stream_writer {
public:
    stream_writer();
    ~stream_writer();

    // After finish(): error finalized. A file that cannot be opened: its system error,
    // and the writer goes on without it.
    void add_entry(const std::filesystem::path& source, const std::filesystem::path& name, std::error_code& error);
    void finish() noexcept { finished_ = true; }

    // Fills up to size bytes. Returns less when the pending entries are used up before
    // finish() (add more, read again), at the end of the archive (0 once all is read), or
    // on an error (counting only the bytes placed before the failing entry read).
    std::size_t read(char* buffer, std::size_t size, std::error_code& error);

    std::uint64_t entry_count() const noexcept { return entry_count_; }
    std::uint64_t produced() const noexcept { return produced_; }

private:
    void append_central_header(const entry_source& e, std::uint64_t offset);
    void append_end_records();

    bool finished_ = false;
    bool end_written_ = false;
    std::deque<std::unique_ptr<entry_source>> pending_;
    std::uint64_t entry_count_ = 0;
    std::uint64_t produced_ = 0;
    std::uint64_t current_entry_offset_ = 0;
    std::uint64_t central_directory_size_ = 0;
    std::string central_directory_;
    std::size_t central_directory_sent_ = 0;
};

}  // namespace lumo::archive::zip
