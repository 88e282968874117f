#include "remote/webdav_xml.hpp"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "app/text_case.hpp"
#include "app/utf8.hpp"

namespace qv {

namespace {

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

// The reader walks the document as a stream of events, keeping only the open elements
// and the entries so far: a folder of many thousands of entries builds no tree.
struct SaxState {
  enum class Kind { Other, Response, Href, Propstat, Status, Resourcetype, Collection, Length, Modified };
  struct Frame {
    Kind kind = Kind::Other;
    // The element's first text child, which ends at the first non-text child after it.
    bool text_started = false, text_done = false;
    std::string text;
    bool has_collection = false;          // resourcetype: a collection directly inside
    std::vector<std::size_t> href_for;    // href: the responses it is the first of
    std::vector<std::size_t> status_for;  // status: the propstats it is the first of
    std::size_t propstat = 0;             // propstat: its index
    std::size_t response = 0;             // response: its index
  };
  struct Response {
    bool href_seen = false;
    std::optional<std::string> href;
    bool is_dir = false;
    std::uint64_t size = 0;
    std::int64_t secs = 0;
  };
  struct Event {
    Kind kind;
    std::uint64_t size = 0;
    std::int64_t secs = 0;
  };
  struct Propstat {
    std::size_t response = 0;
    bool status_seen = false;
    std::optional<std::string> status;
    std::vector<Event> events;  // its properties in document order
  };

  xmlParserCtxtPtr ctxt = nullptr;
  bool doctype = false;
  std::vector<Frame> frames;
  std::vector<Response> responses;  // in the order their elements start
  std::vector<std::size_t> open_responses;
  std::vector<Propstat> propstats;
  std::vector<std::size_t> open_propstats;

  static Kind kind_of(const xmlChar* local, const xmlChar* uri) {
    if (!uri || strcmp(reinterpret_cast<const char*>(uri), "DAV:") != 0) return Kind::Other;
    static const std::pair<const char*, Kind> kNames[] = {
        {"response", Kind::Response},         {"href", Kind::Href},
        {"propstat", Kind::Propstat},         {"status", Kind::Status},
        {"resourcetype", Kind::Resourcetype}, {"collection", Kind::Collection},
        {"getcontentlength", Kind::Length},   {"getlastmodified", Kind::Modified}};
    for (const auto& [name, kind] : kNames)
      if (strcmp(reinterpret_cast<const char*>(local), name) == 0) return kind;
    return Kind::Other;
  }

  void end_text_run() {
    if (!frames.empty() && frames.back().text_started) frames.back().text_done = true;
  }

  void start(Kind kind) {
    end_text_run();
    Frame f;
    f.kind = kind;
    const Frame* parent = frames.empty() ? nullptr : &frames.back();
    switch (kind) {
      case Kind::Response:
        f.response = responses.size();
        responses.emplace_back();
        open_responses.push_back(f.response);
        break;
      case Kind::Href:
        for (std::size_t r : open_responses)
          if (!responses[r].href_seen) {
            responses[r].href_seen = true;
            f.href_for.push_back(r);
          }
        break;
      case Kind::Propstat:
        if (parent && parent->kind == Kind::Response) {
          f.propstat = propstats.size();
          propstats.push_back(Propstat{parent->response, false, std::nullopt, {}});
          open_propstats.push_back(f.propstat);
        } else {
          f.kind = Kind::Other;
        }
        break;
      case Kind::Status:
        for (std::size_t p : open_propstats)
          if (!propstats[p].status_seen) {
            propstats[p].status_seen = true;
            f.status_for.push_back(p);
          }
        break;
      case Kind::Collection:
        if (parent && parent->kind == Kind::Resourcetype) frames.back().has_collection = true;
        break;
      default:
        break;
    }
    frames.push_back(std::move(f));
  }

  void record(const Event& e) {
    for (std::size_t p : open_propstats) propstats[p].events.push_back(e);
  }

