#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <boost/asio/thread_pool.hpp>

#include <lumo/kivo/access/default_access.hpp>
#include <lumo/kivo/access_commands/access_commands.hpp>
#include <lumo/kivo/api/api_manager.hpp>
#include <lumo/kivo/api_errors/generic_error.hpp>

namespace access_commands_test {

using namespace lumo::kivo;
namespace ag = kivoshell3::accessgroup;
namespace acl = kivoshell3::acl;
namespace s = lumo::serialization;
using lumo::json;

struct fake_project final : api::project_services {
    std::string project_name = "demo";
    std::shared_ptr<api::api_manager> manager;
    bool in_initialization() const override { return false; }
    const std::string& name() const override { return project_name; }
    bool workspace = false;
    bool is_workspace() const override { return workspace; }
    std::shared_ptr<api::api_manager> api() const override { return manager; }
};

std::vector<auth_id> groups_of(std::initializer_list<const char*> names) {
    std::vector<auth_id> out;
    for (const char* n : names) out.push_back({{}, n, "realm"});
    return out;
}

// Puts an access list on the tree's nodes as a loading project does; entries naming no node are skipped.
void apply_acl(const api::api_tree& tree, const access_config::api_acl_t& acl) {
    for (const auto& [path, entry] : acl.root) {
        const api::command_path command{path};
        std::error_code error;
        const auto node = tree.resolve(command.segments(), error);
        if (!node) continue;
        std::lock_guard lock(node->access_mutex);
        node->default_access = entry.default_;
        for (const auto& [group, value] : entry.groups)
            node->access_map.insert_or_assign(api::node::key_type(group), value);
    }
}

// A project tree with every command path (stand-ins where no handler exists) under the default access list.
class DefaultProjectTree : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_shared<spdlog::logger>("api", std::make_shared<spdlog::sinks::null_sink_mt>());
        project = std::make_shared<fake_project>();
        project->manager = std::make_shared<api::api_manager>(logger, pool.get_executor(),
                                                              std::static_pointer_cast<api::project_services>(project));
        command_registry registry;
        register_access_commands(registry, {});
        build_project_command_tree(registry, *project, *project->manager);
        apply_acl(project->manager->tree(), default_api_acl());
    }
    void TearDown() override {
        project->manager->shutdown();
        pool.join();
    }

    boost::asio::thread_pool pool{1};
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<fake_project> project;
};

TEST_F(DefaultProjectTree, AclMatrix) {
    enum outcome { allowed, denied, missing };
    const std::vector<std::pair<const char*, std::vector<auth_id>>> callers{
        {"anonymous", {}},
        {"@user", groups_of({"@user"})},
        {"@nousers", groups_of({"@nousers"})},
        {"admin", groups_of({"@user", "admin"})},
        {"auditor", groups_of({"@user", "auditor"})},
        {"Admin", groups_of({"@user", "Admin"})},
    };
    struct row {
        const char* path;
        outcome expected[6];  // in the order of `callers`
    };
    const row rows[] = {
        {"user.login", {allowed, allowed, allowed, allowed, allowed, allowed}},
        {"acl.test", {allowed, allowed, allowed, allowed, allowed, allowed}},
        {"io.read", {allowed, allowed, allowed, allowed, allowed, allowed}},
        {"alarm.get", {denied, allowed, denied, allowed, allowed, allowed}},
        {"alarm.del", {denied, denied, denied, allowed, denied, denied}},
        {"accessgroup.set", {denied, denied, denied, allowed, denied, denied}},
        {"accessgroup.list", {denied, allowed, denied, allowed, allowed, allowed}},
        {"user.impersonate", {denied, denied, denied, denied, denied, denied}},
        {"user.login_list", {denied, denied, denied, denied, denied, denied}},
        {"user.list", {denied, denied, denied, allowed, denied, denied}},
        {"user.add", {denied, denied, allowed, allowed, denied, denied}},
        {"user.password_requirements", {denied, allowed, allowed, allowed, allowed, allowed}},
        {"fs.ls", {denied, denied, denied, denied, denied, denied}},
        {"recipe.get", {denied, allowed, denied, allowed, allowed, allowed}},
        {"recipe.template.get", {denied, allowed, denied, allowed, allowed, allowed}},
        {"recipe.template.add", {denied, denied, denied, allowed, denied, denied}},
        {"audit.query", {denied, denied, denied, allowed, allowed, denied}},
        {"audit.custom", {denied, allowed, denied, allowed, allowed, allowed}},
        {"", {denied, denied, denied, denied, denied, denied}},
        {"..user...login.", {allowed, allowed, allowed, allowed, allowed, allowed}},
        {"User.login", {missing, missing, missing, missing, missing, missing}},
        {"user.nothing", {missing, missing, missing, missing, missing, missing}},
        {"fs.nothing", {missing, missing, missing, missing, missing, missing}},
    };
    const auto& tree = project->manager->tree();
    for (const auto& r : rows) {
        for (std::size_t i = 0; i < callers.size(); ++i) {
            const auto result = acl::test_access(tree, r.path, callers[i].second);
            const auto code = r.expected[i] == allowed  ? std::error_code{}
                              : r.expected[i] == denied ? api::make_error_code(api::generic_errc::access_denied)
                                                        : api::make_error_code(api::generic_errc::not_found);
            EXPECT_EQ(result.accessible, r.expected[i] == allowed) << r.path << " as " << callers[i].first;
            EXPECT_EQ(result.reason, code) << r.path << " as " << callers[i].first;
        }
    }
}

