// The program's own URI scheme: the embedded front end served to the web views.
#include "shell/application_impl.hpp"

namespace murrelix::shell {

// Answers each request of the program's scheme: the percent-decoded path goes to ctx.assets, and
// the asset's bytes are passed to WebKit without a copy, with the asset's owner kept alive until
// WebKit drops them.
void Application::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<Impl*>(data);
  const char* raw = webkit_uri_scheme_request_get_path(request);
  std::string path;
  if (raw) {
    // Escapes such as %20 are decoded to raw bytes and then forced into valid UTF-8; if decoding
    // fails, the path is used exactly as WebKit gave it.
    if (g_autoptr(GBytes) decoded = g_uri_unescape_bytes(raw, -1, nullptr, nullptr)) {
      gsize n = 0;
      const char* bytes = static_cast<const char*>(g_bytes_get_data(decoded, &n));
      g_autofree gchar* valid = g_utf8_make_valid(bytes ? bytes : "", static_cast<gssize>(n));
      path = valid;
    } else {
      path = raw;
    }
  }
  std::optional<Asset> asset;
  // With no assets callback, or one that returns nothing, the request ends with
  // G_IO_ERROR_NOT_FOUND and the path is logged.
  if (d->ctx.assets) asset = d->ctx.assets(path);
  if (!asset) {
    log()->error("Asset nicht gefunden: {}", path);
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Asset nicht gefunden: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  std::string mime = asset->mime;
  // An empty type is guessed from the path's name and the content, even when the guess is
  // uncertain; with no guess the type becomes application/octet-stream.
  if (mime.empty()) {
    gboolean uncertain = FALSE;
    g_autofree gchar* type = g_content_type_guess(path.c_str(), reinterpret_cast<const guchar*>(asset->bytes.data()),
                                       asset->bytes.size(), &uncertain);
    g_autofree gchar* guessed = g_content_type_get_mime_type(type);
    mime = guessed ? guessed : "application/octet-stream";
  }
  // The owner moves to the heap and is deleted by the GBytes free function when the last reference
  // to body goes, so asset->bytes stays valid for as long as the stream is read.
  auto* owner = new std::shared_ptr<const void>(std::move(asset->owner));
  g_autoptr(GBytes) body = g_bytes_new_with_free_func(asset->bytes.data(), asset->bytes.size(),
                                            [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); },
                                            owner);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(body);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  // Without headers a fetch() of the page sees no type at all; the response takes them over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

}  // namespace murrelix::shell
