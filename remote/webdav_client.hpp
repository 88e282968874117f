#pragma once
// The HTTP side of a WebDAV session: request addresses, building and sending requests
// through the session's one client, and the failures every WebDAV operation words alike.
// Everything here blocks its thread until the answer has been read as far as needed.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/result.hpp"
#include "remote/backends.hpp"

namespace qv {

// Connections, name lookups and TLS sessions kept for reuse by the requests of one
// session, which may run on several threads at once. `davs` sessions speak https only,
// also after a redirect, so a server cannot move them to plain http.
std::shared_ptr<WebDavClient> webdav_client_new(Proto proto);

// `base` and the path with each "/"-separated piece percent-encoded byte by byte (only
// letters, digits and "-._~" stay), so every name reaches the server as one segment.
std::string webdav_url(const WebDavConn& conn, std::string_view path);

struct DavRequest {
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // whole lines, "Name: value"
  std::string body;                  // sent as it is; empty for requests without content
};

// The method, the address of `path` and, with a user, the Authorization header.
DavRequest webdav_request(const WebDavConn& conn, std::string method, std::string_view path);

// What a request does with its answer's body. `on_status` sees the final status (after
// redirects) before any body byte and answers whether the body is wanted; `on_data`
// takes each piece and answers false to stop reading, which is no failure by itself.
// Without `on_data` a small body is read and dropped, which keeps the connection usable.
struct DavBody {
  std::function<bool(long status)> on_status;
  std::function<bool(const char* data, std::size_t n)> on_data;
};

// A request body streamed from elsewhere: `read` fills up to n bytes and answers how
// many (0 at the end) or none to abort the request; `rewind` starts it again for a
// redirected request.
struct DavUpload {
  std::uint64_t size = 0;
  std::function<std::optional<std::size_t>(char* buf, std::size_t n)> read;
  std::function<bool()> rewind;
};

// One exchange with the server: the final status, or the client's description of a
// transport failure ("Cancelled" when `cancel` stopped it). 401 and 403 come back as
// statuses; no mapping happens here.
Result<long> webdav_exchange(const WebDavConn& conn, const DavRequest& req, const DavBody& body,
                             const DavUpload* upload = nullptr, const OpFlag* cancel = nullptr);

// webdav_exchange, then 401 -> "Wrong user name or password" and 403 -> "Permission
// denied" for every method; any other status is the caller's to judge. The body is only
// offered to `body` for statuses other than those two.
Result<long> webdav_send(const WebDavConn& conn, const DavRequest& req, const DavBody& body = {},
                         const OpFlag* cancel = nullptr);

// webdav_send for requests whose answer carries nothing needed: 2xx is success, any
// other status "<action>: the server answered <status>".
Status webdav_status_error(const WebDavConn& conn, const DavRequest& req, std::string_view action);

// DELETE without Depth: a folder goes with everything in it.
Status webdav_delete(const WebDavConn& conn, std::string_view path);

}  // namespace qv
