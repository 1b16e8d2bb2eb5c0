#pragma once
// The two managed states: each manager behind its own FIFO async mutex, shared by handle.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "util/result.hpp"

namespace quorvel::server { class ProcessManager; }
namespace quorvel::scrcpy { class ScrcpyManager; }

namespace quorvel {

using ProcessManagerState = std::shared_ptr<rt::Mutex<server::ProcessManager>>;
using ScrcpyManagerState = std::shared_ptr<rt::Mutex<scrcpy::ScrcpyManager>>;

struct ManagedState {
    ProcessManagerState process_manager;  // null when not managed
    ScrcpyManagerState scrcpy_manager;
};

// Stops mirroring (when `mirroring` is managed) and then the local API server, each under its
// own lock: mirroring's is let go before the server's is taken, so the two are never held
// together. `tell_page` goes to the mirroring stop (the reason the page's stream is told, if
// any). Records "scrcpy stream stopped" under `target` once mirroring has stopped.
// The server's stop result.
rt::awaitable<Result<std::string>> stop_mirroring_then_server(ScrcpyManagerState mirroring,
                                                              ProcessManagerState server,
                                                              std::optional<std::string> tell_page,
                                                              std::string_view target);

}  // namespace quorvel
