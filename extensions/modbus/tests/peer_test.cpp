// Against the real peer: Debian's pymodbus server over TCP (polling groups and merged ranges) and over TLS (the
// certificate modes with CA-issued, self-signed and wrong-name gateway certificates made with openssl).

#include <cstdlib>

#include <gtest/gtest.h>

#include <lumo/modbus/sources.hpp>
#include <lumo/test/temp_dir.hpp>

#include "support/peer.hpp"
#include "support/test_host.hpp"

namespace {

namespace v2 = lumo::iosdk::v2;
namespace ifc = lumo::iosdk::v2::interfaces;
using namespace lumo::modbus;
using namespace lumo::modbus::test;
using ifc::object_ptr;
using state = v2::connectivity_state;

v2::config::store config_for(std::uint16_t port, const char* mode = nullptr) {
    v2::config::store s;
    s.set("gateway.address", v2::io_value{"127.0.0.1"});
    s.set("gateway.port", v2::io_value{static_cast<unsigned short>(port)});
    if (mode != nullptr) s.set("security.certificate_verification_mode", v2::io_value{mode});
    s.set("tweaks.transaction_limit", v2::io_value{4u});
    return s;
}

// Releases a source the way the server does.
template <class Source>
void release(object_ptr<Source>& source, recording_observer& observer) {
    source->disconnect();
    source->remove_connectivity_observer(&observer);
    source.reset();
}

TEST(ModbusPymodbusPeer, PollingGroupsReadMergedRangesAndDeliverValues) {
    if (!pymodbus_available()) GTEST_SKIP() << "python3-pymodbus is not installed";
    lumo::test::temp_dir dir;
    pymodbus_peer peer{dir / "reads.log"};
    test_context context;
    recording_observer observer;
    auto source = object_ptr<modbus_tcp_source>::adopt(new modbus_tcp_source(&context));
    ASSERT_FALSE(source->init(config_for(peer.port())));
    ASSERT_FALSE(source->start_connecting(&observer));
    ASSERT_TRUE(observer.wait_for(state::connected));

    auto consecutive = ifc::make_object<value_sink>();
    auto scattered = ifc::make_object<value_sink>();
    auto refused = ifc::make_object<value_sink>();
    std::vector<v2::io_subscribe_request> fast;
    std::vector<v2::plc_identifier> keep;
    keep.reserve(200);
    for (std::uint64_t a = 0; a < 100; ++a) {
        keep.push_back({400000 + a, std::uint64_t{1}});
        fast.push_back({keep.back(), consecutive.get()});
    }
    keep.push_back({std::uint64_t{402500}, std::uint64_t{1}});  // beyond the device's memory
    fast.push_back({keep.back(), refused.get()});
    std::vector<v2::io_subscribe_request> slow;
    for (std::uint64_t a = 0; a < 150; a += 3) {
        keep.push_back({300000 + a, std::uint64_t{1}});
        slow.push_back({keep.back(), scattered.get()});
    }
    v2::subscription_result fast_result, slow_result;
    ASSERT_FALSE(source->subscribe(100, fast, fast_result));
    ASSERT_FALSE(source->subscribe(500, slow, slow_result));

    ASSERT_TRUE(consecutive->wait_for(300));
    ASSERT_TRUE(scattered->wait_for(50));
    EXPECT_EQ(refused->values().size(), 0u);
    const auto values = consecutive->values();
    EXPECT_EQ(values[42].value(), v2::io_value{static_cast<unsigned short>(42)});
    EXPECT_EQ(scattered->values()[1].value(), v2::io_value{static_cast<unsigned short>(1003)});

    const auto lines = read_lines(dir / "reads.log");
    std::map<std::string, int> requests;
    for (const auto& l : lines) ++requests[l];
    EXPECT_GE(requests["read 3 0 100"], 3);
    EXPECT_EQ(requests.count("read 3 0 1"), 0u);
    EXPECT_GE(requests["read 4 147 1"], 1);
    EXPECT_EQ(requests.count("read 4 0 2"), 0u);
    // The refused range is logged and does not cost the connection.
    EXPECT_TRUE(context.has_log("subscription_refresh_func failed.\n  what(): illegal data access\n"));
    const auto states = observer.states();
    EXPECT_EQ(std::count(states.begin(), states.end(), state::connected), 1);
    release(source, observer);
}

class ModbusTlsModes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!pymodbus_available()) return;
        dir_ = new lumo::test::temp_dir("kivo_modbus_tls_");
        make_certificates(dir_->path());
        for (const char* name : {"self", "issued", "wrongname"})
            peers_[name] = new pymodbus_peer{dir_->path() / (std::string{name} + ".log"),
                                             (dir_->path() / (std::string{name} + ".pem")).string(),
                                             (dir_->path() / (std::string{name} + ".key")).string()};
    }
    static void TearDownTestSuite() {
        for (auto& [name, peer] : peers_) delete peer;
        peers_.clear();
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!pymodbus_available()) GTEST_SKIP() << "python3-pymodbus is not installed";
    }

    static std::vector<unsigned char> der(const char* name) {
        return test_certificate_store::der_of_pem_file((dir_->path() / (std::string{name} + ".pem")).string());
    }

    static inline lumo::test::temp_dir* dir_ = nullptr;
    static inline std::map<std::string, pymodbus_peer*> peers_;
};

