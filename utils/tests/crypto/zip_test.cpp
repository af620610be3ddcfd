#include "test_support.hpp"

#include <lumo/utils/fs/platform.hpp>

#include <lumo/utils/zip/stream_reader.hpp>
#include <lumo/utils/zip/stream_writer.hpp>
#include <lumo/utils/zip/zip.hpp>

#include <gtest/gtest.h>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <random>

namespace fs = std::filesystem;
namespace zip = lumo::archive::zip;
using kivo_test::quote;
using kivo_test::read_file;
using kivo_test::run;
using kivo_test::write_file;

namespace {

std::uint32_t le32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

struct entry {
    fs::path source;
    std::string name;
};

// Drives the writer the way a download does: add one file, read until a read comes back
// short, add the next, then finish and read to the end.
std::string produce(zip::stream_writer& w, const std::vector<entry>& entries, std::size_t chunk) {
    std::string out;
    std::string buf(chunk, '\0');
    std::error_code ec;
    auto drain = [&] {
        for (;;) {
            const std::size_t n = w.read(buf.data(), buf.size(), ec);
            EXPECT_FALSE(ec) << ec.message();
            out.append(buf, 0, n);
            if (n < buf.size() || ec) return;
        }
    };
    for (const auto& e : entries) {
        w.add_entry(e.source, e.name, ec);
        EXPECT_FALSE(ec) << e.name << ": " << ec.message();
        drain();
    }
    w.finish();
    for (;;) {
        const std::size_t n = w.read(buf.data(), buf.size(), ec);
        EXPECT_FALSE(ec);
        out.append(buf, 0, n);
        if (n == 0 || ec) break;
    }
    return out;
}

std::string produce(const std::vector<entry>& entries, std::size_t chunk) {
    zip::stream_writer w;
    return produce(w, entries, chunk);
}

// Feeds an archive to a reader in pieces of the given size; returns the first error.
std::error_code extract(const std::string& archive, const fs::path& target, std::size_t chunk) {
    zip::stream_reader r(target);
    std::error_code ec;
    for (std::size_t at = 0; at < archive.size() && !ec; at += chunk) {
        const std::size_t n = std::min(chunk, archive.size() - at);
        const std::size_t used = r.write(archive.data() + at, n, ec);
        if (!ec) {
            EXPECT_EQ(used, n);
        }
    }
    return ec;
}

std::string python_zip(const fs::path& out, const std::string& body) {
    const std::string script =
        "import zipfile, sys, os\n"
        "zf = zipfile.ZipFile(sys.argv[1], 'w')\n" +
        body + "\nzf.close()\n";
    const auto r = run("python3 -c " + quote(script) + " " + quote(out));
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(out);
}

class Zip : public kivo_test::temp_dir_test {
protected:
    std::vector<entry> sample_files() {
        write_file(dir / "src/empty", "");
        std::string text;
        for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of some text\n";
        write_file(dir / "src/text.txt", text);
        write_file(dir / "src/noise.bin", random_bytes(200000, 1));
        // Looks like a descriptor signature in the raw bytes; stored data must not confuse the reader.
        write_file(dir / "src/pk.bin", std::string("PK\x07\x08PK\x03\x04PK", 10) + random_bytes(100, 2));
        return {{dir / "src/empty", "empty"},
                {dir / "src/text.txt", "docs/text.txt"},
                {dir / "src/noise.bin", "bin\\noise.bin"},
                {dir / "src/pk.bin",
                 "gr\xc3\xbc\xc3\x9f"
                 "e/pk.bin"}};
    }
    fs::path save(const std::string& bytes, const char* name = "out.zip") {
        write_file(dir / name, bytes);
        return dir / name;
    }
};

}  // namespace

