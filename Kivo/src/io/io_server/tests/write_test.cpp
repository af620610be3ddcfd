// Batch writes: one write call per source, read-modify-write of array elements, and each request's outcome.

#include "io_fixture.hpp"

namespace lumo::kivo::io_test {
namespace {

using request = io_server::write_request;

class write_test : public io_fixture {
protected:
    void SetUp() override {
        io_fixture::SetUp();
        connect();
        define(item_def("whole", sdk::plc_identifier("arr")));
        for (auto [alias, path] :
             {std::pair{"e0", "[0]"}, {"e3", "[3]"}, {"e9", "[4]"}, {"member", "x"}, {"nested", "[0][1]"}}) {
            auto def = item_def(alias, sdk::plc_identifier("arr"));
            def.property_path = path;
            define(def);
        }
        auto def = item_def("short0", sdk::plc_identifier("shorts"));
        def.property_path = "[0]";
        define(def);
        def = item_def("never0", sdk::plc_identifier("never"));
        def.property_path = "[0]";
        define(def);
        define(item_def("plain", sdk::plc_identifier("p")));
        define(item_def("orphan", sdk::plc_identifier("o"), "missing"));
        // The whole values the elements are merged into come from the subscription.
        server_->start_worker();
        subscribe("whole", sdk::plc_identifier("arr"), sdk::io_value(sdk::utility::array<int>{1, 2, 3, 4}));
        subscribe("short0", sdk::plc_identifier("shorts"), sdk::io_value(sdk::utility::array<short>{1, 2}));
        for (const auto* alias : {"e0", "e3", "e9", "member", "nested", "never0"}) subscribe(alias, {}, {});
        extension_->clear_calls();
    }
    void subscribe(const std::string& alias, const sdk::plc_identifier& id, sdk::io_value value) {
        if (!value.empty()) extension_->set_value(id, good(std::move(value), 1));
        auto s = std::make_shared<recording_subscriber>();
        subscribers_.push_back(s);
        server_->queue_subscriptions({{alias, s}});
        ASSERT_TRUE(eventually([&] { return server_->find_item(alias) != nullptr; }));
        if (!id.node().is_empty()) {
            ASSERT_TRUE(s->wait_for_values(1)) << alias;
        }
    }
    static const request& find(const std::vector<request>& rs, std::string_view alias) {
        return *std::find_if(rs.begin(), rs.end(), [&](const request& r) { return r.alias == alias; });
    }
    std::vector<std::shared_ptr<recording_subscriber>> subscribers_;
};

TEST_F(write_test, elements_merge_into_one_write_per_source_with_outcomes_per_request) {
    std::vector<request> rs;
    rs.emplace_back("e0", sdk::io_value(10));
    rs.emplace_back("e3", sdk::io_value(40LL));       // converted to the element type
    rs.emplace_back("e9", sdk::io_value(1));          // index equal to the size
    rs.emplace_back("member", sdk::io_value(1));      // member names are not written through
    rs.emplace_back("short0", sdk::io_value(70000));  // does not fit a 16-bit element
    rs.emplace_back("never0", sdk::io_value(1));      // nothing delivered yet: refused, nothing sent
    rs.emplace_back("plain", sdk::io_value(sdk::io_object()));
    rs.emplace_back("orphan", sdk::io_value(1));
    rs.emplace_back("undefined", sdk::io_value(1));
    rs.emplace_back("plain", sdk::io_value(5));
    rs.emplace_back("plain", sdk::io_value(6));
    server_->write_items(rs, sdk::guid(1, 2));

    EXPECT_EQ(extension_->count("write_sync"), 1u);
    const auto writes = extension_->writes();
    // One entry per plain request, one merged entry per identifier written through a path.
    ASSERT_EQ(writes.size(), 4u);
    const auto arr =
        std::find_if(writes.begin(), writes.end(), [](const auto& w) { return w.first == sdk::plc_identifier("arr"); });
    ASSERT_NE(arr, writes.end());
    EXPECT_EQ(arr->second, sdk::io_value(sdk::utility::array<int>{10, 2, 3, 40}));
    const auto shorts = std::find_if(writes.begin(), writes.end(),
                                     [](const auto& w) { return w.first == sdk::plc_identifier("shorts"); });
    ASSERT_NE(shorts, writes.end());  // sent unchanged although its element was refused
    EXPECT_EQ(shorts->second, sdk::io_value(sdk::utility::array<short>{1, 2}));
    EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                            [](const auto& w) { return w.first == sdk::plc_identifier("never"); }),
              0);

    const auto code = [&](std::string_view alias) { return find(rs, alias).result.value(); };
    EXPECT_TRUE(find(rs, "e0").result.is_none());
    EXPECT_TRUE(find(rs, "e3").result.is_none());
    EXPECT_EQ(code("e9"), 19);
    EXPECT_EQ(code("member"), 19);
    EXPECT_EQ(code("short0"), 18);
    EXPECT_EQ(code("never0"), 19);
    EXPECT_EQ(code("orphan"), 6);
    EXPECT_EQ(code("undefined"), 6);
    EXPECT_EQ(server_->find_item("e0")->get_value().value(), sdk::io_value(1));  // the write records, not stores
}

TEST_F(write_test, source_errors_replace_earlier_outcomes) {
    extension_->fail_writes_of(sdk::plc_identifier("arr"), sdk::make_io_error(sdk::io_errc::not_supported));
    std::vector<request> rs;
    rs.emplace_back("e9", sdk::io_value(1));
    rs.emplace_back("whole", sdk::io_value(3));
    server_->write_items(rs, {});
    for (const auto& r : rs) {
        EXPECT_EQ(r.result.value(), 6) << r.alias;
        ASSERT_NE(r.result.plugin(), nullptr);
    }
    std::vector<request> none;
    server_->write_items(none, {});
    EXPECT_EQ(extension_->count("write_sync"), 1u);

    std::error_code ec;
    server_->write_item_value("e0", sdk::io_value(8), {}, ec);  // the whole variable, path not applied
    EXPECT_EQ(extension_->writes().back().second, sdk::io_value(8));
    server_->write_item_value("undefined", sdk::io_value(8), {}, ec);
    EXPECT_EQ(ec, make_error_code(io_server_errc::item_not_found));
}

TEST_F(write_test, compare_exchange_on_an_element_writes_it_into_the_whole_variable) {
    const auto e0 = server_->find_item("e0");
    ASSERT_TRUE(eventually([&] { return e0->get_value().value() == sdk::io_value(1); }));
    sdk::io_value expected(1);
    std::error_code ec;
    EXPECT_TRUE(e0->compare_exchange(expected, sdk::io_value(10), sdk::guid{}, ec)) << ec.message();
    const auto writes = extension_->writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].second, sdk::io_value(sdk::utility::array<int>{10, 2, 3, 4}));
}

}  // namespace
}  // namespace lumo::kivo::io_test
