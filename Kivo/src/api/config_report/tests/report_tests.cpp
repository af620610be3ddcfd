#include <lumo/kivo/access/access_config.hpp>
#include <lumo/kivo/config_report/config_report.hpp>
#include <lumo/kivo/project_files/project_config.hpp>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "read_failure.hpp"

namespace {

using test_support::parse;

// The lines of the report of a failed read that name places and errors (type lines are left out: they
// spell the standard library's own type names).
std::vector<std::string> report_outline(const char* document, bool project, lumo::kivo::reported_error& slot) {
    std::ostringstream out;
    try {
        if (project)
            lumo::kivo::versioned_config_storage<lumo::kivo::project_config_tag, 1>::from_json(parse(document));
        else
            lumo::kivo::versioned_config_storage<lumo::kivo::access_config_tag, 0>::from_json(parse(document));
        ADD_FAILURE() << "read succeeded: " << document;
    } catch (...) {
        lumo::kivo::print_exception(out, std::current_exception(), &slot);
    }
    std::vector<std::string> outline;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);)
        if (line.find("type     :") == std::string::npos) outline.push_back(line);
    return outline;
}

TEST(ReadFailureReport, RealRecordsPrintTheirTree) {
    lumo::kivo::reported_error slot;
    const std::vector<std::string> project{
        "  <ROOT>",
        "   │ expected : object",
        "   └┬ property \"http\"",
        "     │ expected : object",
        "     └┬ property \"cors\"",
        "       │ expected : object",
        "       └┬ property \"origins\"",
        "         └┬ index 2",
        "           │ given    : string",
        "           │ error    : invalid value",
    };
    EXPECT_EQ(report_outline(R"({"version": 1, "http": {"cors": {"origins": ["a", "b", "c\r\nX: 1"]}}})", true, slot),
              project);
    const auto& error = slot.plugin()->error;
    EXPECT_EQ(error.code(), 14);
    EXPECT_EQ(error.diagnostics().get("property_path"),
              lumo::iosdk::v2::io_value(std::string_view("http.cors.origins[2]")));
    EXPECT_EQ(error.diagnostics().get("expected_root_type"),
              lumo::iosdk::v2::io_value(std::string_view("lumo::kivo::versioned_config_storage<lumo::kivo::"
                                                         "project_config_tag, 1>::type")));

    const std::vector<std::string> access{
        "  <ROOT>",
        "   │ expected : object",
        "   └┬ property \"trusted_networks\"",
        "     └┬ index 0",
        "       ├─┬ Variant slot #0",
        "       ┊  │ expected : object",
        "       ┊  └┬ property \"address\"",
        "       ┊    │ error    : missing struct member",
        "       ├─┬ Variant slot #1",
        "       ┊  │ expected : object",
        "       ┊  └┬ property \"first\"",
        "       ┊    │ error    : missing struct member",
        "       ├─┬ Variant slot #2",
        "       ┊  │ expected : object",
        "       ┊  └┬ property \"subnet\"",
        "       ┊    │ given    : number",
        "       ┊    │ error    : value out of range",
    };
    EXPECT_EQ(
        report_outline(R"({"version": 0, "trusted_networks": [{"network": "10.0.0.0", "subnet": 300}]})", false, slot),
        access);
    // The variant frame hides the path below it; the path up to the entry stays.
    EXPECT_EQ(slot.plugin()->error.diagnostics().get("property_path"),
              lumo::iosdk::v2::io_value(std::string_view("trusted_networks[0]")));
}

}  // namespace
