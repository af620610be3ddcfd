#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <lumo/sqlite3pp/database.hpp>
#include <lumo/test/temp_dir.hpp>
#include <lumo/user_db_realm/user_db_schema.hpp>

#include "../src/second_factor.hpp"

namespace v2 = lumo::iosdk::v2;
using namespace lumo::user_db_realm;
using v2::auth_errc;

namespace {

std::vector<unsigned char> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A user database with one user and a clock the test moves.
struct mfa_fixture {
    lumo::test::temp_dir dir{"kivo_mfa_"};
    lumo::sqlite3pp::database db;
    std::int64_t now = 1'700'000'000;
    std::optional<login_throttle> throttle;
    std::optional<second_factor> mfa;
    const std::string user = "00000000-0000-0000-0000-000000000001";

    explicit mfa_fixture(lockout_policy policy = {100, 300}) {
        db = lumo::sqlite3pp::database::open(dir / "user.sqlite", lumo::sqlite3pp::database::read_write_flags);
        exec("PRAGMA foreign_keys = ON");
        EXPECT_TRUE(upgrade_user_db(db));
        exec("INSERT INTO [Users] ([guid], [username], [password_hash], [security_token]) VALUES ('" + user +
             "', 'alice', 'x', 'y')");
        throttle.emplace(db.handle(), policy, [this] { return now; });
        mfa.emplace(db.handle(), *throttle);
    }
    void exec(const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db.handle());
    }
    std::int64_t count(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st, nullptr);
        std::int64_t n = -1;
        if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        return n;
    }
    std::string code(const totp_enrolment& e, std::int64_t step) const {
        return hotp_code(*base32_decode(e.secret), static_cast<std::uint64_t>(step), 6);
    }
    std::int64_t step() const { return now / 30; }

    // Enrols a generator and returns its settings.
    totp_enrolment enrol() {
        totp_enrolment e;
        EXPECT_EQ(mfa->begin_enrolment(user, e), auth_errc::success);
        EXPECT_EQ(mfa->verify(e.mfa_id, code(e, step())), auth_errc::success);
        return e;
    }
};

}  // namespace

