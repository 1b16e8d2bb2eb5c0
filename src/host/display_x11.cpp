#include "host/display_x11.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <cstdlib>

namespace quorvel::host {

namespace {

void (*lost_handler)() = nullptr;

// Xlib ends the process when this returns, and GDK's own handler ends it at once: the program's
// handler runs instead and never returns.
int on_io_error(Display*) {
    if (lost_handler) lost_handler();
    std::_Exit(1);
}

}  // namespace

void watch_display_loss(void (*on_lost)()) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    lost_handler = on_lost;
    XSetIOErrorHandler(&on_io_error);
}

}  // namespace quorvel::host
