/*
 * Turns a toolkit-neutral menu description into GTK widgets on the main window. Accelerator texts
 * pass through parse_accelerator and become GTK key values before the first widget is made. From
 * then on a click and a shortcut raise the same activate signal, whose MenuAction leads to the
 * caller's handler with the item's id. The window must exist first, and a second installation is
 * refused.
 */
#include "host/desktop.hpp"

#include <optional>
#include <vector>

#include "host/protocol.hpp"

// The native menu bar: items, their accelerators and the events they send.
namespace quorvel::host {

namespace {

// Data behind one item's activate signal, freed with that signal's closure. The handler is shared
// by the items, so it must not be deleted along with one of them.
struct MenuAction {
    Desktop* desktop;
    std::function<void(App&, const std::string&)>* handler;
    std::string id;
};

struct GtkAccel {
    guint key;
    GdkModifierType mods;
};

// The portable form ("CmdOrCtrl+,") as GTK's key and modifiers.
Result<GtkAccel> gtk_accel(const std::string& text) {
    auto acc = parse_accelerator(text);
    if (!acc) return fail(acc.error());
    // A one-character key goes by its character value, so "," needs no key name; longer keys
    // arrive in GDK's case-sensitive spelling, such as "Page_Up".
    guint key = acc->key.size() == 1
                    ? gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(acc->key[0])))
                    : gdk_keyval_from_name(acc->key.c_str());
    auto mods = GdkModifierType((acc->ctrl ? GDK_CONTROL_MASK : 0) | (acc->shift ? GDK_SHIFT_MASK : 0) |
                                (acc->alt ? GDK_MOD1_MASK : 0) | (acc->super ? GDK_SUPER_MASK : 0));
    // gdk_keyval_from_name answers VoidSymbol for a name it does not know.
    if (key == 0 || key == GDK_KEY_VoidSymbol || !gtk_accelerator_valid(key, mods))
        return fail("invalid accelerator \"" + text + "\"");
    return GtkAccel{key, mods};
}

}  // namespace

Status Desktop::set_menu(const MenuBar& bar, std::function<void(App&, const std::string&)> on_event) {
    if (!window_) return fail("window \"main\" is not open");
    if (menubar_) return fail("the application menu is already installed");

    // Every accelerator in item order, checked before a widget exists, so that a failure leaves
    // nothing behind.
    std::vector<std::optional<GtkAccel>> accels;
    for (const auto& sub : bar) {
        if (sub.text.empty()) return fail("a submenu has no text");
        for (const auto& item : sub.items) {
            if (item.text.empty() || item.id.empty()) return fail("a menu item has no text or id");
            if (!item.accelerator) {
                // An empty entry keeps the list in step with the items, since the second pass
                // takes one entry per item.
                accels.emplace_back();
                continue;
            }
            auto acc = gtk_accel(*item.accelerator);
            if (!acc) return fail(acc.error());
            accels.emplace_back(*acc);
        }
    }

    auto* handler = new std::function<void(App&, const std::string&)>(std::move(on_event));
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* menubar = gtk_menu_bar_new();
    std::size_t next = 0;
    for (const auto& sub : bar) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.text.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), group);
        for (const auto& item : sub.items) {
            GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
            auto* action = new MenuAction{this, handler, item.id};
            g_signal_connect_data(
                w, "activate",
                G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* a = static_cast<MenuAction*>(data);
                    (*a->handler)(*a->desktop, a->id);
                }),
                action, [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
            // The increment must happen for items without an accelerator too, or later items would
            // get their neighbour's shortcut.
            if (const auto& acc = accels[next++])
                gtk_widget_add_accelerator(w, "activate", group, acc->key, acc->mods, GTK_ACCEL_VISIBLE);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
    }
    gtk_window_add_accel_group(GTK_WINDOW(window_), group);
    // The window and the menus hold their own references by now, so the one from creation is
    // dropped.
    g_object_unref(group);
    // The theme's menu bar lets the window show through, and the window carries the page's colour.
    add_style(menubar, "menubar { background-color: @theme_bg_color; }");
    gtk_box_pack_start(GTK_BOX(box_), menubar, FALSE, FALSE, 0);
    gtk_widget_show_all(menubar);
    // Set last; from here on the check at the top refuses another menu bar.
    menubar_ = menubar;
    return {};
}

}  // namespace quorvel::host
