#pragma once

// Structured values: objects with named members, the structure types that describe them and a registry that
// gives structure types numeric ids.
//
// All three classes are opaque handles: one pointer to an implementation that only the library creates,
// copies and frees, so every member is a library export and the layout never reaches a plug-in.
//
// This header must not include io_value.hpp before the classes below are complete: io_value stores an
// io_object by value. It is included at the end instead.
//
// Member names are exact byte strings taken with their explicit length. They are kept in name order: unsigned
// bytes over the common length, the shorter name first when one is a prefix of the other.

#include <cstdint>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/io_data_type.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2 {

class io_value;
class io_error;
class io_object;

// The description of a structured type: a name and the declared type of each member.
class LUMO_IOSDK_API io_structure_type {
public:
    class impl;
    using member_type = utility::pair<utility::string, io_data_type>;

    class LUMO_IOSDK_API const_iterator {
    public:
        class iterator_impl;

        const_iterator(const const_iterator& other);
        const_iterator(const_iterator&& other) noexcept;
        const_iterator& operator=(const const_iterator& other);
        const_iterator& operator=(const_iterator&& other) noexcept;
        ~const_iterator();

        // Copies of the member's name and declared type.
        member_type operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;

    private:
        friend class io_structure_type;
        explicit const_iterator(iterator_impl* position) noexcept;
        iterator_impl* impl_;
    };

    io_structure_type();
    explicit io_structure_type(const utility::string& name);
    // Members are set one by one in list order, so a later entry overrides an earlier one of the same name.
    explicit io_structure_type(utility::data_view<const member_type> members);
    io_structure_type(const utility::string& name, utility::data_view<const member_type> members);
    io_structure_type(const io_structure_type& other);
    io_structure_type(io_structure_type&& other) noexcept;
    io_structure_type& operator=(const io_structure_type& other);
    io_structure_type& operator=(io_structure_type&& other) noexcept;
    ~io_structure_type();

    // Valid while the structure type lives and is not assigned to.
    utility::string_view name() const;
    void set_member(utility::string_view name, const io_data_type& type);
    bool has_member(utility::string_view name) const;
    // The all-zero data type when the member is not declared.
    io_data_type get_member(utility::string_view name) const;
    // Removes every member; the name stays.
    void clear();

    const_iterator begin() const;
    const_iterator end() const;

private:
    friend class io_object;
    impl* impl_;
};

// One structured value. An object whose data type carries a structure id (extended_type != 0) is typed: only
// declared members may be used. With id 0 it is free-form and takes any name.
// A moved-from handle holds nothing and may only be destroyed, assigned to or copied.
class LUMO_IOSDK_API io_object {
public:
    class impl;
    class iterator;
    class const_iterator;

    // Positions stay valid while other members are set or removed.
    class LUMO_IOSDK_API iterator {
    public:
        class iterator_impl;

        iterator(const iterator& other);
        iterator(iterator&& other) noexcept;
        iterator& operator=(const iterator& other);
        iterator& operator=(iterator&& other) noexcept;
        ~iterator();

        // A copy of the name (owned by the caller) and the stored value, changeable in place.
        utility::pair<utility::string, io_value&> operator*() const;
        iterator& operator++();
        iterator operator++(int);
        bool operator==(const iterator& other) const;
        bool operator!=(const iterator& other) const;
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;

    private:
        friend class io_object;
        friend class const_iterator;
        explicit iterator(iterator_impl* position) noexcept;
        iterator_impl* impl_;
    };

    class LUMO_IOSDK_API const_iterator {
    public:
        class iterator_impl;

        const_iterator(const iterator& other);
        const_iterator(const const_iterator& other);
        const_iterator(const_iterator&& other) noexcept;
        const_iterator& operator=(const const_iterator& other);
        const_iterator& operator=(const_iterator&& other) noexcept;
        ~const_iterator();

        utility::pair<utility::string, const io_value&> operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;
        bool operator==(const iterator& other) const;
        bool operator!=(const iterator& other) const;

    private:
        friend class io_object;
        friend class iterator;
        explicit const_iterator(iterator_impl* position) noexcept;
        iterator_impl* impl_;
    };

    // A free-form object: data type {object, 0, 0, 0}, no structure, no members.
    io_object();
    // The structure type is taken over.
    io_object(unsigned long long structure_id, io_structure_type structure);
    // The data type is kept as given, without any check.
    io_object(io_data_type type, io_structure_type structure);
    io_object(const io_object& other);
    io_object(io_object&& other) noexcept;
    io_object& operator=(const io_object& other);
    io_object& operator=(io_object&& other) noexcept;
    ~io_object();

    // A declared member whose value has another type is converted to the declared type, or refused with
    // "incompatible type"; a typed object refuses undeclared names with "invalid property".
    void set(utility::string_view name, io_value value, io_error& error);
    // Typed objects treat declared but unset members as present and empty.
    void remove(utility::string_view name, io_error& error);
    io_value get(utility::string_view name, io_error& error) const;
    // The stored member of exactly that name; the structure type is not consulted.
    iterator find(utility::string_view name);
    const_iterator find(utility::string_view name) const;
    // Typed: declared by the structure type. Free-form: stored.
    bool has(utility::string_view name) const;
    // Typed: the declared type. Free-form: the stored value's type. The all-zero type otherwise.
    io_data_type get_type(utility::string_view name) const;
    io_data_type type() const;

    // Stored members in name order; declared but unset members are skipped.
    iterator begin();
    const_iterator begin() const;
    const_iterator cbegin() const;
    iterator end();
    const_iterator end() const;
    const_iterator cend() const;

private:
    impl* impl_;
};

static_assert(sizeof(io_object) == sizeof(void*));

// A registry, safe for use from several threads, that gives structure types numeric ids. The id travels as the
// extended_type of an object's data type, so a data type alone names its structure.
class LUMO_IOSDK_API io_structure_dictionary {
public:
    class impl;

    io_structure_dictionary();
    io_structure_dictionary(const io_structure_dictionary& other);
    io_structure_dictionary(io_structure_dictionary&& other) noexcept;
    // Receives an independent copy of the source's entries, with the same ids.
    io_structure_dictionary& operator=(const io_structure_dictionary& other);
    // Takes over the source's registry; the source may then only be destroyed or assigned to.
    io_structure_dictionary& operator=(io_structure_dictionary&& other) noexcept;
    ~io_structure_dictionary();

    // "not found" and an empty structure type for an unknown id.
    io_structure_type get_structure(unsigned long long id, io_error& error) const;
    // Registers the structure under a fresh non-zero id and returns {object, id, 0, 0}.
    io_data_type add_structure(io_structure_type structure, io_error& error);
    // Replaces the structure of an id, or registers it under that id.
    void replace_structure(unsigned long long id, io_structure_type structure, io_error& error);
    void remove_structure(unsigned long long id, io_error& error);

private:
    impl* impl_;
};

}  // namespace lumo::iosdk::v2

#include <lumo/iosdk/v2/io_value.hpp>
