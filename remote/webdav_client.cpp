/*
 * Runs each WebDAV request as one blocking libcurl transfer. A WebDavClient owns a curl share, so
 * the requests of one session reuse connections, name lookups and TLS sessions across threads.
 * webdav_exchange configures a fresh easy handle and runs it with an Exchange record. That record
 * routes every response piece through on_write, upload reads through on_read and on_seek, and
 * cancel checks through on_progress. The final status is judged once, either at the first body
 * piece or after the transfer when there was no body. webdav_send, webdav_status_error and
 * webdav_delete each add one more layer of status wording on top.
 */
#include "remote/webdav_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <string.h>

#include <array>
#include <mutex>

#include "app/tls_trust.hpp"

namespace qv {

// The pieces of the share handle (connections, name lookups, TLS sessions) are locked one
// by one, as libcurl asks of a share used from several threads.
class WebDavClient {
 public:
  // call_once makes the process-wide curl_global_init run a single time, however many clients are
  // built and on whichever threads.
  explicit WebDavClient(Proto proto) : https_only_(proto == Proto::Davs) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &WebDavClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &WebDavClient::unlock);
    // The userdata is this object, so the static lock and unlock callbacks reach this client's own
    // mutex array.
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~WebDavClient() { curl_share_cleanup(share_); }
  WebDavClient(const WebDavClient&) = delete;
  WebDavClient& operator=(const WebDavClient&) = delete;

  CURLSH* share() const { return share_; }
  // webdav_exchange uses the same list for the first request and for every redirect, so a davs
  // session never steps down to http.
  const char* protocols() const { return https_only_ ? "https" : "http,https"; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<WebDavClient*>(self)->mu_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<WebDavClient*>(self)->mu_[index(data)].unlock();
  }
  // Each curl_lock_data kind gets its own mutex; any value at or beyond kLocks falls back to slot
  // 0.
  static std::size_t index(curl_lock_data d) {
    const auto i = static_cast<std::size_t>(d);
    return i < kLocks ? i : 0;
  }

  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  bool https_only_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mu_;
};

std::shared_ptr<WebDavClient> webdav_client_new(Proto proto) { return std::make_shared<WebDavClient>(proto); }