TEST_F(ModbusTlsModes, TrustedOnlyNewAndAllDecideThroughTheStore) {
    struct row {
        const char* name;
        const char* mode;
        const char* peer;
        const char* platform_ca;  // certificate file of the platform's trust, or null
        const char* stored;       // certificate in the store before, or null
        bool stored_trusted;
        std::pair<bool, std::string> stored_slot;
        bool accepted;
        const char* log;
    };
    const row rows[] = {
        {"self-signed, unknown",
         "trusted_only",
         "self",
         nullptr,
         nullptr,
         false,
         {},
         false,
         "Rejected server certificate.\n"},
        {"self-signed, first use", "new", "self", nullptr, nullptr, false, {}, true, nullptr},
        {"self-signed, user distrusts",
         "new",
         "self",
         nullptr,
         "self",
         false,
         {false, "other"},
         false,
         "Rejected server certificate.\n"},
        {"self-signed, held untrusted", "all", "self", nullptr, "self", false, {false, "other"}, true, nullptr},
        {"self-signed, trusted in the plug-in slot",
         "trusted_only",
         "self",
         nullptr,
         "self",
         true,
         {true, "server_cert"},
         true,
         nullptr},
        {"issued, CA trusted in the source slot",
         "trusted_only",
         "issued",
         nullptr,
         "ca",
         true,
         {false, "server_cert"},
         true,
         nullptr},
        {"issued, CA of the platform", "trusted_only", "issued", "ca", nullptr, false, {}, true, nullptr},
        {"wrong name, CA of the platform",
         "trusted_only",
         "wrongname",
         "ca",
         nullptr,
         false,
         {},
         false,
         "Rejected server certificate.\n"},
        {"wrong name, first use", "new", "wrongname", "ca", nullptr, false, {}, true, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.platform_ca)
            ::setenv("SSL_CERT_FILE", (dir_->path() / (std::string{r.platform_ca} + ".pem")).c_str(), 1);
        else
            ::setenv("SSL_CERT_FILE", (dir_->path() / "none.pem").c_str(), 1);
        test_certificate_store store;
        if (r.stored) store.add(der(r.stored), r.stored_trusted, {r.stored_slot});
        const auto before = store.entries();
        test_context context{&store};
        recording_observer observer;
        const std::uint16_t port = peers_[r.peer]->port();
        auto source = object_ptr<modbus_tls_source>::adopt(new modbus_tls_source(&context));
        ASSERT_FALSE(source->init(config_for(port, r.mode)));
        ASSERT_FALSE(source->start_connecting(&observer));
        if (r.accepted) {
            ASSERT_TRUE(observer.wait_for(state::connected, 1, std::chrono::seconds(10)));
            auto done = ifc::make_object<read_completion>();
            auto future = done->done.get_future();
            const v2::plc_identifier id{"40043", std::uint64_t{1}};
            EXPECT_FALSE(source->read_async(v2::utility::data_view<const v2::plc_identifier>{&id, 1}, done));
            EXPECT_EQ(wait_result(future)[0].value, v2::io_value{static_cast<unsigned short>(43)});
        } else {
            ASSERT_TRUE(context.wait_for_log("Failed to reconnect to gateway."));
            const auto states = observer.states();
            EXPECT_EQ(std::count(states.begin(), states.end(), state::connected), 0);
        }
        if (r.log) {
            EXPECT_TRUE(context.has_log(r.log));
        }
        release(source, observer);

        const auto after = store.entries();
        const std::string endpoint = "127.0.0.1:" + std::to_string(port);
        const std::string mode = r.mode;
        if (!r.accepted || mode == "all" || r.stored_trusted || r.platform_ca) {
            if (!(mode == "new" && r.accepted && !r.stored)) {
                EXPECT_EQ(after.size(), before.size());
                for (const auto& [id, e] : before) {
                    EXPECT_EQ(after.at(id).trusted, e.trusted);
                    EXPECT_EQ(after.at(id).slots, e.slots);
                }
            }
        }
        if (mode == "new" && r.accepted) {
            // Trust on first use: stored, trusted, in this gateway's slot; the next connection verifies through it.
            ASSERT_EQ(after.size(), 1u);
            EXPECT_TRUE(after.begin()->second.trusted);
            EXPECT_EQ(after.begin()->second.slots.count({false, endpoint}), 1u);
            test_context again_context{&store};
            recording_observer again_observer;
            auto again = object_ptr<modbus_tls_source>::adopt(new modbus_tls_source(&again_context));
            ASSERT_FALSE(again->init(config_for(port, "trusted_only")));
            ASSERT_FALSE(again->start_connecting(&again_observer));
            EXPECT_TRUE(again_observer.wait_for(state::connected, 1, std::chrono::seconds(10)));
            release(again, again_observer);
            EXPECT_EQ(store.entries().size(), 1u);
        }
        // A chain to the platform's trust for the gateway's own address needs no store.
        if (r.platform_ca && r.accepted && std::string{r.peer} == "issued") {
            EXPECT_EQ(store.calls(), 0);
        }
    }
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