TEST(ZipRecords, ErrorCategoryAndCrc) {
    EXPECT_STREQ(zip::error_category().name(), "lumo:archive:zip");
    const std::pair<int, const char*> rows[] = {
        {0, "(unknown error)"},  {1, "finalized"},       {2, "compression method not supported"},
        {3, "buffer truncated"}, {4, "too much data"},   {5, "invalid header signature"},
        {6, "crc check failed"}, {7, "(unknown error)"}, {-1, "(unknown error)"}};
    for (const auto& [v, text] : rows) EXPECT_EQ(zip::error_category().message(v), text) << v;
    EXPECT_EQ(std::error_code(zip::errc::crc_check_failed).category(), zip::error_category());

    // The filter in an output chain, fed in pieces of every size, gives the one-pass CRC.
    const std::string data = "123456789" + random_bytes(1000, 3);
    std::uint32_t one_pass = 0xFFFFFFFF;
    lumo::archive::crc_filter(&one_pass).update(data.data(), 9);
    EXPECT_EQ(~one_pass, 0xCBF43926u);  // the check value of the ZIP CRC-32
    for (std::size_t piece : {1u, 7u, 128u, 5000u}) {
        std::uint32_t acc = 0xFFFFFFFF;
        std::string sink;
        {
            boost::iostreams::filtering_ostream os;
            os.push(lumo::archive::crc_filter(&acc));
            os.push(boost::iostreams::back_inserter(sink));
            for (std::size_t at = 0; at < data.size(); at += piece)
                os.write(data.data() + at, std::min(piece, data.size() - at));
        }
        std::uint32_t whole = 0xFFFFFFFF;
        whole = lumo::archive::crc_filter::update(whole, data.data(), data.size());
        EXPECT_EQ(acc, whole) << piece;
        EXPECT_EQ(sink, data);
    }
    std::uint32_t none = 0xFFFFFFFF;
    EXPECT_EQ(~none, 0u);
}

TEST_F(Zip, EmptyArchiveIsOneEndRecord) {
    const std::string a = produce({}, 4096);
    ASSERT_EQ(a.size(), 22u);
    EXPECT_EQ(a, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST_F(Zip, WriterOutputPassesUnzipAndIsByteExactForAnyReadSize) {
    const auto files = sample_files();
    const std::string a = produce(files, 4096);
    for (std::size_t chunk : {1u, 7u, 29u}) EXPECT_EQ(produce(files, chunk), a) << chunk;

    const fs::path archive = save(a);
    const auto test = run("unzip -t " + quote(archive));
    EXPECT_EQ(test.status, 0) << test.output;
    const auto info = run("LC_ALL=C.UTF-8 zipinfo " + quote(archive));
    EXPECT_EQ(info.status, 0) << info.output;
    for (const char* name : {"empty", "docs/text.txt", "bin/noise.bin"})
        EXPECT_NE(info.output.find(name), std::string::npos) << name << "\n" << info.output;

    const auto unz = run("unzip -q " + quote(archive) + " -d " + quote(dir / "x"));
    EXPECT_EQ(unz.status, 0) << unz.output;
    EXPECT_EQ(read_file(dir / "x/docs/text.txt"), read_file(dir / "src/text.txt"));
    EXPECT_EQ(read_file(dir / "x/bin/noise.bin"), read_file(dir / "src/noise.bin"));

    // Empty entry: 2-byte deflate stream, CRC 0; the archive ends with the 22-byte end record.
    const auto listing =
        run("python3 -c " +
            quote("import zipfile,sys\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): "
                  "print(i.filename, i.compress_size, i.file_size, i.CRC, i.flag_bits, i.compress_type)") +
            " " + quote(archive));
    EXPECT_NE(listing.output.find("empty 2 0 0 2056 8\n"), std::string::npos) << listing.output;
    // The UTF-8 flag is set, so a reader that honours it gets the name back unchanged.
    EXPECT_NE(listing.output.find("gr\xc3\xbc\xc3\x9f"
                                  "e/pk.bin "),
              std::string::npos)
        << listing.output;
    const std::size_t eocd = a.size() - 22;
    ASSERT_EQ(le32(a, eocd), 0x06054b50u);
    EXPECT_EQ(static_cast<std::size_t>(le32(a, eocd + 12)) + le32(a, eocd + 16) + 22, a.size());
}

TEST_F(Zip, ManyEntriesSwitchToZip64EndRecords) {
    write_file(dir / "one", "x");
    zip::stream_writer w;
    std::vector<entry> entries;
    entries.reserve(65536);
    for (int i = 0; i < 65536; ++i) entries.push_back({dir / "one", "e/" + std::to_string(i)});
    const std::string a = produce(w, entries, 1 << 16);
    EXPECT_EQ(w.entry_count(), 65536u);
    EXPECT_EQ(w.produced(), a.size());

    // zip64 end record, locator, then the classic end record with its fields saturated
    const std::size_t eocd = a.size() - 22, locator = eocd - 20, z64 = locator - 56;
    ASSERT_EQ(le32(a, eocd), 0x06054b50u);
    EXPECT_EQ(le32(a, eocd + 8), 0xFFFFFFFFu);
    ASSERT_EQ(le32(a, locator), 0x07064b50u);
    EXPECT_EQ(le32(a, locator + 8), z64);
    ASSERT_EQ(le32(a, z64), 0x06064b50u);
    EXPECT_EQ(le32(a, z64 + 24), 65536u);

    const fs::path archive = save(a);
    const auto test = run("unzip -tq " + quote(archive));
    EXPECT_EQ(test.status, 0) << test.output.substr(0, 2000);
    const auto info = run("zipinfo -t " + quote(archive));
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("65536 files"), std::string::npos) << info.output;
}

TEST_F(Zip, DescriptorRecordsTheBytesActuallyRead) {
    for (const std::size_t final_size : {6000u, 10u}) {
        const fs::path src = dir / "changing.log";
        write_file(src, std::string(1000, 'a'));
        zip::stream_writer w;
        std::error_code ec;
        w.add_entry(src, "changing.log", ec);
        ASSERT_FALSE(ec);
        // The file changes between adding and sending, as a live log file does.
        const std::string now = random_bytes(final_size, 4);
        write_file(src, now);
        w.finish();
        std::string a, buf(4096, '\0');
        while (const std::size_t n = w.read(buf.data(), buf.size(), ec)) a.append(buf, 0, n);
        ASSERT_FALSE(ec);
        const fs::path archive = save(a);
        const auto test = run("unzip -t " + quote(archive));
        EXPECT_EQ(test.status, 0) << test.output;
        // unzip ignores sizes; a reader that honours them (and the CRC) must get the new bytes.
        const auto py = run("python3 -c " +
                            quote("import zipfile,sys\nz = zipfile.ZipFile(sys.argv[1])\n"
                                  "sys.stdout.buffer.write(z.read('changing.log'))") +
                            " " + quote(archive));
        EXPECT_EQ(py.status, 0) << py.output.substr(0, 500);
        EXPECT_EQ(py.output, now);
    }
}

TEST_F(Zip, WriterErrors) {
    zip::stream_writer w;
    std::error_code ec;
    w.add_entry(dir / "missing", "missing", ec);
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(w.entry_count(), 0u);
    write_file(dir / "f", "data");
    w.add_entry(dir / "f", "f", ec);  // the writer goes on after a failed add
    EXPECT_FALSE(ec);
    w.finish();
    w.add_entry(dir / "f", "g", ec);
    EXPECT_EQ(ec, zip::errc::finalized);
    EXPECT_EQ(w.entry_count(), 1u);
}

TEST_F(Zip, ReaderExtractsWriterOutputInAnyChunking) {
    const auto files = sample_files();
    const std::string a = produce(files, 4096);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}, a.size()}) {
        const fs::path target = dir / ("t" + std::to_string(chunk));
        fs::create_directories(target);
        ASSERT_FALSE(extract(a, target, chunk)) << chunk;
        for (const auto& f : files) {
            const fs::path out = lumo::utils::safe_path_join(f.name, target);
            EXPECT_EQ(read_file(out), read_file(f.source)) << chunk << " " << f.name;
        }
    }
}

