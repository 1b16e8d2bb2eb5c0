#pragma once
// The loss of the connection to the X server. The toolkit ends the process at once when its
// display goes away; the program wants its own shutdown first. No X header here: Xlib's macros
// clash with the program's names.

namespace quorvel::host {

// From now on, when the connection of the default display (an X11 one; any other is not
// watched) breaks, `on_lost` is called on the thread that saw it. It must not return: nothing
// can be done with the display any more. Main thread, after the toolkit is initialised.
void watch_display_loss(void (*on_lost)());

}  // namespace quorvel::host
