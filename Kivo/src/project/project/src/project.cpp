#include <lumo/kivo/project/project.hpp>

namespace lumo::kivo {

std::shared_ptr<Project> Project::create(settings s, const manager_with_logger& logger,
                                         std::shared_ptr<records::record_sink> records,
                                         std::shared_ptr<shared_item_config> item_config,
                                         authentication_manager* auth_manager) {
    auto project = std::make_shared<Project>(private_tag{}, std::move(s), std::move(item_config), auth_manager);
    io_server::options opts;
    opts.parallel_extension_connect = project->settings_.parallel_extension_connect;
    opts.call_timeout = project->settings_.call_timeout;
    opts.update_executor = project->settings_.update_executor;
    project->io_server_ = std::make_shared<kivo::io_server>(std::weak_ptr<const io_server_host>(project), logger,
                                                            std::move(records), project->item_config_, opts);
    return project;
}

Project::Project(private_tag, settings s, std::shared_ptr<shared_item_config> item_config,
                 authentication_manager* auth_manager)
    : settings_(std::move(s)), item_config_(std::move(item_config)), auth_manager_(auth_manager) {
    if (!item_config_) item_config_ = std::make_shared<shared_item_config>();
}

Project::~Project() { stop(); }

item_access_right_list Project::get_default_item_access() const {
    std::lock_guard lock(access_mutex_);
    return settings_.default_item_access;
}

void Project::set_default_item_access(item_access_right_list rights) {
    std::lock_guard lock(access_mutex_);
    settings_.default_item_access = std::move(rights);
}

item_access_right_list Project::get_group_rights(std::string_view group, std::error_code& error) const {
    std::lock_guard lock(access_mutex_);
    const auto it = access_groups_.find(group);
    if (it == access_groups_.end()) {
        error = std::make_error_code(std::errc::no_such_file_or_directory);
        return {};
    }
    return it->second;
}

void Project::set_access_group_rights(std::map<std::string, item_access_right_list, std::less<>> groups) {
    std::lock_guard lock(access_mutex_);
    access_groups_ = std::move(groups);
}

item_subscription Project::subscribe_item(std::string_view alias, std::shared_ptr<subscriber> s) {
    io_server_->add_subscriber(alias, s);
    return item_subscription(io_server_, std::string(alias), std::move(s));
}

std::vector<item_subscription> Project::subscribe_items(
    std::vector<std::pair<std::string, std::shared_ptr<subscriber>>> entries) {
    io_server_->queue_subscriptions(entries);
    std::vector<item_subscription> handles;
    handles.reserve(entries.size());
    for (auto& [alias, s] : entries) handles.emplace_back(io_server_, std::move(alias), std::move(s));
    return handles;
}

void Project::start() { io_server_->start_worker(); }

void Project::stop() {
    if (!io_server_) return;
    io_server_->stop_worker();
    io_server_->remove_all_sources();
}

}  // namespace lumo::kivo
