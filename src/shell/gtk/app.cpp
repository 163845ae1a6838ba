/*
 * Runs the application on a GTK main loop, with a WebKit view that loads the built-in page files
 * through a custom scheme. The facilities, GTK and the web context are made ready first; the
 * window, the setup hook and the first page load follow as one piece of work inside the loop. A
 * page call arrives as a script message, is dispatched with a responder, and its answer is posted
 * back to the main thread. Events and channel messages reach the page as evaluated scripts. The
 * window's page generation ties each channel to the load that made it.
 */
#include <algorithm>
#include <cstdio>
#include <mutex>

#include <libsoup/soup.h>

#include "shell/gtk/gtk_app.hpp"
#include "shell/gtk/icon.hpp"
#include "shell/page_api.hpp"
#include "shell/page_bridge.hpp"

namespace larkspur::shell {

std::expected<std::unique_ptr<App>, std::string> build_backend_app(AppParts parts) {
    auto app = gtk::GtkApp::create(std::move(parts));
    if (!app) return std::unexpected(std::move(app.error()));
    return std::unique_ptr<App>(std::move(*app));
}

}  // namespace larkspur::shell

namespace larkspur::shell::gtk {
namespace {

// A channel the page made, bound to the page load it was made in.
class PageChannel final : public Channel {
public:
    PageChannel(std::shared_ptr<WebviewWindow> window, std::uint64_t id, std::uint64_t generation)
        : window_(std::move(window)), id_(id), generation_(generation) {}

    // The text is pasted into the script as it stands, so it must be one complete JSON text. A
    // channel made in load 1 sends nothing once a reload has raised the count to 2.
    void send_json(std::string json) override {
        if (window_->page_generation() != generation_) return;
        window_->evaluate("window.__larkspurNative.deliver(" + std::to_string(id_) + "," + json +
                          ")");
    }

private:
    std::shared_ptr<WebviewWindow> window_;
    std::uint64_t id_;
    std::uint64_t generation_;
};

// Settles one page call through WebKit's reply object, on the main thread.
class ReplyResponder final : public OnceResponder {
public:
    // `channels`: the ids of the channels the page passed with this call.
    ReplyResponder(WebKitScriptMessageReply* reply, JSCContext* context,
                   std::shared_ptr<WebviewWindow> window, std::vector<std::uint64_t> channels)
        : OnceResponder(std::move(channels)),
          reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))),
          window_(std::move(window)),
          generation_(window_->page_generation()) {}

    // This has to happen here and not in the base destructor: by then a virtual call would no
    // longer reach this class's `settle`.
    ~ReplyResponder() override { settle_unanswered(); }