TEST(DefaultAccess, NewProjectRecordAndItsFile) {
    const auto record = make_default_access_config();
    EXPECT_EQ(record.api_acl.root.size(), 95u);
    EXPECT_EQ(record.api_acl.defaults_version, 19);
    EXPECT_TRUE(record.access_groups.empty());
    EXPECT_TRUE(record.trusted_networks.empty());
    const auto& entry = record.api_acl.root.at("recipe.template");
    EXPECT_EQ(entry.default_, api::access_value::initial);
    EXPECT_EQ(entry.groups.size(), 1u);
    EXPECT_EQ(entry.groups.at("admin"), api::access_value::allow);

    // The file of a new project reads back as the same record; a stored empty list stays empty.
    using storage = versioned_config_storage<access_config_tag, 0>;
    json file;
    storage::to_json(record, file);
    EXPECT_EQ(file["apiAcl"]["defaultsVersion"], 19);
    const auto back = storage::from_json(file);
    EXPECT_EQ(back.api_acl.defaults_version, 19);
    EXPECT_EQ(back.api_acl.root.size(), 95u);
    EXPECT_EQ(back, record);
    file["apiAcl"]["root"] = json::object();
    EXPECT_TRUE(storage::from_json(file).api_acl.root.empty());
}

TEST(AclTest, ResultAndParameterJson) {
    json j;
    acl::to_json(j, {true, {}});
    EXPECT_EQ(j, json::parse(R"({"accessible":true,"reason":null})"));
    acl::to_json(j, {false, api::make_error_code(api::generic_errc::not_found)});
    EXPECT_EQ(j, json::parse(R"({"accessible":false,"reason":{"category":"lumo:kivo:api:generic","errc":3,
                                  "message":"not found"}})"));
    EXPECT_EQ(s::read_or_throw<acl::test_parameter>(json::parse(R"({"command":"a.b","x":1})")).command, "a.b");
    for (const char* bad : {R"({"command":5})", R"({"command":null})", R"({})", R"("a.b")"})
        EXPECT_THROW(s::read_or_throw<acl::test_parameter>(json::parse(bad)), s::exception_with_context) << bad;
}

// One project's access configuration with its manager, audit records and item definitions.
class AccessGroups : public ::testing::Test {
protected:
    AccessGroups() {
        item_config::item_t item;
        item.alias = "motor";
        item.access_group = "ops";
        items.items.insert(item);
        item.alias = "valve";
        item.access_group = "other";
        items.items.insert(item);
        item_config::method_t method;
        method.alias = "start";
        method.access_group = "ops";
        items.methods.insert(method);
    }

