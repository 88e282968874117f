#include "remote/webdav_xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <string.h>

#include <limits>
#include <optional>

#include "app/text_case.hpp"
#include "app/utf8.hpp"

namespace qv {

namespace {

bool is_dav(const xmlNode* n, const char* local) {
  return n->type == XML_ELEMENT_NODE && n->ns && n->ns->href &&
         strcmp(reinterpret_cast<const char*>(n->ns->href), "DAV:") == 0 &&
         strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// The next node after `n` in document order that lies inside `top`, or null.
const xmlNode* next_in(const xmlNode* n, const xmlNode* top) {
  if (n->children) return n->children;
  while (n && n != top) {
    if (n->next) return n->next;
    n = n->parent;
  }
  return nullptr;
}

const xmlNode* first_descendant(const xmlNode* top, const char* local) {
  for (const xmlNode* n = top->children; n; n = next_in(n, top))
    if (is_dav(n, local)) return n;
  return nullptr;
}

// The first text child, character references already resolved by the reader.
std::optional<std::string> text_of(const xmlNode* n) {
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      return std::string(reinterpret_cast<const char*>(c->content));
  return std::nullopt;
}

bool signed_int(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return false;
  __int128 v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    if (v > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int64_t>::max()) return false;
  out = static_cast<std::int64_t>(v);
  return true;
}

std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    Utf8Step st = decode_utf8(s, i);
    const bool white = st.valid && is_white_space(st.code);
    if (white && start != std::string_view::npos) {
      parts.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!white && start == std::string_view::npos) {
      start = i;
    }
    i += st.length;
  }
  if (start != std::string_view::npos) parts.push_back(s.substr(start));
  return parts;
}

// Days from 1970-01-01 to the first of the month, proleptic Gregorian.
__int128 days_to_month(__int128 y, int m) {
  y -= m <= 2;
  const __int128 era = (y >= 0 ? y : y - 399) / 400;
  const __int128 yoe = y - era * 400;
  const __int128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5;
  const __int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string percent_decoded(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct DoctypeGuard {
  bool seen = false;
};

// A document type is refused outright, before its declarations are read: nothing in a
// multi-status answer needs one, and its entities are how answers attack readers.
void refuse_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* c = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<DoctypeGuard*>(c->_private)->seen = true;
  xmlStopParser(c);
}

DavEntry read_response(const xmlNode* response, const std::string& href) {
  FsEntry e;
  std::int64_t secs = 0;
  for (const xmlNode* ps = response->children; ps; ps = ps->next) {
    if (!is_dav(ps, "propstat")) continue;
    if (const xmlNode* st = first_descendant(ps, "status")) {
      auto t = text_of(st);
      if (t && t->find(" 200") == std::string::npos) continue;
    }
    for (const xmlNode* n = ps->children; n; n = next_in(n, ps)) {
      if (is_dav(n, "resourcetype")) {
        for (const xmlNode* c = n->children; c; c = c->next)
          if (is_dav(c, "collection")) e.is_dir = true;
      } else if (is_dav(n, "getcontentlength")) {
        auto t = text_of(n);
        e.size = t ? dav_content_length(*t) : 0;
      } else if (is_dav(n, "getlastmodified")) {
        auto t = text_of(n);
        secs = t ? dav_date_seconds(*t) : 0;
      }
    }
  }
  DavEntry out;
  out.path = dav_href_path(href);
  const auto slash = out.path.rfind('/');
  e.name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  if (e.is_dir) e.size = 0;
  e.mtime = static_cast<double>(secs) * 1000.0;
  out.entry = std::move(e);
  return out;
}

}  // namespace

std::string dav_href_path(std::string_view href) {
  std::string_view p = href;
  if (auto at = p.find("://"); at != std::string_view::npos) {
    std::string_view rest = p.substr(at + 3);
    auto slash = rest.find('/');
    p = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  std::string path = lossy_utf8(percent_decoded(p));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::int64_t dav_date_seconds(std::string_view text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  auto parts = split_white(text);
  if (parts.size() < 5) return 0;
  std::int64_t day = 0, year = 0;
  if (!signed_int(parts[1], day)) return 0;
  const std::string month_text = lower_utf8(parts[2]);
  int month = 0;
  for (int i = 0; i < 12 && month == 0; ++i)
    if (std::string_view(month_text).starts_with(kMonths[i])) month = i + 1;
  if (month == 0) return 0;
  if (!signed_int(parts[3], year)) return 0;
  std::vector<std::int64_t> hms;
  std::string_view clock = parts[4];
  for (std::size_t start = 0;;) {
    const auto colon = clock.find(':', start);
    std::int64_t v = 0;
    if (signed_int(clock.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), v))
      hms.push_back(v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hms.size() != 3) return 0;
  const __int128 days = days_to_month(year, month) + (static_cast<__int128>(day) - 1);
  const __int128 total = days * 86400 + static_cast<__int128>(hms[0]) * 3600 + static_cast<__int128>(hms[1]) * 60 +
                         static_cast<__int128>(hms[2]);
  if (total <= 0) return 0;
  if (total > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(total);
}

std::uint64_t dav_content_length(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<DavEntry>> read_multistatus(std::string_view xml) {
  xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(xml.data(), static_cast<int>(xml.size()));
  if (!ctxt) return err("Bad WebDAV answer: the XML reader could not be started");
  // No entity substitution, no DTD loading or defaulted attributes, no network, the
  // reader's own size limits kept; its complaints come back as values, never on stderr.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
  xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
  DoctypeGuard guard;
  ctxt->_private = &guard;
  ctxt->sax->internalSubset = refuse_doctype;
  ctxt->sax->externalSubset = refuse_doctype;
  xmlParseDocument(ctxt);
  xmlDocPtr doc = ctxt->myDoc;
  const bool well_formed = ctxt->wellFormed != 0 && !guard.seen;
  std::string fault;
  if (guard.seen) {
    fault = "the answer declares a document type";
  } else if (!well_formed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    fault = e && e->message ? e->message : "not well-formed XML";
    while (!fault.empty() && (fault.back() == '\n' || fault.back() == ' ')) fault.pop_back();
    if (e && e->line > 0) fault += " at line " + std::to_string(e->line);
  }
  xmlFreeParserCtxt(ctxt);
  if (!well_formed || !doc) {
    if (doc) xmlFreeDoc(doc);
    return err("Bad WebDAV answer: " + (fault.empty() ? std::string("no document") : fault));
  }
  std::vector<DavEntry> out;
  const xmlNode* root = xmlDocGetRootElement(doc);
  for (const xmlNode* n = root; n; n = next_in(n, nullptr)) {
    if (!is_dav(n, "response")) continue;
    const xmlNode* href = first_descendant(n, "href");
    if (!href) continue;
    auto text = text_of(href);
    if (!text) continue;
    out.push_back(read_response(n, *text));
  }
  xmlFreeDoc(doc);
  return out;
}

}  // namespace qv
