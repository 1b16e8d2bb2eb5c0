#include "host/desktop.hpp"

#include <libsoup/soup.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/assets.hpp"
#include "host/display_x11.hpp"
#include "host/protocol.hpp"
#include "log/log.hpp"
#include "platform/platform.hpp"
#include "runtime/children.hpp"

namespace quorvel::host {

namespace {

constexpr const char* kTarget = "quorvel_lib::host";
// How long the end may take from its beginning (the close's shutdown or a quit) to the exit: the
// stops of mirroring and of the service take a few seconds each at worst.
constexpr auto kExitDeadline = std::chrono::seconds(15);

std::string page_uri(const std::string& page) {
    return std::string(kScheme) + "://" + kSchemeHost + "/" + page;
}

bool is_own_uri(std::string_view uri) {
    std::string origin = std::string(kScheme) + "://" + kSchemeHost;
    if (uri == origin) return true;
    return uri.starts_with(origin) && (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#');
}

}  // namespace

void add_style(GtkWidget* widget, const std::string& rule) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

Desktop::Desktop(Builder builder, Context context)
    : builder_(std::move(builder)), context_(std::move(context)) {}

AppHandle Desktop::handle() { return std::static_pointer_cast<Host>(shared_from_this()); }

// ---- Host ----------------------------------------------------------------------------------
// (events and channel messages are in bridge.cpp)

Result<bool> Desktop::window_is_minimized(const std::string& label) {
    if (!is_main(label) || !window_open_) return fail("window not found: " + label);
    return minimized_.load();
}

Status Desktop::window_unminimize(const std::string& label) {
    if (!is_main(label) || !window_open_) return fail("window not found: " + label);
    post([this] {
        if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
    });
    return {};
}

Status Desktop::window_set_focus(const std::string& label) {
    if (!is_main(label) || !window_open_) return fail("window not found: " + label);
    post([this] {
        if (window_) gtk_window_present(GTK_WINDOW(window_));
    });
    return {};
}

void Desktop::begin_exit() {
    {
        std::lock_guard lock(mutex_);
        if (exit_begun_.exchange(true)) return;
        exit_deadline_ = std::chrono::steady_clock::now() + kExitDeadline;
    }
    // The deadline first: nothing below may hold the end beyond it.
    std::thread([self = shared_from_this()] {
        pthread_setname_np(pthread_self(), "quorvel-deadline");
        std::this_thread::sleep_for(kExitDeadline);
        if (self->ended_) return;  // ending as asked, right now
        std::optional<int> code;
        {
            std::lock_guard lock(self->mutex_);
            code = self->exit_requested_;
        }
        log::warn(kTarget, "the program has not ended {} s after its end began: ending it now",
                  std::chrono::duration_cast<std::chrono::seconds>(kExitDeadline).count());
        self->end(code.value_or(0));
    }).detach();
    for (const rt::KnownChild& child : rt::begin_ending())
        log::info(kTarget, "ended {} (pid {}): the program is closing", child.program, child.pid);
}

void Desktop::exit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (!exit_requested_) exit_requested_ = code;
    }
    exit_requested_changed_.notify_all();
    post([this, code] { quit(code); });
}

Result<std::filesystem::path> Desktop::app_data_dir() {
    if (auto p = platform::app_data_folder()) return *p;
    return fail("unknown application data folder");
}

Result<std::filesystem::path> Desktop::app_log_dir() { return platform::app_log_folder(); }

Result<std::filesystem::path> Desktop::resource_dir() {
    auto exe = platform::own_exe_folder();
    if (!exe) return fail("unknown executable folder");
    // Installed as <prefix>/bin/quorvel with its files in <prefix>/share/quorvel.
    auto installed = exe->parent_path() / "share" / "quorvel";
    std::error_code ec;
    if (exe->filename() == "bin" && std::filesystem::is_directory(installed, ec)) return installed;
    return *exe;
}

void Desktop::quit(int code) {
    {
        std::lock_guard lock(mutex_);
        if (exit_code_) return;
        exit_code_ = code;
        queue_.clear();
    }
    gtk_main_quit();
}

// ---- window --------------------------------------------------------------------------------

