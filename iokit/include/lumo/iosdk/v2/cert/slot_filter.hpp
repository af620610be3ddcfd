#pragma once

// Which certificates count when a plug-in asks the certificate store to verify a peer: an ordered list of
// condition groups. A condition names a slot (flag false: a slot of the calling instance; true: a slot shared by
// every instance of the same extension). A group holds when all of its conditions hold, an empty group always
// holds, and the filter selects a certificate when any group holds. A filter without groups selects nothing.

#include <cstdint>
#include <utility>

#include <lumo/iosdk/v2/export.hpp>
#include <lumo/iosdk/v2/utility.hpp>

namespace lumo::iosdk::v2::cert {

class LUMO_IOSDK_API slot_filter {
public:
    class impl;
    // (shared scope, slot name)
    using condition = utility::pair<bool, utility::string>;

    // Walks the groups; dereferencing gives the conditions of the current group.
    class LUMO_IOSDK_API const_iterator {
    public:
        class iterator_impl;

        const_iterator(const const_iterator& other);
        const_iterator(const_iterator&& other) noexcept;
        const_iterator& operator=(const const_iterator& other);
        const_iterator& operator=(const_iterator&& other) noexcept;
        ~const_iterator();

        utility::data_view<const condition> operator*() const;
        const_iterator& operator++();
        const_iterator operator++(int);
        bool operator==(const const_iterator& other) const;
        bool operator!=(const const_iterator& other) const;

    private:
        friend class slot_filter;
        explicit const_iterator(iterator_impl* position) noexcept;
        iterator_impl* impl_;
    };

    // Selects no certificate.
    slot_filter();
    slot_filter(const slot_filter& other);
    slot_filter(slot_filter&& other) noexcept;
    slot_filter& operator=(const slot_filter& other);
    slot_filter& operator=(slot_filter&& other) noexcept;
    ~slot_filter();

    // One empty group: selects every certificate.
    static slot_filter match_all();

    // Appends one group holding copies of the conditions; an empty view appends a group that always holds.
    void add_condition(utility::data_view<const condition> conditions);

    const_iterator begin() const;
    const_iterator end() const;

private:
    impl* impl_;
};

// Applies a filter to one certificate. in_slot(shared, name) answers whether the certificate is assigned to the
// slot of that name in that scope. Groups are tried in order; the first one that holds decides.
template <class InSlot>
bool selects(const slot_filter& filter, InSlot&& in_slot) {
    for (auto group = filter.begin(); group != filter.end(); ++group) {
        bool holds = true;
        for (const slot_filter::condition& c : *group) {
            if (!in_slot(c.first, utility::string_view(c.second))) {
                holds = false;
                break;
            }
        }
        if (holds) return true;
    }
    return false;
}

}  // namespace lumo::iosdk::v2::cert
