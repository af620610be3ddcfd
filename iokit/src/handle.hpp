// Plumbing shared by the library's handle classes. Internal to the library.
//
// A handle holds one pointer to a record (or an iterator cell) that only this
// library allocates, copies and frees, so a handle filled in one module can be
// copied and destroyed in any other. Copies are deep; a moved-from handle holds
// null and copies as null.
#pragma once

#include <utility>

namespace lumo::iosdk::v2::detail {
#pragma GCC visibility push(hidden)
namespace handle {

template <class Impl>
Impl* clone(const Impl* source) {
    return source ? new Impl(*source) : nullptr;
}

template <class Impl>
Impl* take(Impl*& source) noexcept {
    return std::exchange(source, nullptr);
}

// The copy is built before the old record goes: a failed copy leaves the
// target as it was. Assigning a handle to itself changes nothing.
template <class Impl>
void copy_assign(Impl*& target, const Impl* source) {
    if (target == source) return;
    Impl* fresh = clone(source);
    delete target;
    target = fresh;
}

// The source is taken before the old record goes: it may live inside that
// record (an object assigned one of its own members).
template <class Impl>
void move_assign(Impl*& target, Impl*& source) noexcept {
    if (&target == &source) return;
    Impl* taken = take(source);
    delete target;
    target = taken;
}

// Iterator cells compare by their position; a moved-from (null) cell equals
// only another null one.
template <class Cell>
bool same_position(const Cell* a, const Cell* b) noexcept {
    if (!a || !b) return a == b;
    return a->position == b->position;
}

}  // namespace handle
#pragma GCC visibility pop
}  // namespace lumo::iosdk::v2::detail
