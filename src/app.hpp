#pragma once
// What the core asks of the desktop host: events to the page, per-call channels, window
// operations, the exit and the framework's folders. The GTK/WebKit host implements it; tests
// use MemoryHost.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// A page-side channel passed as a command argument ("__CHANNEL__:<id>").
class Channel {
public:
    Channel(AppHandle host, std::string window, std::uint64_t id)
        : host_(std::move(host)), window_(std::move(window)), id_(id) {}
    // Sends one JSON text; false when the page can no longer receive it.
    bool send(std::string json) {
        return host_->channel_send(window_, id_, next_.fetch_add(1), std::move(json));
    }
    std::uint64_t id() const { return id_; }

private:
    AppHandle host_;
    std::string window_;
    std::uint64_t id_;
    std::atomic<std::uint64_t> next_{0};
};

// In-memory host for tests: records everything the core does with it.
class MemoryHost : public Host {
public:
    struct Event { std::string name; Json payload; };
    struct ChannelMessage { std::string window; std::uint64_t id; std::uint64_t index; std::string message; };

    bool channel_send(const std::string& window, std::uint64_t id, std::uint64_t index,
                      std::string message) override;
    Result<bool> window_is_minimized(const std::string& label) override;
    Status window_unminimize(const std::string& label) override;
    Status window_set_focus(const std::string& label) override;
    void exit(int code) override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> app_log_dir() override;
    Result<std::filesystem::path> resource_dir() override;

    std::vector<Event> events() const;
    std::vector<std::string> event_names() const;
    std::vector<ChannelMessage> channel_messages(std::optional<std::uint64_t> id = std::nullopt) const;
    std::vector<std::string> window_ops() const;  // e.g. "unminimize:main", "focus:main"
    std::optional<int> exit_code() const;

    // Knobs.
    std::atomic<bool> fail_emit{false};
    std::atomic<bool> fail_channel{false};
    std::atomic<bool> minimized{false};
    std::optional<std::filesystem::path> data_dir, log_dir, res_dir;

protected:
    Status emit_event(const std::string& event, const Json& payload) override;

private:
    mutable std::mutex m_;
    std::vector<Event> events_;
    std::vector<ChannelMessage> messages_;
    std::vector<std::string> window_ops_;
    std::optional<int> exit_code_;
};

}  // namespace quorvel
