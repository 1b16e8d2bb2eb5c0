#include "runtime/async_mutex.hpp"

#include <functional>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

namespace quorvel::rt {

// One queued lock request. `handler` is set while it waits; whoever takes it out of the queue
// (unlock granting the permit, or cancellation) completes it, exactly once.
struct AsyncMutex::Waiter {
    std::function<void(boost::system::error_code)> handler;
    Executor ex;
};

AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::try_lock() {
    std::lock_guard lock(m_);
    if (locked_ || !queue_.empty()) return false;
    locked_ = true;
    return true;
}

void AsyncMutex::unlock() {
    std::shared_ptr<Waiter> next;
    {
        std::lock_guard lock(m_);
        if (queue_.empty()) {
            locked_ = false;
            return;
        }
        // The permit passes straight to the first waiter; it never becomes free in between,
        // so nobody can overtake the queue.
        next = std::move(queue_.front());
        queue_.pop_front();
    }
    asio::post(next->ex, [h = std::move(next->handler)]() mutable { h(boost::system::error_code{}); });
}

std::size_t AsyncMutex::queued() const {
    std::lock_guard lock(m_);
    return queue_.size();
}

awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await expression: GCC 12 destroys lambda temporaries
    // there twice, which drops the captured executor's reference once too often.
    auto initiation = [this, ex](auto handler) {
            std::unique_lock lock(m_);
            if (!locked_ && queue_.empty()) {
                locked_ = true;
                lock.unlock();
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto w = std::make_shared<Waiter>();
            w->ex = ex;
            // Type-erased through a shared pointer: the coroutine's handler is move-only.
            w->handler = [h = std::make_shared<decltype(handler)>(std::move(handler))](boost::system::error_code ec) {
                std::move(*h)(ec);
            };
            if (slot.is_connected()) {
                std::weak_ptr<Waiter> weak = w;
                slot.assign([this, weak](asio::cancellation_type) {
                    auto w = weak.lock();
                    if (!w) return;
                    {
                        std::lock_guard lock(m_);
                        auto it = std::find(queue_.begin(), queue_.end(), w);
                        if (it == queue_.end()) return;  // already granted
                        queue_.erase(it);
                    }
                    asio::post(w->ex, [h = std::move(w->handler)]() mutable {
                        h(boost::system::error_code(asio::error::operation_aborted));
                    });
                });
            }
            queue_.push_back(std::move(w));
        };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
    co_return Guard(this);
}

}  // namespace quorvel::rt
