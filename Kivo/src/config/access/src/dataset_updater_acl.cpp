#include <lumo/kivo/access/dataset_updater_acl.hpp>

#include <limits>
#include <vector>

namespace lumo::kivo {

namespace {

using api::access_value;
using acl_t = access_config::api_acl_t;

// One built-in rule: a default access for a path, or a grant of a group on it.
struct default_acl_rule {
    std::string_view path;
    std::string_view group;  // empty: a default rule
    access_value value = access_value::allow;
};

default_acl_rule grant(std::string_view group, std::string_view path) { return {path, group}; }
default_acl_rule allow_all(std::string_view path) { return {path, {}}; }

void apply(acl_t& acl, const default_acl_rule& rule) {
    auto it = acl.root.find(rule.path);
    if (it == acl.root.end()) it = acl.root.emplace(std::string(rule.path), acl_t::api_acl_entry_t{}).first;
    auto& entry = it->second;
    if (rule.group.empty())
        entry.default_ = rule.value;
    else if (entry.groups.find(rule.group) == entry.groups.end())
        entry.groups.emplace(std::string(rule.group), rule.value);
}

void apply(acl_t& acl, const std::vector<default_acl_rule>& rules) {
    for (const auto& rule : rules) apply(acl, rule);
}

// An entry whose default is inherit and whose one grant is `group` with `value`.
bool only_grant(const acl_t::api_acl_entry_t& entry, std::string_view group, access_value value) {
    if (entry.default_ != access_value::inherit || entry.groups.size() != 1) return false;
    const auto& [name, access] = *entry.groups.begin();
    return name == group && access == value;
}

void run_step(acl_t& acl, std::int64_t from) {
    switch (from) {
        case 0:
            apply(acl, {grant("@user", "alarm.query"), grant("@user", "recorder.record_now"),
                        grant("@user", "recorder.start"), grant("@user", "recorder.stop"), grant("admin", "thread"),
                        grant("@user", "thread.create"), grant("@user", "thread.get"), grant("@user", "thread.list"),
                        grant("@user", "thread.reply.create"), grant("@user", "thread.reply.get"),
                        grant("@user", "thread.reply.list"), grant("admin", "trend2"), grant("@user", "trend2.info"),
                        grant("@user", "trend2.query"), grant("@user", "trend2.subscribe")});
            break;
        case 1:
            apply(acl, {grant("@user", "recorder.record_now"), grant("@user", "recorder.start"),
                        grant("@user", "recorder.stop")});
            break;
        case 2:
            acl.root.erase(std::string("acl"));
            break;
        case 3:
            apply(acl, {grant("@user", "trend2.unsubscribe")});
            break;
        case 4:
            apply(acl, {grant("admin", "audit"), grant("auditor", "audit"), grant("@user", "audit.custom")});
            break;
        case 5: {
            // The old built-in rule made file access admin-only; a list that still holds exactly that loses it.
            auto it = acl.root.find(std::string_view("fs"));
            if (it != acl.root.end() && only_grant(it->second, "admin", access_value::allow)) it->second.groups.clear();
            break;
        }
        case 6:
            apply(acl, {allow_all("user.realms")});
            break;
        case 7:
            apply(acl, {allow_all("kivo.now")});
            break;
        case 8:
            apply(acl, {grant("admin", "session")});
            break;
        case 9:
            apply(acl, {grant("admin", "trusted_network")});
            break;
        case 10:
            apply(acl,
                  {grant("@user", "user.mfa_reset"), grant("@user", "user.mfa_setup"), allow_all("user.mfa_verify")});
            break;
        case 11:
            apply(acl, {allow_all("session.info")});
            break;
        case 12:
            apply(acl, {grant("admin", "cert"), grant("@user", "cert.get"), grant("@user", "cert.list"),
                        grant("@user", "user.relogin"), grant("@user", "user.relogin_cancel")});
            break;
        case 13:
            apply(acl, {allow_all("util.istrusted")});
            break;
        case 14:
            apply(acl, {allow_all("acl.test")});
            break;
        case 15: {
            auto it = acl.root.find(std::string_view("user.list"));
            if (it != acl.root.end()) it->second.default_ = access_value::inherit;
            apply(acl, {allow_all("user.login_list")});
            break;
        }
        case 16:
            apply(acl, {grant("@user", "cert.inspect")});
            break;
        case 17:
            apply(acl, {grant("@user", "user.generate_recovery_keys")});
            break;
        case 18:
            for (const std::string_view path : {"user.add", "usergroup.add"}) {
                auto it = acl.root.find(path);
                if (it != acl.root.end() && only_grant(it->second, "@nousers", access_value::allow)) acl.root.erase(it);
            }
            apply(acl, {grant("@nousers", "user.create_initial"), allow_all("user.initialize")});
            break;
    }
}

}  // namespace

std::int64_t dataset_updater_acl::get_version() {
    std::lock_guard lock(config_->mutex);
    return config_->config.api_acl.defaults_version.value_or(std::numeric_limits<std::int64_t>::min());
}

void dataset_updater_acl::set_version(std::int64_t version) {
    std::lock_guard lock(config_->mutex);
    config_->config.api_acl.defaults_version = version;
}

bool dataset_updater_acl::can_update(std::int64_t version) { return static_cast<std::uint64_t>(version) < 19; }

std::int64_t dataset_updater_acl::next_version(std::int64_t version) {
    if (version > 18) return -1;
    return version == 0 ? 2 : version + 1;
}

std::int64_t dataset_updater_acl::update(std::int64_t version) {
    if (version < 0 || version > 18) return -1;
    {
        std::lock_guard lock(config_->mutex);
        run_step(config_->config.api_acl, version);
    }
    return version <= 1 ? 2 : version + 1;
}

}  // namespace lumo::kivo