    template <class H, class P, class R>
    std::error_code call(P parameter, R& result) {
        H handler{ag::context{manager, &project,
                              [this](api::project_services&, std::string_view group) {
                                  remove_access_group(items, group);
                                  hook_calls.push_back("removed " + std::string(group));
                              },
                              [this](api::project_services&, std::string_view group) {
                                  hook_calls.push_back("changed " + std::string(group));
                              }}};
        api::request_context request;
        std::error_code error;
        handler(request, std::move(parameter), result, error);
        return error;
    }
    std::error_code add(const char* text) {
        std::string name;
        return call<ag::add_handler>(s::read_or_throw<ag::add_parameter>(json::parse(text)), name);
    }
    std::error_code set(const char* text) {
        api::no_result_t none;
        return call<ag::set_handler>(s::read_or_throw<ag::set_parameter>(json::parse(text)), none);
    }
    std::error_code del(const char* name) {
        api::no_result_t none;
        return call<ag::del_handler>(std::string(name), none);
    }
    json get(const char* name, std::error_code* error = nullptr) {
        ag::get_result r;
        const auto e = call<ag::get_handler>(std::string(name), r);
        if (error) *error = e;
        json j;
        ag::to_json(j, r);
        return j;
    }
    json list(const char* parameters) {
        ag::list_result r;
        EXPECT_FALSE(
            call<ag::list_handler>(s::read_or_throw<kivoshell3::filter_parameters>(json::parse(parameters)), r));
        json j;
        ag::to_json(j, r);
        return j;
    }
    std::vector<std::string> item_groups() const {
        std::vector<std::string> out;
        for (const auto& i : items.items) out.push_back(i.access_group.value_or("-"));
        for (const auto& m : items.methods) out.push_back(m.access_group.value_or("-"));
        return out;
    }

    shared_access_config config = std::make_shared<shared_access_config_data>();
    std::shared_ptr<records::memory_record_sink> audit = std::make_shared<records::memory_record_sink>();
    int dirty = 0;
    std::vector<std::vector<lumo::utils::address_range>> published;
    std::vector<std::string> group_names;  // what the project's rights lookups saw last
    std::vector<std::string> hook_calls;   // the project hooks the handlers called, in order
    std::shared_ptr<access_manager> manager = std::make_shared<access_manager>(
        config, audit,
        access_manager::project_hooks{[this] { ++dirty; }, [this](auto ranges) { published.push_back(ranges); },
                                      [this](const std::vector<access_group>& groups) {
                                          group_names.clear();
                                          for (const auto& g : groups) group_names.push_back(g.name);
                                      }});
    fake_project project;
    item_config items;
};

TEST_F(AccessGroups, AddGetAndTheirErrors) {
    ASSERT_FALSE(add(R"({"group":"ops","comment":"","access_rights":{"admin":["write","read","read"],"x":"none",
                        "y":[],"z":0,"n":null,"t":true,"m":-1,"f":1.5,"s":"bogus","o":{},"w":"lock","b":9}})"));
    EXPECT_EQ(get("ops"), json::parse(R"({"access_rights":{"admin":["read","write"],"b":["read","supervisor"],
                                         "w":["lock"]},"comment":"","group":"ops"})"));
    EXPECT_EQ(add(R"({"group":"ops","access_rights":{}})"), make_error_code(access_errc::already_exists));
    EXPECT_FALSE(add(R"({"group":"OPS","access_rights":{}})"));
    EXPECT_FALSE(add(R"({"group":"","access_rights":{}})"));
    EXPECT_EQ(dirty, 3);
    const auto records = audit->records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, "accessgroup");
    EXPECT_EQ(records[0].sub_type, "create");
    EXPECT_EQ(records[0].data, json::parse(R"({"createdObject":{"accessRights":{"admin":["read","write"],
        "b":["read","supervisor"],"w":["lock"]},"description":"","name":"ops"},"version":0})"));

    std::error_code error;
    const auto missing = get("nope", &error);
    EXPECT_EQ(error, make_error_code(access_errc::access_group_not_found));
    EXPECT_EQ(error.category().name(), std::string("lumo:kivo:access"));
    EXPECT_EQ(error.message(), "access group not found");

    for (const char* bad : {R"({"group":"g","access_rights":null})", R"({"group":"g","access_rights":{"a":["Read"]}})",
                            R"({"group":"g","access_rights":{"a":16}})", R"({"access_rights":{}})",
                            R"({"group":"g","comment":5,"access_rights":{}})", R"([])"})
        EXPECT_THROW(s::read_or_throw<ag::add_parameter>(json::parse(bad)), s::exception_with_context) << bad;
}

