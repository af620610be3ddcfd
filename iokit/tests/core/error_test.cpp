// Errors: categories, diagnostics, exceptions.

#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>

#include <gtest/gtest.h>

#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/io_value.hpp>

#include "tagging_allocator.hpp"

namespace {

namespace sdk = lumo::iosdk::v2;
namespace util = lumo::iosdk::v2::utility;

TEST(GenericCategory, MessagesByCode) {
    const auto& category = sdk::generic_io_error_category();
    EXPECT_STREQ(category.name(), "generic");
    const std::pair<std::int32_t, const char*> table[] = {
        {0, "success"},
        {1, "not found"},
        {2, "invalid property"},
        {3, "incompatible type"},
        {4, "value too large"},
        {5, "no result"},
        {6, "not supported"},
        {7, "not implemented"},
        {8, "unhandled exception"},
        {9, "invalid backend context"},
        {2147483647, "todo"},
        {10, ""},
        {-1, ""},
    };
    for (const auto& [code, text] : table) EXPECT_EQ(category.message(code), text) << code;
}

TEST(IoError, DefaultIsSuccessAndMakeUsesTheGenericCategory) {
    const sdk::io_error ok;
    EXPECT_EQ(ok.code(), 0);
    EXPECT_FALSE(ok.failed());
    EXPECT_EQ(&ok.category(), &sdk::generic_io_error_category());
    EXPECT_EQ(ok.diagnostics_impl(), nullptr);

    const sdk::io_error e = sdk::make_io_error(sdk::io_errc::no_result);
    EXPECT_EQ(e.code(), 5);
    EXPECT_EQ(&e.category(), &sdk::generic_io_error_category());
    EXPECT_EQ(e.message(), "no result");
    EXPECT_TRUE(e.failed());
}

std::vector<std::string> keys_of(const sdk::io_error_diagnostics& d) {
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.emplace_back((*it).first.view());
    return keys;
}

TEST(Diagnostics, SortedUniqueKeysWithReplace) {
    sdk::io_error_diagnostics_generic builder;
    builder.set("b", sdk::io_value(1));
    builder.set("a", sdk::io_value(2));
    builder.set("b", sdk::io_value("second"));
    const sdk::io_error e(3, sdk::generic_io_error_category(), std::move(builder));
    const auto d = e.diagnostics();
    EXPECT_EQ(d.size(), 2u);
    EXPECT_EQ(keys_of(d), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.get("b").get_if<util::string>()->view(), "second");
    EXPECT_TRUE(d.has("a"));
    EXPECT_FALSE(d.has("c"));
    EXPECT_TRUE(d.get("c").empty());
}

TEST(Diagnostics, KeysCompareAsUnsignedBytesShorterFirst) {
    sdk::io_error_diagnostics_generic builder;
    for (const std::string& key :
         {std::string("b"), std::string("\xff"), std::string("a\0", 2), std::string("a"), std::string("")})
        builder.set(util::string_view(key.data(), key.size()), sdk::io_value(1));
    EXPECT_EQ(keys_of(builder.view()), (std::vector<std::string>{"", "a", std::string("a\0", 2), "b", "\xff"}));
    EXPECT_FALSE(builder.view().has("A"));  // case-sensitive
}

TEST(Diagnostics, NothingToIterateWithoutEntries) {
    const sdk::io_error plain = sdk::make_io_error(sdk::io_errc::not_found);
    EXPECT_TRUE(plain.diagnostics().begin() == plain.diagnostics().end());
    EXPECT_EQ(plain.diagnostics().size(), 0u);
    EXPECT_TRUE(plain.diagnostics().get("x").empty());

    sdk::io_error_diagnostics_generic builder;
    builder.set("x", sdk::io_value(1));
    builder.remove("x");
    builder.remove("never there");
    const sdk::io_error emptied(1, sdk::generic_io_error_category(), std::move(builder));
    EXPECT_TRUE(emptied.diagnostics().begin() == emptied.diagnostics().end());
}

TEST(Diagnostics, SharedByCopiesAndFreedWithTheLastHolder) {
    const auto before = tagging_allocator::outstanding();
    {
        auto first = std::make_unique<sdk::io_error>([] {
            sdk::io_error_diagnostics_generic builder;
            builder.set("path", sdk::io_value("/some/where"));
            return sdk::io_error(1, sdk::generic_io_error_category(), std::move(builder));
        }());
        const sdk::io_error copy = *first;
        EXPECT_EQ(copy.diagnostics_impl(), first->diagnostics_impl());
        first.reset();
        EXPECT_EQ(copy.diagnostics().get("path").get_if<util::string>()->view(), "/some/where");
        EXPECT_GT(tagging_allocator::outstanding(), before);  // the entry's text is still held

        sdk::io_error moved_to;
        sdk::io_error moved_from = copy;
        moved_to = std::move(moved_from);
        EXPECT_EQ(moved_from.diagnostics_impl(), nullptr);
        moved_to.clear();
        EXPECT_EQ(moved_to.code(), 0);
        EXPECT_EQ(moved_to.diagnostics_impl(), nullptr);
    }
    EXPECT_EQ(tagging_allocator::outstanding(), before);
}

TEST(Diagnostics, IteratorCopiesAreIndependent) {
    sdk::io_error_diagnostics_generic builder;
    builder.set("a", sdk::io_value(1));
    builder.set("b", sdk::io_value(2));
    const auto d = builder.view();
    auto it = d.begin();
    auto copy = it;
    ++it;
    EXPECT_EQ((*copy).first.view(), "a");
    EXPECT_EQ((*it).first.view(), "b");
    EXPECT_FALSE(it == copy);
    ++copy;
    EXPECT_TRUE(it == copy);
    ++it;
    EXPECT_TRUE(it == d.end());
}

TEST(IoException, MessageFromTheCategoryAndDiagnosticsShared) {
    sdk::io_error_diagnostics_generic builder;
    builder.set("member", sdk::io_value("speed"));
    sdk::io_error e(3, sdk::generic_io_error_category(), std::move(builder));
    const sdk::io_exception ex(std::move(e));
    EXPECT_STREQ(ex.what(), "incompatible type");
    EXPECT_EQ(e.diagnostics_impl(), nullptr);  // taken over
    const sdk::io_exception copy = ex;
    EXPECT_EQ(copy.error().diagnostics_impl(), ex.error().diagnostics_impl());
    EXPECT_EQ(copy.error().diagnostics().get("member").get_if<util::string>()->view(), "speed");
}

TEST(OpensslError, TakesTheEarliestErrorAndClearsTheRest) {
    ERR_clear_error();
    BIO* bio = BIO_new_file("/nonexistent-dir/none.pem", "r");
    ASSERT_EQ(bio, nullptr);
    const unsigned long earliest = ERR_peek_error();
    ASSERT_NE(earliest, 0u);
    ASSERT_NE(ERR_peek_last_error(), earliest) << "the failure should leave more than one entry";

    const lumo::openssl_error error("failed to open the key file");
    EXPECT_EQ(error.error_code(), earliest);
    const std::string message = error.what();
    EXPECT_EQ(message.rfind("failed to open the key file: ", 0), 0u) << message;
    char expected[1024];
    ERR_error_string_n(earliest, expected, sizeof expected);
    EXPECT_EQ(message.substr(std::string("failed to open the key file: ").size()), expected);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

}  // namespace
