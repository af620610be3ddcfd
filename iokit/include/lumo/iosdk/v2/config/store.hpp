#pragma once

// The configuration values of one plug-in instance and the outcome of checking them.
//
// Both classes are handles holding one pointer to a record that only the library creates, copies and frees;
// copies are deep, and a moved-from object may only be destroyed, assigned to, copied or moved.

#include <cstdint>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2::config {

// Option key to value. Keys are exact byte strings ordered as unsigned bytes, the shorter first when one is a
// prefix of the other. The store accepts any key and any value; checking is the plug-in's business.
class LUMO_IOSDK_API store {
public:
    class impl;

    store();
    store(const store& other);
    store(store&& other) noexcept;
    store& operator=(const store& other);
    store& operator=(store&& other) noexcept;
    ~store();

    // Inserts the key or replaces its value.
    void set(utility::string_view key, io_value value);
    // True when the key was present.
    bool remove(utility::string_view key);
    bool has(utility::string_view key) const;
    // The empty value when the key is absent.
    io_value get(utility::string_view key) const;
    io_value get(utility::string_view key, const io_value& default_value) const;
    // Views of the keys in ascending order; each stays valid while its key is stored and the store is neither
    // assigned nor destroyed.
    utility::array<utility::string_view> keys() const;

private:
    impl* impl_;
};

// The issues a plug-in finds in a configuration, in the order it adds them.
class LUMO_IOSDK_API verification_result {
public:
    class impl;

    enum class severity_type : std::int32_t {
        none = 0,
        // Ignored or left unverified.
        warning = 1,
        // Wrong: missing, of the wrong type, out of range, not an allowed value.
        error = 2,
    };

    struct issue_type {
        severity_type severity = severity_type::none;
        utility::string message;
        // Empty for an issue of the whole configuration.
        utility::array<utility::string> option_keys;
    };

    verification_result();
    verification_result(const verification_result& other);
    verification_result(verification_result&& other) noexcept;
    verification_result& operator=(const verification_result& other);
    verification_result& operator=(verification_result&& other) noexcept;
    ~verification_result();

    // Appended as given: no check and no merging.
    void add_issue(issue_type issue);
    // Independent copies of the issues naming the key, in the order added.
    utility::array<issue_type> issues_for_option(utility::string_view key) const;
    // The gravest severity among the issues naming the key; none when no issue names it.
    severity_type severity_for_option(utility::string_view key) const;

    issue_type* begin();
    issue_type* end();
    const issue_type* begin() const;
    const issue_type* end() const;
    const issue_type* cbegin() const;
    const issue_type* cend() const;

private:
    impl* impl_;
};

}  // namespace lumo::iosdk::v2::config
