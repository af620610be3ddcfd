#pragma once

// The connectivity part both test plug-ins share: the observers, the current
// state, connect and disconnect. Base is the plug-in's object implementation.

#include <algorithm>
#include <mutex>
#include <vector>

#include <lumo/iosdk/v2/interfaces/io_extension.hpp>

namespace kivo_test {

template <class Base>
class with_connectivity : public Base {
public:
    using observer = lumo::iosdk::v2::interfaces::io_connection_observer;
    using state = lumo::iosdk::v2::connectivity_state;

    void add_connectivity_observer(observer* o) override {
        std::lock_guard lock{p_notify_mutex};
        p_observers.push_back(o);
    }

    void remove_connectivity_observer(observer* o) override {
        // Taking the notification lock waits for a notification in progress.
        std::lock_guard lock{p_notify_mutex};
        std::erase(p_observers, o);
    }

    lumo::iosdk::v2::io_error connect() override {
        set_state(state::connected);
        return {};
    }

    void disconnect() override { set_state(state::disconnected); }

protected:
    // Observers hear only real changes.
    void set_state(state s) {
        std::lock_guard lock{p_notify_mutex};
        if (s == p_state) return;
        p_state = s;
        for (auto* o : p_observers) o->state_changed(s);
    }

private:
    std::mutex p_notify_mutex;
    std::vector<observer*> p_observers;
    state p_state = state::disconnected;
};

}  // namespace kivo_test
