/* The floor of the start-up benchmark: the least a GTK 3 / WebKitGTK 4.1 program does to show
 * a page. One window with one web view at the program's page size, loading a static dark page
 * that has the program's first screen's colours (black stage, #1f1f1f column on the right). */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><style>"
    "html,body{margin:0;height:100%;overflow:hidden;background:#000}"
    "#side{position:fixed;top:0;right:0;bottom:0;width:60px;background:#1f1f1f}"
    "</style></head><body><div id=\"side\"></div></body></html>";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare host");
    gtk_window_set_default_size(GTK_WINDOW(window), 380, 750);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
