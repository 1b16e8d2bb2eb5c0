#include "runtime/runtime.hpp"

#include <boost/asio/post.hpp>
#include <atomic>
#include <thread>

#include "runtime/http.hpp"

namespace quorvel::rt {

namespace {
unsigned default_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : n;
}

// Both pools, once made; neither is ever destroyed, so their threads last as long as the process.
std::atomic<Runtime*> global_runtime{nullptr};
std::atomic<asio::thread_pool*> blocking_pool{nullptr};

asio::thread_pool& blocking() {
    static asio::thread_pool* pool = [] {
        auto* p = new asio::thread_pool(16);
        blocking_pool.store(p);
        return p;
    }();
    return *pool;
}
}  // namespace

Runtime::Runtime(unsigned threads) : pool_(threads ? threads : default_threads()) {}

Runtime::~Runtime() { stop_and_join(); }

Executor Runtime::executor() { return pool_.get_executor(); }

bool Runtime::runs_this_thread() { return pool_.get_executor().running_in_this_thread(); }

Executor Runtime::make_strand() { return asio::make_strand(pool_.get_executor()); }

void Runtime::stop_and_join() {
    pool_.stop();
    pool_.join();
}

Runtime& global() {
    // Never destroyed: detached tasks may still run while the process exits.
    static Runtime* rt = [] {
        http::global_init();
        auto* made = new Runtime();
        global_runtime.store(made);
        return made;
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
    asio::post(blocking(), std::move(job));
}

bool on_lasting_thread() {
    Runtime* rt = global_runtime.load();
    asio::thread_pool* pool = blocking_pool.load();
    return (rt && rt->runs_this_thread()) || (pool && pool->get_executor().running_in_this_thread());
}

}  // namespace quorvel::rt
