#pragma once
// The two managed states: each manager behind its own FIFO async mutex, shared by handle.
#include <memory>

#include "runtime/async_mutex.hpp"

namespace quorvel::server { class ProcessManager; }
namespace quorvel::scrcpy { class ScrcpyManager; }

namespace quorvel {

using ProcessManagerState = std::shared_ptr<rt::Mutex<server::ProcessManager>>;
using ScrcpyManagerState = std::shared_ptr<rt::Mutex<scrcpy::ScrcpyManager>>;

struct ManagedState {
    ProcessManagerState process_manager;  // null when not managed
    ScrcpyManagerState scrcpy_manager;
};

}  // namespace quorvel
