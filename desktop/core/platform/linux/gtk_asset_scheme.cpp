// The vesk: scheme: the application's origin, answered from the embedded
// assets the core hands out by path.

#include <gio/gio.h>

#include "platform/linux/gtk_desktop_internal.h"

namespace vesk::platform {

using namespace gtk_internal;

namespace {

// Runs for each vesk: request. Whatever goes wrong, be it a foreign origin, a path that cannot be
// decoded, no handler or no such asset, leaves the answer empty and ends as "not found".
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* s = static_cast<State*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::pair<std::string, std::string>> answer;
    std::string path;
    if (uri && (is_own_origin(uri) || std::string_view(uri) == "vesk://localhost")) {
        const char* raw = webkit_uri_scheme_request_get_path(request);
        // Turns "/a%20b" into "/a b"; null for a malformed escape.
        gchar* decoded = g_uri_unescape_string(raw ? raw : "", nullptr);
        if (decoded) {
            // The handler is given a path with a leading slash: "index.html" becomes
            // "/index.html".
            path = decoded[0] == '/' ? decoded : std::string("/") + decoded;
            g_free(decoded);
            if (s->events.on_asset_request) answer = s->events.on_asset_request(path);
        }
    }
    if (!answer) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const auto& [bytes, content_type] = *answer;
    // Copies the bytes, since the stream may be read after this function and its answer are gone.
    GBytes* body = g_bytes_new(bytes.data(), bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Drops this function's own references; the request keeps what it still needs.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body);
}

}  // namespace

namespace gtk_internal {

void register_asset_scheme(State* s) {
    // The state is passed unowned, with no destroy callback, so it must outlive the requests. The
    // scheme is copied into a std::string for its terminating zero.
    webkit_web_context_register_uri_scheme(s->context, std::string(k_app_scheme).c_str(), on_scheme_request, s, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(s->context);
    // A secure context, so the page has the APIs browsers keep to https.
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(k_app_scheme).c_str());
}

}  // namespace gtk_internal

}  // namespace vesk::platform
