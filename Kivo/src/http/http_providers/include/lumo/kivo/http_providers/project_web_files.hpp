#pragma once

// A loaded project's web files under "/<project>/": the files of its assets area, with the project's security
// headers and its CORS and private-network answers on every response of the project's path.

#include <lumo/kivo/project_files/project_config.hpp>
#include <lumo/kivo/virtfs/fs_node.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace lumo::kivo {

using project_http_settings = project_config_v0::http_t;

// What the web files of one loaded project need: where its assets are and its "http" settings. The hosting side
// makes a new one each time the project is loaded, so a reload is told apart from the load before it.
struct project_site {
    std::filesystem::path assets_directory;
    project_http_settings http;
};

// The loaded projects as the web server sees them.
class project_site_lookup {
public:
    virtual ~project_site_lookup() = default;
    // The loaded project named exactly `name`, or null.
    virtual std::shared_ptr<const project_site> find_project_site(std::string_view name) const = 0;
};

// The sites of the loaded projects, made once per loaded project: `find_owner` names the loaded project (any object
// that lives exactly as long as that load), `describe` reads its site. A project loaded again is a new owner, so
// its site is read anew; an unloaded project has none.
class project_site_cache final : public project_site_lookup {
public:
    using owner_finder = std::function<std::shared_ptr<void>(std::string_view name)>;
    using site_reader = std::function<project_site(const std::shared_ptr<void>& owner)>;

    project_site_cache(owner_finder find_owner, site_reader describe);

    std::shared_ptr<const project_site> find_project_site(std::string_view name) const override;

private:
    struct entry {
        std::weak_ptr<void> owner;
        std::shared_ptr<const project_site> site;
    };
    const owner_finder find_owner_;
    const site_reader describe_;
    mutable std::mutex mutex_;
    mutable std::map<std::string, entry, std::less<>> entries_;
};

// True for the names of the root's fixed children ("api", ".webui", ".system", ".upnp", ".download", ".upload"):
// a project of such a name would replace that node, so loading it is refused.
bool is_reserved_project_name(std::string_view name) noexcept;

class project_http_fs_provider : public web::server::http::virtfs::fs_node {
public:
    project_http_fs_provider(std::string name, std::filesystem::path assets_directory,
                             web::server::http::content_policy policy, project_http_settings http);

    unsigned serve(const web::server::http::url_path& path, const web::server::http::request_header& request,
                   web::server::http::response_variant& response) override;
    bool route(const web::server::http::url_path& path, const web::server::http::request_header& request,
               web::server::http::response_header& response) override;

    const project_http_settings& http_settings() const noexcept { return http_; }

private:
    const project_http_settings http_;
    const std::string content_security_policy_;  // built once from the settings; empty for none
};

}  // namespace lumo::kivo
