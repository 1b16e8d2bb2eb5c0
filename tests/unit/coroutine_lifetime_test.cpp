// The runtime's awaitable operations keep their executor alive (GCC 12 destroys a lambda
// that is a temporary of a co_await expression twice; the runtime must not create any).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/async_mutex.hpp"
#include "runtime/task.hpp"

using namespace quorvel;

TEST(CoroutineLifetime, ContendedLocksAndJoinsKeepTheExecutorAlive) {
    // A waiter granted the lock takes two more locks on the same strand, then joins a task:
    // each step copies the strand executor into an initiation. A miscounted copy frees the
    // strand while it still runs, which this sequence used to crash on.
    auto outer = std::make_shared<rt::AsyncMutex>();
    auto a = std::make_shared<rt::AsyncMutex>();
    auto b = std::make_shared<rt::AsyncMutex>();
    ASSERT_TRUE(outer->try_lock());
    constexpr int kRounds = 200;
    std::atomic<int> done{0};
    for (int round = 0; round < kRounds; ++round) {
        rt::spawn_detached("test: outer", [outer, a, b, &done]() -> rt::awaitable<void> {
            auto g0 = co_await outer->lock();
            auto g1 = co_await a->lock();
            auto g2 = co_await b->lock();
            auto t = rt::spawn("test: inner", []() -> rt::awaitable<void> { co_return; });
            co_await t.join();
            ++done;
        });
    }
    outer->unlock();
    for (int i = 0; i < 500 && done < kRounds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done.load(), kRounds);
}
