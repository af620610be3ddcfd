#pragma once

// Users, groups and errors that the server and authentication realms exchange.
// Every record is an opaque handle: one pointer to an implementation that only
// the SDK library allocates, copies and frees, so a record filled in one module
// can be read, copied and destroyed in any other.

#include <cstdint>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/guid.hpp>
#include <lumo/iosdk/v2/io_data_value.hpp>
#include <lumo/iosdk/v2/io_error.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

enum class auth_role_access : std::uint32_t {
    read = 1,
    write = 2,
    lock = 4,
    supervisor = 0x80000000u,
};

enum class auth_network_trust_requirement : std::uint32_t {
    untrusted = 0,
    untrusted_with_mfa = 1,
    trusted_skip_mfa = 2,
    trusted = 3,
};

enum class auth_errc : std::int32_t {
    success = 0,
    user_not_found = 1,
    user_already_exists = 2,
    invalid_credentials = 3,
    invalid_username = 4,
    weak_password = 5,
    group_not_found = 6,
    group_already_exists = 7,
    not_supported = 10,
    not_implemented = 11,
    unhandled_exception = 12,
    invalid_backend_context = 13,
    not_connected = 14,
    authentication_not_available = 15,
    unspecified_error = 16,
    too_many_login_attempts = 17,
    trusted_network_required = 18,
    mfa_already_setup = 19,
    todo = 0x7fffffff,
};

class LUMO_IOSDK_API auth_error_generic_category : public io_error_category {
public:
    ~auth_error_generic_category() override;
    const char* name() const noexcept override;
    utility::string message(std::int32_t code) const noexcept override;
};

// The one "auth-generic" category of the process; an error belongs to it exactly
// when its category is this object.
LUMO_IOSDK_API const io_error_category& auth_io_error_category() noexcept;
LUMO_IOSDK_API io_error make_io_error(auth_errc code) noexcept;

inline bool operator==(const io_error& e, auth_errc c) noexcept {
    return e.code() == static_cast<std::int32_t>(c) && &e.category() == &auth_io_error_category();
}

using auth_role_access_set = utility::enum_bitset<auth_role_access>;

class LUMO_IOSDK_API auth_attributemap {
public:
    class impl;
    class iterator_impl;

    class LUMO_IOSDK_API const_iterator {
    public:
        using value_type = utility::pair<utility::string_view, utility::string_view>;

        const_iterator(const const_iterator& other);
        const_iterator(const_iterator&& other) noexcept;
        const_iterator& operator=(const const_iterator& other);
        const_iterator& operator=(const_iterator&& other) noexcept;
        ~const_iterator();

        value_type operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;

    private:
        friend class auth_attributemap;
        explicit const_iterator(iterator_impl* cell) noexcept : p_cell(cell) {}
        iterator_impl* p_cell;
    };

    auth_attributemap();
    auth_attributemap(const auth_attributemap& other);
    auth_attributemap(auth_attributemap&& other) noexcept;
    auth_attributemap& operator=(const auth_attributemap& other);
    auth_attributemap& operator=(auth_attributemap&& other) noexcept;
    ~auth_attributemap();

    // Inserts the pair or replaces the value of an existing key.
    void set(utility::string_view key, utility::string_view value);
    bool remove(utility::string_view key);
    // An absent key gives an empty view with a null pointer; has() tells it
    // apart from a key whose value is empty.
    utility::string_view get(utility::string_view key) const;
    bool has(utility::string_view key) const;
    std::uint64_t size() const;

    const_iterator begin() const;
    const_iterator end() const;

private:
    impl* p_impl;
};

class LUMO_IOSDK_API auth_role_access_map {
public:
    class impl;
    class iterator_impl;
    class const_iterator;

    class LUMO_IOSDK_API iterator {
    public:
        using value_type = utility::pair<utility::string_view, auth_role_access_set&>;

        iterator(const iterator& other);
        iterator(iterator&& other) noexcept;
        iterator& operator=(const iterator& other);
        iterator& operator=(iterator&& other) noexcept;
        ~iterator();

        // The bitset is the stored one: changing it changes the role's rights.
        value_type operator*() const;
        iterator& operator++();
        iterator operator++(int);
        bool operator==(const iterator& other) const;
        bool operator!=(const iterator& other) const;
        operator const_iterator() const;

    private:
        friend class auth_role_access_map;
        explicit iterator(iterator_impl* cell) noexcept : p_cell(cell) {}
        iterator_impl* p_cell;
    };

    class LUMO_IOSDK_API const_iterator {
    public:
        using value_type = utility::pair<utility::string_view, auth_role_access_set>;

