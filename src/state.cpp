/*
 * Stops two managers one after the other in a coroutine, waiting for each lock without blocking a
 * thread; only the server's stop supplies the result.
 */
#include "state.hpp"

#include "log/log.hpp"
#include "scrcpy/manager.hpp"
#include "server/process_manager.hpp"

namespace quorvel {

rt::awaitable<Result<std::string>> stop_mirroring_then_server(ScrcpyManagerState mirroring,
                                                              ProcessManagerState server,
                                                              std::optional<std::string> tell_page,
                                                              std::string_view target) {
    if (mirroring) {
        auto manager = co_await mirroring->lock();
        co_await manager->stop(std::move(tell_page));
        // Ends the lock before the record is written, not at the end of the block.
        manager.release();
        log::info(target, "scrcpy stream stopped");
    }
    // `server` must not be null; only `mirroring` is optional.
    auto manager = co_await server->lock();
    co_return co_await manager->stop();
}

}  // namespace quorvel
