#pragma once

// The configuration form a plug-in declares: categories of options, each option with its key, labels, value
// type or default value and optional closed list of allowed values, and the certificate slots it needs.
//
// Every class is a handle holding one pointer to a record that only the library creates, copies and frees.
// A moved-from object has no record and may only be destroyed, assigned to, copied or moved. Views returned by
// accessors point into the record: they stay valid while the object lives and is neither changed nor assigned.
//
// Keys and names are compared as exact byte strings (same length, same bytes); lookups scan in list order and
// the first match wins.

#include <cstdint>
#include <string_view>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/io_value.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2::config {

enum class option_options : std::uint32_t {
    // The server keeps the values of such options (passwords, secrets) in protected form.
    obfuscated = 1,
};

class LUMO_IOSDK_API option {
public:
    class impl;

    // One allowed value, as plug-ins fill it themselves.
    struct value_option {
        utility::string display_value;
        utility::string description;
        io_value value;
    };

    // Without a default: the option is mandatory.
    option(utility::string_view key, utility::string_view display_name, utility::string_view description,
           io_data_type::basic_types value_type, utility::data_view<const value_option> options = {});
    // With a default value (which may be empty): the option is optional and takes its value type from it.
    option(utility::string_view key, utility::string_view display_name, utility::string_view description,
           io_value default_value, utility::data_view<const value_option> options = {});
    option(utility::string_view key, utility::string_view display_name, utility::string_view description,
           io_data_type::basic_types value_type, utility::enum_bitset<option_options> flags,
           utility::data_view<const value_option> options = {});
    option(utility::string_view key, utility::string_view display_name, utility::string_view description,
           io_value default_value, utility::enum_bitset<option_options> flags,
           utility::data_view<const value_option> options = {});
    option(const option& other);
    option(option&& other) noexcept;
    option& operator=(const option& other);
    option& operator=(option&& other) noexcept;
    ~option();

    utility::string_view key() const;
    utility::string_view display_name() const;
    utility::string_view description() const;
    io_data_type::basic_types value_type() const;
    // True when the default value's data type has any non-zero field.
    bool has_default_value() const;
    const io_value& default_value() const;
    // True exactly when the option was built with a default value.
    bool optional() const;
    bool obfuscated() const;
    utility::data_view<const value_option> options() const;
    // Replaces the allowed values with copies; an empty view clears them.
    void options(utility::data_view<const value_option> options);

private:
    impl* impl_;
};

// A titled group of options.
class LUMO_IOSDK_API category {
public:
    class impl;

    // The options are copied in order, duplicates included.
    category(utility::string_view name, utility::string_view description, bool wants_connection, bool collapsed,
             utility::data_view<const option> options = {});
    category(const category& other);
    category(category&& other) noexcept;
    category& operator=(const category& other);
    category& operator=(category&& other) noexcept;
    ~category();

    utility::string_view name() const;
    utility::string_view description() const;
    bool wants_connection() const;
    bool collapsed() const;
    utility::data_view<const option> options() const;
    utility::data_view<option> options();

    // False, and nothing added, when an option with the key is already present. The rvalue form takes the
    // argument's record in both outcomes.
    bool add_option(const option& value);
    bool add_option(option&& value);
    // Removes the first option with the key.
    bool remove_option(std::string_view key);
    bool has_option(std::string_view key) const;
    // The first option with the key, or null. Invalidated by any add, remove or assignment.
    const option* get_option(std::string_view key) const;
    option* get_option(std::string_view key);

private:
    impl* impl_;
};

// A named place in the server's certificate store that the plug-in uses.
class LUMO_IOSDK_API certificate_slot {
public:
    class impl;

    certificate_slot();
    certificate_slot(utility::string_view name, utility::string_view description, bool requires_private_key,
                     bool singleton);
    certificate_slot(const certificate_slot& other);
    certificate_slot(certificate_slot&& other) noexcept;
    certificate_slot& operator=(const certificate_slot& other);
    certificate_slot& operator=(certificate_slot&& other) noexcept;
    ~certificate_slot();

    utility::string_view name() const;
    utility::string_view description() const;
    bool requires_private_key() const;
    bool singleton() const;

private:
    impl* impl_;
};

// The whole configuration form of one plug-in: an ordered list of categories.
class LUMO_IOSDK_API config_template {
public:
    class impl;

    config_template();
    explicit config_template(utility::data_view<const category> categories);
    config_template(const config_template& other);
    config_template(config_template&& other) noexcept;
    config_template& operator=(const config_template& other);
    config_template& operator=(config_template&& other) noexcept;
    ~config_template();

    // False, and nothing added, when a category of that name is present; the argument is consumed either way.
    bool add_category(category value);
    bool remove_category(utility::string_view name);
    utility::data_view<const category> categories() const;
    utility::data_view<category> categories();
    const category* get_category(utility::string_view name) const;
    category* get_category(utility::string_view name);
    bool has_category(utility::string_view name) const;
    // The option with the key in the earliest category that has one.
    const option* get_option(utility::string_view key) const;
    option* get_option(utility::string_view key);
    bool has_option(utility::string_view key) const;

private:
    impl* impl_;
};

}  // namespace lumo::iosdk::v2::config
