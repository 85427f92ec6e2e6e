// The shell's two URI schemes: the page's embedded assets on its own origin, and the uploads of the
// byte arguments that command messages name by id.
#include "shell/gtk_shell_class.h"

#include <span>
#include <vector>

#include "shell/assets.h"

namespace sw::shell {

void GtkShell::register_schemes(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::serve, this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The command channel's own scheme, for byte arguments sent as bodies (the page's policy lets it
  // connect there and nowhere else).
  const std::string upload_scheme(kUploadScheme);
  webkit_web_context_register_uri_scheme(context, upload_scheme.c_str(), &GtkShell::serve_upload, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, upload_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, upload_scheme.c_str());
}

void GtkShell::serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const EmbeddedAsset* asset = on_origin(uri) ? find_asset(path.empty() || path == "/" ? "/index.html" : path) : nullptr;
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* stream = g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  static const std::string csp = content_security_policy();
  // The header list replaces the response's own: the type has to be in it too.
  soup_message_headers_append(headers, "Content-Type", std::string(asset->mime).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void GtkShell::upload_answer(WebKitURISchemeRequest* req, int status, const Json& body) {
  std::string text = dump(body);
  auto* bytes = g_bytes_new(text.data(), text.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(text.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(req, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkShell::serve_upload(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<GtkShell*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  auto target = upload_request(method ? method : "", uri ? uri : "", origin ? origin : "", s->bridge_key_,
                               webkit_uri_scheme_request_get_web_view(req) == s->view_);
  if (!target) return upload_answer(req, 403, Json{{"error", target.error()}});
  const auto now = UploadStore::Clock::now();
  auto slot = target->id.empty() ? s->uploads_.open(s->page_.load(), target->size, now, target->kind)
                                 : s->uploads_.resume(target->id, s->page_.load(), now);
  if (!slot) return upload_answer(req, target->id.empty() ? 429 : 404, Json{{"error", slot.error()}});
  s->read_upload(req, *slot);
}

// A byte argument's piece: its body is read here, on the GTK thread, in the request's callback (the body
// stream is WebKit's, over the request's bytes in memory), straight into the upload, no further than
// the piece's bound, and answered with the id the command message names it by.
void GtkShell::read_upload(WebKitURISchemeRequest* req, std::uint64_t slot) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);  // null: an empty body
  auto read = [body](std::span<std::uint8_t> room) -> Result<std::size_t> {
    if (!body) return 0;
    GError* err = nullptr;
    gssize n = g_input_stream_read(body, room.data(), room.size(), nullptr, &err);
    if (n >= 0) return static_cast<std::size_t>(n);
    std::string error = "The upload could not be read: " + std::string(err && err->message ? err->message : "unknown error") + ".";
    g_clear_error(&err);
    return fail(std::move(error));
  };
  auto piece = uploads_.read_piece(slot, read);
  if (body) g_object_unref(body);
  if (!piece) {
    const int status = piece.error() == UploadStore::kPieceTooLarge ? 413 : piece.error() == UploadStore::kReloaded ? 409 : 500;
    return upload_answer(req, status, Json{{"error", std::move(piece.error())}});
  }
  auto id = uploads_.finish(slot, UploadStore::Clock::now());
  if (!id) return upload_answer(req, 409, Json{{"error", std::move(id.error())}});
  upload_answer(req, 200, Json{{"id", std::move(*id)}});
  // Unclaimed, it is dropped after a while even when no other upload comes.
  // The timer holds the shell weakly: a shell gone by then has nothing to expire.
  using Weak = std::weak_ptr<GtkShell>;
  g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(UploadLimits{}.unclaimed.count()) + 1,
      +[](gpointer p) -> gboolean {
        if (auto shell = static_cast<Weak*>(p)->lock()) shell->uploads_.expire(UploadStore::Clock::now());
        return G_SOURCE_REMOVE;
      },
      new Weak(shared_from_this()), +[](gpointer p) { delete static_cast<Weak*>(p); });
}

}  // namespace sw::shell