TEST_F(AccessGroups, SetChangesCommentAndRightsAsGiven) {
    ASSERT_FALSE(add(R"({"group":"ops","comment":"old","access_rights":{"admin":["read"]}})"));
    struct step {
        const char* parameter;
        const char* comment;  // null: no comment
        const char* rights;
    };
    const step steps[] = {
        {R"({"group":"ops","comment":true})", "1", R"({"admin":["read"]})"},
        {R"({"group":"ops","comment":2.5,"accessRights":{}})", "2.500000", R"({"admin":["read"]})"},
        {R"({"group":"ops","comment":12,"access_rights":null})", "12", R"({"admin":["read"]})"},
        {R"({"group":"ops","comment":"","access_rights":{"x":["write"]}})", nullptr, R"({"x":["write"]})"},
        {R"({"group":"ops","comment":"again"})", "again", R"({"x":["write"]})"},
        {R"({"group":"ops","comment":null,"access_rights":{}})", nullptr, R"({})"},
    };
    for (const auto& st : steps) {
        ASSERT_FALSE(set(st.parameter)) << st.parameter;
        const auto g = get("ops");
        EXPECT_EQ(g["comment"], st.comment ? json(st.comment) : json(nullptr)) << st.parameter;
        EXPECT_EQ(g["access_rights"], json::parse(st.rights)) << st.parameter;
    }
    // Nothing given: still a change with an audit record whose two pictures are equal.
    audit->clear();
    const int before = dirty;
    ASSERT_FALSE(set(R"({"group":"ops"})"));
    EXPECT_EQ(dirty, before + 1);
    ASSERT_EQ(audit->records().size(), 1u);
    const auto data = audit->records()[0].data;
    EXPECT_EQ(data["oldObject"], data["newObject"]);
    EXPECT_EQ(data["newObject"]["description"], nullptr);

    hook_calls.clear();
    EXPECT_EQ(set(R"({"group":"OPS"})"), make_error_code(access_errc::access_group_not_found));
    EXPECT_EQ(add(R"({"group":"ops","access_rights":{}})"), make_error_code(access_errc::already_exists));
    EXPECT_TRUE(hook_calls.empty());  // a refused change tells the project nothing
    ASSERT_FALSE(set(R"({"group":"ops","access_rights":{"x":["read"]}})"));
    EXPECT_EQ(hook_calls, std::vector<std::string>{"changed ops"});
    EXPECT_THROW(s::read_or_throw<ag::set_parameter>(json::parse(R"({"group":"ops","comment":[1]})")),
                 s::exception_with_context);
}

TEST_F(AccessGroups, DeleteRemovesEveryCopyAndClearsItemReferences) {
    ASSERT_FALSE(add(R"({"group":"ops","access_rights":{"a":1}})"));
    ASSERT_FALSE(add(R"({"group":"keep","access_rights":{}})"));
    EXPECT_EQ(group_names, (std::vector<std::string>{"ops", "keep"}));
    // A hand-edited file may hold a name twice.
    config->config.access_groups.push_back({"ops", {}, "second"});
    audit->clear();
    EXPECT_EQ(del("nope"), make_error_code(access_errc::access_group_not_found));
    EXPECT_EQ(item_groups(), (std::vector<std::string>{"ops", "other", "ops"}));
    EXPECT_TRUE(audit->records().empty());

    ASSERT_FALSE(del("ops"));
    EXPECT_EQ(group_names, (std::vector<std::string>{"keep"}));  // the project's rights lookups follow
    EXPECT_EQ(item_groups(), (std::vector<std::string>{"-", "other", "-"}));
    // The project hears of each successful change; of a deletion after the definitions dropped the name.
    EXPECT_EQ(hook_calls, (std::vector<std::string>{"changed ops", "changed keep", "removed ops", "changed ops"}));
    ASSERT_EQ(audit->records().size(), 1u);
    EXPECT_EQ(audit->records()[0].sub_type, "delete");
    EXPECT_EQ(audit->records()[0].data["deletedObjects"].size(), 2u);
}

TEST_F(AccessGroups, ListFiltersSortsAndPages) {
    for (const char* g : {R"({"group":"b","comment":"x","access_rights":{}})", R"({"group":"a","access_rights":{}})",
                          R"({"group":"c","comment":"y","access_rights":{"u":1}})"})
        ASSERT_FALSE(add(g));
    const auto names = [](const json& result) {
        std::string out;
        for (const auto& g : result["accessgroups"]) out += g["group"].get<std::string>();
        return out + "/" + std::to_string(result["total_count"].get<std::int64_t>());
    };
    EXPECT_EQ(names(list("{}")), "bac/3");
    EXPECT_EQ(names(list(R"({"sort":[{"column":"group","order":"DESC"}]})")), "cba/3");
    EXPECT_EQ(names(list(R"({"sort":[{"column":"comment","order":"ASC"},{"column":"group","order":"ASC"}]})")),
              "abc/3");
    EXPECT_EQ(names(list(R"({"filter":{"clauses":[{"column":"access_rights","mode":"AND",
                                   "clauses":[{"operator":"=","value":null}]}]}})")),
              "/0");
    EXPECT_EQ(names(list(R"({"filter":{"clauses":[{"column":"access_rights","mode":"AND",
                                   "clauses":[{"operator":"<>","value":1}]}]}})")),
              "bac/3");
    EXPECT_EQ(names(list(R"({"filter":{"clauses":[{"column":"comment","mode":"AND",
                                   "clauses":[{"operator":"=","value":null}]}]}})")),
              "a/1");
    EXPECT_EQ(names(list(R"({"offset":3})")), "/3");
    EXPECT_EQ(names(list(R"({"limit":-1})")), "ba/3");
}

