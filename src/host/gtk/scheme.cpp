// App-local pages: the "app" URI scheme answered by the delegate.

#include "host/gtk/detail/backend_impl.h"
#include "host/gtk/detail/gobject_ref.h"

namespace host::gtk {

using support::err;

void GtkBackend::Impl::on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  // get() yields null once the Impl is gone. In that case, and during teardown, the delegate is
  // not asked and the request fails as not found.
  Impl* impl = static_cast<Target*>(data)->get();
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<AppResponse> response;
  if (impl && !impl->tearing_down) {
    // A missing or empty path reaches the delegate as "/".
    response = impl->delegate->on_app_request(path && *path ? path : "/");
  }
  if (!response) {
    // A nullopt answer from the delegate also ends here, as G_IO_ERROR_NOT_FOUND.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(response->body.data(), response->body.size());
  auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);  // the stream holds its own reference
  auto answer = GObjectRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response->body.size())));
  webkit_uri_scheme_response_set_status(answer.get(), static_cast<guint>(response->status),
                                        nullptr);
  // With an empty MIME type, no content type is set on the response.
  if (!response->mime_type.empty()) {
    webkit_uri_scheme_response_set_content_type(answer.get(), response->mime_type.c_str());
  }
  webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

}  // namespace host::gtk
