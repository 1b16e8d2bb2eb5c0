#pragma once
// The async runtime: a pool of worker threads running Asio coroutines. Every command body,
// background task and timer of the program runs here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace quorvel::rt {

namespace asio = boost::asio;
using asio::awaitable;
using Executor = asio::any_io_executor;

class Runtime {
public:
    explicit Runtime(unsigned threads = 0);  // 0: one per core, at least 2
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor();
    // A new strand on the pool: work that must not run concurrently with itself.
    Executor make_strand();
    void stop_and_join();
    // True on one of the pool's own threads.
    bool runs_this_thread();

private:
    asio::thread_pool pool_;
};

// The process-wide runtime, created on first use.
Runtime& global();
inline Executor executor() { return global().executor(); }

// Suspends the calling coroutine for `d`.
awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs an awaitable to completion on the global runtime and returns its value; for tests,
// probes and the main thread's start-up code. Exceptions propagate.
template <class T>
T block_on(awaitable<T> a) {
    auto fut = asio::co_spawn(global().make_strand(), std::move(a), asio::use_future);
    return fut.get();
}
inline void block_on(awaitable<void> a) {
    auto fut = asio::co_spawn(global().make_strand(), std::move(a), asio::use_future);
    fut.get();
}

}  // namespace quorvel::rt

namespace quorvel::rt {

// Runs a blocking function on a separate pool of blocking threads and resumes the caller
// with its result, so that a worker thread of the runtime is not held.
void post_blocking(std::function<void()> job);

// True on a thread of the global runtime or of the blocking pool: threads that last as long as
// the process does.
bool on_lasting_thread();

template <class F>
auto offload(F f) -> awaitable<decltype(f())> {
    using R = decltype(f());
    auto ex = co_await asio::this_coro::executor;
    // Built in statements of their own: GCC 12 destroys a temporary with non-trivial captures
    // twice when it is created inside a co_await expression.
    auto initiation = [f = std::move(f), ex](auto handler) mutable {
        // The job must be copyable for std::function, the completion handler is move-only:
        // it travels behind a shared pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        post_blocking([f = std::move(f), ex, h]() mutable {
            std::optional<R> r;
            std::exception_ptr e;
            try { r.emplace(f()); } catch (...) { e = std::current_exception(); }
            auto hex = asio::get_associated_executor(*h, ex);
            asio::post(hex, [h, e, r = std::move(r)]() mutable { std::move(*h)(e, std::move(r)); });
        });
    };
    auto op = asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable);
    auto result = co_await std::move(op);
    co_return std::move(*result);
}

}  // namespace quorvel::rt
