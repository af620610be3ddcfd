#pragma once

// What a failed configuration read reported: the reason and texts of the innermost frame and the path.

#include <functional>
#include <string>

#include <lumo/kivo/config_record/versioned_config.hpp>

namespace test_support {

struct failure {
    bool thrown = false;
    std::string reason;    // name of the innermost frame's reason
    std::string path;      // e.g. access_groups[0].access_rights.admin[0]
    std::string expected;  // expected text of the innermost frame
    std::string root_type_fragment;
    lumo::serialization::deserialization_context context;
};

inline failure read_failure(const std::function<void()>& read) {
    failure f;
    try {
        read();
    } catch (const lumo::serialization::exception_with_context& e) {
        f.thrown = true;
        f.path = lumo::kivo::error_path(e.context());
        if (const auto* inner = lumo::kivo::innermost_frame(e.context())) {
            f.reason = std::string(lumo::serialization::to_string(inner->reason));
            f.expected = std::string(inner->expected);
        }
        f.context = e.context();
    }
    return f;
}

inline lumo::json parse(const char* text) { return lumo::json::parse(text); }

}  // namespace test_support
