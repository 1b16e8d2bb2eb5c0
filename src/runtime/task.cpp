/*
 * Starts coroutines on an executor and keeps a shared state for each, through which a handle
 * cancels the task, asks whether it has ended or waits for that. The completion handler given to
 * co_spawn sets the finished flag, then calls the resumers that join left in the state. The mutex
 * guards the flag and that list; the signal is guarded by the strand instead.
 */
#include "runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "log/log.hpp"

namespace quorvel::rt {

struct TaskHandle::State {
    Executor strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::mutex m;
    bool finished = false;
    std::vector<std::function<void()>> on_finish;
};

namespace {

constexpr const char* kTarget = "quorvel_lib::runtime::task";

void log_task_failure(std::string_view name, std::exception_ptr e) {
    // A null pointer means the body returned normally; rethrow_exception must not be given one.
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        // An abort, asked for by the task's owner.
        if (err.code() == asio::error::operation_aborted) return;
        log::error(kTarget, "task {} ended with an exception: {}", name, err.what());
    } catch (const std::exception& err) {
        log::error(kTarget, "task {} ended with an exception: {}", name, err.what());
    } catch (...) {
        log::error(kTarget, "task {} ended with an exception of unknown type", name);
    }
}

}  // namespace

TaskHandle spawn_on(Executor strand, std::string name, std::function<awaitable<void>()> body) {
    TaskHandle h;
    h.state_ = std::make_shared<TaskHandle::State>();
    h.state_->strand = strand;
    // The completion handler holds its own reference, so the state and its signal outlive a handle
    // dropped at once, as spawn_detached does.
    auto st = h.state_;
    asio::co_spawn(
        strand,
        [body = std::move(body)]() -> awaitable<void> { co_await body(); },
        asio::bind_cancellation_slot(st->signal.slot(), [st, name = std::move(name)](std::exception_ptr e) {
            // Logged before the waiters resume, so that whoever joins the task finds the line.
            log_task_failure(name, e);
            std::vector<std::function<void()>> waiters;
            {
                std::lock_guard lock(st->m);
                st->finished = true;
                waiters.swap(st->on_finish);
            }
            for (auto& w : waiters) w();
        }));
    return h;
}

TaskHandle spawn(std::string name, std::function<awaitable<void>()> body) {
    return spawn_on(global().make_strand(), std::move(name), std::move(body));
}

void spawn_detached(std::string name, std::function<awaitable<void>()> body) {
    spawn(std::move(name), std::move(body));
}

void TaskHandle::abort() {
    if (!state_) return;
    auto st = state_;
    // Hops to the strand because a cancellation signal is not thread-safe; the task may therefore
    // still be running when abort returns.
    asio::dispatch(st->strand, [st] {
        bool done;
        {
            std::lock_guard lock(st->m);
            done = st->finished;
        }
        if (!done) st->signal.emit(asio::cancellation_type::all);
    });
}

bool TaskHandle::is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->m);
    return state_->finished;
}

awaitable<void> TaskHandle::join() {
    if (!state_) co_return;
    auto st = state_;
    auto ex = co_await asio::this_coro::executor;
    // Named, not a temporary of the co_await expression: GCC 12 destroys lambda temporaries
    // there twice, which drops the captured references once too often.
    auto initiation = [st, ex](auto handler) {
            // Held from the test of the flag to the push: if the task ended in between, its
            // handler would already have taken the list and this waiter would never resume.
            std::unique_lock lock(st->m);
            auto hex = asio::get_associated_executor(handler, ex);
            // The handler can only be moved while std::function needs a copyable callable, hence
            // the shared pointer. Posting resumes the waiter on its own executor, not inside the
            // ending task's handler.
            auto resume = [h = std::make_shared<decltype(handler)>(std::move(handler)), hex]() mutable {
                asio::post(hex, [h]() mutable { std::move(*h)(); });
            };
            if (st->finished) {
                lock.unlock();
                resume();
            } else {
                st->on_finish.push_back(std::move(resume));
            }
        };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace quorvel::rt