private:
    std::shared_ptr<Channel> listed_channel(std::uint64_t id) override {
        // Uses the generation noted when the call arrived, not the current one, so a command that
        // asks for its channel after a reload gets one that drops its messages.
        return std::make_shared<PageChannel>(window_, id, generation_);
    }
    // Gives up the two references taken in the constructor, so it must run exactly once per
    // responder. The posted work copies the raw pointers and not `this`, because the responder may
    // be destroyed before the main thread gets to it.
    void settle(bool resolved, std::string json) override {
        post_to_main([reply = reply_, context = context_, resolved, json = std::move(json)] {
            if (resolved) {
                // The page receives a string holding the JSON text, not a ready-made object.
                JSCValue* value = jsc_value_new_string(context, json.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            } else {
                webkit_script_message_reply_return_error_message(reply, json.c_str());
            }
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::shared_ptr<WebviewWindow> window_;
    std::uint64_t generation_;
};

}  // namespace

// Empties `parts`: the base class takes its share through its constructor, while states and
// facilities are base members that can only be filled in the body.
GtkApp::GtkApp(AppParts& parts)
    : AppHandle(std::move(parts.config), std::move(parts.arguments), std::move(parts.environment)),
      setup_(std::move(parts.setup)),
      commands_(std::move(parts.commands)) {
    states_ = std::move(parts.states);
    facilities_ = std::move(parts.facilities);
}

std::expected<std::unique_ptr<GtkApp>, std::string> GtkApp::create(AppParts parts) {
    // WebKit's UI process wakes every few seconds to read /proc/meminfo and
    // tell its web processes about memory pressure, which they watch on their
    // own as well. A launcher that sits hidden while a game runs should not
    // wake for that. The engine takes this switch from the environment only,
    // so it is set before the engine starts (a value the user set stays).
    g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
    // The variable set above does not show in `environment()`, which returns the list carried in
    // `parts`. From here on each early return destroys the app, and its destructor shuts down the
    // facilities already started.
    std::unique_ptr<GtkApp> app(new GtkApp(parts));
    // Facilities first and in order: a second process of a single-instance
    // application hands over and ends before anything else starts.
    for (const auto& facility : app->facilities_) {
        if (auto started = facility->start(*app); !started) {
            return std::unexpected(std::move(started.error()));
        }
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("cannot open the display");
    }
    if (auto prepared = app->prepare_webview(); !prepared) {
        return std::unexpected(std::move(prepared.error()));
    }
    return app;
}

// Shutting down comes first, while the window, the web context and the command table are still
// alive for work that is ending. `loop_` is null if `run` was never called.
GtkApp::~GtkApp() {
    shut_down();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
}

std::expected<void, std::string> GtkApp::prepare_webview() {
    if (config_.assets == nullptr) return std::unexpected("the application has no page files");
    // Nothing of the page is kept on disk between runs.
    context_.reset(webkit_web_context_new_ephemeral());
    // The callback gets a plain pointer to this object, so the app must outlive the context's
    // requests. The view is later created with this same context, which is how it learns of the
    // scheme.
    webkit_web_context_register_uri_scheme(
        context_.get(), std::string(PAGE_SCHEME).c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) {
            static_cast<GtkApp*>(self)->serve(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_.get()), std::string(PAGE_SCHEME).c_str());

    content_.reset(webkit_user_content_manager_new());
    // Injected at document start, so it runs before the page's own scripts, and in the top frame
    // only, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(
        page_api_script(PageTransport::webkit_reply).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), script);
    webkit_user_script_unref(script);

    const std::string signal =
        "script-message-with-reply-received::" + std::string(MESSAGE_HANDLER);
    // Connected before the handler is registered below, so that no message can arrive without a
    // receiver. The part after "::" is the signal detail and must equal the registered name.
    g_signal_connect(content_.get(), signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                         static_cast<GtkApp*>(self)->on_script_message(value, reply);
                         // TRUE tells WebKit the message is handled; the answer may come later,
                         // through the reply reference the responder holds.
                         return TRUE;
                     }),
                     this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            content_.get(), std::string(MESSAGE_HANDLER).c_str(), nullptr)) {
        return std::unexpected("the page's command channel could not be registered");
    }
    return {};
}

void GtkApp::serve(WebKitURISchemeRequest* request) {
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with('/')) path.remove_prefix(1);
    PageFile file = serve_page_file(config_.assets, path);
    std::string& bytes = file.body;
    const gsize length = bytes.size();
    // The bytes are copied because `file` ends with this function while WebKit may still be
    // reading the stream. From here each object holds its own reference to the one inside it, so
    // the local references can be dropped in turn.
    GBytes* body = g_bytes_new_take(g_memdup2(bytes.data(), length), length);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    g_bytes_unref(body);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(file.status),
                                          file.reason.c_str());
    const std::string& type = file.content_type;
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Once headers are set, WebKit takes the content type from them only.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy",
                                config_.content_security_policy.c_str());
    // The response takes ownership of `headers`, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void GtkApp::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    std::string text;
    if (jsc_value_is_string(value)) {
        gchar* raw = jsc_value_to_string(value);
        text = raw;
        g_free(raw);
    }
    // Parsing without exceptions turns bad text into a discarded value. A message that is not a
    // string leaves `text` empty and ends the same way, so `dispatch_call` must cope with it.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    // Made as the message arrives, so that it records the page generation the call belongs to. The
    // context is only borrowed from `value`; the responder takes its own reference.
    auto responder = std::make_shared<ReplyResponder>(reply, jsc_value_get_context(value),
                                                      main_window_, passed_channels(message));
    dispatch_call(message, commands_, *this, main_window_, std::move(responder));
}

