// The two schemes: the page's own (embedded files, command calls) and local files for pictures and media.
#include "shell/shell_parts.hpp"

#include <cerrno>

#include "fs/fileio.hpp"
#include "shell/file_answer.hpp"

namespace qv::shell::detail {

// The page's scheme: GET serves the embedded files, POST /ipc/<name> is a command call.

void Shell::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const char* m = webkit_uri_scheme_request_get_http_method(req);
  std::string method = m ? m : "GET";
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  if (method == "POST" && path.rfind(kIpcPrefix, 0) == 0) {
    Window* w = s->find_window(webkit_uri_scheme_request_get_web_view(req));
    s->begin_call(req, w, path);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    finish_text(req, 405, "Method not allowed");
    return;
  }
  s->serve_page(req, path);
}

void Shell::serve_page(WebKitURISchemeRequest* req, const std::string& path) {
  if (!page_served_) {
    page_served_ = true;
    mark("page-requested");
  }
  auto a = serve_asset(opts_.find_asset, path);
  if (!a) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No page file for %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (a->content_type.rfind("text/html", 0) == 0) {
    // Pages outside the embedded table (test builds) get the configured policy as it stands.
    std::string policy = opts_.page_policy ? opts_.page_policy(config_, path) : std::string();
    if (policy.empty()) policy = config_.csp;
    if (!policy.empty()) soup_message_headers_append(h, "Content-Security-Policy", policy.c_str());
  }
  auto* body = new std::string(std::move(a->body));
  GBytes* bytes =
      g_bytes_new_with_free_func(body->data(), body->size(), [](gpointer v) { delete static_cast<std::string*>(v); }, body);
  finish_with(req, 200, a->content_type.c_str(), bytes, h);
}

// Local files for the page ("asset://localhost/<absolute path>"): pictures and media.

void Shell::on_asset_scheme(WebKitURISchemeRequest* req, gpointer) {
  const char* p = webkit_uri_scheme_request_get_path(req);
  gchar* path = p ? g_uri_unescape_string(p, nullptr) : nullptr;
  auto fail = [req](const std::string& text) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
  };
  if (!path || path[0] != '/') {
    g_free(path);
    fail("Not an absolute path");
    return;
  }
  auto fd = open_regular_read(path);
  if (!fd) {
    g_free(path);
    fail(fd.error());
    return;
  }
  struct stat sb {};
  ::fstat(fd->get(), &sb);
  const auto size = static_cast<std::uint64_t>(sb.st_size);
  // The type comes from the extension alone, and the engine must not guess another.
  const std::string mime = local_file_type(path);
  g_free(path);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Access-Control-Allow-Origin", kOrigin);
  soup_message_headers_append(h, "Accept-Ranges", "bytes");
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(req);
  const char* range_header = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
  RangeAnswer range = answer_range(range_header ? range_header : "", size, kRangeCap);
  if (range.kind != RangeAnswer::Kind::Whole) {
    // A part is read here, at most kRangeCap bytes: the media engine asks again for more.
    auto* body = new std::string(range.length, '\0');
    std::size_t got = 0;
    while (range.kind == RangeAnswer::Kind::Part && got < body->size()) {
      ssize_t n = ::pread(fd->get(), body->data() + got, body->size() - got, static_cast<off_t>(range.start + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    body->resize(got);
    if (range.kind == RangeAnswer::Kind::Part) range.length = got;
    soup_message_headers_append(h, "Content-Range", content_range(range, size).c_str());
    const int status = range.kind == RangeAnswer::Kind::Part && got > 0 ? 206 : 416;
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer v) { delete static_cast<std::string*>(v); }, body);
    finish_with(req, status, status == 206 ? mime.c_str() : "text/plain", bytes, h);
    return;
  }
  // Back to blocking reads: the stream is read by GIO's own threads.
  int raw = fd->release();
  ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
  GInputStream* in = g_unix_input_stream_new(raw, TRUE);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, sb.st_size);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

}  // namespace qv::shell::detail
