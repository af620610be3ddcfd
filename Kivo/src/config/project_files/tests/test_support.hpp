#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include <lumo/utils/serialization.hpp>

#include <config_failure.hpp>

namespace lumo::kivo::testing {

// One frame of a failed read, flattened for comparison: path element ("" for none, a member name, or
// "[i]"), reason text and expected text.
struct frame_view {
    std::string path;
    std::string reason;
    std::string expected;
    friend bool operator==(const frame_view&, const frame_view&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const frame_view& f) {
    return os << "{" << f.path << ", " << f.reason << ", " << f.expected << "}";
}

inline std::vector<frame_view> frames_of(const lumo::serialization::deserialization_context& ctx) {
    std::vector<frame_view> out;
    for (const auto& frame : ctx) {
        const auto* f = std::get_if<lumo::serialization::error_frame>(&frame);
        if (!f) {
            out.push_back({"<alternatives>", "", ""});
            continue;
        }
        std::string path;
        if (f->is_member()) path = f->member();
        if (f->is_index()) path = "[" + std::to_string(f->index()) + "]";
        out.push_back({path, std::string(lumo::serialization::to_string(f->reason)), std::string(f->expected)});
    }
    return out;
}

// Runs `read` and returns the frames of the exception_with_context it must throw.
inline std::vector<frame_view> failure_of(const std::function<void()>& read) {
    try {
        read();
    } catch (const lumo::serialization::exception_with_context& e) {
        return frames_of(e.context());
    }
    ADD_FAILURE() << "the read did not fail";
    return {};
}

// Runs `read`, which must fail, and checks the member and index path to the failing value and its frame.
inline void expect_failure_at(const std::function<void()>& read, std::string_view path, const frame_view& leaf) {
    const auto ctx = failure_context(read);
    if (ctx.empty()) return;
    EXPECT_EQ(lumo::kivo::error_path(ctx), path);
    EXPECT_EQ(frames_of(ctx).back(), leaf);
}

// The innermost frame: the value that was wrong.
inline frame_view leaf_of(const std::function<void()>& read) {
    auto frames = failure_of(read);
    return frames.empty() ? frame_view{} : frames.back();
}

// The member and index path from the root, e.g. "statements/[0]/conditions/[1]".
inline std::string path_of(const std::function<void()>& read) {
    std::string out;
    for (const auto& f : failure_of(read))
        if (!f.path.empty() && f.path != "<alternatives>") out += (out.empty() ? "" : "/") + f.path;
    return out;
}

}  // namespace lumo::kivo::testing