namespace {

constexpr long kConnectLimitMs = 20'000;
constexpr long kMaxRedirects = 10;
// The largest receive buffer libcurl takes from us: fewer, larger pieces for transfers.
constexpr long kBufferSize = 256 * 1024;
// A body nobody reads is drained up to this much, then the connection is given up.
constexpr std::size_t kDrainLimit = 1 << 20;

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Per-request state passed as userdata to every callback; it lives on webdav_exchange's stack for
// the whole of curl_easy_perform.
struct Exchange {
  CURL* h = nullptr;
  const DavBody* body = nullptr;
  const DavUpload* upload = nullptr;
  const OpFlag* cancel = nullptr;
  bool judged = false;
  bool wanted = false;
  bool stopped = false;  // we ended the body on purpose
  long status = 0;
  std::size_t drained = 0;
};

// CURLINFO_RESPONSE_CODE is the last response received, so after redirects it is the final one; 0
// when none arrived.
long final_status(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Runs once per exchange, at the first body piece or after a bodiless transfer; without on_status
// every status counts as wanted.
bool judge(Exchange& x) {
  x.judged = true;
  x.status = final_status(x.h);
  x.wanted = x.body->on_status ? x.body->on_status(x.status) : true;
  return x.wanted;
}

// libcurl always passes size 1, so n is the piece length. Returning anything but n makes libcurl
// fail with CURLE_WRITE_ERROR, and `stopped` marks that stop as deliberate. With no on_data, a
// body is drained until its total passes kDrainLimit: four 256 KiB pieces add up to exactly 1 MiB
// and are kept, and a fifth stops the transfer.
size_t on_write(char* data, size_t, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  if (!x.judged && !judge(x)) {
    x.stopped = true;
    return 0;
  }
  if (!x.wanted) {
    x.stopped = true;
    return 0;
  }
  if (!x.body->on_data) {
    x.drained += n;
    if (x.drained > kDrainLimit) {
      x.stopped = true;
      return 0;
    }
    return n;
  }
  if (!x.body->on_data(data, n)) {
    x.stopped = true;
    return 0;
  }
  return n;
}

size_t on_read(char* buf, size_t size, size_t count, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  // size*count is the room libcurl offers; an empty answer from read aborts the whole request.
  auto got = x.upload->read(buf, size * count);
  if (!got) return CURL_READFUNC_ABORT;
  return *got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto& x = *static_cast<Exchange*>(user);
  // Only a rewind to the very start is supported, which is what libcurl asks for when resending a
  // body after a redirect; anything else reports the body as unseekable.
  if (offset != 0 || origin != SEEK_SET || !x.upload->rewind || !x.upload->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  return CURL_SEEKFUNC_OK;
}

// Called often during a transfer and about once a second while nothing moves, so a
// stalled body or upload still notices a cancel.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(user);
  // A nonzero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK.
  return x.cancel && x.cancel->get() ? 1 : 0;
}

}  // namespace

// Example: path "/a b" becomes base + "/a%20b". The reserve assumes the worst case, where every
// byte becomes three characters.
std::string webdav_url(const WebDavConn& conn, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = conn.base;
  out.reserve(out.size() + path.size() * 3);
  for (unsigned char c : path) {
    if (c == '/' || unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first, then low nibble, in upper-case hex.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

DavRequest webdav_request(const WebDavConn& conn, std::string method, std::string_view path) {
  DavRequest r;
  r.method = std::move(method);
  r.url = webdav_url(conn, path);
  return r;
}

Result<long> webdav_exchange(const WebDavConn& conn, const DavRequest& req, const DavBody& body,
                             const DavUpload* upload, const OpFlag* cancel) {
  CURL* h = curl_easy_init();
  if (!h) return err("The HTTP client could not be started");
  Exchange x;
  x.h = h;
  x.body = &body;
  x.upload = upload;
  x.cancel = cancel;
  // libcurl writes its detailed message here; it starts empty, so an empty buffer means there is
  // no message.
  char errbuf[CURL_ERROR_SIZE] = "";

  // The Authorization value travels as a plain header: libcurl drops such a header when
  // a redirect leads to another host, port or scheme, so the password never reaches a
  // server the user did not name.
  curl_slist* headers = nullptr;
  // The caller's header lines come first, then Authorization.
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  if (conn.auth) {
    std::string line = "Authorization: ";
    line += conn.auth->view();
    headers = curl_slist_append(headers, line.c_str());
    // curl_slist_append keeps its own copy, so this local copy of the credential is wiped before
    // it is freed.
    explicit_bzero(line.data(), line.size());
  }
  // The body goes at once rather than after a "100 Continue" that some servers never send.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Without a client, the handle gets no share and its connections are not reused.
  if (conn.client) curl_easy_setopt(h, CURLOPT_SHARE, conn.client->share());
  const char* protocols = conn.client ? conn.client->protocols() : "http,https";
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A redirected PROPFIND keeps its method and body.
  curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  // Keeps libcurl from using signals, which matters because requests run on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  const std::string ca = tls_ca_file();
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  // VERIFYHOST 2 requires the certificate name to match the host, checked against the CA file
  // named above.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Quorvantile/" QV_VERSION);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // The progress callback only runs when NOPROGRESS is 0, so it is set only when there is a flag
  // to check.
  if (cancel) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (upload) {
    // With UPLOAD set, libcurl's default HTTP method is PUT, so only other methods need
    // CUSTOMREQUEST; INFILESIZE supplies the Content-Length.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferSize);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload->size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &x);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &x);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!req.body.empty()) {
    // POSTFIELDS does not copy the data, and req.body stays alive through perform because req is
    // held by reference for the whole call. CUSTOMREQUEST then replaces POST with the real method,
    // such as PROPFIND.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "HEAD") {
    // NOBODY makes libcurl send HEAD and expect no body.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // A stop made in on_write is not a failure: the status judged there stands.
  if (rc == CURLE_WRITE_ERROR && x.stopped) rc = CURLE_OK;
  std::optional<std::string> failure;
  // A callback abort counts as "Cancelled" only when the flag is really set.
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel && cancel->get()) {
    failure = "Cancelled";
  } else if (rc != CURLE_OK) {
    // Trailing line breaks are trimmed from libcurl's message; an empty message falls back to the
    // text for the code.
    std::string text = errbuf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    failure = text.empty() ? std::string(curl_easy_strerror(rc)) : text;
  } else if (!x.judged) {
    // No body at all: the status is judged now.
    judge(x);
  }
  // The handle is cleaned up before the header list it points to, and on both the failure and the
  // success path.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (failure) return err(*failure);
  return x.status;
}

Result<long> webdav_send(const WebDavConn& conn, const DavRequest& req, const DavBody& body, const OpFlag* cancel) {
  DavBody wrapped;
  // The wrapper holds `body` by reference, which stays valid because it is only used inside this
  // call. Refusing 401 and 403 stops their bodies at the first piece.
  wrapped.on_status = [&](long status) {
    if (status == 401 || status == 403) return false;
    return body.on_status ? body.on_status(status) : true;
  };
  wrapped.on_data = body.on_data;
  QV_TRY(status, webdav_exchange(conn, req, wrapped, nullptr, cancel));
  if (status == 401) return err("Wrong user name or password");
  if (status == 403) return err("Permission denied");
  return status;
}

// Example: a DELETE answered 404 with action "Delete" gives "Delete: the server answered 404".
Status webdav_status_error(const WebDavConn& conn, const DavRequest& req, std::string_view action) {
  QV_TRY(status, webdav_send(conn, req));
  if (status >= 200 && status <= 299) return {};
  return err(fmt::format("{}: the server answered {}", action, status));
}

Status webdav_delete(const WebDavConn& conn, std::string_view path) {
  // No Depth header is added, and no extra header lines.
  return webdav_status_error(conn, webdav_request(conn, "DELETE", path), "Delete");
}

}  // namespace qv
