// A minimal WebKitGTK program: one 800 x 600 window loading the page from a
// file, printing the wall-clock time in nanoseconds when the page's scripts
// have run (a script at document end posts a message) and exiting.
//   minimal_webview <path of index.html>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gtk_init(&argc, &argv);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        "window.webkit.messageHandlers.done.postMessage(1);", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    g_signal_connect(content, "script-message-received::done",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
                         const auto now = std::chrono::system_clock::now().time_since_epoch();
                         std::printf("%lld\n", static_cast<long long>(now.count()));
                         std::fflush(stdout);
                         gtk_main_quit();
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "done");
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    const std::string uri = "file://" + std::string(argv[1]);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_main();
    return 0;
}
