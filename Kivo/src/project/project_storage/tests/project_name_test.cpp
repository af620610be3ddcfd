#include <lumo/kivo/project_storage/project_name.hpp>

#include <string>

#include <gtest/gtest.h>

#include <lumo/kivo/project_errors/project_errors.hpp>

namespace {

using lumo::kivo::is_valid_name;
using lumo::kivo::project_directory_of;

struct name_case {
    std::string name;
    bool valid;
};

TEST(project_name, table_of_names) {
    const name_case cases[] = {
        {"demo", true},        {"plant 1-a.b", true},
        {"demo.", true},       {"a..b", true},
        {"Ünïcode", true},     {"", false},
        {".", false},          {"..", false},
        {"...", false},        {".hidden", false},
        {".workspace", false}, {"x/demo", false},
        {"demo/", false},      {"/demo", false},
        {"x\\demo", false},    {"demo\\", false},
        {"a<b", false},        {"a>b", false},
        {"C:demo", false},     {std::string("de\0mo", 5), false},
        {"tab\there", false},  {"line\nbreak", false},
        {"del\x7f", false},    {"../demo", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "name \"" << c.name << "\"");
        EXPECT_EQ(is_valid_name(c.name), c.valid);

        std::error_code ec = make_error_code(lumo::kivo::project_errc::in_use);
        const auto folder = project_directory_of("/srv/projects", c.name, ec);
        if (c.valid) {
            EXPECT_FALSE(ec);
            EXPECT_EQ(folder.parent_path(), std::filesystem::path("/srv/projects"));
            EXPECT_EQ(folder.filename().string(), c.name);
        } else {
            EXPECT_EQ(ec, lumo::kivo::project_errc::invalid_name);
            EXPECT_EQ(ec.category().name(), std::string("lumo:kivo:project"));
            EXPECT_EQ(ec.value(), 12);
            EXPECT_TRUE(folder.empty());
        }
    }
}

TEST(project_name, projects_directory_with_trailing_separator_or_dots) {
    std::error_code ec;
    EXPECT_EQ(project_directory_of("/srv/projects/", "demo", ec), std::filesystem::path("/srv/projects/demo"));
    EXPECT_FALSE(ec);
    EXPECT_EQ(project_directory_of("/srv/x/../projects/.", "demo", ec), std::filesystem::path("/srv/projects/demo"));
    EXPECT_FALSE(ec);
    EXPECT_EQ(project_directory_of("projects", "demo", ec), std::filesystem::path("projects/demo"));
    EXPECT_FALSE(ec);
}

}  // namespace
