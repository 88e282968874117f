/*
 * Asks a configured site for its version document over HTTPS and reports whether it publishes a
 * version newer than the one built into the program. Control runs from check_update_blocking to
 * fetch_version_document, which does a size-capped, HTTPS-only libcurl transfer that needs a 2xx
 * status. The text must then pass a UTF-8 check and parse_manifest, and update_info_from fills the
 * answer, comparing versions through is_newer_version and parse_version_parts. Any failed step
 * returns a default UpdateInfo, which carries only the current version, so a failure reads as "no
 * newer version". The only shared state is libcurl's global setup, done once per process.
 */
#include "desktop/update_check.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include <curl/curl.h>

#include "app/drives.hpp"
#include "app/router/handlers.hpp"
#include "app/text_case.hpp"
#include "app/tls_trust.hpp"

namespace qv {

// QV_VERSION is fixed when the program is built, so every UpdateInfo created by default carries
// this text in its current field.
const char* current_version() { return QV_VERSION; }

UpdateCheckOptions default_update_options() {
  UpdateCheckOptions o;
  const char* env = std::getenv("QV_UPDATE_SITE");
  // An empty QV_UPDATE_SITE counts as unset, so the build's site is used.
  o.site = env && *env ? env : QV_UPDATE_SITE;
  o.website = QV_WEBSITE;
  return o;
}

// Gives one number per dot-separated piece, read from that piece's leading digits. Examples:
// "2.9.52-beta" gives {2,9,52}, ".5." gives {0,5,0} and "" gives {0}. Only a lowercase v is
// stripped, so "V3" gives {0}.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  size_t at = 0;
  for (;;) {
    size_t dot = t.find('.', at);
    std::string_view piece = t.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      auto d = static_cast<std::uint64_t>(c - '0');
      // This rejects v*10+d when it would pass UINT64_MAX. With v = 1844674407370955161, the digit
      // 5 still fits and gives 18446744073709551615. The digit 6 makes (UINT64_MAX-6)/10 equal
      // 1844674407370955160, which is less than v, so that part becomes 0.
      if (v > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    // An overflowed part becomes 0 rather than failing the whole text, so
    // "18446744073709551616.0.1" gives {0,0,1}.
    parts.push_back(overflow ? 0 : v);
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts;
}

bool is_newer_version(std::string_view latest) {
  auto l = parse_version_parts(latest);
  bool all_zero = true;
  for (auto v : l) all_zero = all_zero && v == 0;
  // Text with no nonzero part ("", "abc", "V3", "0.0") is never newer, whatever the current
  // version is.
  if (all_zero) return false;
  auto c = parse_version_parts(current_version());
  return l > c;  // lexicographic: the first difference decides, a longer list wins a tie
}

std::optional<Manifest> parse_manifest(const std::string& text) {
  // Holds one key set per open object. The callback flags a repeated key only when exactly one
  // object is open, so nested objects may repeat their keys.
  std::vector<std::set<std::string>> keys;
  bool twice = false;
  auto cb = [&](int, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::object_start) keys.emplace_back();
    else if (ev == Json::parse_event_t::object_end) keys.pop_back();
    else if (ev == Json::parse_event_t::key && keys.size() == 1 && !keys.back().insert(parsed.get<std::string>()).second)
      twice = true;
    return true;
  };
  // With exceptions off, a syntax error, trailing text or empty input yields a discarded value
  // instead of a throw. The callback always returns true, so it never discards anything itself.
  Json doc = Json::parse(text, cb, false);
  if (doc.is_discarded() || twice) return std::nullopt;

  Manifest m;
  auto take_text = [](const Json& v, std::string& into) {
    if (!v.is_string()) return false;
    into = v.get<std::string>();
    return true;
  };
  auto take_notes = [&](const Json& v) {
    // Null notes count as absent. A null version, latest or url fails take_text instead.
    if (v.is_null()) return true;
    if (v.is_string()) {
      m.notes = v.get<std::string>();
      return true;
    }
    if (!v.is_array()) return false;
    std::vector<std::string> lines;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
      lines.push_back(e.get<std::string>());
    }
    m.notes = std::move(lines);
    return true;
  };
  // In object form every known key is optional and unknown keys are ignored, but a known key with
  // the wrong type rejects the whole document.
  if (doc.is_object()) {
    if (doc.contains("version") && !take_text(doc["version"], m.version)) return std::nullopt;
    if (doc.contains("latest") && !take_text(doc["latest"], m.latest)) return std::nullopt;
    if (doc.contains("url") && !take_text(doc["url"], m.url)) return std::nullopt;
    if (doc.contains("notes") && !take_notes(doc["notes"])) return std::nullopt;
    return m;
  }
  // In array form the positions are version, latest, url and notes, in that order, and each may be
  // left out from the end. A fifth element, or a top-level string or null, yields nothing.
  if (doc.is_array()) {
    if (doc.size() > 4) return std::nullopt;
    std::string* texts[] = {&m.version, &m.latest, &m.url};
    for (size_t i = 0; i < doc.size(); ++i) {
      bool ok = i < 3 ? take_text(doc[i], *texts[i]) : take_notes(doc[i]);
      if (!ok) return std::nullopt;
    }
    return m;
  }
  return std::nullopt;
}

