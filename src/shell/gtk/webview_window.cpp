/*
 * Runs window operations on the GTK main loop. Each window method wraps its GTK or WebKit call in
 * a closure, on_main ties the closure to the window's lifetime, and post_to_main queues it as an
 * idle source, so a method returns without waiting for its effect.
 */
#include "shell/gtk/gtk_app.hpp"

namespace larkspur::shell::gtk {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, so the function and its captures are freed even if it
// never ran.
void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_main(std::function<void()> work) {
    // g_idle_add queues even when called on the main thread, unlike
    // g_main_context_invoke, so work runs strictly in the order posted.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                    delete_posted);
}

void WebviewWindow::on_main(std::function<void(WebviewWindow&)> operation) {
    post_to_main([self = shared_from_this(), operation = std::move(operation)] {
        // Checked when the work runs, not when it is posted, because the window may be destroyed
        // while the work is queued. The captured self keeps the object itself alive until then.
        if (!self->destroyed_) operation(*self);
    });
}

void WebviewWindow::unminimize() {
    on_main([](WebviewWindow& self) { gtk_window_deiconify(self.window_); });
}

void WebviewWindow::hide() {
    on_main([](WebviewWindow& self) { gtk_widget_hide(GTK_WIDGET(self.window_)); });
}

void WebviewWindow::show() {
    on_main([](WebviewWindow& self) { gtk_widget_show(GTK_WIDGET(self.window_)); });
}

void WebviewWindow::set_focus() {
    on_main([](WebviewWindow& self) { gtk_window_present(self.window_); });
}

void WebviewWindow::evaluate(std::string script) {
    on_main([script = std::move(script)](WebviewWindow& self) {
        webkit_web_view_evaluate_javascript(self.view_, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

}  // namespace larkspur::shell::gtk
