#pragma once
// Spawned tasks with handles that can abort them. Aborting cancels the operation the task
// is waiting on and every later one (it then ends with operation_aborted, which is swallowed).
// Any other exception that ends a task is logged at error with the task's name.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "runtime/runtime.hpp"

namespace quorvel::rt {

class TaskHandle {
public:
    TaskHandle() = default;
    void abort();
    bool is_finished() const;
    // Waits until the task has ended (normally or aborted).
    awaitable<void> join();
    bool valid() const { return state_ != nullptr; }

    struct State;

private:
    friend TaskHandle spawn(std::string name, std::function<awaitable<void>()> body);
    friend TaskHandle spawn_on(Executor ex, std::string name, std::function<awaitable<void>()> body);
    std::shared_ptr<State> state_;
};

// Starts `body()` on its own strand of the global runtime. The callable is kept alive by
// the task, so a capturing lambda is fine here. `name` says what the task does in the log.
TaskHandle spawn(std::string name, std::function<awaitable<void>()> body);
TaskHandle spawn_on(Executor ex, std::string name, std::function<awaitable<void>()> body);

// Fire-and-forget: starts the task and drops the handle.
void spawn_detached(std::string name, std::function<awaitable<void>()> body);

}  // namespace quorvel::rt
