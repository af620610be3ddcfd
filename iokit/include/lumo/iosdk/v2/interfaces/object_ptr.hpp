#pragma once

// Counted pointer to an interface object. It has the size and layout of a plain
// pointer, so an interface slot that takes "a reference to the caller's
// pointer" takes a const object_ptr<T>&; a callee that must outlive the call
// copies it, which takes its own reference.

#include <cstddef>
#include <type_traits>
#include <utility>

#include <lumo/iosdk/v2/interfaces/object.hpp>

namespace lumo::iosdk::v2::interfaces {

template <class T>
class object_ptr {
public:
    constexpr object_ptr() noexcept = default;
    constexpr object_ptr(std::nullptr_t) noexcept {}
    object_ptr(const object_ptr& other) noexcept : p_object(other.p_object) {
        if (p_object) p_object->add_ref();
    }
    object_ptr(object_ptr&& other) noexcept : p_object(std::exchange(other.p_object, nullptr)) {}
    // From a pointer to a derived implementation.
    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    object_ptr(const object_ptr<U>& other) noexcept : p_object(other.get()) {
        if (p_object) p_object->add_ref();
    }
    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    object_ptr(object_ptr<U>&& other) noexcept : p_object(other.detach()) {}
    ~object_ptr() { reset(); }

    object_ptr& operator=(const object_ptr& other) noexcept {
        object_ptr copy{other};
        swap(copy);
        return *this;
    }
    object_ptr& operator=(object_ptr&& other) noexcept {
        object_ptr taken{std::move(other)};
        swap(taken);
        return *this;
    }

    // Takes over a reference the caller already owns (a factory's out
    // parameter, a freshly created object).
    static object_ptr adopt(T* object) noexcept {
        object_ptr p;
        p.p_object = object;
        return p;
    }
    // Takes a new reference of its own.
    static object_ptr share(T* object) noexcept {
        if (object) object->add_ref();
        return adopt(object);
    }

    // Gives the reference up to the caller without releasing it.
    T* detach() noexcept { return std::exchange(p_object, nullptr); }
    void reset() noexcept {
        if (T* held = std::exchange(p_object, nullptr)) held->release();
    }
    void swap(object_ptr& other) noexcept { std::swap(p_object, other.p_object); }

    T* get() const noexcept { return p_object; }
    T* operator->() const noexcept { return p_object; }
    T& operator*() const noexcept { return *p_object; }
    explicit operator bool() const noexcept { return p_object != nullptr; }

    friend bool operator==(const object_ptr& a, const object_ptr& b) noexcept { return a.p_object == b.p_object; }
    friend bool operator==(const object_ptr& a, std::nullptr_t) noexcept { return a.p_object == nullptr; }

private:
    T* p_object = nullptr;
};

// Creates an implementation object and adopts its first reference.
template <class Implementation, class... Args>
object_ptr<Implementation> make_object(Args&&... args) {
    return object_ptr<Implementation>::adopt(new Implementation(std::forward<Args>(args)...));
}

}  // namespace lumo::iosdk::v2::interfaces