UpdateInfo update_info_from(const Manifest& m, const std::string& website) {
  UpdateInfo info;
  // Only an empty latest falls back to version. A latest of "  " is kept, and it parses to {0}, so
  // it is never newer.
  info.latest = m.latest.empty() ? m.version : m.latest;
  info.url = m.url.empty() ? website + "/#download" : m.url;
  if (auto* one = std::get_if<std::string>(&m.notes)) {
    info.notes = std::string(trim_white_space(*one));
  } else if (auto* lines = std::get_if<std::vector<std::string>>(&m.notes)) {
    // List notes are trimmed one by one, and the empty ones are dropped before joining with
    // newlines, so [" a ", "", "  ", "b"] becomes "a\nb".
    for (const auto& l : *lines) {
      auto t = trim_white_space(l);
      if (t.empty()) continue;
      if (!info.notes.empty()) info.notes += '\n';
      info.notes += t;
    }
  }
  // This compares the untrimmed latest, since parse_version_parts trims it again, so " v2.10.0 "
  // still counts as newer.
  info.newer = is_newer_version(info.latest);
  return info;
}

std::string update_info_json(const UpdateInfo& info) {
  // The output keeps the order set here: current, latest, newer, url, notes. The tests compare the
  // whole text, so the order matters.
  OJson j;
  j["current"] = info.current;
  j["latest"] = info.latest;
  j["newer"] = info.newer;
  j["url"] = info.url;
  j["notes"] = info.notes;
  return j.dump();
}

namespace {

// Collects the response for on_body. too_long records that the body passed kUpdateBodyLimit.
struct Body {
  std::string bytes;
  bool too_long = false;
};

// Called by libcurl for each received chunk. Returning less than len ends the transfer with an
// error. A body of exactly 65536 bytes is accepted, and 65537 is refused.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->bytes.size() + len > kUpdateBodyLimit) {
    // Nothing past the limit is read: the transfer ends here.
    b->too_long = true;
    return 0;
  }
  b->bytes.append(data, len);
  return len;
}

std::optional<std::string> fetch_version_document(const UpdateCheckOptions& opts) {
  static std::once_flag once;
  // libcurl's global setup may run only once, and not alongside other threads' curl calls, so
  // call_once guards it for the whole process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  Body body;
  std::string url = opts.site + "/version.json";
  std::string ca = tls_ca_file();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The site and every redirect target must be HTTPS, so an http site or a redirect to http fails
  // before anything is read.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // Ten redirects still succeed. An eleventh fails the transfer.
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_limit.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.overall_limit.count()));
  // NOSIGNAL keeps libcurl's timeouts from using signals, which matters when the check runs off
  // the main thread.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // tls_ca_file picks the only certificates trusted here. VERIFYHOST 2 also requires the
  // certificate to name the host, including an IP in the URL.
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  // The status is read before cleanup frees the handle. It stays 0 when no response arrived.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Only 2xx passes here. A 204 carries no body, so it then fails in parse_manifest as empty text.
  if (rc != CURLE_OK || body.too_long || status < 200 || status > 299) return std::nullopt;
  return std::move(body.bytes);
}

}  // namespace

UpdateInfo check_update_blocking(const UpdateCheckOptions& opts) {
  // A build that names no site has nowhere to ask.
  if (opts.site.empty()) return {};
  auto text = fetch_version_document(opts);
  // The text must come back unchanged from lossy_utf8, so any bytes that function would alter
  // reject the whole document.
  if (!text || lossy_utf8(*text) != *text) return {};
  auto m = parse_manifest(*text);
  if (!m) return {};
  return update_info_from(*m, opts.website);
}

// The check blocks until it finishes. The site is read from the environment again on each call.
Answer cmd_app_check_update(AppState&, const CommandCall&) {
  UpdateInfo info;
  try {
    info = check_update_blocking(default_update_options());
  } catch (...) {
    // A check that ends abnormally is still only "no newer version".
    info = UpdateInfo{};
  }
  return Answer::json_text(update_info_json(info));
}

}  // namespace qv
