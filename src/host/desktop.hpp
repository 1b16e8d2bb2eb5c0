#pragma once
// The GTK 3 + WebKitGTK 4.1 application: the window "main" with its menu bar and web view,
// the page bridge and the marshalling of every core call onto the GTK main thread. The window
// lives in desktop.cpp, the bridge in bridge.cpp, the menu bar in menu.cpp.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "host/framework.hpp"

namespace quorvel::host {

// Gives `widget` alone (not its children) the style `rule`.
void add_style(GtkWidget* widget, const std::string& rule);

class Desktop final : public Host, public App, public std::enable_shared_from_this<Desktop> {
public:
    Desktop(Builder builder, Context context);

    // Host: callable from any thread.
    bool channel_send(const std::string& window, std::uint64_t id, std::uint64_t index,
                      std::string message) override;
    Result<bool> window_is_minimized(const std::string& label) override;
    Status window_unminimize(const std::string& label) override;
    Status window_set_focus(const std::string& label) override;
    void begin_exit() override;
    void exit(int code) override;
    Result<std::filesystem::path> app_data_dir() override;
    Result<std::filesystem::path> app_log_dir() override;
    Result<std::filesystem::path> resource_dir() override;

    // App: main thread.
    AppHandle handle() override;
    std::shared_ptr<ManagedState> state() override { return builder_.state; }
    std::string toolkit() const override { return "GTK 3"; }
    Status set_menu(const MenuBar& bar, std::function<void(App&, const std::string&)> on_event) override;

    // Main thread: creates the window and its web view.
    Status create_window();
    // Main thread: shows it, once the setup hook has had its say (the menu bar).
    void show_window();
    // Main thread: runs the event loop; returns the exit code.
    int run_loop();
    // Ends the process with `code` once the application has ended as asked: the children it
    // still has are ended, the builder's at_exit runs and the log file is closed. Callable from
    // any thread; the first call ends the process, a later one waits for that.
    [[noreturn]] void end(int code);

    // A termination signal, on the thread that watches them: the first asks for the close of the
    // window, as its close button does; one during a shutdown asked for from outside (a signal,
    // the display gone) ends the process at once.
    void on_termination_signal(int signal);
    // The display's connection is gone, so the event loop cannot go on: asks for the close of the
    // window, waits (until the end's deadline) for the exit that its shutdown requests and ends the
    // process with its code.
    [[noreturn]] void on_display_lost();

    // Runs `fn` on the main thread after everything posted before it.
    void post(std::function<void()> fn);

protected:
    // Host: an event already masked, from any thread.
    Status emit_event(const std::string& event, const Json& payload) override;

private:
    struct Item {
        std::function<void()> fn;  // or, when empty, a call of the page's dispatcher
        std::string call;
        std::uint64_t page;
    };
    struct PendingReply;

    // Queues an item for the main thread, where flush() runs the queue in order; false once the
    // program is ending. Called with mutex_ held.
    bool enqueue(Item item);
    void post_call(std::string call);
    static gboolean flush_cb(gpointer self);
    void flush();
    void evaluate(const std::vector<std::string>& calls);
    bool is_main(const std::string& label) const { return label == context_.window.label; }
    void request_close();
    void quit(int code);

    // Bridge, main thread.
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self);
    void handle_call(const std::string& text, std::shared_ptr<PendingReply> reply);
    std::shared_ptr<PendingReply> make_reply(JSCValue* value, WebKitScriptMessageReply* reply);
    // Sizes the window for a page area of `width` × `height`, and keeps it inside the work area.
    void set_size(int width, int height);
    // Moves the mapped window, whose size (without frame) is `width` × `height`, into the work
    // area of its monitor when part of it lies outside.
    void keep_in_work_area(int width, int height);
    // What the window manager's frame adds to the window's width and height (0 before mapping).
    std::pair<int, int> frame_size() const;
    // The largest page area whose window, menu bar and frame included, fits the work area of
    // the monitor that shows it.
    std::pair<int, int> available_size() const;

    // Web view and window signals, main thread.
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_first_map(GtkWidget*, GdkEvent*, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self);

    Builder builder_;
    Context context_;

    GtkWidget* window_ = nullptr;
    GtkWidget* box_ = nullptr;
    GtkWidget* menubar_ = nullptr;
    WebKitWebView* view_ = nullptr;
    bool automation_ = false;
    bool automation_view_given_ = false;

    std::atomic<bool> window_open_{false};
    std::atomic<bool> minimized_{false};
    // The close of the window was taken over by the window-event listener: its shutdown runs.
    std::atomic<bool> closing_{false};
    // A termination signal has come: a further one ends the process at once.
    std::atomic<bool> signalled_{false};
    std::atomic<bool> exit_begun_{false};
    std::atomic<bool> ended_{false};

    std::mutex mutex_;  // guards the queue, the live channels and the exit state
    std::deque<Item> queue_;
    bool flush_scheduled_ = false;
    std::uint64_t page_ = 0;                    // bumped by every new document
    std::set<std::uint64_t> live_channels_;     // channels handed over by the current document
    std::optional<int> exit_code_;
    // The first exit request's code, for a wait that cannot count on the event loop.
    std::optional<int> exit_requested_;
    std::condition_variable exit_requested_changed_;
    // When the end that begin_exit began must be over; set once, with exit_begun_.
    std::chrono::steady_clock::time_point exit_deadline_;
};

}  // namespace quorvel::host
