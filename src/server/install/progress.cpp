/*
 * Turns install and download reports into JSON and hands them to the application host.
 * emit_progress is the way out: it builds one payload with to_json and emits it twice, first under
 * the shared event name and then under the name that event_name gives. The names, the tool name
 * and the data all come from visiting the variant in ProgressEvent, so the alternative held
 * decides everything. No state is kept between reports.
 */
#include "server/install/progress.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "log/log.hpp"
#include "server/log_target.hpp"

namespace quorvel::server {

namespace {

constexpr const char* kTarget = kProcessManagerTarget;

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the alternative's type. An alternative added to the variant without a lambda here
// fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// An unknown size becomes null rather than a missing key.
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The value stored is the double nearest to the float's shortest decimal form, so the JSON
// writer prints those digits rather than the float's binary expansion (0.1f, not 0.100000001).
Json f32_json(float v) {
    // JSON has no form for NaN or infinity.
    if (!std::isfinite(v)) return nullptr;
    char buf[64];
    // to_chars writes no terminator, but strtod needs one. The shortest text of a float is far
    // shorter than 64 characters, so there is room for it at r.ptr.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    *r.ptr = '\0';
    return std::strtod(buf, nullptr);
}

Json f64_json(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

std::string_view ProgressEvent::type() const {
    return std::visit(Overload{
                          [](const DownloadStarted&) { return "download-started"; },
                          [](const DownloadProgress&) { return "download-progress"; },
                          [](const DownloadCompleted&) { return "download-completed"; },
                          [](const DownloadFailed&) { return "download-failed"; },
                          [](const InstallStarted&) { return "install-started"; },
                          [](const InstallCompleted&) { return "install-completed"; },
                          [](const InstallFailed&) { return "install-failed"; },
                          [](const ProgressMessage&) { return "message"; },
                      },
                      kind);
}

std::string_view ProgressEvent::event_name() const {
    if (std::holds_alternative<ProgressMessage>(kind)) return "progress-message";
    return type();
}

// Every alternative must have a tool_name member for this generic lambda to compile. The reference
// points into the event and lasts only as long as it does.
const std::string& ProgressEvent::tool_name() const {
    return std::visit([](const auto& k) -> const std::string& { return k.tool_name; }, kind);
}

Json ProgressEvent::to_json() const {
    // Every kind's fields in the order the page has always received them.
    Json data = std::visit(
        Overload{
            [](const DownloadStarted& k) {
                return Json{{"tool_name", k.tool_name}, {"total_size", opt_u64(k.total_size)}, {"url", k.url}};
            },
            [](const DownloadProgress& k) {
                return Json{{"tool_name", k.tool_name},
                            {"downloaded_bytes", k.downloaded_bytes},
                            {"total_bytes", opt_u64(k.total_bytes)},
                            {"percentage", f32_json(k.percentage)},
                            {"speed", k.speed ? f64_json(*k.speed) : Json(nullptr)}};
            },
            [](const DownloadCompleted& k) {
                return Json{{"tool_name", k.tool_name}, {"total_bytes", k.total_bytes}, {"duration_secs", k.duration_secs}};
            },
            [](const DownloadFailed& k) { return Json{{"tool_name", k.tool_name}, {"error", k.error}}; },
            [](const InstallStarted& k) { return Json{{"tool_name", k.tool_name}}; },
            [](const InstallCompleted& k) { return Json{{"tool_name", k.tool_name}, {"install_path", k.install_path}}; },
            [](const InstallFailed& k) { return Json{{"tool_name", k.tool_name}, {"error", k.error}}; },
            [](const ProgressMessage& k) { return Json{{"tool_name", k.tool_name}, {"message", k.message}}; },
        },
        kind);
    return Json{{"type", std::string(type())}, {"data", std::move(data)}};
}

Status emit_progress(const AppHandle& app, const ProgressEvent& event) {
    // A missing handle counts as success, so an install can run without a page to report to.
    if (!app) {
        log::warn(kTarget, "AppHandle 未设置，无法发送进度事件");
        return {};
    }
    const Json payload = event.to_json();
    // If this first send fails, the second is not tried and the caller gets the error text.
    if (auto r = app->emit("progress-event", payload); !r) {
        auto text = fmt::format("发送进度事件失败: {}", r.error());
        log::error(kTarget, "{}", text);
        return fail(std::move(text));
    }
    const std::string name(event.event_name());
    if (auto r = app->emit(name, payload); !r) {
        auto text = fmt::format("发送具体事件失败: {}", r.error());
        log::error(kTarget, "{}", text);
        return fail(std::move(text));
    }
    log::info(kTarget, "发送进度事件: {} - {}", name, event.tool_name());
    return {};
}

}  // namespace quorvel::server
