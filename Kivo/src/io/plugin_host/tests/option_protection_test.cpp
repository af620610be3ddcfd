#include <lumo/kivo/plugin_host/option_protection.hpp>

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <lumo/test/temp_dir.hpp>

namespace lumo::kivo {
namespace {

namespace sdk = iosdk::v2;

option_cipher test_cipher() {
    // Known answers below were produced with `openssl enc -aes-128-ofb` under this key and IV.
    return option_cipher{"0123456789abcdef", "fedcba9876543210", 0x1122334455667788ULL};
}

sdk::config::config_template protected_template() {
    sdk::config::config_template tpl;
    sdk::config::category c("Settings", "", false, false);
    const auto o = sdk::config::option_options::obfuscated;
    c.add_option(sdk::config::option("password", "", "", sdk::io_value(std::string_view("")), o));
    c.add_option(sdk::config::option("plain", "", "", sdk::io_value(std::string_view(""))));
    c.add_option(sdk::config::option("number", "", "", sdk::io_value(0), o));
    c.add_option(sdk::config::option("flag", "", "", sdk::io_value(false), o));
    c.add_option(sdk::config::option("absent", "", "", sdk::io_value(0), o));
    c.add_option(sdk::config::option("list", "", "", sdk::io_value(std::string_view("")), o));
    tpl.add_category(std::move(c));
    return tpl;
}

std::string text_of(const sdk::io_value& v) {
    const auto* s = v.get_if<sdk::utility::string>();
    return s ? std::string(s->data(), s->size()) : std::string("<not a string>");
}

TEST(option_protection, strings_have_the_stored_form_and_round_trip) {
    const auto cipher = test_cipher();
    struct {
        std::string plain;
        std::string base64;
    } cases[] = {{"secret", "eC61A5ME"}, {"a longer password!", "amu6HpgXGnuYSKKluWsFTyyl"}, {"x", "cw=="}};
    for (const auto& c : cases) {
        sdk::io_value v(std::string_view(c.plain));
        obfuscate_value(v, cipher);
        EXPECT_EQ(text_of(v), std::string(1, '\0') + c.base64) << c.plain;
        EXPECT_EQ(text_of(v).size(), 1 + 4 * ((c.plain.size() + 2) / 3));
        obfuscate_value(v, cipher);  // the marker stops a second pass
        EXPECT_EQ(text_of(v), std::string(1, '\0') + c.base64);
        deobfuscate_value(v, cipher);
        EXPECT_EQ(text_of(v), c.plain);
    }
    sdk::io_value empty(std::string_view(""));
    obfuscate_value(empty, cipher);
    EXPECT_EQ(text_of(empty), "");
    sdk::io_value marker_only(std::string_view("\0", 1));
    deobfuscate_value(marker_only, cipher);
    EXPECT_EQ(text_of(marker_only), "");
    sdk::io_value stored_plain(std::string_view("was never protected"));
    deobfuscate_value(stored_plain, cipher);
    EXPECT_EQ(text_of(stored_plain), "was never protected");
}

TEST(option_protection, integers_use_the_mask_of_their_width_and_others_stay) {
    const auto cipher = test_cipher();
    sdk::io_value i8(static_cast<signed char>(0x01));
    sdk::io_value u16(static_cast<unsigned short>(0x0102));
    sdk::io_value i32(0x01020304);
    sdk::io_value l32(sdk::io_long(5));
    sdk::io_value u64(0x0102030405060708ULL);
    for (auto* v : {&i8, &u16, &i32, &l32, &u64}) obfuscate_value(*v, cipher);
    EXPECT_EQ(*i8.get_if<signed char>(), static_cast<signed char>(0x01 ^ 0x88));
    EXPECT_EQ(*u16.get_if<unsigned short>(), 0x0102 ^ 0x7788);
    EXPECT_EQ(*i32.get_if<int>(), 0x01020304 ^ 0x55667788);
    EXPECT_EQ(l32.get_if<sdk::io_long>()->value, 5 ^ 0x55667788);
    EXPECT_EQ(*u64.get_if<unsigned long long>(), 0x0102030405060708ULL ^ 0x1122334455667788ULL);
    // A second pass restores integers: they carry no marker.
    obfuscate_value(i32, cipher);
    EXPECT_EQ(*i32.get_if<int>(), 0x01020304);

    sdk::io_value b(true), d(0.5);
    obfuscate_value(b, cipher);
    obfuscate_value(d, cipher);
    EXPECT_EQ(*b.get_if<bool>(), true);
    EXPECT_EQ(*d.get_if<double>(), 0.5);

    sdk::utility::array<sdk::utility::string> strings{sdk::utility::string("secret"), sdk::utility::string("x")};
    sdk::io_value list(strings);
    obfuscate_value(list, cipher);
    const auto& held = *list.get_if<sdk::utility::array<sdk::utility::string>>();
    EXPECT_EQ(std::string(held[0].data(), held[0].size()), std::string(1, '\0') + "eC61A5ME");
    EXPECT_EQ(std::string(held[1].data(), held[1].size()), std::string(1, '\0') + "cw==");
}

TEST(option_protection, wrong_key_or_iv_length_fails_only_where_the_cipher_is_used) {
    option_cipher bad = test_cipher();
    bad.key = "short";
    sdk::io_value s(std::string_view("secret"));
    try {
        obfuscate_value(s, bad);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "invalid key length");
    }
    EXPECT_EQ(text_of(s), "secret");
    sdk::io_value n(3);
    EXPECT_NO_THROW(obfuscate_value(n, bad));
    bad = test_cipher();
    bad.iv = std::string(17, 'x');
    EXPECT_THROW(
        {
            try {
                (void)aes128_ofb_decrypt("abc", bad.key, bad.iv);
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "invalid iv length");
                throw;
            }
        },
        std::invalid_argument);
}

