#include <lumo/iosdk/v2/auth.hpp>

#include <string>
#include <utility>
#include <vector>

#include "handle.hpp"
#include "storage.hpp"

namespace lumo::iosdk::v2 {

namespace {

using namespace detail::handle;
using namespace detail::storage;

constexpr guid nil_guid() noexcept { return guid{}; }

}  // namespace

class auth_groupdata::impl {
public:
    v2::guid id = nil_guid();
    std::string groupname;
    std::vector<v2::guid> groups_direct;
    std::vector<v2::guid> groups;
    std::vector<v2::guid> members;
    std::string description;
    auth_attributemap attributes;
    auth_role_access_map roles;
};

auth_groupdata::auth_groupdata() : p_impl(new impl) {}
auth_groupdata::auth_groupdata(const auth_groupdata& other) : p_impl(clone(other.p_impl)) {}
auth_groupdata::auth_groupdata(auth_groupdata&& other) noexcept : p_impl(take(other.p_impl)) {}
auth_groupdata& auth_groupdata::operator=(const auth_groupdata& other) {
    copy_assign(p_impl, other.p_impl);
    return *this;
}
auth_groupdata& auth_groupdata::operator=(auth_groupdata&& other) noexcept {
    move_assign(p_impl, other.p_impl);
    return *this;
}
auth_groupdata::~auth_groupdata() { delete p_impl; }

v2::guid auth_groupdata::guid() const { return p_impl->id; }
void auth_groupdata::guid(v2::guid value) { p_impl->id = value; }
utility::string_view auth_groupdata::groupname() const { return view_of(p_impl->groupname); }
void auth_groupdata::groupname(utility::string_view value) { replace(p_impl->groupname, value); }
utility::data_view<const v2::guid> auth_groupdata::groups_direct() const { return view_of(p_impl->groups_direct); }
void auth_groupdata::groups_direct(utility::data_view<const v2::guid> value) { replace(p_impl->groups_direct, value); }
utility::data_view<const v2::guid> auth_groupdata::groups() const { return view_of(p_impl->groups); }
void auth_groupdata::groups(utility::data_view<const v2::guid> value) { replace(p_impl->groups, value); }
utility::data_view<const v2::guid> auth_groupdata::members() const { return view_of(p_impl->members); }
void auth_groupdata::members(utility::data_view<const v2::guid> value) { replace(p_impl->members, value); }
utility::string_view auth_groupdata::description() const { return view_of(p_impl->description); }
void auth_groupdata::description(utility::string_view value) { replace(p_impl->description, value); }
const auth_attributemap& auth_groupdata::attributes() const { return p_impl->attributes; }
void auth_groupdata::attributes(auth_attributemap value) { p_impl->attributes = std::move(value); }
auth_role_access_map& auth_groupdata::roles() { return p_impl->roles; }
const auth_role_access_map& auth_groupdata::roles() const { return p_impl->roles; }
void auth_groupdata::roles(auth_role_access_map value) { p_impl->roles = std::move(value); }

class auth_userdata::impl {
public:
    v2::guid id = nil_guid();
    std::string username;
    std::vector<v2::guid> groups_direct;
    std::vector<v2::guid> groups;
    io_timestamp last_password_change{};
    std::int64_t password_validity_duration = 0;
    std::string security_token;
    std::string first_name;
    std::string middle_name;
    std::string last_name;
    std::string locale;
    std::string description;
    bool disabled = false;
    auth_attributemap attributes;
    auth_network_trust_requirement network_trust_requirement = auth_network_trust_requirement::untrusted;
    bool mfa_enabled = false;
    bool missing_recovery_keys = false;
};

auth_userdata::auth_userdata() : p_impl(new impl) {}
auth_userdata::auth_userdata(const auth_userdata& other) : p_impl(clone(other.p_impl)) {}
auth_userdata::auth_userdata(auth_userdata&& other) noexcept : p_impl(take(other.p_impl)) {}
auth_userdata& auth_userdata::operator=(const auth_userdata& other) {
    copy_assign(p_impl, other.p_impl);
    return *this;
}
auth_userdata& auth_userdata::operator=(auth_userdata&& other) noexcept {
    move_assign(p_impl, other.p_impl);
    return *this;
}
auth_userdata::~auth_userdata() { delete p_impl; }

v2::guid auth_userdata::guid() const { return p_impl->id; }
void auth_userdata::guid(v2::guid value) { p_impl->id = value; }
utility::string_view auth_userdata::username() const { return view_of(p_impl->username); }
void auth_userdata::username(utility::string_view value) { replace(p_impl->username, value); }
utility::data_view<const v2::guid> auth_userdata::groups_direct() const { return view_of(p_impl->groups_direct); }
void auth_userdata::groups_direct(utility::data_view<const v2::guid> value) { replace(p_impl->groups_direct, value); }
utility::data_view<const v2::guid> auth_userdata::groups() const { return view_of(p_impl->groups); }
void auth_userdata::groups(utility::data_view<const v2::guid> value) { replace(p_impl->groups, value); }
io_timestamp auth_userdata::last_password_change() const { return p_impl->last_password_change; }
void auth_userdata::last_password_change(io_timestamp value) { p_impl->last_password_change = value; }
std::int64_t auth_userdata::password_validity_duration() const { return p_impl->password_validity_duration; }
void auth_userdata::password_validity_duration(std::int64_t value) { p_impl->password_validity_duration = value; }
utility::string_view auth_userdata::security_token() const { return view_of(p_impl->security_token); }
void auth_userdata::security_token(utility::string_view value) { replace(p_impl->security_token, value); }
utility::string_view auth_userdata::first_name() const { return view_of(p_impl->first_name); }
void auth_userdata::first_name(utility::string_view value) { replace(p_impl->first_name, value); }
utility::string_view auth_userdata::middle_name() const { return view_of(p_impl->middle_name); }
void auth_userdata::middle_name(utility::string_view value) { replace(p_impl->middle_name, value); }
utility::string_view auth_userdata::last_name() const { return view_of(p_impl->last_name); }
void auth_userdata::last_name(utility::string_view value) { replace(p_impl->last_name, value); }
utility::string_view auth_userdata::locale() const { return view_of(p_impl->locale); }
void auth_userdata::locale(utility::string_view value) { replace(p_impl->locale, value); }
utility::string_view auth_userdata::description() const { return view_of(p_impl->description); }
void auth_userdata::description(utility::string_view value) { replace(p_impl->description, value); }
bool auth_userdata::disabled() const { return p_impl->disabled; }
void auth_userdata::disabled(bool value) { p_impl->disabled = value; }
auth_attributemap& auth_userdata::attributes() { return p_impl->attributes; }
const auth_attributemap& auth_userdata::attributes() const { return p_impl->attributes; }
void auth_userdata::attributes(auth_attributemap value) { p_impl->attributes = std::move(value); }
auth_network_trust_requirement auth_userdata::network_trust_requirement() const {
    return p_impl->network_trust_requirement;
}
void auth_userdata::network_trust_requirement(auth_network_trust_requirement value) {
    p_impl->network_trust_requirement = value;
}
bool auth_userdata::mfa_enabled() const { return p_impl->mfa_enabled; }
void auth_userdata::mfa_enabled(bool value) { p_impl->mfa_enabled = value; }
bool auth_userdata::missing_recovery_keys() const { return p_impl->missing_recovery_keys; }
void auth_userdata::missing_recovery_keys(bool value) { p_impl->missing_recovery_keys = value; }

}  // namespace lumo::iosdk::v2
