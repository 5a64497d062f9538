// The page transport: the script every document of the own origin gets
// before its own, the page's messages to the core, and the core's messages
// to the page, held back while no transport is there to take them.

#include <cstddef>

#include "logging.h"
#include "platform/linux/gl_screen.h"
#include "platform/linux/gtk_desktop_internal.h"
#include "util/json.h"

namespace vesk::platform {
namespace log = vesk_lib::log;

using namespace gtk_internal;

namespace {

// The transport script tells the core through this channel that it exists
// in a new document; until then the core holds messages back.
constexpr const char* k_transport_ready_channel = "veskTransportReady";
// A page that never installs its transport must not grow the queue without end.
constexpr std::size_t k_max_pending_messages = 4096;
// A page that brings its web process down again and again is not reloaded forever.
constexpr int k_max_crash_reloads = 3;

}  // namespace

std::string js_string_literal(std::string_view text) {
    std::string json = vesk_lib::Json(std::string(text)).dump(-1, ' ', false, vesk_lib::Json::error_handler_t::replace);
    // JSON allows the two line separators raw, older JavaScript does not.
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
            (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
            out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        out += json[i];
    }
    return out;
}

namespace {

std::string transport_script(const std::string& label) {
    const std::string label_literal = js_string_literal(label);
    const std::string platform_literal = js_string_literal(k_page_platform);
    const std::string channel_literal = js_string_literal(k_page_channel);
    const std::string ready_literal = js_string_literal(k_transport_ready_channel);
    // Defined before any page script; frozen and fixed on window so that no
    // later script swaps the channel. Messages wait until the page has its
    // receiver and has called ready(), then arrive in order.
    return "(function () {\n"
           "  'use strict';\n"
           "  if (window.__VESK_TRANSPORT__) return;\n"
           "  var handlers = window.webkit.messageHandlers;\n"
           "  var channel = handlers[" + channel_literal + "];\n"
           "  var queue = [];\n"
           "  var isReady = false;\n"
           "  function flush() {\n"
           "    var receive = window.__VESK_RECEIVE__;\n"
           "    if (!isReady || typeof receive !== 'function') return;\n"
           "    while (queue.length > 0) {\n"
           "      var text = queue.shift();\n"
           "      try { receive(text); } catch (e) { setTimeout(function () { throw e; }, 0); }\n"
           "    }\n"
           "  }\n"
           "  var transport = Object.freeze({\n"
           "    label: " + label_literal + ",\n"
           "    platform: " + platform_literal + ",\n"
           "    accelerated: " + (gl_screen::screen_accelerated() ? "true" : "false") + ",\n"
           "    post: function (text) { channel.postMessage(String(text)); },\n"
           "    ready: function () { isReady = true; flush(); },\n"
           "    _deliver: function (text) { queue.push(String(text)); flush(); }\n"
           "  });\n"
           "  Object.defineProperty(window, '__VESK_TRANSPORT__', { value: transport, writable: false, configurable: false });\n"
           "  handlers[" + ready_literal + "].postMessage('');\n"
           "})();\n";
}

void evaluate(WebWindow* w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void flush_pending(WebWindow* w) {
    if (w->pending.empty()) return;
    std::string script = "(function (t) {\n";
    for (const auto& text : w->pending) script += "t._deliver(" + js_string_literal(text) + ");\n";
    script += "})(window.__VESK_TRANSPORT__);";
    w->pending.clear();
    evaluate(w, script);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // The page that is shown now decides, not the one that was asked for.
    const char* uri = webkit_web_view_get_uri(w->view);
    const bool own = uri && is_own_origin(uri);
    const std::string label = w->label;
    // The callback may destroy the window; nothing of `w` is used after it.
    if (auto& cb = w->owner->events.on_page_message) cb(label, own, text);
}

void on_transport_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->transport_live = true;
    flush_pending(w);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            w->provisional = true;
            w->transport_live = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            // The new document announces its transport itself.
            w->provisional = false;
            w->had_document = true;
            // A meter belongs to the document that asked for it.
            clear_level_meter(w);
            break;
        default:
            break;
    }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    if (w->provisional && event != WEBKIT_LOAD_COMMITTED) {
        // The navigation never replaced the document: the old one is still there.
        w->provisional = false;
        if (w->had_document) {
            w->transport_live = true;
            flush_pending(w);
        }
    }
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) &&
        !g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED))
        log::warn(k_log_target, "window {}: loading {} failed: {}", w->label, uri ? uri : "",
                  error ? error->message : "");
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* w = static_cast<WebWindow*>(data);
    w->transport_live = false;
    clear_level_meter(w);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    log::error(k_log_target, "window {}: the web process ended ({})", w->label,
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory");
    if (w->crash_reloads++ < k_max_crash_reloads) webkit_web_view_reload(view);
}

}  // namespace

namespace gtk_internal {

void install_transport(WebWindow* w) {
    w->content = webkit_user_content_manager_new();
    const std::string channel(k_page_channel);
    const std::string message_signal = "script-message-received::" + channel;
    const std::string ready_signal = std::string("script-message-received::") + k_transport_ready_channel;
    connect_signals(w->content, w,
                    {{message_signal.c_str(), G_CALLBACK(on_script_message)},
                     {ready_signal.c_str(), G_CALLBACK(on_transport_ready)}});
    webkit_user_content_manager_register_script_message_handler(w->content, channel.c_str());
    webkit_user_content_manager_register_script_message_handler(w->content, k_transport_ready_channel);
    const std::string own_pattern = std::string(k_app_origin) + "*";
    const gchar* allow[] = {own_pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(transport_script(w->label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(w->content, script);
    webkit_user_script_unref(script);
}

void watch_documents(WebWindow* w) {
    connect_signals(w->view, w,
                    {{"load-changed", G_CALLBACK(on_load_changed)},
                     {"load-failed", G_CALLBACK(on_load_failed)},
                     {"web-process-terminated", G_CALLBACK(on_web_process_terminated)}});
}

}  // namespace gtk_internal

void GtkDesktop::deliver(const std::string& label, const std::string& text) {
    auto* w = m_state->find(label);
    // A page not yet loaded reads its state when it starts; held messages would only pile up.
    if (!w || w->page_on_show) return;
    if (w->transport_live && !w->provisional) {
        evaluate(w, "window.__VESK_TRANSPORT__._deliver(" + js_string_literal(text) + ");");
        return;
    }
    if (w->pending.size() >= k_max_pending_messages) {
        log::warn(k_log_target, "window {}: the page takes no messages; dropping the oldest", label);
        w->pending.pop_front();
    }
    w->pending.push_back(text);
}

}  // namespace vesk::platform
