// The region capture tool that the program runs for its screenshots.
//
//   ShareX -silent -RectangleRegion                    save the region as PNG, exit 0
//   ShareX -silent -RectangleRegion -ClipboardUpload   put the region on the clipboard, exit 0
//
// The screen is frozen when the tool starts and shown full-screen; the user drags a rectangle
// with the left button. Esc or the right button cancels with exit code 1; any other failure
// (no display, bad arguments, the file cannot be written) exits with 2.
//
// Saved files go to <home>/quorvel/sharex/Screenshots/<YYYY-MM>/, the folder the program watches
// for a new PNG (platform::sharex_screenshots_folder); the pictures and those folders are the
// user's alone (0600, 0700).
//
// X11 keeps clipboard data with its owner, so a clipboard capture hands the image to a small
// detached copy of this tool ("--serve-clipboard") that owns the selection until another
// program takes it over; the tool itself exits as soon as that copy owns it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kExitSaved = 0;
constexpr int kExitCancelled = 1;
constexpr int kExitFailed = 2;

// Automation waits for this title: it is set only once the overlay holds the pointer and the
// keyboard, so input sent after it appears cannot be lost.
constexpr const char* kReadyTitle = "Quorvel region capture";

struct Options {
    bool region = false;
    bool clipboard = false;
    bool serve_clipboard = false;
};

struct Overlay {
    GtkWidget* window = nullptr;
    GdkPixbuf* shot = nullptr;  // the frozen screen, in device pixels
    int scale = 1;              // device pixels per logical pixel
    int width = 0, height = 0;  // logical size of the screen
    bool dragging = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    int grab_attempts = 0;
    bool grabbed = false;
    int exit_code = kExitFailed;
    bool clipboard = false;
};

void complain(const std::string& text) { fprintf(stderr, "ShareX: %s\n", text.c_str()); }

struct Rect {
    int x, y, w, h;
};

// The selection in logical pixels: corners snap to whole pixels and the rectangle covers the
// pixels between the press and the release point.
Rect selection(const Overlay& o) {
    int ax = static_cast<int>(std::floor(std::min(o.x0, o.x1)));
    int ay = static_cast<int>(std::floor(std::min(o.y0, o.y1)));
    int bx = static_cast<int>(std::floor(std::max(o.x0, o.x1)));
    int by = static_cast<int>(std::floor(std::max(o.y0, o.y1)));
    ax = std::clamp(ax, 0, o.width);
    bx = std::clamp(bx, 0, o.width);
    ay = std::clamp(ay, 0, o.height);
    by = std::clamp(by, 0, o.height);
    return {ax, ay, bx - ax, by - ay};
}

void finish(Overlay& o, int code) {
    o.exit_code = code;
    if (o.grabbed) {
        gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
        o.grabbed = false;
    }
    gtk_widget_hide(o.window);
    gtk_main_quit();
}

std::string month_folder() {
    const char* home = g_get_home_dir();
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char month[16];
    strftime(month, sizeof month, "%Y-%m", &local);
    gchar* p = g_build_filename(home, "quorvel", "sharex", "Screenshots", month, nullptr);
    std::string folder = p;
    g_free(p);
    return folder;
}

std::string file_stamp() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
    return stamp;
}

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

gboolean write_to_fd(const gchar* buf, gsize count, GError** error, gpointer data) {
    if (write_all(*static_cast<int*>(data), buf, count)) return TRUE;
    const int err = errno;
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(err), g_strerror(err));
    return FALSE;
}

