#include <lumo/kivo/websocket/session_interfaces.hpp>

#include <utility>

namespace lumo::web::server::ws {

void gated_task_queue::post(task t) {
    if (holds()) {
        t();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(t));
        count_.fetch_add(1);
    }
    // The condition may have turned true between the check and the append: nobody else would drain then.
    if (holds()) drain();
}

void gated_task_queue::drain() {
    while (holds()) {
        auto count = count_.load();
        // Each successful decrease reserves exactly one queued task for this thread.
        do {
            if (count == 0) return;
        } while (!count_.compare_exchange_weak(count, count - 1));
        task t;
        {
            std::lock_guard lock(mutex_);
            // A concurrent clear may have taken the reserved task.
            if (tasks_.empty()) return;
            t = std::move(tasks_.front());
            tasks_.pop_front();
        }
        t();
    }
}

void gated_task_queue::clear() {
    std::deque<task> dropped;
    {
        std::lock_guard lock(mutex_);
        dropped.swap(tasks_);
        count_.store(0);
    }
}

}  // namespace lumo::web::server::ws
