#pragma once
// A one-permit asynchronous mutex served first-come, first-served. A waiter whose task is
// aborted (cancelled) leaves the queue without disturbing the others.
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.hpp"

namespace quorvel::rt {

class AsyncMutex {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(AsyncMutex* m) : m_(m) {}
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) { release(); m_ = std::exchange(o.m_, nullptr); }
            return *this;
        }
        ~Guard() { release(); }
        void release() { if (m_) { m_->unlock(); m_ = nullptr; } }
        bool owns() const { return m_ != nullptr; }

    private:
        AsyncMutex* m_ = nullptr;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    ~AsyncMutex();

    // Waits for the permit. Throws boost::system::system_error(operation_aborted) when the
    // waiting task is cancelled.
    awaitable<Guard> lock();
    // Takes the permit only when it is free and nobody is queued.
    bool try_lock();
    void unlock();
    // Waiters in the queue (tests).
    std::size_t queued() const;

    struct Waiter;

private:
    mutable std::mutex m_;
    bool locked_ = false;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

// A value behind an AsyncMutex.
template <class T>
class Mutex {
public:
    template <class... A>
    explicit Mutex(A&&... a) : value_(std::forward<A>(a)...) {}

    class Guard {
    public:
        Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
        T& operator*() const { return *v_; }
        T* operator->() const { return v_; }
        void release() { g_.release(); v_ = nullptr; }

    private:
        AsyncMutex::Guard g_;
        T* v_;
    };

    awaitable<Guard> lock() {
        auto g = co_await mutex_.lock();
        co_return Guard(std::move(g), &value_);
    }
    AsyncMutex& raw() { return mutex_; }
    // Unsynchronised access: only where no task can hold the lock (construction, tests).
    T& unsafe_get() { return value_; }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace quorvel::rt