// The screenshots folder and its month folders hold the user's pictures: only the user may
// enter them. Missing ones are made so; an own one left wider (by an earlier version) is
// narrowed. Nothing is changed through a link.
bool make_private_folders(const std::string& month, std::string& error) {
    if (g_mkdir_with_parents(month.c_str(), 0700) != 0) {
        error = "cannot create " + month + ": " + g_strerror(errno);
        return false;
    }
    gchar* screenshots = g_path_get_dirname(month.c_str());
    bool ok = true;
    for (const char* folder : {static_cast<const char*>(screenshots), month.c_str()}) {
        struct stat st;
        if (lstat(folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            error = std::string(folder) + " is not a folder of this user";
            ok = false;
            break;
        }
        if ((st.st_mode & 07777) != 0700 && chmod(folder, 0700) != 0) {
            error = std::string("cannot narrow ") + folder + ": " + g_strerror(errno);
            ok = false;
            break;
        }
    }
    g_free(screenshots);
    return ok;
}

// Writes the PNG, readable by the user only, under a name without the .png extension first and
// links it into place, so a watcher of the folder never sees a half-written picture and no
// earlier capture is replaced.
bool save_png(GdkPixbuf* image, std::string& saved, std::string& error) {
    std::string folder = month_folder();
    if (!make_private_folders(folder, error)) return false;
    std::string base = "Screenshot_" + file_stamp();
    std::string part = folder + "/." + base + "." + std::to_string(getpid()) + ".part";
    int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + part + ": " + g_strerror(errno);
        return false;
    }
    GError* err = nullptr;
    bool written = gdk_pixbuf_save_to_callback(image, write_to_fd, &fd, "png", &err, nullptr);
    if (close(fd) != 0 && written) {
        written = false;
        error = "cannot write " + part + ": " + g_strerror(errno);
    } else if (!written) {
        error = std::string("cannot write ") + part + ": " + (err ? err->message : "unknown error");
    }
    if (err) g_error_free(err);
    if (!written) {
        unlink(part.c_str());
        return false;
    }
    for (int n = 1; n < 1000; ++n) {
        std::string name = folder + "/" + base + (n == 1 ? "" : "_" + std::to_string(n)) + ".png";
        if (link(part.c_str(), name.c_str()) == 0) {
            unlink(part.c_str());
            saved = name;
            return true;
        }
        if (errno != EEXIST) {
            error = "cannot create " + name + ": " + g_strerror(errno);
            unlink(part.c_str());
            return false;
        }
    }
    unlink(part.c_str());
    error = "no free file name in " + folder;
    return false;
}

void detach_child(gpointer) { setsid(); }

// Starts the clipboard owner, hands it the PNG and waits until it reports that it owns the
// clipboard selection.
bool hand_to_clipboard_owner(GdkPixbuf* image, std::string& error) {
    gchar* png = nullptr;
    gsize png_size = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", &err, nullptr)) {
        error = std::string("cannot encode the image: ") + (err ? err->message : "unknown error");
        if (err) g_error_free(err);
        return false;
    }
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    if (!self) {
        g_free(png);
        error = "cannot find the own executable";
        return false;
    }
    gchar* argv[] = {self, const_cast<gchar*>("--serve-clipboard"), nullptr};
    GPid pid;
    int to_child = -1, from_child = -1;
    gboolean started = g_spawn_async_with_pipes(
        nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_STDERR_TO_DEV_NULL), detach_child,
        nullptr, &pid, &to_child, &from_child, nullptr, &err);
    g_free(self);
    if (!started) {
        g_free(png);
        error = std::string("cannot start the clipboard owner: ") + (err ? err->message : "unknown error");
        if (err) g_error_free(err);
        return false;
    }
    g_spawn_close_pid(pid);
    bool sent = write_all(to_child, png, png_size);
    close(to_child);
    g_free(png);
    char ready = 0;
    ssize_t n;
    do {
        n = read(from_child, &ready, 1);
    } while (n < 0 && errno == EINTR);
    close(from_child);
    if (!sent || n != 1 || ready != '1') {
        error = "the clipboard owner could not take the clipboard";
        return false;
    }
    return true;
}

