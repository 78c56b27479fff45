/* The floor of the desktop figures: a GTK window of the main window's size
 * with one WebKit view on an empty page, its web context made like the
 * program's (website data kept in folders of its own, the same cache model
 * and drawing without GPU compositing). Prints "loaded" once
 * the page has loaded, then runs until it is ended. Built and run by
 * bench/desktop.sh only. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        printf("loaded\n");
        fflush(stdout);
    }
}

int main(int argc, char **argv) {
    gtk_init(&argc, &argv);
    char *data_dir = g_build_filename(g_get_user_data_dir(), "blank-view", NULL);
    char *cache_dir = g_build_filename(g_get_user_cache_dir(), "blank-view", NULL);
    WebKitWebsiteDataManager *data =
        webkit_website_data_manager_new("base-data-directory", data_dir, "base-cache-directory", cache_dir, NULL);
    WebKitWebContext *context = webkit_web_context_new_with_website_data_manager(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_object_unref(data);
    GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), argc > 1 ? argv[1] : "<!doctype html><title>blank</title>", NULL);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(data_dir);
    g_free(cache_dir);
    return 0;
}
