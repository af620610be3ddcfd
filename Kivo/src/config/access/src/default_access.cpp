#include <lumo/kivo/access/default_access.hpp>

#include <initializer_list>
#include <string_view>
#include <utility>

namespace lumo::kivo {
namespace {

using api::access_value;
using entry_t = access_config::api_acl_t::api_acl_entry_t;

void add(access_config::api_acl_t& acl, access_value default_value, std::initializer_list<std::string_view> groups,
         std::initializer_list<std::string_view> paths) {
    entry_t entry;
    entry.default_ = default_value;
    for (const auto group : groups) entry.groups.emplace(std::string(group), access_value::allow);
    for (const auto path : paths) acl.root.insert_or_assign(std::string(path), entry);
}

access_config::api_acl_t build_default_api_acl() {
    access_config::api_acl_t acl;
    add(acl, access_value::inherit, {"admin"},
        {"accessgroup", "alarm", "cert", "kivo", "db", "io_extension", "item", "method", "projectconfig", "recorder",
         "user", "session", "thread", "trend", "trend2", "trusted_network", "usergroup"});
    add(acl, access_value::inherit, {"admin", "auditor"}, {"audit"});
    add(acl, access_value::initial, {"admin"}, {"recipe.template"});
    add(acl, access_value::inherit, {"@user"},
        {"recipe",
         "accessgroup.list",
         "accessgroup.get",
         "alarm.acknowledge",
         "alarm.acknowledge_all",
         "alarm.acknowledge_groups",
         "alarm.get",
         "alarm.get_groups",
         "alarm.historic",
         "alarm.list",
         "alarm.live",
         "alarm.query",
         "audit.custom",
         "cert.get",
         "cert.inspect",
         "cert.list",
         "db.prepared.execute",
         "item.get",
         "item.list",
         "method.get",
         "method.list",
         "projectconfig.get",
         "recipe.template.get",
         "recipe.template.list",
         "recorder.record_now",
         "recorder.start",
         "recorder.stop",
         "user.clear_data",
         "user.generate_recovery_keys",
         "user.info",
         "user.logout",
         "user.mfa_reset",
         "user.mfa_setup",
         "user.relogin",
         "user.relogin_cancel",
         "user.set_data",
         "user.setlang",
         "user.setpw",
         "user.token",
         "thread.create",
         "thread.get",
         "thread.list",
         "thread.reply.create",
         "thread.reply.get",
         "thread.reply.list",
         "trend.get",
         "trend.info",
         "trend.list",
         "trend.query",
         "trend.subscribe",
         "trend.unsubscribe",
         "trend2.info",
         "trend2.query",
         "trend2.subscribe",
         "trend2.unsubscribe",
         "usergroup.get",
         "usergroup.list"});
    add(acl, access_value::inherit, {"@nousers"}, {"user.add", "user.create_initial", "usergroup.add"});
    add(acl, access_value::inherit, {"@nousers", "@user"}, {"user.password_requirements"});
    add(acl, access_value::allow, {},
        {"acl.test", "kivo.info", "kivo.now", "io", "user.auth", "user.initialize", "user.login", "user.mfa_verify",
         "user.realms", "util.islocal", "util.istrusted"});
    add(acl, access_value::deny, {}, {"user.impersonate", "user.login_list"});
    add(acl, access_value::inherit, {}, {"fs", "user.list"});
    acl.defaults_version = 19;
    return acl;
}

}  // namespace

const access_config::api_acl_t& default_api_acl() {
    static const access_config::api_acl_t acl = build_default_api_acl();
    return acl;
}

access_config make_default_access_config() {
    access_config record;
    record.api_acl = default_api_acl();
    return record;
}

}  // namespace lumo::kivo