TEST_F(AccessGroups, TrustedNetworkStore) {
    namespace ip = boost::asio::ip;
    using single = network_list_single_address;
    using network = network_list_network;
    manager->publish_trusted_networks();  // as the project does when it loads
    ASSERT_EQ(published.size(), 1u);
    EXPECT_TRUE(published[0].empty());

    std::error_code error;
    manager->add_trusted_network(single{ip::make_address("10.0.0.1")}, true, error);
    ASSERT_FALSE(error);
    manager->add_trusted_network(single{ip::make_address("10.0.0.1")}, false, error);
    EXPECT_EQ(error, make_error_code(access_errc::already_exists));
    // Other kinds never equal a single address; IPv6 scope ids tell entries apart.
    manager->add_trusted_network(network_list_address_range{ip::make_address("10.0.0.1"), ip::make_address("10.0.0.1")},
                                 false, error);
    EXPECT_FALSE(error);
    manager->add_trusted_network(network{ip::make_address("10.9.8.7"), 8}, false, error);
    EXPECT_FALSE(error);
    manager->add_trusted_network(single{ip::make_address("fe80::1%1")}, false, error);
    EXPECT_FALSE(error);
    manager->add_trusted_network(single{ip::make_address("fe80::1%2")}, false, error);
    EXPECT_FALSE(error);
    const auto& ranges = published.back();
    ASSERT_EQ(ranges.size(), 5u);
    EXPECT_EQ(ranges[2].first, ip::make_address("10.0.0.0"));
    EXPECT_EQ(ranges[2].last, ip::make_address("10.255.255.255"));

    manager->remove_trusted_network(single{ip::make_address("10.0.0.1")}, false, error);
    EXPECT_EQ(error, make_error_code(access_errc::trusted_network_preset_cannot_be_removed));
    EXPECT_EQ(manager->list_trusted_networks().size(), 5u);
    manager->remove_trusted_network(single{ip::make_address("10.0.0.2")}, true, error);
    EXPECT_EQ(error, make_error_code(access_errc::trusted_network_not_found));
    // Replacing keeps the position and may change the kind.
    trusted_networks_struct_wrapper<network> replacement;
    replacement.network = ip::make_address("192.168.1.77");
    replacement.subnet = 24;
    manager->replace_trusted_networks(single{ip::make_address("10.0.0.1")}, true, replacement, error);
    ASSERT_FALSE(error);
    const auto list = manager->list_trusted_networks();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].index(), 2u);
    EXPECT_EQ(published.back()[0].first, ip::make_address("192.168.1.0"));
    manager->remove_trusted_network(single{ip::make_address("fe80::1%2")}, false, error);
    EXPECT_FALSE(error);
    EXPECT_EQ(manager->list_trusted_networks().size(), 4u);
    EXPECT_EQ(published.size(), 8u);  // the hand-over at load, then one per successful change
}