Status Desktop::create_window() {
    const WindowConfig& wc = context_.window;
    automation_ = [] {
        const char* v = std::getenv("QUORVEL_AUTOMATION");
        return v && std::strcmp(v, "1") == 0;
    }();

    // Nothing of the page is kept between runs.
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(web, kScheme, &Desktop::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    // Secure, so that the page is a secure context (the video decoder needs one).
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation_) {
        webkit_web_context_set_automation_allowed(web, TRUE);
        g_signal_connect(web, "automation-started", G_CALLBACK(&Desktop::on_automation_started), this);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr))
        return fail("the page bridge could not be registered");
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     G_CALLBACK(&Desktop::on_script_message), this);
    std::string label_script =
        "window.__QUORVEL_WINDOW__=Object.freeze({label:" + dump_compact(Json(wc.label)) + "});";
    WebKitUserScript* script = webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Without a GPU, accelerated compositing runs on a software GL renderer: it costs about as
    // much CPU again as the rest of the page and about 120 MiB, and draws the mirrored picture
    // more slowly than plain painting.
    const bool gpu = platform::gpu_available();
    if (!gpu) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    log::info(kTarget, "Web view hardware acceleration: {}", gpu ? "on demand (GPU render node found)" : "never (no GPU)");

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                         "settings", settings, "is-controlled-by-automation",
                                         automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Desktop::on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Desktop::on_create), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Desktop::on_load_changed), this);
    g_signal_connect(view_, "close", G_CALLBACK(&Desktop::on_view_close), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), wc.title.c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), wc.decorated);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), wc.focused);
    box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window_), box_);
    // The sizes are those of the page area; the menu bar comes on top of them.
    gtk_widget_set_size_request(GTK_WIDGET(view_), wc.min_width, wc.min_height);
    gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);

    g_signal_connect(window_, "delete-event", G_CALLBACK(&Desktop::on_delete_event), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Desktop::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&Desktop::on_window_state), this);

    if (!wc.background.empty()) {
        GdkRGBA colour;
        if (!gdk_rgba_parse(&colour, wc.background.c_str())) return fail("invalid background colour \"" + wc.background + "\"");
        webkit_web_view_set_background_color(view_, &colour);
        // The window behind the view shows first, before the view has drawn anything.
        add_style(window_, "window { background-color: " + wc.background + "; }");
    }

    webkit_web_view_load_uri(view_, page_uri(wc.page).c_str());
    window_open_ = true;
    return {};
}

namespace {

GdkRectangle monitor_work_area(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* shown = gtk_widget_get_window(window);
    GdkMonitor* monitor = shown ? gdk_display_get_monitor_at_window(display, shown) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    GdkRectangle area{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    return area;
}

}  // namespace

void Desktop::show_window() {
    const WindowConfig& wc = context_.window;
    if (!window_) return;
    // The configured size is that of the page; the menu bar comes on top of it. On a screen too
    // small for it the page starts as large as the work area allows.
    int menu = 0;
    if (menubar_) gtk_widget_get_preferred_height(menubar_, nullptr, &menu);
    GdkRectangle area = monitor_work_area(window_);
    int width = wc.width;
    int height = wc.height;
    if (area.width > 0 && area.height > 0) {
        width = std::max(std::min(width, area.width), wc.min_width);
        height = std::max(std::min(height, area.height - menu), wc.min_height);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height + menu);
    // Where the window manager put it is checked once it is there.
    g_signal_connect(window_, "map-event", G_CALLBACK(&Desktop::on_first_map), this);
    if (!wc.visible) return;
    gtk_widget_show_all(window_);
    if (wc.focused) {
        gtk_window_present(GTK_WINDOW(window_));
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }
}

void Desktop::set_size(int width, int height) {
    if (!window_) return;
    const WindowConfig& wc = context_.window;
    int menu = 0;
    if (menubar_ && gtk_widget_get_visible(menubar_)) gtk_widget_get_preferred_height(menubar_, nullptr, &menu);
    int window_width = width;
    int window_height = height + menu;
    // Never larger than the work area, frame included (nor smaller than the minimum).
    GdkRectangle area = monitor_work_area(window_);
    auto [frame_width, frame_height] = frame_size();
    if (area.width > 0 && area.height > 0) {
        window_width = std::max(std::min(window_width, area.width - frame_width), wc.min_width);
        window_height = std::max(std::min(window_height, area.height - frame_height), wc.min_height + menu);
    }
    gtk_window_resize(GTK_WINDOW(window_), window_width, window_height);
    keep_in_work_area(window_width, window_height);
}

std::pair<int, int> Desktop::frame_size() const {
    GdkWindow* shown = gtk_widget_get_window(window_);
    if (!shown || !gtk_widget_get_mapped(window_)) return {0, 0};
    GdkRectangle frame;
    gdk_window_get_frame_extents(shown, &frame);
    return {frame.width - gdk_window_get_width(shown), frame.height - gdk_window_get_height(shown)};
}

void Desktop::keep_in_work_area(int width, int height) {
    GdkWindow* shown = gtk_widget_get_window(window_);
    // A window not shown yet is placed by the window manager.
    if (!shown || !gtk_widget_get_mapped(window_)) return;
    GdkRectangle area = monitor_work_area(window_);
    if (area.width <= 0 || area.height <= 0) return;
    GdkRectangle frame;
    gdk_window_get_frame_extents(shown, &frame);
    auto [frame_width, frame_height] = frame_size();
    int outer_width = width + frame_width;
    int outer_height = height + frame_height;
    // The top left corner last, so that the title bar and the menu stay in reach of a window
    // larger than the area.
    int x = std::max(std::min(frame.x, area.x + area.width - outer_width), area.x);
    int y = std::max(std::min(frame.y, area.y + area.height - outer_height), area.y);
    // With the default gravity the position is that of the frame's top left corner.
    if (x != frame.x || y != frame.y) gtk_window_move(GTK_WINDOW(window_), x, y);
}

gboolean Desktop::on_first_map(GtkWidget*, GdkEvent*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    g_signal_handlers_disconnect_by_func(d->window_, reinterpret_cast<gpointer>(&Desktop::on_first_map), self);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(d->window_), &width, &height);
    d->keep_in_work_area(width, height);
    return FALSE;
}

