/*
 * Answers WebKit's requests for the application's own scheme from the asset table.
 * register_app_scheme ties the scheme to answer() on one web context and passes the table's
 * address along; each request then ends in answer(), either with an error or with a stream over
 * the asset's bytes. The table has to outlive the requests of that context.
 */
#include "uri_scheme.hpp"

#include <webkit2/webkit2.h>

#include <string>

#include "app_config.hpp"
#include "assets.hpp"

namespace tessel::shell {
namespace {

void answer(WebKitURISchemeRequest* request, gpointer data) {
    const auto& assets = *static_cast<const AssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve_asset(assets, path != nullptr ? path : "/");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page for %s", path != nullptr ? path : "/");
        // WebKit takes its own copy of the error, so it is freed here.
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The decompressed copy lives until WebKit has read it.
    auto* bytes = new std::string(std::move(served->bytes));
    // The GBytes borrows the string's buffer instead of copying it, and its free function deletes
    // the string when the last reference goes.
    GBytes* data_bytes = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                                    [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data_bytes)));
    const std::string content_type(served->content_type);
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    // The content type alone reaches only WebKit's loaders; the page's fetch()
    // sees the response's headers, which a custom scheme has only when given.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the references made here; the stream holds the bytes and the response holds
    // the stream for as long as WebKit reads. The headers are not released, as the response owns
    // them by now.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data_bytes);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable& assets) {
    const std::string scheme(app_scheme);
    // The context stores the bare pointer, with no destroy notify, so it never frees the table.
    // The const_cast only fits the gpointer parameter; answer() reads the table as const again.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &answer, const_cast<AssetTable*>(&assets), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessel::shell
