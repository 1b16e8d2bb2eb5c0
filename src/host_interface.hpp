#pragma once
// What the core asks of the desktop host: events to the page, per-call channels, window
// operations, the exit and the framework's folders. The GTK/WebKit host implements it; the
// core holds it as an AppHandle and never sees a toolkit header.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel {

class Host {
public:
    virtual ~Host() = default;

    // Sends an event with a JSON payload to every listener of the application. The user
    // information of every address in the payload's texts is masked first: nothing that
    // reaches the page carries the secrets of a configured address.
    Status emit(const std::string& event, const Json& payload);
    // Delivers one message on the page's channel `id` of window `window`; messages carry
    // their index so the page keeps their order. False when the channel is gone.
    virtual bool channel_send(const std::string& window, std::uint64_t id, std::uint64_t index,
                              std::string message) = 0;

    // Window operations on a labelled window.
    virtual Result<bool> window_is_minimized(const std::string& label) = 0;
    virtual Status window_unminimize(const std::string& label) = 0;
    virtual Status window_set_focus(const std::string& label) = 0;

    // The application is about to end (a close's shutdown or a quit has begun): the runs that the
    // program waits on without a limit end now and no more start, and the end as a whole gets a
    // deadline, after which every child still running is ended and the process exits.
    virtual void begin_exit() = 0;
    // Ends the event loop and the process with `code`.
    virtual void exit(int code) = 0;

    // The framework's folders.
    virtual Result<std::filesystem::path> app_data_dir() = 0;
    virtual Result<std::filesystem::path> app_log_dir() = 0;
    virtual Result<std::filesystem::path> resource_dir() = 0;

protected:
    // Delivers an event whose payload is already masked.
    virtual Status emit_event(const std::string& event, const Json& payload) = 0;
};

using AppHandle = std::shared_ptr<Host>;

}  // namespace quorvel