TEST_F(AccessGroups, TrustedNetworkCommands) {
    namespace tn = kivoshell3::trusted_network;
    const auto entry = [](const char* text) { return s::read_or_throw<tn::entry_parameter>(json::parse(text)); };
    const auto run = [&]<class H, class P>(std::type_identity<H>, P parameter) {
        H handler{tn::context{manager, &project}};
        api::request_context request;
        api::no_result_t none;
        std::error_code error;
        handler(request, std::move(parameter), none, error);
        return error;
    };
    const auto list = [&] {
        tn::list_result result;
        std::error_code error;
        tn::list_handler{tn::context{manager, &project}}({}, {}, result, error);
        json j;
        tn::to_json(j, result);
        return j;
    };
    EXPECT_EQ(list(), json::parse(R"({"total_count":0,"trusted_networks":[]})"));

    // The first kind whose required members read wins.
    EXPECT_EQ(entry(R"({"address":"10.1.2.3","first":"10.0.0.1","last":"10.0.0.9"})").entry.index(), 0u);
    EXPECT_EQ(entry(R"({"first":"10.0.0.1","last":"10.0.0.9","network":"10.0.0.0","subnet":8})").entry.index(), 1u);
    EXPECT_EQ(entry(R"({"network":"10.0.0.0","subnet":255})").entry.index(), 2u);
    for (const char* bad : {R"({"network":"10.0.0.0","subnet":256})", R"({"network":"10.0.0.0","subnet":-1})",
                            R"({"network":"10.0.0.0","subnet":8.0})", R"({"first":"10.0.0.1"})",
                            R"({"address":"10.0.0.1","preset":"yes"})", R"({"address":"not an address"})"})
        EXPECT_THROW(entry(bad), s::exception_with_context) << bad;

    using add = std::type_identity<tn::add_handler>;
    using del = std::type_identity<tn::del_handler>;
    EXPECT_FALSE(run(add{}, entry(R"({"address":"127.0.0.1"})")));
    EXPECT_EQ(run(add{}, entry(R"({"address":"127.0.0.1"})")), make_error_code(access_errc::already_exists));
    EXPECT_EQ(run(add{}, entry(R"({"address":"::1","preset":true})")),
              make_error_code(access_errc::trusted_network_preset_cannot_be_added));
    EXPECT_FALSE(run(add{}, entry(R"({"address":"fe80::1%1"})")));
    EXPECT_EQ(run(del{}, entry(R"({"address":"fe80::1"})")), make_error_code(access_errc::trusted_network_not_found));
    const json two = list();
    EXPECT_EQ(two["total_count"], 2);
    EXPECT_EQ(two["trusted_networks"][0], json::parse(R"({"address":"127.0.0.1","preset":false})"));

    // Replacing keeps the position and may change the kind.
    EXPECT_FALSE(run(
        std::type_identity<tn::replace_handler>{},
        s::read_or_throw<tn::replace_parameter>(json::parse(
            R"({"to_replace":{"address":"127.0.0.1","preset":true},"new_entry":{"network":"127.0.0.0","subnet":8}})"))));
    EXPECT_EQ(list()["trusted_networks"][0], json::parse(R"({"network":"127.0.0.0","preset":false,"subnet":8})"));

    // Preset entries change only in a workspace; the parameter's own preset flag plays no part in finding them.
    project.workspace = true;
    EXPECT_FALSE(run(add{}, entry(R"({"address":"::1","preset":true})")));
    project.workspace = false;
    EXPECT_EQ(run(del{}, entry(R"({"address":"::1","preset":true})")),
              make_error_code(access_errc::trusted_network_preset_cannot_be_removed));
    EXPECT_EQ(list()["total_count"], 3);
    EXPECT_GE(dirty, 3);
    EXPECT_EQ(published.back().size(), 3u);  // the project's trusted ranges follow every change

    // util.istrusted answers the flag the client got when it connected; no client is trusted by default.
    api::request_context request;
    request.client = std::make_shared<client_context>(nullptr, nullptr);
    for (const bool trusted : {false, true}) {
        if (trusted) request.client->set_trusted(true);
        bool answer = !trusted;
        std::error_code error;
        kivoshell3::util::istrusted_handler{}(request, {}, answer, error);
        EXPECT_EQ(answer, trusted);
        EXPECT_FALSE(error);
    }
}

// Writers and readers of one project's access groups at once: every change lands, readers see whole groups.
TEST_F(AccessGroups, ConcurrentChangesAndReads) {
    constexpr int per_writer = 50;
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < per_writer; ++i) {
                const std::string name = "g" + std::to_string(w) + "_" + std::to_string(i);
                std::error_code error;
                manager->create_access_group(name, {}, std::nullopt, nullptr, error);
                manager->modify_access_group(name, item_access_right_list::parse("admin:1"), "x", nullptr, error);
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; i < per_writer; ++i)
            for (const auto& g : list_access_groups(*config)) EXPECT_FALSE(g.name.empty());
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(list_access_groups(*config).size(), 2u * per_writer);
    EXPECT_EQ(audit->records().size(), 4u * per_writer);
}

}  // namespace access_commands_test