void GtkApp::create_main_window() {
    const WindowConfig& config = config_.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry limits{};
    limits.min_width = config.min_width;
    limits.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorated);
    if (config.centered) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = window_icon(config_.icon_png)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    // Both properties can be given only at construction, so the view is built with `g_object_new`.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                              "user-content-manager", content_.get(), nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    // Assigned before the signals are connected, since their handlers use it. The load handler
    // gets a plain pointer that holds no reference.
    main_window_ = std::make_shared<WebviewWindow>(GTK_WINDOW(window), WEBKIT_WEB_VIEW(view));

    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                         if (event == WEBKIT_LOAD_STARTED) {
                             // Counted when a load starts, so the first page runs as generation 1
                             // and a reload makes it 2.
                             static_cast<WebviewWindow*>(loaded)->page_started();
                         }
                     }),
                     main_window_.get());
    // The page never leaves the application's own origin.
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         // Response decisions are of another class, so they must leave before the
                         // cast below; FALSE hands them to WebKit's default.
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                             return FALSE;
                         }
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(
                                 WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                         const char* uri = webkit_uri_request_get_uri(
                             webkit_navigation_action_get_request(action));
                         const std::string prefix = std::string(PAGE_SCHEME) + "://";
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                             uri == nullptr || std::string_view(uri).rfind(prefix, 0) != 0) {
                             webkit_policy_decision_ignore(decision);
                             return TRUE;
                         }
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto& app = *static_cast<GtkApp*>(self);
                         // Marked first, so that window operations still queued are dropped and do
                         // not touch the destroyed widgets.
                         app.main_window_->destroyed();
                         app.exit(0);
                     }),
                     this);

    if (config.visible) {
        gtk_widget_show_all(window);
        if (config.focused) gtk_window_present(GTK_WINDOW(window));
    }
}

int GtkApp::run() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Posted and not called directly, so that it runs inside the loop and after work the
    // facilities posted while starting. `loop_` already exists by then, so `exit` can end it from
    // the setup hook.
    post_to_main([this] {
        create_main_window();
        if (setup_) {
            if (auto ready = setup_(*this); !ready) {
                std::fprintf(stderr, "error while running the setup hook: %s\n",
                             ready.error().c_str());
                exit(1);
                return;
            }
        }
        const std::string uri = std::string(PAGE_SCHEME) + "://localhost/" + config_.window.page;
        webkit_web_view_load_uri(main_window_->view(), uri.c_str());
    });
    g_main_loop_run(loop_);
    shut_down();
    return exit_code_;
}

std::shared_ptr<Window> GtkApp::window(std::string_view label) {
    if (label != config_.window.label) return nullptr;
    // Still null, even for the right label, until the work posted by `run` has created the window.
    return main_window_;
}

void GtkApp::emit(std::string_view event, std::string payload_json) {
    post_to_main([this, event = std::string(event), payload = std::move(payload_json)] {
        // An event emitted while the facilities start is handled before the window exists, so it
        // reaches only the native listeners. The event name is quoted as JSON here, but the
        // payload is pasted in unchanged and must already be JSON text.
        if (main_window_) {
            main_window_->evaluate("window.__larkspurNative.dispatch(" +
                                   json_text(nlohmann::json(event)) + "," + payload + ")");
        }
        notify_listeners(event, payload);
    });
}

void GtkApp::exit(int code) {
    // `run` returns this value once the loop has ended, so the last call before then decides the
    // status. Before `run` there is no loop to quit and only the code is noted.
    exit_code_ = code;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
}

}  // namespace larkspur::shell::gtk
