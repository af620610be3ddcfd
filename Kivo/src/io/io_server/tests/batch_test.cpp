// Batches longer than a handful of entries: cached and plug-in values, the same item or identifier more than once,
// and per-entry outcomes of reads and writes, over the synchronous and the asynchronous plug-in forms.

#include <fmt/format.h>

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

struct form {
    const char* name;
    std::uint32_t features;
};

constexpr std::uint32_t sync_only = 1 | 2 | 8 | 32;
constexpr std::uint32_t async_only = 1 | 4 | 16 | 64;
constexpr int plain_items = 30;

class batch_test : public io_fixture, public ::testing::WithParamInterface<form> {
protected:
    void SetUp() override {
        features_ = GetParam().features;
        io_fixture::SetUp();
        connect();
        for (int k = 0; k < plain_items; ++k) {
            define(item_def(alias(k), id(k)));
            extension_->set_value(id(k), good(sdk::io_value(k), k));
        }
        // Two items on elements of one variable: the same identifier twice in a batch.
        for (auto [name, path] : {std::pair{"a0", "[0]"}, {"a1", "[1]"}}) {
            auto def = item_def(name, sdk::plc_identifier("arr"));
            def.property_path = path;
            define(def);
        }
        extension_->set_value(sdk::plc_identifier("arr"), good(sdk::io_value(sdk::utility::array<int>{7, 8}), 1));
        define(item_def("gone", sdk::plc_identifier("nowhere")));
        define(item_def("orphan", sdk::plc_identifier("o"), "missing"));
        // The even items are subscribed: their values come from the source's cache, not from the plug-in.
        server_->start_worker();
        for (int k = 0; k < plain_items; k += 2) {
            auto s = std::make_shared<recording_subscriber>();
            subscribers_.push_back(s);
            server_->queue_subscriptions({{alias(k), s}});
            ASSERT_TRUE(s->wait_for_values(1)) << alias(k);
        }
        extension_->clear_calls();
    }
    static std::string alias(int k) { return fmt::format("n{:02}", k); }
    static sdk::plc_identifier id(int k) { return sdk::plc_identifier(fmt::format("v{:02}", k)); }
    std::string call_prefix() const { return GetParam().features == sync_only ? "_sync " : "_async "; }
    // The plug-in's calls apart from its feature queries.
    std::vector<std::string> io_calls() const {
        auto calls = extension_->calls();
        std::erase(calls, "features");
        return calls;
    }

    std::vector<std::shared_ptr<recording_subscriber>> subscribers_;
};

TEST_P(batch_test, every_entry_gets_its_own_outcome_from_one_call_per_source) {
    std::vector<io_server::item_request> reads;
    for (int k = 0; k < plain_items; ++k) reads.emplace_back(alias(k));
    for (const auto* extra : {"n03", "n04", "a0", "a1", "gone", "orphan"}) reads.emplace_back(std::string(extra));
    server_->read_items(reads);

    // Asked of the plug-in: the odd items, n03 a second time, the two elements and "gone".
    EXPECT_EQ(io_calls(), std::vector<std::string>{"read" + call_prefix() + "19"});
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(plain_items + 6));
    for (const auto& r : reads) {
        SCOPED_TRACE(r.alias);
        if (r.alias == "gone" || r.alias == "orphan") {
            EXPECT_TRUE(r.result.is_error());
            continue;
        }
        ASSERT_FALSE(r.result.is_error()) << r.result.message();
        if (r.alias == "a0" || r.alias == "a1") {
            EXPECT_EQ(r.value.value(), sdk::io_value(r.alias == "a0" ? 7 : 8));
            continue;
        }
        EXPECT_EQ(r.value.value(), sdk::io_value(std::stoi(r.alias.substr(1))));
    }

    extension_->clear_calls();
    extension_->fail_writes_of(id(7), sdk::make_io_error(sdk::io_errc::not_supported));
    std::vector<io_server::write_request> writes;
    for (int k = 0; k < plain_items; ++k) writes.emplace_back(alias(k), sdk::io_value(100 + k));
    server_->write_items(writes, {});
    EXPECT_EQ(io_calls(), std::vector<std::string>{"write" + call_prefix() + "30"});
    for (const auto& w : writes) EXPECT_EQ(w.result.is_error(), w.alias == alias(7)) << w.alias;
    const auto sent = extension_->writes();  // the refused one included
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(plain_items));
    for (const auto& [identifier, value] : sent) {
        const auto k = std::stoi(std::string(identifier.node().text_value().view()).substr(1));
        EXPECT_EQ(value, sdk::io_value(100 + k));
    }
}

INSTANTIATE_TEST_SUITE_P(forms, batch_test,
                         ::testing::Values(form{"sync_only", sync_only}, form{"async_only", async_only}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumo::kivo::io_test