std::pair<int, int> Desktop::available_size() const {
    GdkRectangle area = monitor_work_area(window_);
    // What the window adds around the page: the menu bar and, once mapped, the frame that the
    // window manager draws.
    int chrome_w = 0;
    int chrome_h = 0;
    if (gtk_widget_get_mapped(window_)) {
        // Each difference within one source, so that a resize still under way does not count.
        auto [frame_w, frame_h] = frame_size();
        chrome_w = frame_w + gtk_widget_get_allocated_width(window_) - gtk_widget_get_allocated_width(GTK_WIDGET(view_));
        chrome_h = frame_h + gtk_widget_get_allocated_height(window_) - gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    } else if (menubar_ && gtk_widget_get_visible(menubar_)) {
        gtk_widget_get_preferred_height(menubar_, nullptr, &chrome_h);
    }
    return {std::max(area.width - chrome_w, 1), std::max(area.height - chrome_h, 1)};
}

int Desktop::run_loop() {
    gtk_main();
    std::lock_guard lock(mutex_);
    return exit_code_.value_or(0);
}

void Desktop::request_close() {
    bool prevented = builder_.window_event && builder_.window_event(*this, context_.window.label, WindowEvent::CloseRequested);
    if (prevented) {
        closing_ = true;
    } else if (window_) {
        gtk_widget_destroy(window_);
    }
}

void Desktop::on_termination_signal(int signal) {
    const std::string name = platform::signal_name(signal);
    if (signalled_.exchange(true)) {
        log::warn(kTarget, "{} received during the shutdown: ending at once", name);
        // At once, but never leaving the service (nor any other child) running, nor the run's
        // files (a pending search's copy of the screen) in the temporary folder.
        rt::end_children();
        if (builder_.at_exit) builder_.at_exit();
        platform::end_by_signal(signal);
    }
    log::info(kTarget, "{} received: closing the window", name);
    // The end's deadline runs from now, whatever holds the threads that are to carry the close.
    begin_exit();
    post([this] {
        // A close under way already stops everything and exits.
        if (!closing_) request_close();
    });
}

void Desktop::on_display_lost() {
    // Not a signal: a session's end takes the display away and then signals, and that first
    // signal must still run the shutdown rather than end the program at once.
    log::warn(kTarget, "the connection to the display is lost: closing the window");
    begin_exit();
    // The listener's shutdown runs on the runtime's threads and asks for the exit, which the event
    // loop, gone with the display, cannot carry out: it is awaited here, until the deadline.
    const bool taken = closing_.exchange(true) ||
                       (builder_.window_event &&
                        builder_.window_event(*this, context_.window.label, WindowEvent::CloseRequested));
    int code = 0;
    if (taken) {
        std::unique_lock lock(mutex_);
        exit_requested_changed_.wait_until(lock, exit_deadline_, [this] { return exit_requested_.has_value(); });
        code = exit_requested_.value_or(0);
    }
    end(code);
}

gboolean Desktop::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    d->request_close();
    return TRUE;  // request_close destroys the window itself when nobody prevents it
}

void Desktop::on_view_close(WebKitWebView*, gpointer self) { static_cast<Desktop*>(self)->request_close(); }

