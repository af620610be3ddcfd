#pragma once

// The one thread of a test plug-in: work queued by the slots runs here, so the
// host sees completions arrive on a thread it did not create.

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kivo_test {

class plugin_worker {
public:
    explicit plugin_worker(std::string name) : p_name(std::move(name)), p_thread([this] { p_run(); }) {}

    plugin_worker(const plugin_worker&) = delete;
    plugin_worker& operator=(const plugin_worker&) = delete;

    // Stops and joins; work still queued is dropped, which releases whatever it held.
    ~plugin_worker() {
        {
            std::lock_guard lock{p_mutex};
            p_stopping = true;
        }
        p_wake.notify_all();
        p_thread.join();
    }

    void post(std::function<void()> work) {
        {
            std::lock_guard lock{p_mutex};
            p_queue.push_back(std::move(work));
        }
        p_wake.notify_all();
    }

private:
    void p_run() {
        pthread_setname_np(pthread_self(), p_name.substr(0, 15).c_str());
        std::unique_lock lock{p_mutex};
        for (;;) {
            p_wake.wait(lock, [this] { return p_stopping || !p_queue.empty(); });
            if (p_stopping) break;
            auto work = std::move(p_queue.front());
            p_queue.pop_front();
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
        std::deque<std::function<void()>> dropped;
        dropped.swap(p_queue);
        lock.unlock();
    }

    std::string p_name;
    std::mutex p_mutex;
    std::condition_variable p_wake;
    std::deque<std::function<void()>> p_queue;
    bool p_stopping = false;
    std::thread p_thread;
};

}  // namespace kivo_test
