// Memory rules, containers, revision binding and counted objects.

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <lumo/iosdk/v2/interfaces/object.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/results.hpp>
#include <lumo/iosdk/v2/utility.hpp>

#include "peer_module.hpp"
#include "sample_values.hpp"
#include "tagging_allocator.hpp"

namespace {

namespace sdk = lumo::iosdk::v2;
namespace util = lumo::iosdk::v2::utility;

bool aligned_to(const void* p, std::size_t alignment) { return reinterpret_cast<std::uintptr_t>(p) % alignment == 0; }

template <std::size_t N>
struct bytes {
    unsigned char b[N];
};

struct alignment_case {
    const char* what;
    std::size_t expected_size;
    std::size_t expected_alignment;
    void (*make)();
};

// Each case builds a block and releases it again; the tagging allocator aborts if the release does not repeat
// the allocation's size and alignment.
TEST(Allocator, BlocksSwitchTo32ByteAlignmentAt4096Bytes) {
    const alignment_case cases[] = {
        {"string of 4094 characters", 4095, 16, [] { util::string s(std::string(4094, 'a')); }},
        {"string of 4095 characters", 4096, 32, [] { util::string s(std::string(4095, 'a')); }},
        {"511 eight-byte elements", 511 * 8, 16, [] { util::array<unsigned long long> a(511); }},
        {"512 eight-byte elements", 512 * 8, 32, [] { util::array<unsigned long long> a(512); }},
        {"2047 two-byte elements", 2047 * 2, 16, [] { util::array<short> a(2047); }},
        {"2048 two-byte elements", 2048 * 2, 32, [] { util::array<short> a(2048); }},
        {"63 64-byte elements", 63 * 64, 16, [] { util::array<bytes<64>> a(63); }},
        {"64 64-byte elements", 64 * 64, 32, [] { util::array<bytes<64>> a(64); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tagging_allocator::reset_last();
        const auto before = tagging_allocator::outstanding();
        c.make();
        const auto alloc = tagging_allocator::last_allocation();
        EXPECT_EQ(alloc.size, c.expected_size);
        EXPECT_EQ(alloc.alignment, c.expected_alignment);
        EXPECT_TRUE(aligned_to(alloc.pointer, c.expected_alignment));
        EXPECT_EQ(tagging_allocator::last_release().pointer, alloc.pointer);
        EXPECT_EQ(tagging_allocator::outstanding(), before);
    }
}

TEST(Allocator, SizeAloneMeans16AndNullReleaseIsHarmless) {
    tagging_allocator::reset_last();
    void* p = sdk::detail::iokit_allocator_base::allocate(100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(tagging_allocator::last_allocation().alignment, 16u);
    sdk::detail::iokit_allocator_base::deallocate(p, 100, 16);

    const auto before = tagging_allocator::outstanding();
    sdk::detail::iokit_allocator_base::deallocate(nullptr, 1, 16);
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

// The ownership tests below rely on the tagging allocator refusing a mismatched release.
TEST(AllocatorDeathTest, MismatchedReleaseAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = sdk::detail::iokit_allocator_base::allocate(100, 16);
            sdk::detail::iokit_allocator_base::deallocate(p, 100, 32);
        },
        "another alignment");
    EXPECT_DEATH(
        {
            void* p = sdk::detail::iokit_allocator_base::allocate(100, 16);
            sdk::detail::iokit_allocator_base::deallocate(p, 99, 16);
        },
        "another size");
}

TEST(Allocator, ExhaustionIsNullNotAnException) {
    tagging_allocator::fail_nth_allocation(1);
    EXPECT_EQ(sdk::detail::iokit_allocator_base::allocate(64, 16), nullptr);
}

TEST(String, EmptyForms) {
    util::string built("", 0);
    EXPECT_NE(built.buffer(), nullptr);  // one byte holding the NUL
    EXPECT_EQ(built.size(), 0u);
    EXPECT_STREQ(built.c_str(), "");

    util::string assigned("abc", 3);
    assigned.assign("", 0);
    EXPECT_EQ(assigned.buffer(), nullptr);
    EXPECT_EQ(assigned.size(), 0u);
    EXPECT_STREQ(assigned.c_str(), "");

    util::string fresh;
    EXPECT_STREQ(fresh.c_str(), "");
}

TEST(String, SameLengthReusesBufferOtherLengthReplacesIt) {
    util::string s("abcd", 4);
    const char* buffer = s.buffer();
    s.assign("wxyz", 4);
    EXPECT_EQ(s.buffer(), buffer);
    EXPECT_EQ(s, "wxyz");
    s.assign("longer text", 11);
    EXPECT_EQ(s, "longer text");
    EXPECT_EQ(s.c_str()[11], '\0');
}

TEST(String, EmbeddedNulAndMove) {
    util::string s("a\0b", 3);
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(std::memcmp(s.c_str(), "a\0b", 4), 0);

    util::string moved(std::move(s));
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.buffer(), nullptr);

    util::string target("old", 3);
    target = std::move(moved);
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(moved.buffer(), nullptr);
}

TEST(String, FailedAssignmentKeepsTextAndSaysBadAllocation) {
    util::string s("keep me", 7);
    tagging_allocator::fail_nth_allocation(1);
    try {
        s.assign("a different length", 18);
        FAIL() << "no exception";
    } catch (const std::bad_alloc& e) {
        EXPECT_STREQ(e.what(), "bad allocation");
    }
    EXPECT_EQ(s, "keep me");
}

TEST(Array, NewArraysAreZeroFilledAndMoveEmptiesTheSource) {
    util::array<int> ints(5);
    util::array<float> floats(5);
    util::array<bool> flags(5);
    util::array<sdk::io_long> longs(5);
    for (std::uint64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(ints[i], 0);
        EXPECT_EQ(floats[i], 0.0f);
        EXPECT_FALSE(flags[i]);
        EXPECT_EQ(longs[i], 0);
    }
    util::array<int> moved(std::move(ints));
    EXPECT_EQ(moved.size(), 5u);
    EXPECT_EQ(ints.size(), 0u);
    EXPECT_EQ(ints.data(), nullptr);

    util::array<int> none(0);
    EXPECT_EQ(none.data(), nullptr);
}

TEST(Array, OverflowingCountFailsBeforeAnyAllocation) {
    const auto before = tagging_allocator::outstanding();
    tagging_allocator::reset_last();
    try {
        util::array<unsigned long long> a(UINT64_MAX / 4);
        FAIL() << "no exception";
    } catch (const std::bad_array_new_length& e) {
        EXPECT_STREQ(e.what(), "bad array new length");
    }
    EXPECT_EQ(tagging_allocator::last_allocation().size, 0u);
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(Array, AllocationFailureSaysBadAllocation) {
    tagging_allocator::fail_nth_allocation(1);
    EXPECT_THROW(util::array<int> a(4), std::bad_alloc);
}

struct fragile {
    static inline int constructed = 0;
    static inline int destroyed = 0;
    static inline int throw_at = -1;
    fragile() {
        if (constructed == throw_at) throw std::runtime_error("element failed");
        ++constructed;
    }
    ~fragile() { ++destroyed; }
};

TEST(Array, FailedElementUnwindsBuiltElementsAndBlock) {
    fragile::constructed = 0;
    fragile::destroyed = 0;
    fragile::throw_at = 3;
    const auto before = tagging_allocator::outstanding();
    EXPECT_THROW(util::array<fragile> a(5), std::runtime_error);
    EXPECT_EQ(fragile::destroyed, 3);
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(EnumBitset, FlagIsContainedWhenAllItsBitsAreSet) {
    enum class flags : std::uint32_t { a = 1, b = 2, ab = 3, c = 4 };
    util::enum_bitset<flags> set;
    set.add(flags::a);
    EXPECT_TRUE(set.contains(flags::a));
    EXPECT_FALSE(set.contains(flags::ab));
    set |= flags::b;
    EXPECT_TRUE(set.contains(flags::ab));
    EXPECT_FALSE(set.contains(flags::c));
    EXPECT_EQ(set.bits(), 3u);
}

// Blocks built by one module and released by the other, in both directions. Any module-local heap use or any
// release with another size or alignment aborts inside the tagging allocator.
TEST(CrossModule, EveryAlternativeMovesBetweenModulesBothWays) {
    const auto before = tagging_allocator::outstanding();
    for (std::size_t i = 0; i < sdk::io_value::alternative_count; ++i) {
        SCOPED_TRACE(i);
        sdk::io_value from_peer = peer::make_value(i);
        EXPECT_EQ(from_peer.index(), i);
        sdk::io_value copy(from_peer);  // our header code copies the peer's blocks
        peer::consume_value(std::move(copy));
        // from_peer is destroyed here, by this module's copy of the header code
    }
    for (std::size_t i = 0; i < sdk::io_value::alternative_count; ++i) {
        SCOPED_TRACE(i);
        peer::consume_value(samples::value_for(i));
    }
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(CrossModule, AlignmentBoundariesSurviveTheCrossing) {
    const auto before = tagging_allocator::outstanding();
    for (std::size_t length : {4094u, 4095u}) {
        util::string s = peer::make_string(length);
        EXPECT_EQ(s.size(), length);
        EXPECT_TRUE(aligned_to(s.buffer(), length + 1 >= 4096 ? 32 : 16));
        peer::consume_string(util::string(std::string(length, 'y')));
    }
    for (std::size_t count : {511u, 512u}) {
        util::array<unsigned long long> a = peer::make_u64_array(count);
        EXPECT_EQ(a[count - 1], count - 1);
        peer::consume_u64_array(util::array<unsigned long long>(count));
    }
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(CrossModule, ErrorsAndResultsFromThePeer) {
    const auto before = tagging_allocator::outstanding();
    {
        sdk::io_error error = peer::make_error_with_diagnostics();
        sdk::io_error copy = error;
        peer::consume_error(std::move(error));
        EXPECT_EQ(copy.diagnostics().size(), 2u);
        EXPECT_EQ(copy.diagnostics().get("path").get_if<util::string>()->view(), "a/b");

        sdk::read_result result = peer::make_read_result(3);
        ASSERT_EQ(result.size(), 3u);
        EXPECT_EQ(result[0].value.value().get_if<util::string>()->view(), "filled by the peer");
        EXPECT_EQ(result[2].error.code(), static_cast<int>(sdk::io_errc::no_result));
        result.resize(5);  // this module reallocates the peer's block

        std::vector<sdk::plc_identifier> ids{sdk::plc_identifier("x"), sdk::plc_identifier(9)};
        peer::consume_read_result(sdk::read_result(ids));
    }
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// The library exports the revision read-only, and a module built against the headers needs it to load.
TEST(Revision, LibraryExportsItAndModulesRequireIt) {
    const auto* symbol = static_cast<const std::uint16_t*>(::dlsym(RTLD_DEFAULT, "__lumo_iosdk_library_revision_0_10"));
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(*symbol, 0u);
    EXPECT_EQ(peer::revision_seen_by_peer(), 0u);

    const std::string bin = KIVO_TEST_BINARY_DIR;
    const std::string library = run("nm -D --defined-only " + bin + "/libiokit.so");
    EXPECT_THAT(library, testing::ContainsRegex(" R __lumo_iosdk_library_revision_0_10"));
    const std::string peer_needs = run("nm -D --undefined-only " + bin + "/libiokit_core_peer.so");
    EXPECT_THAT(peer_needs, testing::HasSubstr("__lumo_iosdk_library_revision_0_10"));
}

class counted : public sdk::interfaces::object {
public:
    virtual int answer() const = 0;
};

class counted_impl final : public sdk::make_object_implementation<counted> {
public:
    explicit counted_impl(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~counted_impl() override { destroyed_->fetch_add(1); }
    int answer() const override { return 42; }

private:
    std::atomic<int>* destroyed_;
};

TEST(ObjectModel, CountStartsAtOneAndTheLastReleaseDestroys) {
    std::atomic<int> destroyed{0};
    counted* object = new counted_impl(&destroyed);
    EXPECT_EQ(object->add_ref(), 2);
    EXPECT_EQ(object->release(), 1);
    EXPECT_EQ(destroyed.load(), 0);
    std::thread other([&] { EXPECT_EQ(object->release(), 0); });
    other.join();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ObjectModel, VersionFieldsArePackedFromTheTop) {
    const sdk::io_version v(0x0001000000010000ull);
    EXPECT_EQ(v.major_number(), 1);
    EXPECT_EQ(v.minor_number(), 0);
    EXPECT_EQ(v.patch_number(), 1);
    EXPECT_EQ(v.build_number(), 0);
    EXPECT_EQ(sdk::io_version(2, 0, 0, 0).value(), 0x0002000000000000ull);
}

}  // namespace