void Desktop::on_destroy(GtkWidget*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    d->window_open_ = false;
    d->window_ = nullptr;
    d->view_ = nullptr;
    d->menubar_ = nullptr;
    if (d->builder_.window_event) d->builder_.window_event(*d, d->context_.window.label, WindowEvent::Destroyed);
    // The last window is gone: the application ends.
    d->quit(0);
}

gboolean Desktop::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    static_cast<Desktop*>(self)->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void Desktop::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: channels of the old one are gone and nothing queued for it is delivered.
    auto* d = static_cast<Desktop*>(self);
    std::lock_guard lock(d->mutex_);
    ++d->page_;
    d->live_channels_.clear();
}

gboolean Desktop::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view u = uri ? uri : "";
        if (is_own_uri(u) || u == "about:blank" || u == "about:srcdoc") {
            webkit_policy_decision_use(decision);
        } else {
            log::debug(kTarget, "navigation refused: {}", u);
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

GtkWidget* Desktop::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// ---- embedded front end ----------------------------------------------------------------------

void Desktop::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    const WebAsset* asset = nullptr;
    std::optional<std::string> body;
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
    if (uri) {
        const char* host = g_uri_get_host(uri);
        char* path = g_uri_unescape_string(g_uri_get_path(uri), nullptr);
        if (host && std::string_view(host) == kSchemeHost && path) {
            if (auto key = asset_key(path)) asset = find_web_asset(*key);
        }
        g_free(path);
        g_uri_unref(uri);
    }
    if (asset) body = inflate(*asset);

    GBytes* bytes = body ? g_bytes_new(body->data(), body->size()) : g_bytes_new(nullptr, 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (body) {
        std::string type(mime_type(asset->path));
        soup_message_headers_append(headers, "Content-Type", type.c_str());
        webkit_uri_scheme_response_set_content_type(response, type.substr(0, type.find(';')).c_str());
        webkit_uri_scheme_response_set_status(response, 200, "OK");
    } else {
        webkit_uri_scheme_response_set_content_type(response, "text/plain");
        webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// ---- automation (tests) ----------------------------------------------------------------------

void Desktop::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, d->context_.identity.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(d->context_.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, guint64(major), guint64(minor), guint64(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Desktop::on_automation_create_view), self);
}

WebKitWebView* Desktop::on_automation_create_view(WebKitAutomationSession*, gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    // The session drives the one window there is; it gets no other.
    if (d->automation_view_given_ || !d->view_) return nullptr;
    d->automation_view_given_ = true;
    return d->view_;
}

// ---- entry -----------------------------------------------------------------------------------

Result<Context> generate_context(Identity identity, WindowConfig window) {
    if (!find_web_asset(window.page)) return fail("the front end page \"" + window.page + "\" is not embedded");
    return Context{std::move(identity), std::move(window)};
}

void Desktop::end(int code) {
    if (ended_.exchange(true)) {
        for (;;) ::pause();  // the first call is ending the process
    }
    // Before at_exit, so that nothing writes into what it removes (a capture tool's picture).
    for (const rt::KnownChild& child : rt::end_children())
        log::info(kTarget, "ended {} (pid {}) with the program", child.program, child.pid);
    if (builder_.at_exit) builder_.at_exit();
    log::close_file();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

namespace {

// The one application of the process, for the handler of a lost display, which takes no data.
Desktop* running_desktop = nullptr;

[[noreturn]] void fatal_run(const std::string& why) {
    std::fprintf(stderr, "error while running the application: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

void run_app(Builder builder, Context context) {
    // The log file comes first: everything after it may write records.
    std::filesystem::path folder;
    if (builder.log_folder) {
        folder = *builder.log_folder;
    } else {
        auto f = platform::app_log_folder();
        if (!f) fatal_run("log: " + f.error());
        folder = *f;
    }
    if (auto st = log::init_file(folder); !st) fatal_run("log: " + st.error());

    g_set_prgname("quorvel");
    g_set_application_name(context.identity.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) fatal_run("GTK could not be initialised (no display?)");

    auto setup = builder.setup;
    auto desktop = std::make_shared<Desktop>(std::move(builder), std::move(context));
    running_desktop = desktop.get();
    watch_display_loss([] { running_desktop->on_display_lost(); });
    if (auto st = platform::watch_termination_signals([desktop](int signal) { desktop->on_termination_signal(signal); });
        !st) {
        log::warn(kTarget, "termination signals end the program without its shutdown: {}", st.error());
    }
    if (auto st = desktop->create_window(); !st) fatal_run("window \"main\": " + st.error());
    if (setup) setup(*desktop);
    desktop->show_window();
    desktop->end(desktop->run_loop());
}

}  // namespace quorvel::host