void deliver(Overlay& o) {
    Rect r = selection(o);
    GdkPixbuf* region = gdk_pixbuf_new_subpixbuf(o.shot, r.x * o.scale, r.y * o.scale, r.w * o.scale,
                                                 r.h * o.scale);
    // The overlay goes first so that nothing of it is in the way of the next program.
    if (o.grabbed) {
        gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
        o.grabbed = false;
    }
    gtk_widget_hide(o.window);
    std::string error, saved;
    bool ok = o.clipboard ? hand_to_clipboard_owner(region, error) : save_png(region, saved, error);
    g_object_unref(region);
    if (!ok) complain(error);
    finish(o, ok ? kExitSaved : kExitFailed);
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& o = *static_cast<Overlay*>(data);
    cairo_save(cr);
    cairo_scale(cr, 1.0 / o.scale, 1.0 / o.scale);
    gdk_cairo_set_source_pixbuf(cr, o.shot, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);

    // Everything but the selection is dimmed.
    Rect r = selection(o);
    bool has_rect = o.dragging && r.w > 0 && r.h > 0;
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_rectangle(cr, 0, 0, o.width, o.height);
    if (has_rect) cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
    cairo_fill(cr);
    if (!has_rect) return TRUE;

    cairo_set_source_rgb(cr, 0.16, 0.55, 0.95);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, r.x - 0.5, r.y - 0.5, r.w + 1, r.h + 1);
    cairo_stroke(cr);

    char size[48];
    snprintf(size, sizeof size, "%d × %d", r.w * o.scale, r.h * o.scale);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, size, &ext);
    double lx = r.x, ly = r.y - ext.height - 8;
    if (ly < 0) ly = r.y + 4;
    cairo_set_source_rgba(cr, 0, 0, 0, 0.7);
    cairo_rectangle(cr, lx, ly, ext.x_advance + 8, ext.height + 6);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, lx + 4, ly + 3 - ext.y_bearing);
    cairo_show_text(cr, size);
    return TRUE;
}

gboolean on_press(GtkWidget* w, GdkEventButton* ev, gpointer data) {
    auto& o = *static_cast<Overlay*>(data);
    if (ev->type != GDK_BUTTON_PRESS) return TRUE;
    if (ev->button == GDK_BUTTON_SECONDARY) {
        finish(o, kExitCancelled);
    } else if (ev->button == GDK_BUTTON_PRIMARY) {
        o.dragging = true;
        o.x0 = o.x1 = ev->x;
        o.y0 = o.y1 = ev->y;
        gtk_widget_queue_draw(w);
    }
    return TRUE;
}

gboolean on_motion(GtkWidget* w, GdkEventMotion* ev, gpointer data) {
    auto& o = *static_cast<Overlay*>(data);
    if (o.dragging) {
        o.x1 = ev->x;
        o.y1 = ev->y;
        gtk_widget_queue_draw(w);
    }
    return TRUE;
}

gboolean on_release(GtkWidget* w, GdkEventButton* ev, gpointer data) {
    auto& o = *static_cast<Overlay*>(data);
    if (ev->button != GDK_BUTTON_PRIMARY || !o.dragging) return TRUE;
    o.x1 = ev->x;
    o.y1 = ev->y;
    Rect r = selection(o);
    if (r.w < 1 || r.h < 1) {
        // A click without a drag selects nothing; keep waiting for a real drag.
        o.dragging = false;
        gtk_widget_queue_draw(w);
        return TRUE;
    }
    deliver(o);
    return TRUE;
}

gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer data) {
    auto& o = *static_cast<Overlay*>(data);
    if (ev->keyval == GDK_KEY_Escape) finish(o, kExitCancelled);
    return TRUE;
}

// Another program may hold a grab for a moment (a menu closing, a key still down): try again
// for a while before giving up on the grab; the overlay still covers the screen without it.
gboolean try_grab(gpointer data) {
    auto& o = *static_cast<Overlay*>(data);
    GdkWindow* gw = gtk_widget_get_window(o.window);
    GdkDisplay* display = gdk_window_get_display(gw);
    GdkCursor* cross = gdk_cursor_new_for_display(display, GDK_CROSSHAIR);
    GdkGrabStatus st = gdk_seat_grab(gdk_display_get_default_seat(display), gw, GDK_SEAT_CAPABILITY_ALL,
                                     TRUE, cross, nullptr, nullptr, nullptr);
    g_object_unref(cross);
    if (st == GDK_GRAB_SUCCESS) {
        o.grabbed = true;
    } else if (++o.grab_attempts < 40) {
        return G_SOURCE_CONTINUE;
    } else {
        complain("cannot grab the pointer and keyboard; continuing without a grab");
    }
    gtk_window_present(GTK_WINDOW(o.window));
    gtk_window_set_title(GTK_WINDOW(o.window), kReadyTitle);
    return G_SOURCE_REMOVE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    if (try_grab(data) == G_SOURCE_CONTINUE) g_timeout_add(50, try_grab, data);
    return FALSE;
}

