#include <algorithm>

#include <lumo/kivo/project_commands/project_commands.hpp>
#include <lumo/kivo/project_errors/project_command_errors.hpp>

namespace lumo::kivo::kivoshell3::project::autostart {

namespace {

lumo::json entry_json(const autostart_entry_t& entry) {
    lumo::json j;
    to_json(j, entry);
    return j;
}

// Paths count by presence when filtered, and sort absent first, then by text.
const list_members<autostart_entry_t>& autostart_members() {
    static const list_members<autostart_entry_t> table = [] {
        list_members<autostart_entry_t> t;
        t.push_back(member("name", &autostart_entry_t::name));
        list_member<autostart_entry_t> path{"path", "path", {}, {}, {}};
        path.custom_compare = [](const autostart_entry_t& e, const sql_column_filter::clause& clause) {
            member_value v;
            v.kind = member_kind::presence;
            v.present = e.path.has_value();
            return kivoshell3::compare(v, clause);
        };
        path.custom_order = [](const autostart_entry_t& a, const autostart_entry_t& b) {
            if (a.path.has_value() != b.path.has_value()) return a.path.has_value() ? 1 : -1;
            if (!a.path) return 0;
            const int c = a.path->compare(*b.path);
            return (c > 0) - (c < 0);
        };
        t.push_back(std::move(path));
        return t;
    }();
    return table;
}

}  // namespace

list_result select_entries(std::vector<autostart_entry_t> entries, const filter_parameters& parameters) {
    auto page = apply_filter_parameters(std::move(entries), autostart_members(), parameters);
    list_result result;
    result.total_count = page.total_count;
    result.projects = std::move(page.records);
    return result;
}

void add_handler::operator()(const api::request_context& request, autostart_entry_t entry, api::no_result_t&,
                             std::error_code& error) const {
    error = host->change_autostart([&entry](std::vector<autostart_entry_t>& entries) -> std::error_code {
        for (const auto& e : entries)
            if (e.name == entry.name) return make_error_code(project_errc::autostart_already_exists);
        entries.push_back(entry);
        return {};
    });
    if (error) return;
    host->audit(request, "autostartAdd", {{"version", 0u}, {"created_object", entry_json(entry)}});
}

void del_handler::operator()(const api::request_context& request, std::string name, api::no_result_t&,
                             std::error_code& error) const {
    error = host->change_autostart([&name](std::vector<autostart_entry_t>& entries) -> std::error_code {
        if (std::erase_if(entries, [&name](const autostart_entry_t& e) { return e.name == name; }) == 0)
            return make_error_code(project_errc::autostart_not_found);
        return {};
    });
    if (error) return;
    // One element, whatever number of entries carried the name.
    host->audit(request, "autostartRemove",
                {{"version", 0u}, {"deleted_objects", lumo::json::array({entry_json({name, std::nullopt})})}});
}

void get_handler::operator()(const api::request_context&, std::string name, autostart_entry_t& result,
                             std::error_code& error) const {
    for (auto& e : host->autostart_entries())
        if (e.name == name) {
            result = std::move(e);
            return;
        }
    error = make_error_code(project_errc::autostart_not_found);
}

void list_handler::operator()(const api::request_context&, filter_parameters parameters, list_result& result,
                              std::error_code&) const {
    result = select_entries(host->autostart_entries(), parameters);
}

void set_handler::operator()(const api::request_context& request, autostart_entry_t entry, api::no_result_t&,
                             std::error_code& error) const {
    std::optional<autostart_entry_t> old;
    for (auto& e : host->autostart_entries())
        if (e.name == entry.name) {
            old = std::move(e);
            break;
        }
    error = host->change_autostart([&entry](std::vector<autostart_entry_t>& entries) -> std::error_code {
        for (auto& e : entries)
            if (e.name == entry.name) {
                e.path = entry.path;
                return {};
            }
        return make_error_code(project_errc::autostart_not_found);
    });
    if (error || !old) return;
    host->audit(request, "autostartModify",
                {{"version", 0u}, {"old_object", entry_json(*old)}, {"new_object", entry_json(entry)}});
}

}  // namespace lumo::kivo::kivoshell3::project::autostart