        const_iterator(const const_iterator& other);
        const_iterator(const_iterator&& other) noexcept;
        const_iterator& operator=(const const_iterator& other);
        const_iterator& operator=(const_iterator&& other) noexcept;
        ~const_iterator();

        value_type operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;

    private:
        friend class auth_role_access_map;
        friend class iterator;
        explicit const_iterator(iterator_impl* cell) noexcept : p_cell(cell) {}
        iterator_impl* p_cell;
    };

    auth_role_access_map();
    auth_role_access_map(const auth_role_access_map& other);
    auth_role_access_map(auth_role_access_map&& other) noexcept;
    auth_role_access_map& operator=(const auth_role_access_map& other);
    auth_role_access_map& operator=(auth_role_access_map&& other) noexcept;
    ~auth_role_access_map();

    // Gives the role exactly these rights.
    void set(utility::string_view role, auth_role_access access);
    void set(utility::string_view role, auth_role_access_set access);
    // Adds rights to the role, creating it when absent.
    void add(utility::string_view role, auth_role_access access);
    void add(utility::string_view role, auth_role_access_set access);
    void remove(utility::string_view role);
    // Clears rights; the role stays present even with no rights left.
    void remove(utility::string_view role, auth_role_access access);
    void remove(utility::string_view role, auth_role_access_set access);
    auth_role_access_set get(utility::string_view role) const;
    bool has(utility::string_view role) const;
    // True when every requested bit is granted; asking for no bits is always granted.
    bool has_access(utility::string_view role, auth_role_access access) const;
    void clear();
    bool empty() const;
    std::uint64_t size() const;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;
    const_iterator cbegin() const;
    const_iterator cend() const;

private:
    impl* p_impl;
};

class LUMO_IOSDK_API auth_groupdata {
public:
    class impl;

    auth_groupdata();
    auth_groupdata(const auth_groupdata& other);
    auth_groupdata(auth_groupdata&& other) noexcept;
    auth_groupdata& operator=(const auth_groupdata& other);
    auth_groupdata& operator=(auth_groupdata&& other) noexcept;
    ~auth_groupdata();

    v2::guid guid() const;
    void guid(v2::guid value);
    utility::string_view groupname() const;
    void groupname(utility::string_view value);
    utility::data_view<const v2::guid> groups_direct() const;
    void groups_direct(utility::data_view<const v2::guid> value);
    utility::data_view<const v2::guid> groups() const;
    void groups(utility::data_view<const v2::guid> value);
    utility::data_view<const v2::guid> members() const;
    void members(utility::data_view<const v2::guid> value);
    utility::string_view description() const;
    void description(utility::string_view value);
    const auth_attributemap& attributes() const;
    void attributes(auth_attributemap value);
    auth_role_access_map& roles();
    const auth_role_access_map& roles() const;
    void roles(auth_role_access_map value);

private:
    impl* p_impl;
};

class LUMO_IOSDK_API auth_userdata {
public:
    class impl;

    auth_userdata();
    auth_userdata(const auth_userdata& other);
    auth_userdata(auth_userdata&& other) noexcept;
    auth_userdata& operator=(const auth_userdata& other);
    auth_userdata& operator=(auth_userdata&& other) noexcept;
    ~auth_userdata();

    v2::guid guid() const;
    void guid(v2::guid value);
    utility::string_view username() const;
    void username(utility::string_view value);
    utility::data_view<const v2::guid> groups_direct() const;
    void groups_direct(utility::data_view<const v2::guid> value);
    utility::data_view<const v2::guid> groups() const;
    void groups(utility::data_view<const v2::guid> value);
    io_timestamp last_password_change() const;
    void last_password_change(io_timestamp value);
    // Seconds; -1 when the password never expires.
    std::int64_t password_validity_duration() const;
    void password_validity_duration(std::int64_t value);
    utility::string_view security_token() const;
    void security_token(utility::string_view value);
    utility::string_view first_name() const;
    void first_name(utility::string_view value);
    utility::string_view middle_name() const;
    void middle_name(utility::string_view value);
    utility::string_view last_name() const;
    void last_name(utility::string_view value);
    utility::string_view locale() const;
    void locale(utility::string_view value);
    utility::string_view description() const;
    void description(utility::string_view value);
    bool disabled() const;
    void disabled(bool value);
    auth_attributemap& attributes();
    const auth_attributemap& attributes() const;
    void attributes(auth_attributemap value);
    auth_network_trust_requirement network_trust_requirement() const;
    void network_trust_requirement(auth_network_trust_requirement value);
    bool mfa_enabled() const;
    void mfa_enabled(bool value);
    bool missing_recovery_keys() const;
    void missing_recovery_keys(bool value);

private:
    impl* p_impl;
};

}  // namespace lumo::iosdk::v2