TEST_F(Zip, ReaderHandlesStoredDeflatedDirectoriesAndZip64Headers) {
    const std::string body = R"(
zf.writestr(zipfile.ZipInfo('a/b/'), b'')
zf.writestr('stored.txt', b'stored bytes ' * 50, compress_type=zipfile.ZIP_STORED)
zf.writestr('deflated.txt', b'deflated bytes ' * 500, compress_type=zipfile.ZIP_DEFLATED)
with zf.open('big64.bin', 'w', force_zip64=True) as f:
    f.write(bytes(range(256)) * 40)
)";
    std::string a = python_zip(dir / "py.zip", body);
    // Junk before the first header is skipped.
    a = "junk before the archive P" + a;
    const fs::path target = dir / "t";
    fs::create_directories(target);
    write_file(target / "stored.txt", "an older, longer file that must be replaced entirely");
    // Split right after a "P" so that the signature straddles two writes.
    zip::stream_reader r(target);
    std::error_code ec;
    const std::size_t cut = a.find("PK\x03\x04") + 1;
    EXPECT_EQ(r.write(a.data(), cut, ec), cut);
    EXPECT_EQ(r.write(a.data() + cut, a.size() - cut, ec), a.size() - cut);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(fs::is_directory(target / "a/b"));
    std::string stored;
    for (int i = 0; i < 50; ++i) stored += "stored bytes ";
    EXPECT_EQ(read_file(target / "stored.txt"), stored);
    EXPECT_EQ(read_file(target / "deflated.txt").size(), 15u * 500);
    EXPECT_EQ(read_file(target / "big64.bin").size(), 256u * 40);

    // The same archive written to a pipe: descriptors after the data, 8-byte sizes for zip64.
    const std::string script =
        "import zipfile, sys\nzf = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)\n" + body +
        "\nzf.close()\n";
    const auto piped = run("python3 -c " + quote(script) + " | cat > " + quote(dir / "piped.zip"));
    ASSERT_EQ(piped.status, 0) << piped.output;
    const fs::path target2 = dir / "t2";
    fs::create_directories(target2);
    ASSERT_FALSE(extract(read_file(dir / "piped.zip"), target2, 1000));
    EXPECT_EQ(read_file(target2 / "big64.bin"), read_file(target / "big64.bin"));
    EXPECT_EQ(read_file(target2 / "stored.txt"), stored);
}