int run_region(bool clipboard) {
    GdkWindow* root = gdk_get_default_root_window();
    Overlay o;
    o.clipboard = clipboard;
    o.width = gdk_window_get_width(root);
    o.height = gdk_window_get_height(root);
    o.scale = std::max(1, gdk_window_get_scale_factor(root));
    o.shot = gdk_pixbuf_get_from_window(root, 0, 0, o.width, o.height);
    if (!o.shot) {
        complain("cannot read the screen");
        return kExitFailed;
    }

    o.window = gtk_window_new(GTK_WINDOW_POPUP);
    gtk_widget_set_app_paintable(o.window, TRUE);
    gtk_window_move(GTK_WINDOW(o.window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(o.window), o.width, o.height);
    gtk_widget_add_events(o.window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_KEY_PRESS_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(o.window, "draw", G_CALLBACK(on_draw), &o);
    g_signal_connect(o.window, "button-press-event", G_CALLBACK(on_press), &o);
    g_signal_connect(o.window, "motion-notify-event", G_CALLBACK(on_motion), &o);
    g_signal_connect(o.window, "button-release-event", G_CALLBACK(on_release), &o);
    g_signal_connect(o.window, "key-press-event", G_CALLBACK(on_key), &o);
    g_signal_connect(o.window, "map-event", G_CALLBACK(on_map), &o);
    gtk_widget_show_all(o.window);
    gtk_main();

    gtk_widget_destroy(o.window);
    g_object_unref(o.shot);
    return o.exit_code;
}

// --- the clipboard owner ---------------------------------------------------------------------

void serve_image(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
    gtk_selection_data_set_pixbuf(sel, static_cast<GdkPixbuf*>(data));
}

void lost_clipboard(GtkClipboard*, gpointer) { gtk_main_quit(); }

int run_clipboard_owner() {
    std::vector<char> png;
    char buf[65536];
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        png.insert(png.end(), buf, buf + n);
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    bool loaded = loader && gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                                                    nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* image = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!image) return kExitFailed;
    g_object_ref(image);
    g_object_unref(loader);

    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_image_targets(list, 0, TRUE);
    gint n_targets = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &n_targets);
    gboolean owned = gtk_clipboard_set_with_data(cb, targets, n_targets, serve_image, lost_clipboard, image);
    gtk_target_table_free(targets, n_targets);
    gtk_target_list_unref(list);
    if (!owned) return kExitFailed;
    // A clipboard manager, when one runs, may copy the image and take over from us.
    gtk_clipboard_set_can_store(cb, nullptr, 0);

    const char ready = '1';
    write_all(STDOUT_FILENO, &ready, 1);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        if (null_fd > STDERR_FILENO) close(null_fd);
    }
    gtk_main();
    g_object_unref(image);
    return kExitSaved;
}

bool parse_options(int argc, char** argv, Options& opts) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-silent") {
            // Nothing to keep quiet about: the tool has no window besides the overlay.
        } else if (a == "-RectangleRegion") {
            opts.region = true;
        } else if (a == "-ClipboardUpload") {
            opts.clipboard = true;
        } else if (a == "--serve-clipboard") {
            opts.serve_clipboard = true;
        } else {
            complain("unknown option " + a);
            return false;
        }
    }
    return opts.region || opts.serve_clipboard;
}

}  // namespace

int main(int argc, char** argv) {
    // A clipboard owner that dies early must not take this process with it.
    signal(SIGPIPE, SIG_IGN);
    // The screen is read from the X root window, so a Wayland session goes through XWayland.
    gdk_set_allowed_backends("x11");
    // GTK takes its own options (--display) out of the list before ours are read.
    if (!gtk_init_check(&argc, &argv)) {
        complain("cannot open the display");
        return kExitFailed;
    }
    Options opts;
    if (!parse_options(argc, argv, opts)) {
        fprintf(stderr, "usage: ShareX -silent -RectangleRegion [-ClipboardUpload]\n");
        return kExitFailed;
    }
    if (opts.serve_clipboard) return run_clipboard_owner();
    return run_region(opts.clipboard);
}
