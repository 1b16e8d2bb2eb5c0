/*
 * Masks addresses in event payloads before a host delivers them, and implements the in-memory host
 * that records events, channel messages, window operations and the exit code. One mutex guards
 * these records, and the readers return copies taken under it. The public knobs sit outside that
 * lock and choose failures, the minimized state and the folders.
 */
#include "app.hpp"

#include "util/url.hpp"

namespace quorvel {

// Masking works on a copy because the caller's payload is const. Overrides of emit_event therefore
// receive masked text when called through here.
Status Host::emit(const std::string& event, const Json& payload) {
    Json masked = payload;
    url::mask_json_texts(masked);
    return emit_event(event, masked);
}

Status MemoryHost::emit_event(const std::string& event, const Json& payload) {
    if (fail_emit) return fail("event emit failed");
    std::lock_guard lock(m_);
    events_.push_back({event, payload});
    return {};
}

// A refused message is not recorded, yet Channel::send has already used its index: if index 1 is
// refused, the next message carries 2.
bool MemoryHost::channel_send(const std::string& window, std::uint64_t id, std::uint64_t index, std::string message) {
    if (fail_channel) return false;
    std::lock_guard lock(m_);
    messages_.push_back({window, id, index, std::move(message)});
    return true;
}

Result<bool> MemoryHost::window_is_minimized(const std::string& label) {
    if (label != "main") return fail("window not found");
    return minimized.load();
}

Status MemoryHost::window_unminimize(const std::string& label) {
    if (label != "main") return fail("window not found");
    std::lock_guard lock(m_);
    window_ops_.push_back("unminimize:" + label);
    // Later calls to window_is_minimized then report false, as after a real restore.
    minimized = false;
    return {};
}

Status MemoryHost::window_set_focus(const std::string& label) {
    if (label != "main") return fail("window not found");
    std::lock_guard lock(m_);
    window_ops_.push_back("focus:" + label);
    return {};
}

// Records the code and returns, so the caller keeps running; a second call replaces the first
// code.
void MemoryHost::exit(int code) {
    std::lock_guard lock(m_);
    exit_code_ = code;
}

Result<std::filesystem::path> MemoryHost::app_data_dir() {
    if (data_dir) return *data_dir;
    return fail("no application data folder");
}

Result<std::filesystem::path> MemoryHost::app_log_dir() {
    if (log_dir) return *log_dir;
    return fail("no log folder");
}

Result<std::filesystem::path> MemoryHost::resource_dir() {
    if (res_dir) return *res_dir;
    return fail("no resource folder");
}

std::vector<MemoryHost::Event> MemoryHost::events() const {
    std::lock_guard lock(m_);
    return events_;
}

std::vector<std::string> MemoryHost::event_names() const {
    std::lock_guard lock(m_);
    std::vector<std::string> out;
    for (auto& e : events_) out.push_back(e.name);
    return out;
}

std::vector<MemoryHost::ChannelMessage> MemoryHost::channel_messages(std::optional<std::uint64_t> id) const {
    std::lock_guard lock(m_);
    std::vector<ChannelMessage> out;
    // Without an id, messages of every channel are returned, in the order they were recorded.
    for (auto& m : messages_)
        if (!id || m.id == *id) out.push_back(m);
    return out;
}

std::vector<std::string> MemoryHost::window_ops() const {
    std::lock_guard lock(m_);
    return window_ops_;
}

std::optional<int> MemoryHost::exit_code() const {
    std::lock_guard lock(m_);
    return exit_code_;
}

}  // namespace quorvel
