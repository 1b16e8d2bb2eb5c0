#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <thread>

#include "runtime/http.hpp"

namespace quorvel::rt {

namespace {
unsigned default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n;
}
}  // namespace

Runtime::Runtime(unsigned threads) : pool_(threads ? threads : default_threads()) {}

Runtime::~Runtime() { stop_and_join(); }

Executor Runtime::executor() { return pool_.get_executor(); }

Executor Runtime::make_strand() { return asio::make_strand(pool_.get_executor()); }

void Runtime::stop_and_join() {
    pool_.stop();
    pool_.join();
}

Runtime& global() {
    // Never destroyed: detached tasks may still run while the process exits.
    static Runtime* rt = [] {
        http::global_init();
        return new Runtime();
    }();
    return *rt;
}

awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

void post_blocking(std::function<void()> job) {
    // Blocking jobs (HTTP transfers, waits on children) get threads of their own so that they
    // never starve the workers; the pool grows with demand and is bounded by the callers.
    static asio::thread_pool* pool = new asio::thread_pool(16);
    asio::post(*pool, std::move(job));
}

}  // namespace quorvel::rt