namespace {

// A local header for hand-made entries.
std::string local_header(std::uint16_t version, std::uint16_t flags, std::uint16_t method, std::uint32_t crc,
                         std::uint32_t size, const std::string& name) {
    std::string h("PK\x03\x04", 4);
    auto put = [&](std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(version, 2);
    put(flags, 2);
    put(method, 2);
    put(0, 4);
    put(crc, 4);
    put(size, 4);
    put(size, 4);
    put(name.size(), 2);
    put(0, 2);
    return h + name;
}

std::string descriptor(std::uint32_t crc, std::uint32_t size) {
    std::string d("PK\x07\x08", 4);
    for (std::uint32_t v : {crc, size, size})
        for (int i = 0; i < 4; ++i) d += static_cast<char>((v >> (8 * i)) & 0xFF);
    return d;
}

std::uint32_t crc_of(const std::string& s) {
    return ~lumo::archive::crc_filter::update(0xFFFFFFFF, s.data(), s.size());
}

}  // namespace

TEST_F(Zip, FalseDescriptorSignatureInsideDataIsData) {
    // Data holding a complete false descriptor, and a false one whose 16 bytes hide the
    // start of the real descriptor.
    const std::string data = "abc" + descriptor(1, 2) + "def" + std::string("PK\x07\x08", 4) + "xy";
    const std::string tail = std::string("PK\x01\x02", 4) + std::string(60, '\0');
    const std::string a = local_header(20, 8, 0, 0, 0, "d.bin") + data + descriptor(crc_of(data), data.size()) + tail;
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{5}, a.size()}) {
        const fs::path target = dir / ("t" + std::to_string(chunk));
        fs::create_directories(target);
        ASSERT_FALSE(extract(a, target, chunk)) << chunk;
        EXPECT_EQ(read_file(target / "d.bin"), data) << chunk;
    }
}

TEST_F(Zip, UnsupportedMethodOrVersion) {
    const std::string content = "hello";
    const std::pair<std::uint16_t, std::uint16_t> rows[] = {{20, 12}, {63, 0}};
    for (const auto& [version, method] : rows) {
        const std::string a =
            local_header(version, 0, method, crc_of(content), content.size(), "f.txt") + content + "PK\x05\x06";
        std::error_code ec = extract(a, dir, a.size());
        EXPECT_EQ(ec, zip::errc::compression_method_not_supported) << version << "/" << method;
        EXPECT_EQ(ec.message(), "compression method not supported");
    }
}

TEST_F(Zip, CorruptedEntryIsRefusedAndRemoved) {
    std::string a = python_zip(dir / "c.zip",
                               "zf.writestr('good.txt', b'fine')\n"
                               "zf.writestr('bad.txt', b'0123456789' * 10, compress_type=zipfile.ZIP_STORED)");
    const std::size_t at = a.find("0123456789");
    ASSERT_NE(at, std::string::npos);
    a[at + 5] = 'X';
    const fs::path target = dir / "t";
    fs::create_directories(target);
    EXPECT_EQ(extract(a, target, 7), zip::errc::crc_check_failed);
    EXPECT_EQ(read_file(target / "good.txt"), "fine");
    EXPECT_FALSE(fs::exists(target / "bad.txt"));

    // Broken deflate data: the partial file goes as well.
    std::string d =
        python_zip(dir / "d.zip", "zf.writestr('z.txt', os.urandom(4000) * 3, compress_type=zipfile.ZIP_DEFLATED)");
    const std::size_t data_at = 30 + 5;
    for (std::size_t i = data_at; i < data_at + 40; ++i) d[i] = static_cast<char>(0xFF);
    const fs::path target2 = dir / "t2";
    fs::create_directories(target2);
    const auto ec = extract(d, target2, 1000);
    EXPECT_TRUE(ec == zip::errc::crc_check_failed || ec.category() == zip::zlib_error_category()) << ec.message();
    EXPECT_FALSE(fs::exists(target2 / "z.txt"));
}

