#pragma once
// The desktop framework as the application shell sees it: what `run` registers before the
// window exists, the application object that the setup hook and the listeners receive, and
// the entry that builds and runs it all. No GTK here: the core includes this header and the
// GTK/WebKit host implements it.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_interface.hpp"
#include "commands/table.hpp"
#include "state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace quorvel::host {

struct Identity {
    std::string identifier;
    std::string product_name;
    std::string version;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page;  // path of the page inside the embedded front end
    int width = 800;   // inner size, logical pixels
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorated = true;
    bool visible = true;
    bool focused = true;
    // What shows before the page has painted, in CSS colour form; the page's own background, so
    // that no other colour flashes. Empty: the toolkit's.
    std::string background;
};

struct MenuItem {
    std::string text;
    std::string id;
    std::optional<std::string> accelerator;  // portable form, e.g. "CmdOrCtrl+Q"
};

struct Submenu {
    std::string text;
    std::vector<MenuItem> items;
};

using MenuBar = std::vector<Submenu>;

enum class WindowEvent { CloseRequested, Destroyed };

// The running application.
class App {
public:
    virtual ~App() = default;
    // A new handle on the application, for tasks.
    virtual AppHandle handle() = 0;
    // The managed state handed over by `run`.
    virtual std::shared_ptr<ManagedState> state() = 0;
    // Name and major version of the window toolkit, for records ("GTK 3").
    virtual std::string toolkit() const = 0;
    // Builds the menu bar, installs it as the application menu and routes its item ids to
    // `on_event`. On failure nothing is installed.
    virtual Status set_menu(const MenuBar& bar,
                            std::function<void(App&, const std::string& id)> on_event) = 0;
};

// The invoke handler: true when the name is known and the call was taken over.
using InvokeHandler = std::function<bool(const std::string& name, Json args, commands::CallContext ctx,
                                         std::function<void(commands::Answer)> respond)>;

struct Builder {
    // The log file's folder; none: the framework's log folder.
    std::optional<std::filesystem::path> log_folder;
    std::shared_ptr<ManagedState> state;
    std::function<void(App&)> setup;
    // Returns true when the event's default action (closing) is prevented.
    std::function<bool(App&, const std::string& label, WindowEvent)> window_event;
    InvokeHandler invoke;
    // Runs once the application has ended as asked (an exit request), right before the process ends;
    // also when a second termination signal ends it at once, on the thread that watches the
    // signals while calls may still be under way: it must be quick there and take no lock that a
    // child's start could hold.
    std::function<void()> at_exit;
};

// What is fixed when the program is built: identity, window and the embedded front end.
struct Context {
    Identity identity;
    WindowConfig window;
};

Result<Context> generate_context(Identity identity, WindowConfig window);

// Builds the application (log file, window, setup hook) and runs the event loop. Ends the
// process: with the code of the first exit request, or 101 with the failure on stderr.
// SIGTERM, SIGINT and SIGHUP, and the loss of the display, ask for the close of the window (the
// window-event listener's CloseRequested); a second signal ends the process at once. Whatever the
// way, the program's children end with it, and an end that has begun (Host::begin_exit) is over
// within its deadline.
[[noreturn]] void run_app(Builder builder, Context context);

// Test builds only: a command answered by the bridge itself, before the invoke handler.
// `respond` may be called from any thread.
using BuiltinCommand = std::function<void(AppHandle app, const Json& args,
                                          std::function<void(commands::Answer)> respond)>;
void register_builtin(std::string name, BuiltinCommand command);

}  // namespace quorvel::host
