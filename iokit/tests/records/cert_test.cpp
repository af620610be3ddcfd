// Certificate error category and the slot filter's selection rules.

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <lumo/iosdk/v2/cert/certificate_error.hpp>
#include <lumo/iosdk/v2/cert/slot_filter.hpp>

namespace v2 = lumo::iosdk::v2;
using v2::cert::slot_filter;

namespace {

using condition = slot_filter::condition;

condition slot(bool shared, const char* name) { return condition{shared, v2::utility::string(name)}; }

void add_group(slot_filter& filter, std::vector<condition> conditions) { filter.add_condition(conditions); }

// A certificate as the store sees it: the (scope, slot) pairs it is assigned to.
struct certificate {
    std::set<std::pair<bool, std::string>> slots;

    bool selected_by(const slot_filter& filter) const {
        return v2::cert::selects(filter, [this](bool shared, v2::utility::string_view name) {
            return slots.count({shared, std::string(name.view())}) != 0;
        });
    }
};

}  // namespace

TEST(cert_error_test, category_messages_and_factory) {
    const v2::io_error error = v2::cert::make_io_error(v2::cert::errc::not_a_certificate);
    EXPECT_EQ(error.code(), 4);
    EXPECT_EQ(&error.category(), &v2::cert::certificate_io_error_category());
    EXPECT_STREQ(error.category().name(), "cert");
    EXPECT_EQ(error.message(), "not a certificate");
    EXPECT_FALSE(error == v2::io_errc::not_found);

    const auto& category = v2::cert::certificate_io_error_category();
    const std::vector<std::pair<std::int32_t, const char*>> table = {
        {0, "no error"},          {1, "not found"},
        {2, "already exists"},    {3, "entity too large"},
        {5, "not a private key"}, {6, "fingerprint error"},
        {7, "underlying error"},  {8, "(unknown error)"},
        {-1, "(unknown error)"},  {INT_MIN, "(unknown error)"},
    };
    for (const auto& [code, message] : table) EXPECT_EQ(category.message(code), message) << code;
}

TEST(cert_slot_filter_test, empty_filter_and_match_all) {
    const certificate anywhere{{{false, "server_cert"}}};
    const certificate nowhere{};

    slot_filter none;
    EXPECT_EQ(none.begin(), none.end());
    EXPECT_FALSE(anywhere.selected_by(none));

    const slot_filter all = slot_filter::match_all();
    auto group = all.begin();
    EXPECT_EQ((*group).size(), 0u);
    EXPECT_EQ(++group, all.end());
    EXPECT_TRUE(anywhere.selected_by(all));
    EXPECT_TRUE(nowhere.selected_by(all));

    // An empty group added to a selective filter opens it to every certificate.
    slot_filter widened;
    add_group(widened, {slot(false, "a")});
    EXPECT_FALSE(nowhere.selected_by(widened));
    widened.add_condition({});
    EXPECT_TRUE(nowhere.selected_by(widened));
}

TEST(cert_slot_filter_test, conditions_within_a_group_all_hold_groups_any_holds) {
    const certificate in_a{{{false, "a"}}};
    const certificate in_both{{{false, "a"}, {false, "b"}}};
    const certificate shared_a{{{true, "a"}}};

    slot_filter both;
    add_group(both, {slot(false, "a"), slot(false, "b")});
    slot_filter either;
    add_group(either, {slot(false, "a")});
    add_group(either, {slot(false, "b")});
    slot_filter shared_only;
    add_group(shared_only, {slot(true, "a")});

    struct row {
        const char* label;
        const certificate& cert;
        bool by_both, by_either, by_shared;
    };
    const std::vector<row> rows = {
        {"own slot a", in_a, false, true, false},
        {"own slots a and b", in_both, true, true, false},
        {"shared slot a", shared_a, false, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        EXPECT_EQ(r.cert.selected_by(both), r.by_both);
        EXPECT_EQ(r.cert.selected_by(either), r.by_either);
        EXPECT_EQ(r.cert.selected_by(shared_only), r.by_shared);
    }
}

TEST(cert_slot_filter_test, iteration_visits_groups_in_order_and_copies_are_deep) {
    slot_filter filter;
    add_group(filter, {slot(true, "server_cert")});
    add_group(filter, {slot(false, "server_cert")});
    add_group(filter, {slot(false, "10.0.0.1:502"), slot(false, "x")});

    std::vector<std::string> first_names;
    for (auto it = filter.begin(); it != filter.end(); ++it) first_names.emplace_back((*it)[0].second.view());
    EXPECT_EQ(first_names, (std::vector<std::string>{"server_cert", "server_cert", "10.0.0.1:502"}));

    auto it = filter.begin();
    const auto earlier = it++;
    EXPECT_TRUE((*earlier)[0].first);
    EXPECT_FALSE((*it)[0].first);
    EXPECT_NE(earlier, it);

    slot_filter copy(filter);
    copy.add_condition({});
    slot_filter moved(std::move(copy));
    std::size_t groups = 0;
    for (auto g = filter.begin(); g != filter.end(); ++g) ++groups;
    EXPECT_EQ(groups, 3u);
    EXPECT_TRUE(certificate{}.selected_by(moved));
    EXPECT_FALSE(certificate{}.selected_by(filter));
}