  void end() {
    if (frames.empty()) return;
    Frame f = std::move(frames.back());
    frames.pop_back();
    std::optional<std::string> text;
    if (f.text_started) text = std::move(f.text);
    switch (f.kind) {
      case Kind::Href:
        for (std::size_t r : f.href_for) responses[r].href = text;
        break;
      case Kind::Status:
        for (std::size_t p : f.status_for) propstats[p].status = text;
        break;
      case Kind::Resourcetype:
        if (f.has_collection) record(Event{Kind::Resourcetype});
        break;
      case Kind::Length:
        record(Event{Kind::Length, text ? dav_content_length(*text) : 0});
        break;
      case Kind::Modified:
        record(Event{Kind::Modified, 0, text ? dav_date_seconds(*text) : 0});
        break;
      case Kind::Propstat: {
        open_propstats.erase(std::find(open_propstats.begin(), open_propstats.end(), f.propstat));
        const Propstat& ps = propstats[f.propstat];
        // A status that names anything but 200 voids the whole propstat; none at all counts as 200.
        if (ps.status && ps.status->find(" 200") == std::string::npos) break;
        Response& r = responses[ps.response];
        for (const Event& e : ps.events) {
          if (e.kind == Kind::Resourcetype)
            r.is_dir = true;
          else if (e.kind == Kind::Length)
            r.size = e.size;
          else
            r.secs = e.secs;
        }
        break;
      }
      case Kind::Response:
        open_responses.erase(std::find(open_responses.begin(), open_responses.end(), f.response));
        break;
      default:
        break;
    }
  }

