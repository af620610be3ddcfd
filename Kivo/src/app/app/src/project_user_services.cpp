#include "project_user_services.hpp"

#include <mutex>
#include <system_error>

#include <lumo/kivo/project/project.hpp>

namespace lumo::kivo {

namespace {

class hosted_project_users final : public project_users {
public:
    explicit hosted_project_users(std::weak_ptr<Project> project) : project_(std::move(project)) {}

    authentication_manager* manager() const override {
        const auto p = project_.lock();
        return p ? p->auth_manager() : nullptr;
    }
    initial_user_config initial_users() const override {
        const auto p = project_.lock();
        if (!p) return {};
        auto& slot = p->initial_users_config();
        std::lock_guard lock(slot.mutex);
        return slot.config;
    }
    void replace_initial_users(initial_user_config::initial_config config) override {
        const auto p = project_.lock();
        if (!p) throw std::system_error(std::make_error_code(std::errc::operation_canceled));
        {
            auto& slot = p->initial_users_config();
            std::lock_guard lock(slot.mutex);
            slot.config.initial_users = std::move(config);
        }
        p->mark_config_dirty(config_file::initial_users);
    }
    std::shared_ptr<records::record_sink> audit() const override {
        const auto p = project_.lock();
        return p ? p->records() : nullptr;
    }

private:
    std::weak_ptr<Project> project_;
};

}  // namespace

std::shared_ptr<project_users> project_users_of(api::project_services& services) {
    auto* project = dynamic_cast<Project*>(&services);
    if (!project) return nullptr;
    return std::make_shared<hosted_project_users>(project->weak_from_this());
}

}  // namespace lumo::kivo