TEST(SecondFactor, CodesFollowTheStandardVectors) {
    // HMAC-SHA1 time-based codes of the reference key "12345678901234567890", 8 digits, 30 s steps.
    const auto key = bytes("12345678901234567890");
    struct row {
        std::int64_t time;
        const char* code;
    };
    for (const row& r : {row{59, "94287082"}, row{1111111109, "07081804"}, row{1111111111, "14050471"},
                         row{1234567890, "89005924"}, row{2000000000, "69279037"}, row{20000000000, "65353130"}}) {
        EXPECT_EQ(hotp_code(key, static_cast<std::uint64_t>(r.time / 30), 8), r.code) << r.time;
    }
    EXPECT_EQ(hotp_code(key, 1, 6), "287082") << "six digits are the low digits";
    EXPECT_EQ(hotp_code(key, 37037036, 6), "081804") << "leading zeros kept";

    // Base32 both ways.
    struct b32 {
        const char* plain;
        const char* encoded;
    };
    for (const b32& r : {b32{"", ""}, b32{"f", "MY"}, b32{"fo", "MZXQ"}, b32{"foo", "MZXW6"}, b32{"foob", "MZXW6YQ"},
                         b32{"fooba", "MZXW6YTB"}, b32{"foobar", "MZXW6YTBOI"},
                         b32{"12345678901234567890", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"}}) {
        EXPECT_EQ(base32_encode(bytes(r.plain)), r.encoded);
        EXPECT_EQ(base32_decode(r.encoded), bytes(r.plain));
    }
    EXPECT_EQ(base32_decode("mzxw-6ytb oi======"), bytes("foobar"));
    EXPECT_FALSE(base32_decode("MZXW1"));
    EXPECT_TRUE(equal_constant_time("123456", "123456"));
    EXPECT_FALSE(equal_constant_time("123456", "123457"));
    EXPECT_FALSE(equal_constant_time("123456", "1234567"));
}

TEST(SecondFactor, EnrolmentWindowAndReplay) {
    mfa_fixture f;
    totp_enrolment e;
    ASSERT_EQ(f.mfa->begin_enrolment(f.user, e), auth_errc::success);
    EXPECT_EQ(e.secret.size(), 32u) << "20 random bytes";
    EXPECT_EQ(base32_decode(e.secret)->size(), 20u);
    EXPECT_EQ(e.code_length, 6u);
    EXPECT_EQ(e.time_step_period, 30u);
    EXPECT_FALSE(f.mfa->enabled(f.user)) << "active only once a code was verified";
    EXPECT_EQ(f.mfa->verify(e.mfa_id, "000000") == auth_errc::success, f.code(e, f.step()) == "000000");
    ASSERT_EQ(f.mfa->verify(e.mfa_id, f.code(e, f.step())), auth_errc::success);
    EXPECT_TRUE(f.mfa->enabled(f.user));
    EXPECT_TRUE(f.mfa->missing_recovery_keys(f.user));
    EXPECT_EQ(f.mfa->verify(e.mfa_id, f.code(e, f.step() + 1)), auth_errc::invalid_credentials)
        << "the enrolment reference is used up";
    totp_enrolment again;
    EXPECT_EQ(f.mfa->begin_enrolment(f.user, again), auth_errc::mfa_already_setup);

    f.now += 600;
    const std::int64_t c = f.step();
    struct row {
        const char* name;
        std::string code;
        auth_errc expected;
    };
    for (const row& r : {
             row{"two steps back", f.code(e, c - 2), auth_errc::invalid_credentials},
             row{"two steps ahead", f.code(e, c + 2), auth_errc::invalid_credentials},
             row{"one step back", f.code(e, c - 1), auth_errc::success},
             row{"the same code again", f.code(e, c - 1), auth_errc::invalid_credentials},
             row{"current step", f.code(e, c), auth_errc::success},
             row{"current step again", f.code(e, c), auth_errc::invalid_credentials},
             row{"an older step inside the window", f.code(e, c - 1), auth_errc::invalid_credentials},
             row{"one step ahead", f.code(e, c + 1), auth_errc::success},
             row{"too short", f.code(e, c).substr(1), auth_errc::invalid_credentials},
             row{"empty", "", auth_errc::invalid_credentials},
         }) {
        SCOPED_TRACE(r.name);
        const std::string ref = f.mfa->begin_login(f.user);
        EXPECT_EQ(f.mfa->verify(ref, r.code), r.expected);
    }
    EXPECT_EQ(f.mfa->verify("no such reference", f.code(e, c + 1)), auth_errc::invalid_credentials);
}

TEST(SecondFactor, WrongCodesLockTheUser) {
    mfa_fixture f({3, 300});
    const auto e = f.enrol();
    f.now += 120;
    const std::string ref = f.mfa->begin_login(f.user);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.mfa->verify(ref, "000000" == f.code(e, f.step()) ? "111111" : "000000"),
                  auth_errc::invalid_credentials);
    EXPECT_EQ(f.count("SELECT [invalid_logins] FROM [Users]"), 3);
    EXPECT_EQ(f.mfa->verify(ref, f.code(e, f.step())), auth_errc::too_many_login_attempts)
        << "locked: even the right code";
    f.now += 299;
    EXPECT_EQ(f.mfa->verify(ref, f.code(e, f.step())), auth_errc::too_many_login_attempts);
    f.now += 1;
    const std::string fresh = f.mfa->begin_login(f.user);
    EXPECT_EQ(f.mfa->verify(fresh, f.code(e, f.step())), auth_errc::success) << "the lock ran out";
    EXPECT_EQ(f.count("SELECT [invalid_logins] FROM [Users]"), 0);
}

TEST(SecondFactor, PendingReferencesExpireAfterFiveMinutes) {
    mfa_fixture f;
    const auto e = f.enrol();
    f.now += 60;
    const std::string late = f.mfa->begin_login(f.user);
    const std::string in_time = f.mfa->begin_login(f.user);
    EXPECT_NE(late, in_time) << "every login gets its own reference";
    EXPECT_GE(late.size(), 32u);
    f.now += 299;
    EXPECT_EQ(f.mfa->verify(in_time, f.code(e, f.step())), auth_errc::success);
    f.now += 1;
    EXPECT_EQ(f.mfa->verify(late, f.code(e, f.step() + 1)), auth_errc::invalid_credentials);
    EXPECT_EQ(f.count("SELECT [invalid_logins] FROM [Users]"), 0) << "an expired reference is no wrong code";
}

TEST(SecondFactor, RecoveryKeysWorkOnce) {
    mfa_fixture f;
    f.enrol();
    const auto keys = f.mfa->new_recovery_keys(f.user);
    ASSERT_EQ(keys.size(), 10u);
    EXPECT_EQ(std::set(keys.begin(), keys.end()).size(), 10u);
    for (const auto& k : keys) {
        ASSERT_EQ(k.size(), 19u) << k;  // 16 Base32 letters (80 bits) in groups of four
        EXPECT_EQ(base32_decode(k)->size(), 10u);
        EXPECT_EQ(
            f.count("SELECT COUNT(*) FROM [RecoveryKeys] WHERE [recovery_key_hash] LIKE '%" + k.substr(0, 4) + "%'"), 0)
            << "stored only hashed";
    }
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM [RecoveryKeys] WHERE length([recovery_key_hash]) = 64"), 10);
    EXPECT_FALSE(f.mfa->missing_recovery_keys(f.user));

    EXPECT_TRUE(f.mfa->use_recovery_key(f.user, keys[0]));
    EXPECT_FALSE(f.mfa->use_recovery_key(f.user, keys[0])) << "used up";
    std::string typed;
    for (char ch : keys[1])
        if (ch != '-') typed.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    EXPECT_TRUE(f.mfa->use_recovery_key(f.user, typed)) << "letter case and hyphens do not matter";
    EXPECT_FALSE(f.mfa->use_recovery_key(f.user, "AAAA-AAAA-AAAA-AAAA"));
    EXPECT_FALSE(f.mfa->use_recovery_key("00000000-0000-0000-0000-000000000002", keys[2])) << "another user's key";

    const auto renewed = f.mfa->new_recovery_keys(f.user);
    EXPECT_FALSE(f.mfa->use_recovery_key(f.user, keys[2])) << "a new set replaces the old one";
    for (const auto& k : renewed) EXPECT_TRUE(f.mfa->use_recovery_key(f.user, k));
    EXPECT_TRUE(f.mfa->missing_recovery_keys(f.user));
}

TEST(SecondFactor, ResetRemovesEverything) {
    mfa_fixture f;
    const auto e = f.enrol();
    f.mfa->new_recovery_keys(f.user);
    f.now += 60;
    const std::string waiting = f.mfa->begin_login(f.user);
    f.mfa->reset(f.user);
    EXPECT_FALSE(f.mfa->enabled(f.user));
    EXPECT_FALSE(f.mfa->missing_recovery_keys(f.user));
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM [OTP]") + f.count("SELECT COUNT(*) FROM [RecoveryKeys]"), 0);
    EXPECT_EQ(f.mfa->verify(waiting, f.code(e, f.step())), auth_errc::invalid_credentials);
    // A new enrolment gets a new secret.
    totp_enrolment next;
    ASSERT_EQ(f.mfa->begin_enrolment(f.user, next), auth_errc::success);
    EXPECT_NE(next.secret, e.secret);
    // An unfinished enrolment is replaced by the next one.
    totp_enrolment third;
    ASSERT_EQ(f.mfa->begin_enrolment(f.user, third), auth_errc::success);
    EXPECT_EQ(f.mfa->verify(next.mfa_id, f.code(next, f.step())), auth_errc::invalid_credentials);
    EXPECT_EQ(f.count("SELECT COUNT(*) FROM [OTP]"), 1);
    EXPECT_EQ(f.mfa->verify(third.mfa_id, f.code(third, f.step())), auth_errc::success);
}