TEST(option_protection, config_walk_touches_only_obfuscated_options_present) {
    const auto cipher = test_cipher();
    const auto tpl = protected_template();
    sdk::config::store store;
    store.set("password", sdk::io_value(std::string_view("secret")));
    store.set("plain", sdk::io_value(std::string_view("visible")));
    store.set("number", sdk::io_value(7));
    store.set("flag", sdk::io_value(true));
    store.set("undeclared", sdk::io_value(std::string_view("left alone")));
    obfuscate_config(store, tpl, cipher);
    EXPECT_EQ(text_of(store.get("password")), std::string(1, '\0') + "eC61A5ME");
    EXPECT_EQ(text_of(store.get("plain")), "visible");
    EXPECT_EQ(*store.get("number").get_if<int>(), 7 ^ 0x55667788);
    EXPECT_EQ(*store.get("flag").get_if<bool>(), true);
    EXPECT_FALSE(store.has("absent"));
    EXPECT_EQ(text_of(store.get("undeclared")), "left alone");

    // The JSON form of the stored configuration: integers read from JSON are 64-bit, so they use the full mask.
    lumo::json object = {{"password", std::string(1, '\0') + "eC61A5ME"},
                         {"number", 7ULL ^ 0x1122334455667788ULL},
                         {"plain", "visible"},
                         {"list", {std::string(1, '\0') + "cw==", "plain"}}};
    deobfuscate_config_json(object, tpl, cipher);
    EXPECT_EQ(object["password"], "secret");
    EXPECT_EQ(object["number"], 7U);
    EXPECT_EQ(object["list"][0], "x");
    EXPECT_EQ(object["list"][1], "plain");

    deobfuscate_config(store, tpl, cipher);
    EXPECT_EQ(text_of(store.get("password")), "secret");
    EXPECT_EQ(*store.get("number").get_if<int>(), 7);
}

TEST(option_protection, the_placeholder_keeps_the_stored_value_and_clients_never_see_plain_text) {
    const auto cipher = test_cipher();
    const auto tpl = protected_template();
    sdk::config::store stored;
    stored.set("password", sdk::io_value(std::string_view("secret")));
    stored.set("number", sdk::io_value(7));
    obfuscate_config(stored, tpl, cipher);

    sdk::config::store edited;
    edited.set("password", sdk::io_value(protected_option_placeholder));
    edited.set("number", sdk::io_value(protected_option_placeholder));
    edited.set("plain", sdk::io_value(std::string_view("changed")));
    obfuscate_submitted_config(edited, &stored, tpl, cipher);
    EXPECT_EQ(text_of(edited.get("password")), text_of(stored.get("password")));
    EXPECT_EQ(*edited.get("number").get_if<int>(), *stored.get("number").get_if<int>());

    sdk::config::store fresh;
    fresh.set("password", sdk::io_value(protected_option_placeholder));
    obfuscate_submitted_config(fresh, nullptr, tpl, cipher);
    EXPECT_FALSE(fresh.has("password"));

    lumo::json reply = {{"password", "anything"}, {"plain", "visible"}};
    mask_protected_options(reply, tpl);
    EXPECT_EQ(reply["password"], std::string(protected_option_placeholder));
    EXPECT_EQ(reply["plain"], "visible");
}

TEST(option_protection, the_installation_key_file_is_made_once_private_and_reused) {
    lumo::test::temp_dir dir;
    const auto first = load_or_create_option_cipher(dir.path());
    const auto file = dir.path() / option_key_file_name;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_EQ(std::filesystem::file_size(file), 40U);
    EXPECT_EQ(first.key.size(), 16U);
    const auto again = load_or_create_option_cipher(dir.path());
    EXPECT_EQ(again.key, first.key);
    EXPECT_EQ(again.iv, first.iv);
    EXPECT_EQ(again.mask, first.mask);

    lumo::test::temp_dir other;
    EXPECT_NE(load_or_create_option_cipher(other.path()).key, first.key);
    std::ofstream(other.path() / option_key_file_name, std::ios::trunc) << "short";
    EXPECT_THROW(load_or_create_option_cipher(other.path()), std::runtime_error);
}

}  // namespace
}  // namespace lumo::kivo