TEST_F(Zip, EntriesNeverLandOutsideTheTarget) {
    const fs::path target = dir / "target";
    const fs::path outside = dir / "outside";
    fs::create_directories(target);
    fs::create_directories(outside);

    // Lexical forms are folded into the target.
    const std::string lexical = python_zip(dir / "lex.zip", R"(
for n in ['../evil1.txt', '../../outside/evil2.txt', '/abs/evil3.txt', '..\\..\\evil4.txt', 'C:/x/evil5.txt', 'C:\\win\\evil6.txt']:
    zf.writestr(zipfile.ZipInfo(n), b'payload'))");
    ASSERT_FALSE(extract(lexical, target, 64));
    for (const char* p :
         {"evil1.txt", "outside/evil2.txt", "abs/evil3.txt", "evil4.txt", "x/evil5.txt", "win/evil6.txt"})
        EXPECT_EQ(read_file(target / p), "payload") << p;
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dir / "evil1.txt"));

    // A link already inside the target that leads out is not followed, neither as a folder
    // nor as the file itself.
    fs::create_directory_symlink(outside, target / "link");
    write_file(outside / "victim.txt", "untouched");
    fs::create_symlink(outside / "victim.txt", target / "victim.txt");
    for (const char* name : {"link/pwned.txt", "victim.txt"}) {
        const std::string a = python_zip(dir / "sym.zip", std::string("zf.writestr('") + name + "', b'payload')");
        EXPECT_TRUE(extract(a, target, 64)) << name;
    }
    EXPECT_FALSE(fs::exists(outside / "pwned.txt"));
    EXPECT_EQ(read_file(outside / "victim.txt"), "untouched");

    // A symlink entry is written as a plain file, so a later entry cannot pass through it.
    const std::string linked = python_zip(dir / "link.zip", R"(
i = zipfile.ZipInfo('lnk')
i.external_attr = 0o120777 << 16
zf.writestr(i, '../outside')
zf.writestr('lnk/pwned2.txt', b'payload'))");
    const fs::path target2 = dir / "target2";
    fs::create_directories(target2);
    EXPECT_TRUE(extract(linked, target2, 64));
    EXPECT_FALSE(fs::is_symlink(target2 / "lnk"));
    EXPECT_FALSE(fs::exists(outside / "pwned2.txt"));
    EXPECT_FALSE(fs::exists(dir / "pwned2.txt"));
}

TEST_F(Zip, LargeFileAtAddTimeGetsZip64Records) {
    // A sparse file just over the zip64 threshold decides the entry's form when it is added;
    // it then shrinks, so the test stays cheap while every zip64 record of the entry is written.
    const fs::path src = dir / "large.bin";
    write_file(src, "");
    fs::resize_file(src, 2147483648ull);
    zip::stream_writer w;
    std::error_code ec;
    w.add_entry(src, "large.bin", ec);
    ASSERT_FALSE(ec);
    const std::string now = "now small";
    write_file(src, now);
    w.finish();
    std::string a, buf(4096, '\0');
    while (const std::size_t n = w.read(buf.data(), buf.size(), ec)) a.append(buf, 0, n);
    ASSERT_FALSE(ec);

    EXPECT_EQ(a[4], 45);                  // version needed
    EXPECT_EQ(le32(a, 18), 0xFFFFFFFFu);  // sizes moved to the extra record
    EXPECT_EQ(a[28], 20);                 // extra length
    const std::size_t central = a.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    EXPECT_EQ(central - a.find(std::string("PK\x07\x08", 4)), 24u);  // 8-byte sizes in the descriptor
    EXPECT_EQ(a[central + 30], 28);                                  // zip64 record in the central header

    const fs::path archive = save(a);
    const auto test = run("unzip -t " + quote(archive));
    EXPECT_EQ(test.status, 0) << test.output;
    const auto py =
        run("python3 -c " +
            quote("import zipfile,sys\nsys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('large.bin'))") + " " +
            quote(archive));
    EXPECT_EQ(py.output, now);
    const fs::path target = dir / "t";
    fs::create_directories(target);
    ASSERT_FALSE(extract(a, target, 5));
    EXPECT_EQ(read_file(target / "large.bin"), now);
}