  void characters(const xmlChar* ch, int len) {
    if (frames.empty()) return;
    Frame& f = frames.back();
    if (f.text_done) return;
    f.text_started = true;
    // Only the elements whose text we read keep it.
    if (f.kind == Kind::Href || f.kind == Kind::Status || f.kind == Kind::Length || f.kind == Kind::Modified)
      f.text.append(reinterpret_cast<const char*>(ch), static_cast<std::size_t>(len));
  }
};

void sax_start(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar* uri, int, const xmlChar**, int, int,
               const xmlChar**) {
  auto* st = static_cast<SaxState*>(ctx);
  st->start(SaxState::kind_of(local, uri));
}
void sax_end(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) { static_cast<SaxState*>(ctx)->end(); }
void sax_characters(void* ctx, const xmlChar* ch, int len) { static_cast<SaxState*>(ctx)->characters(ch, len); }
void sax_other_node(void* ctx, const xmlChar*) { static_cast<SaxState*>(ctx)->end_text_run(); }
void sax_pi(void* ctx, const xmlChar*, const xmlChar*) { static_cast<SaxState*>(ctx)->end_text_run(); }
// A document type is refused outright, before its declarations are read: nothing in a
// multi-status answer needs one, and its entities are how answers attack readers.
void sax_doctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* st = static_cast<SaxState*>(ctx);
  st->doctype = true;
  xmlStopParser(st->ctxt);
}

DavEntry make_entry(const SaxState::Response& r) {
  DavEntry out;
  out.path = dav_href_path(*r.href);
  FsEntry e;
  const auto slash = out.path.rfind('/');
  e.name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  e.is_dir = r.is_dir;
  e.size = r.is_dir ? 0 : r.size;
  e.mtime = static_cast<double>(r.secs) * 1000.0;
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
  // Percent decoding can leave bytes that are not valid UTF-8, and lossy_utf8 turns them into
  // replacement characters. The loop then strips every trailing slash, so "/" and "/d///" become
  // "" and "/d".
  std::string path = lossy_utf8(percent_decoded(p));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// parts[0] (the weekday) is never looked at, and parts after the fifth are ignored, so a zone or
// trailing words do not matter. Every failure returns 0, and so does any result at or before the
// epoch.
std::int64_t dav_date_seconds(std::string_view text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  auto parts = split_white(text);
  // A date needs at least five whitespace-separated parts: weekday, day, month, year and clock.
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
  // The clock is split on ':' and only pieces that parse as integers are kept, so an empty piece
  // is dropped. "08::49:37" gives "08", "", "49", "37", which keeps three values.
  for (std::size_t start = 0;;) {
    const auto colon = clock.find(':', start);
    std::int64_t v = 0;
    if (signed_int(clock.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start), v))
      hms.push_back(v);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (hms.size() != 3) return 0;
  // The day and clock fields are not range-checked. Day 32 adds 31 days past the month's first day
  // and hour 25 adds a full day, so out-of-range values roll forward. For example, 784111777 is
  // 9075 days times 86400 plus 31777 seconds (8*3600 + 49*60 + 37).
  const __int128 days = days_to_month(year, month) + (static_cast<__int128>(day) - 1);
  const __int128 total = days * 86400 + static_cast<__int128>(hms[0]) * 3600 + static_cast<__int128>(hms[1]) * 60 +
                         static_cast<__int128>(hms[2]);
  // A result of 0 here is the same as the failure value, so the epoch instant itself also reads as
  // 0. Results too large for int64 are clamped to the maximum.
  if (total <= 0) return 0;
  if (total > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(total);
}

// Surrounding white space is trimmed and one leading '+' is allowed. Any other character returns
// 0, so signs, dots and hex prefixes give 0, and so does an overflow.
std::uint64_t dav_content_length(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This tests overflow before multiplying. With v=1844674407370955161, the digit 5 passes
    // because (max-5)/10 equals v, which gives exactly max. The digit 6 fails because (max-6)/10
    // is one less than v.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<DavEntry>> read_multistatus(std::string_view xml) {
  // The handler starts zeroed, so only the callbacks set below fire. XML_SAX2_MAGIC selects the
  // namespace-aware startElementNs and endElementNs callbacks, and kind_of depends on their
  // namespace URIs.
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = sax_start;
  sax.endElementNs = sax_end;
  sax.characters = sax_characters;
  sax.cdataBlock = sax_characters;
  sax.comment = sax_other_node;
  sax.processingInstruction = sax_pi;
  sax.internalSubset = sax_doctype;
  sax.externalSubset = sax_doctype;
  SaxState st;
  // Fed in pieces, so the reader holds only the unread rest of one piece.
  constexpr std::size_t kPiece = 256 * 1024;
  // SaxState is passed as the user data that every callback receives as ctx. No bytes are given at
  // creation, so the whole document arrives through xmlParseChunk.
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &st, nullptr, 0, nullptr);
  if (!ctxt) return err("Bad WebDAV answer: the XML reader could not be started");
  st.ctxt = ctxt;
  // No entity substitution, no DTD loading or defaulted attributes, no network, the
  // reader's own size limits kept; its complaints come back as values, never on stderr.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_IGNORE_ENC);
  // Together with XML_PARSE_IGNORE_ENC, the input is read as UTF-8 whatever encoding the document
  // declares.
  xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
  // Feeding stops once a doctype has been seen or a chunk reports an error. A piece of 256 KiB
  // always fits in the int the call takes.
  for (std::size_t at = 0; at < xml.size() && !st.doctype; at += kPiece) {
    const std::size_t n = std::min(kPiece, xml.size() - at);
    if (xmlParseChunk(ctxt, xml.data() + at, static_cast<int>(n), 0) != 0) break;
  }
  // The final call with the terminate flag lets the parser report unclosed elements. It is skipped
  // after xmlStopParser.
  if (!st.doctype) xmlParseChunk(ctxt, nullptr, 0, 1);
  // wellFormed must be read before the context is freed. An empty input counts as not well-formed
  // even though no callback fired.
  const bool well_formed = ctxt->wellFormed != 0 && !st.doctype && !xml.empty();
  std::string fault;
  if (st.doctype) {
    fault = "the answer declares a document type";
  } else if (!well_formed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    // The parser's message loses its trailing newline and spaces, and the line number is added
    // when it is known.
    fault = e && e->message ? e->message : "not well-formed XML";
    while (!fault.empty() && (fault.back() == '\n' || fault.back() == ' ')) fault.pop_back();
    if (e && e->line > 0) fault += " at line " + std::to_string(e->line);
  }
  // Any document the parser built is freed. With only SAX callbacks set, myDoc may be null, hence
  // the check.
  if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
  xmlFreeParserCtxt(ctxt);
  if (!well_formed) return err("Bad WebDAV answer: " + (fault.empty() ? std::string("no document") : fault));
  std::vector<DavEntry> out;
  out.reserve(st.responses.size());
  // Entries keep the order in which their response elements started. A response without a DAV
  // href, or whose first href had no text, produces no entry.
  for (const auto& r : st.responses)
    if (r.href) out.push_back(make_entry(r));
  return out;
}

}  // namespace qv
