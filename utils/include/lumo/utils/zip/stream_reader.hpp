#pragma once

#include <lumo/utils/zip/zip.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace lumo::archive::zip {

// Extracts one entry from the bytes that follow its local header signature.
class entry_extractor {
public:
    enum class state : int {
        local_header = 0,
        name = 1,
        extra = 2,
        open_output = 3,
        data = 4,
        data_descriptor = 5,
        check = 6,
        done = 7,
    };

    explicit entry_extractor(std::filesystem::path target);
    ~entry_extractor();
    entry_extractor(const entry_extractor&) = delete;
    entry_extractor& operator=(const entry_extractor&) = delete;

    // Bytes consumed by this entry; the entry is complete when state() is done.
    std::size_t write(const char* data, std::size_t size, std::error_code& error);
    state current_state() const noexcept { return state_; }
    const std::string& name() const noexcept { return name_; }
    // Bytes this entry consumed but that belong after it (rare: a false data descriptor
    // whose bytes contained the real one). The reader feeds them on before anything else.
    std::string take_spill() { return std::exchange(spill_, {}); }

private:
    bool collect(const char*& data, std::size_t& size, std::size_t want);
    void parse_local_header(std::error_code& error);
    void parse_extra(std::error_code& error);
    void open_output(std::error_code& error);
    std::size_t scan_data(const char* data, std::size_t size, std::error_code& error);
    void parse_descriptor(std::error_code& error);
    void finish_entry(std::error_code& error);
    void pass(const char* data, std::size_t size, std::error_code& error);
    void write_out(const char* data, std::size_t size, std::error_code& error);
    void close_output();
    std::size_t process(const char* data, std::size_t size, std::error_code& error);

    struct inflater;

    std::filesystem::path target_;
    std::filesystem::path output_path_;
    std::string name_;
    std::string record_;
    std::string spill_;
    bool zip64_ = false;
    state state_ = state::local_header;
    std::uint32_t crc_acc_ = 0xFFFFFFFF;

    std::uint16_t version_needed_ = 10;
    std::uint16_t flags_ = 0;
    std::uint16_t method_ = 0;
    std::uint32_t header_crc_ = 0;
    std::uint16_t name_length_ = 0;
    std::uint16_t extra_length_ = 0;

    std::uint32_t expected_crc_ = 0;
    std::uint64_t expected_compressed_ = 0;
    std::uint64_t expected_uncompressed_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t passed_ = 0;
    std::size_t held_signature_ = 0;  // descriptor signature bytes seen at the end of a piece

    int fd_ = -1;
    std::unique_ptr<inflater> inflater_;
};

// Extracts an archive into a target directory while it arrives, chunk by chunk, reading
// only the local headers and what follows them. Every entry lands inside the target
// directory: names are joined lexically ("\" as separator, drives and leading ".."
// dropped) and the result is checked with symbolic links resolved before anything is
// created or opened. A file whose CRC does not match is removed.
class stream_reader {
public:
    explicit stream_reader(std::filesystem::path target);
    ~stream_reader();

    // Consumes all bytes unless an error is set; then the reader must not be fed again.
    std::size_t write(const char* data, std::size_t size, std::error_code& error);

private:
    int state_ = 0;
    std::filesystem::path target_;
    std::unique_ptr<entry_extractor> extractor_;
    char partial_[3] = {};
    std::size_t partial_count_ = 0;
};

}  // namespace lumo::archive::zip
