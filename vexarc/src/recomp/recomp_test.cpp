// Deflate recompression: where streams are looked for, which are kept, the segment stream
// and its reader, and archives of office, PDF and gzip files at the levels that use it.
#include <zlib.h>

#include <fmt/format.h>

#include <map>

#include "create.hpp"
#include "recomp/recomp.hpp"
#include "redeflux/stream_processor.hpp"
#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

// Raw Deflate with no zlib header or Adler-32 trailer, because window bits are negative. It is
// made in one Z_FINISH call into a buffer sized by deflateBound, so that call can finish, and the
// buffer is then trimmed to total_out.
Bytes raw_deflate(const Bytes& data, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&z, uLong(data.size())) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = uInt(data.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Little-endian, the byte order of the gzip trailer fields.
Bytes le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// One gzip member: a 10-byte header, optional fields picked by `flags`, raw Deflate data, then the
// CRC-32 and length of the data. With flags 0x1E every optional field is present, so the stream
// starts at 10 + 7 + 9 + 10 + 2 = 38.
Bytes gzip_member(const Bytes& data, int level, std::uint8_t flags = 0) {
  // Magic bytes, method 8 (Deflate), the flags, a zero modification time, extra flags 0, then the
  // OS byte.
  Bytes h = {0x1F, 0x8B, 8, flags, 0, 0, 0, 0, 0, 3};
  // The optional fields are appended in the order the gzip format puts them: extra field (2-byte
  // length 5, then 5 bytes), name, comment, header CRC.
  if (flags & 0x04) h = cat({h, {5, 0, 'a', 'b', 'c', 'd', 'e'}});
  if (flags & 0x08) h = cat({h, bytes("name.txt"), {0}});
  if (flags & 0x10) h = cat({h, bytes("a comment"), {0}});
  // Two header-CRC bytes. Only their presence changes where the stream starts.
  if (flags & 0x02) h = cat({h, {0x12, 0x34}});
  // The trailer holds the CRC-32 of the uncompressed data, then its length, both as 4
  // little-endian bytes.
  return cat({h, raw_deflate(data, level), le32(crc32_update(0, data.data(), data.size())), le32(std::uint32_t(data.size()))});
}

// Every byte of the file comes back from the segment stream.
Bytes rebuild(const std::vector<std::uint8_t>& seg, std::uint64_t declared, std::string* error = nullptr) {
  MemReader in(seg.data(), seg.size());
  VecWriter out;
  auto s = read_deflate_segments(in, declared, out);
  // On failure the result is empty, which never equals a non-empty file, so callers comparing
  // against the file also see the failure.
  if (!s) {
    if (error) *error = s.error().message;
    return {};
  }
  return out.out;
}

// `kept` stays false when recompression answered none; `count` is then 0.
struct Kept {
  bool kept = false;
  std::uint32_t count = 0;
  std::string problem;  // empty when kept streams verify and rebuild exactly
};

// Runs recompression with the default limits. Kept streams are then checked two ways: by the
// verifier (length and CRC-32) and by rebuilding through the reader. Both failure texts add up in
// `problem`.
Kept recompress_and_check(const Bytes& file, DeflateContainerKind kind) {
  auto r = recompress_deflate_streams(file.data(), file.size(), kind);
  if (!r) return {};
  Kept k{true, r->count, ""};
  std::uint32_t crc = crc32_update(0, file.data(), file.size());
  if (!verify_deflate_segments(r->segments, file.size(), crc)) k.problem = "does not verify";
  std::string err;
  // The reader's error text is added, so a mismatch and a refusal can be told apart.
  if (rebuild(r->segments, file.size(), &err) != file) k.problem += " rebuild differs: " + err;
  return k;
}

TEST(DeflateCandidates, Table) {
  // A 30-byte ZIP local header: the signature, version 20 and method 8 at offset 8. Zeros fill it
  // up to offset 26, where the name and extra lengths go.
  Bytes zip_head = {0x50, 0x4B, 3, 4, 20, 0, 0, 0, 8, 0};
  zip_head.resize(26, 0);
  // The entry data starts at 30 + name + extra. zip(8, 3, 2, 10) puts it at 35. For two entries
  // zip(8, 1, 0, 4) and zip(8, 2, 0, 4), the first is 35 bytes long, so the offsets are 31 and 35
  // + 32 = 67.
  auto zip = [&](std::uint16_t method, std::uint16_t name, std::uint16_t extra, std::size_t body) {
    Bytes h = zip_head;
    h[8] = std::uint8_t(method);
    h.push_back(std::uint8_t(name));
    h.push_back(std::uint8_t(name >> 8));
    h.push_back(std::uint8_t(extra));
    h.push_back(std::uint8_t(extra >> 8));
    // `body` is 0 for the "data at the end" case, where no bytes follow the header.
    h.resize(h.size() + name + extra + body, 'x');
    return h;
  };
  // 0x78 0x9C: the usual zlib header (CMF 0x78, FLG 0x9C; 0x789C is divisible by 31).
  auto pdf = [](const std::string& between, Bytes zhead = {0x78, 0x9C}) {
    // The text before the line end is 28 bytes. A candidate is the offset of the raw Deflate data
    // after the two zlib header bytes: 30 with no line end, 31 after LF or CR, 32 after CR LF.
    // With LF CR only one line end is stepped over, so the CR is where a zlib header would have to
    // be. Header 0x78 0xBB passes the divisibility check but sets the preset-dictionary bit, and
    // 0x78 0x9D fails the check; neither gives a candidate.
    return cat({bytes("%PDF-1.4\n1 0 obj\n<<>>\nstream" + between), zhead, bytes("xxxx\nendstream\n")});
  };
  // A gzip candidate is where the raw stream begins: 10 for a plain header, 38 with every flag. An
  // unterminated name field or a 12-byte file gives nothing.
  struct Case {
    std::string name;
    Bytes file;
    DeflateContainerKind kind;
    std::vector<std::uint64_t> want;
  } cases[] = {
      {"zip deflate entry", zip(8, 3, 2, 10), DeflateContainerKind::Zip, {35}},
      {"zip stored entry", zip(0, 3, 2, 10), DeflateContainerKind::Zip, {}},
      {"zip data at the end", zip(8, 3, 2, 0), DeflateContainerKind::Zip, {}},
      {"zip two entries", cat({zip(8, 1, 0, 4), zip(8, 2, 0, 4)}), DeflateContainerKind::Zip, {31, 35 + 32}},
      {"zip shorter than a header", Bytes{0x50, 0x4B, 3, 4}, DeflateContainerKind::Zip, {}},
      {"pdf CR LF", pdf("\r\n"), DeflateContainerKind::Pdf, {32}},
      {"pdf LF", pdf("\n"), DeflateContainerKind::Pdf, {31}},
      {"pdf CR", pdf("\r"), DeflateContainerKind::Pdf, {31}},
      {"pdf nothing", pdf(""), DeflateContainerKind::Pdf, {30}},
      {"pdf LF CR is not stepped over twice", pdf("\n\r"), DeflateContainerKind::Pdf, {}},
      {"pdf preset dictionary", pdf("\n", {0x78, 0xBB}), DeflateContainerKind::Pdf, {}},
      {"pdf bad check", pdf("\n", {0x78, 0x9D}), DeflateContainerKind::Pdf, {}},
      {"gzip plain", gzip_member(text_like(100), 6), DeflateContainerKind::Gzip, {10}},
      {"gzip all flags", gzip_member(text_like(100), 6, 0x1E), DeflateContainerKind::Gzip, {10 + 7 + 9 + 10 + 2}},
      {"gzip name without end", cat({Bytes{0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3}, Bytes(20, 'n')}),
       DeflateContainerKind::Gzip, {}},
      {"gzip too short", Bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3, 1, 2}, DeflateContainerKind::Gzip, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_deflate_candidates(c.file.data(), c.file.size(), c.kind), c.want) << c.name;
}

TEST(DeflateRecompression, GzipMembersAndTheirHeaders) {
  // Two different texts, so members of a multi-member file differ and each must rebuild on its
  // own.
  Bytes a = text_like(60000, 3), b = text_like(40000, 9);
  struct Case {
    std::string name;
    Bytes file;
    std::uint32_t count;
  } cases[] = {
      {"plain", gzip_member(a, 6), 1},
      {"every flag", gzip_member(a, 9, 0x1E), 1},
      {"level 1", gzip_member(a, 1, 0x08), 1},
      {"two members", cat({gzip_member(a, 6), gzip_member(b, 9, 0x08)}), 2},
      {"three members", cat({gzip_member(a, 6), gzip_member(b, 6), gzip_member(a, 3)}), 3},
      {"second member one byte off", cat({gzip_member(a, 6), Bytes{0}, gzip_member(b, 6)}), 1},
      {"trailing garbage", cat({gzip_member(a, 6), bytes("garbage after the member")}), 1},
      // The file ends inside a later block: the whole blocks before it are kept, the rest is raw.
      {"cut inside the stream", [] {
         Bytes d;
         // Compressible text alternates with random bytes four times, 400000 bytes in all, so the
         // stream has several blocks. A cut at three quarters falls after some of them and also
         // removes the trailer.
         for (std::uint32_t k = 0; k < 4; ++k) d = cat({d, text_like(60000, 21 + k), pseudo_random(40000, k)});
         Bytes m = gzip_member(d, 6);
         m.resize(m.size() * 3 / 4);
         return m;
       }(), 1},
  };
  // Every case keeps something, and `count` says how many members were kept. A zero byte before
  // the second member stops it from being found, so that case keeps 1.
  for (const auto& c : cases) {
    Kept k = recompress_and_check(c.file, DeflateContainerKind::Gzip);
    EXPECT_TRUE(k.kept) << c.name;
    EXPECT_EQ(k.count, c.count) << c.name;
    EXPECT_EQ(k.problem, "") << c.name;
  }
  // One member: raw header, the stream, raw trailer, end.
  Bytes one = gzip_member(a, 6);
  // The segment stream is a type byte per segment. Type 0 is raw: a u64 length, then the bytes.
  // Type 1 is Deflate: a u64 inflated length, a u32 correction length, the inflated bytes, then
  // the correction data. 255 ends the stream.
  auto r = recompress_deflate_streams(one.data(), one.size(), DeflateContainerKind::Gzip);
  ASSERT_TRUE(r);
  const Bytes& s = r->segments;
  // The 10-byte gzip header as a raw segment takes bytes 0 to 18.
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(get_u64(s.data() + 1), 10u);
  // The Deflate segment's type sits at 19, its inflated length at 20 and its correction length at
  // 28, and its data starts at 32.
  EXPECT_EQ(s[19], 1);
  EXPECT_EQ(get_u64(s.data() + 20), a.size());
  // Past the inflated bytes and the correction data comes the next segment.
  std::size_t after = 20 + 12 + a.size() + get_u32(s.data() + 28);
  EXPECT_EQ(s[after], 0);
  // The 8-byte gzip trailer stays raw: type, length 8, then the 8 bytes.
  EXPECT_EQ(get_u64(s.data() + after + 1), 8u);
  EXPECT_EQ(s.back(), 255);
  // 9 bytes of raw segment head, 8 trailer bytes and the end byte 255.
  EXPECT_EQ(s.size(), after + 9 + 8 + 1);
}

// Kept exactly when the stream covers at least 64 bytes and its correction data at most half.
TEST(DeflateRecompression, AcceptanceThresholds) {
  std::map<std::uint64_t, bool> seen;
  // Texts of 40 to 399 bytes give streams from below 64 bytes upward. The loop stops after 30
  // distinct stream sizes.
  for (std::size_t n = 40; n < 400 && seen.size() < 30; ++n) {
    Bytes data = text_like(n, std::uint32_t(n));
    Bytes file = gzip_member(data, 6);
    redeflux::AnalysisState st;
    // The raw stream is the member without its 10-byte header and 8-byte trailer.
    Bytes stream(file.begin() + 10, file.end() - 8);
    auto a = redeflux::redeflux_analyze(st, stream.data(), stream.size());
    ASSERT_TRUE(a.ok());
    const std::uint64_t S = a->compressed_size, C = a->correction_data.size();
    // A stream of S = 100 with C = 50 is kept; with C = 51 it stays raw, and so does any stream of
    // 63 bytes.
    bool want = S >= 64 && 2 * C <= S;
    seen[S] = want;
    Kept k = recompress_and_check(file, DeflateContainerKind::Gzip);
    EXPECT_EQ(k.kept, want) << "S " << S << " C " << C;
    EXPECT_EQ(k.problem, "");
  }
  // A stream of 62 or 63 bytes must have been made, so the lower bound is exercised.
  EXPECT_TRUE(seen.count(63) || seen.count(62)) << "no stream just under 64 bytes was made";
  bool some_kept = false, some_raw = false;
  // Both outcomes must occur, or the thresholds were not tested from both sides.
  for (auto [s, kept] : seen) (kept ? some_kept : some_raw) = true;
  EXPECT_TRUE(some_kept && some_raw);
}

TEST(DeflateRecompression, NothingToKeep) {
  // None of these files has a stream that can be kept, so recompression answers none. The PDF has
  // no "stream" keyword, the first ZIP entry is stored (method 0), and the second ZIP's entry is
  // method 8 over random bytes.
  Bytes a = text_like(5000, 4);
  struct Case {
    std::string name;
    Bytes file;
    DeflateContainerKind kind;
  } cases[] = {
      {"pdf without streams", bytes("%PDF-1.4\n" + std::string(3000, 'x')), DeflateContainerKind::Pdf},
      {"zip with a stored entry", cat({Bytes{0x50, 0x4B, 3, 4, 20, 0, 0, 0, 0, 0}, Bytes(20, 0), a}), DeflateContainerKind::Zip},
      {"zip header on garbage", cat({Bytes{0x50, 0x4B, 3, 4, 20, 0, 0, 0, 8, 0}, Bytes(20, 0), pseudo_random(3000)}),
       DeflateContainerKind::Zip},
  };
  for (const auto& c : cases) EXPECT_FALSE(recompress_and_check(c.file, c.kind).kept) << c.name;
}

TEST(DeflateRecompression, PdfStreamsAfterEveryLineEnd) {
  // One object per line end after "stream": CR LF, LF, CR and none.
  Bytes file = bytes("%PDF-1.4\n");
  int objects = 0;
  for (std::string sep : {"\r\n", "\n", "\r", ""}) {
    Bytes body = text_like(20000, std::uint32_t(objects + 1));
    z_stream z{};
    Bytes zs(body.size() + 1000);
    // `zn` goes in as the buffer's capacity and comes out as the compressed length.
    uLongf zn = uLongf(zs.size());
    // compress2 writes zlib format (a 2-byte header, then Deflate data, then Adler-32), which is
    // what a FlateDecode stream holds.
    compress2(zs.data(), &zn, body.data(), uLong(body.size()), 6);
    zs.resize(zn);
    file = cat({file, bytes(fmt::format("{} 0 obj\n<< /Length {} /Filter /FlateDecode >>\nstream{}", ++objects, zn, sep)), zs,
                bytes("\nendstream\nendobj\n")});
  }
  file = cat({file, bytes("trailer\n<< >>\n%%EOF\n")});
  Kept k = recompress_and_check(file, DeflateContainerKind::Pdf);
  EXPECT_TRUE(k.kept);
  // Each of the four objects' streams must be kept.
  EXPECT_EQ(k.count, 4u);
  EXPECT_EQ(k.problem, "");
}

bool need_python() {
  if (::access("/usr/bin/python3", X_OK) == 0) return true;
  // When the CI variable is set, a missing interpreter is recorded as a failure; elsewhere the
  // test is only skipped.
  if (std::getenv("CI")) ADD_FAILURE() << "python3 missing (package python3)";
  return false;
}

TEST(DeflateRecompression, PythonZipGzipAndZlibFiles) {
  if (!need_python()) GTEST_SKIP();
  TempDir t;
  // Large text for entries that compress well, plus random bytes for one that may stay raw.
  write_file(t / "a.txt", text_like(300000, 5));
  write_file(t / "b.bin", pseudo_random(20000, 6));
  std::string script = R"PY(
import zipfile, gzip, zlib, sys, os
d = sys.argv[1]
a = open(os.path.join(d, 'a.txt'), 'rb').read()
b = open(os.path.join(d, 'b.bin'), 'rb').read()
for lv in (1, 6, 9):
    with zipfile.ZipFile(os.path.join(d, 'office%d.docx' % lv), 'w', compresslevel=lv) as z:
        z.writestr(zipfile.ZipInfo('mimetype'), 'application/vnd.test')
        z.writestr('word/document.xml', a[:150000], compress_type=zipfile.ZIP_DEFLATED)
        z.writestr('word/styles.xml', a[150000:], compress_type=zipfile.ZIP_DEFLATED)
        z.writestr('media/blob.bin', b, compress_type=zipfile.ZIP_DEFLATED)
    open(os.path.join(d, 'g%d.gz' % lv), 'wb').write(gzip.compress(a, compresslevel=lv))
with gzip.GzipFile(os.path.join(d, 'named.gz'), 'wb', compresslevel=6) as g:
    g.write(a)
open(os.path.join(d, 'two.gz'), 'wb').write(gzip.compress(a[:100000]) + gzip.compress(a[100000:], 9))
)PY";
  write_file(t / "gen.py", script);
  // The script writes ZIP files at levels 1, 6 and 9 with a stored first entry and three Deflate
  // entries. It also writes gzip files at those levels, one made through GzipFile, and a
  // two-member file.
  ASSERT_EQ(run({"/usr/bin/python3", t / "gen.py", t.path}).code, 0);
  struct Case {
    std::string file;
    DeflateContainerKind kind;
    std::uint32_t min_count;
  } cases[] = {
      {"office1.docx", DeflateContainerKind::Zip, 2}, {"office6.docx", DeflateContainerKind::Zip, 2},
      {"office9.docx", DeflateContainerKind::Zip, 2}, {"g1.gz", DeflateContainerKind::Gzip, 1},
      {"g6.gz", DeflateContainerKind::Gzip, 1},       {"g9.gz", DeflateContainerKind::Gzip, 1},
      {"named.gz", DeflateContainerKind::Gzip, 1},    {"two.gz", DeflateContainerKind::Gzip, 2},
  };
  for (const auto& c : cases) {
    Bytes file = read_file(t / c.file);
    ASSERT_FALSE(file.empty()) << c.file;
    // The kind must also be recognised from the file's first bytes, as creation does.
    auto kind = deflate_container_kind(file.data(), file.size());
    ASSERT_TRUE(kind) << c.file;
    EXPECT_EQ(*kind, c.kind) << c.file;
    Kept k = recompress_and_check(file, c.kind);
    EXPECT_TRUE(k.kept) << c.file;
    // At least two ZIP entries are expected, because the random blob's stream may stay raw.
    EXPECT_GE(k.count, c.min_count) << c.file;
    EXPECT_EQ(k.problem, "") << c.file;
  }
}

bool need_program(const std::string& path, const std::string& package) {
  if (::access(path.c_str(), X_OK) == 0) return true;
  if (std::getenv("CI")) ADD_FAILURE() << path << " missing (package " << package << ")";
  return false;
}

// PDFs from ghostscript, then rewritten by qpdf at several Flate levels.
TEST(DeflateRecompression, GhostscriptAndQpdfFiles) {
  // Both tools are needed: qpdf rewrites the ghostscript output.
  if (!need_program("/usr/bin/gs", "ghostscript") || !need_program("/usr/bin/qpdf", "qpdf")) GTEST_SKIP();
  TempDir t;
  std::string ps = "%!PS\n/Helvetica findfont 9 scalefont setfont\n";
  Bytes words = text_like(60000, 15);
  for (int page = 0; page < 3; ++page) {
    for (int line = 0; line < 70; ++line) {
      std::string l;
      for (int k = 0; k < 80; ++k) {
        // Three pages of 70 lines of 80 characters, taken in turn from the text and wrapping
        // around it.
        char c = char(words[std::size_t((page * 70 + line) * 80 + k) % words.size()]);
        // Newlines, parentheses and backslashes would end or escape a PostScript string, so they
        // become spaces.
        l += c == '\n' || c == '(' || c == ')' || c == '\\' ? ' ' : c;
      }
      // Lines go down the page from y = 780 in steps of 11.
      ps += fmt::format("30 {} moveto ({}) show\n", 780 - line * 11, l);
    }
    ps += "showpage\n";
  }
  write_file(t / "in.ps", ps);
  auto g = run({"/usr/bin/gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=" + t / "gs.pdf", t / "in.ps"});
  ASSERT_EQ(g.code, 0) << g.err;
  std::vector<std::string> files = {"gs.pdf"};
  for (int level : {1, 6, 9}) {
    std::string out = fmt::format("q{}.pdf", level);
    // qpdf rewrites each Flate stream at the given level.
    auto q = run({"/usr/bin/qpdf", "--recompress-flate", fmt::format("--compression-level={}", level), t / "gs.pdf", t / out});
    ASSERT_TRUE(q.code == 0 || q.code == 3) << q.err;  // 3: warnings only
    files.push_back(out);
  }
  for (const auto& f : files) {
    Bytes file = read_file(t / f);
    // Every PDF must be recognised from its first bytes and have something kept.
    ASSERT_EQ(deflate_container_kind(file.data(), file.size()), DeflateContainerKind::Pdf) << f;
    Kept k = recompress_and_check(file, DeflateContainerKind::Pdf);
    EXPECT_TRUE(k.kept) << f;
    EXPECT_EQ(k.problem, "") << f;
  }
}

TEST(DeflateSegments, ReaderRefusals) {
  Bytes data = text_like(50000, 8);
  Bytes file = gzip_member(data, 6);
  auto r = recompress_deflate_streams(file.data(), file.size(), DeflateContainerKind::Gzip);
  ASSERT_TRUE(r);
  const Bytes& seg = r->segments;
  auto seg_text = [](const Bytes& s, std::uint64_t declared) {
    std::string err;
    rebuild(s, declared, &err);
    return err;
  };
  // The unaltered stream rebuilds the file exactly.
  EXPECT_EQ(seg_text(seg, file.size()), "");
  // One byte less than the file: a segment no longer fits in what is left. One byte more: all
  // segments fit but the total falls short.
  EXPECT_EQ(seg_text(seg, file.size() - 1), "Deflate segment is longer than the file");
  EXPECT_EQ(seg_text(seg, file.size() + 1), "Deflate data has the wrong length");
  EXPECT_EQ(deflate_length_error().message, "Deflate data has the wrong length");
  // Cut after the Deflate segment: the reader's end-of-data error.
  std::size_t deflate_end = 19 + 13 + data.size() + get_u32(seg.data() + 28);
  {
    // Reading stops after the Deflate segment, so the next type byte is missing.
    MemReader in(seg.data(), deflate_end);
    VecWriter out;
    auto s = read_deflate_segments(in, file.size(), out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, IoKind::UnexpectedEof);
  }
  Bytes unknown = seg;
  // Byte 19 is the Deflate segment's type byte (see the layout above).
  unknown[19] = 7;
  EXPECT_EQ(seg_text(unknown, file.size()), "unknown Deflate segment type");
  // Declared sizes beyond the limits, and one that lies within them: the lie fails at the
  // payload's end instead of allocating what it declares.
  Bytes big = {1};
  // One byte over the inflated limit of 2^29, then one over the correction limit of 2^26. Both are
  // refused from the head alone.
  put_u64(big, (std::uint64_t(1) << 29) + 1);
  put_u32(big, 10);
  EXPECT_EQ(seg_text(big, 1u << 30), "Deflate segment exceeds the limits");
  Bytes bigc = {1};
  put_u64(bigc, 10);
  put_u32(bigc, (1u << 26) + 1);
  EXPECT_EQ(seg_text(bigc, 1u << 30), "Deflate segment exceeds the limits");
  Bytes lie = {1};
  // Both lengths are exactly at the limits and accepted, but only 100 bytes follow them.
  put_u64(lie, std::uint64_t(1) << 29);
  put_u32(lie, 1u << 26);
  lie.resize(lie.size() + 100, 0);
  EXPECT_EQ(seg_text(lie, 1u << 30), "failed to fill whole buffer");
  Bytes raw_long = {0};
  put_u64(raw_long, 100);
  // A raw segment of 100 bytes cannot fit a declared length of 99.
  EXPECT_EQ(seg_text(raw_long, 99), "Deflate segment is longer than the file");
  // Damaged correction data: redeflux's one-line text inside the reader's.
  Bytes damaged = {1};
  put_u64(damaged, data.size());
  // Correction length 3 with bytes 0xFF 0xFF 0xFF, then 255 as the end byte. The inflated bytes
  // are genuine, so only the correction data is wrong.
  put_u32(damaged, 3);
  damaged = cat({damaged, data, Bytes{0xFF, 0xFF, 0xFF, 255}});
  std::string text = seg_text(damaged, data.size());
  // The text must start with the reader's prefix, stay on one line and carry redeflux's error
  // name.
  EXPECT_EQ(text.rfind("cannot rebuild a Deflate stream (RedefluxErrorInternal { exit_code: ", 0), 0u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_NE(text.find("InvalidCompressedWrapper"), std::string::npos) << text;
  EXPECT_FALSE(verify_deflate_segments(damaged, data.size(), crc32_update(0, data.data(), data.size())));
  Bytes flipped = seg;
  // Offset 19 + 13 is the first inflated byte, so this changes one byte of the rebuilt file and
  // only the CRC can catch it.
  flipped[19 + 13 + 1000] ^= 0x55;  // an inflated byte
  EXPECT_FALSE(verify_deflate_segments(flipped, file.size(), crc32_update(0, file.data(), file.size())));
  // A stream that rebuilds correctly still fails against a different expected CRC.
  EXPECT_FALSE(verify_deflate_segments(seg, file.size(), crc32_update(0, file.data(), file.size()) ^ 1));
}

// Two threads, and names built from the last component of each source, so entries are named
// "src/...".
OpenOptions create_options(const std::string& archive, std::vector<std::string> sources, int level) {
  OpenOptions o;
  o.archive_path = archive;
  o.sources = std::move(sources);
  o.level = level;
  o.threads = 2;
  o.naming_mode = NamingMode::LastComponent;
  return o;
}

// Entry name to (record type, filter kind) of an archive.
std::map<std::string, std::pair<int, int>> record_kinds(const std::string& archive) {
  std::map<std::string, std::pair<int, int>> out;
  // Returns what was read before the first failure; an archive that does not open gives an empty
  // map.
  auto r = open_archive(new_open_options(archive));
  if (!r) return out;
  for (;;) {
    auto item = read_entry_record(**r);
    if (!item || item->is_end) break;
    const auto& e = item->entry;
    // Entries without a filter report filter kind 0.
    out[e.name] = {e.type, e.filter ? e.filter->kind : 0};
    // The payload must be passed over before the next record can be read; folders have none.
    if (!e.is_folder() && !skip_entry_payload(**r, e)) break;
  }
  return out;
}

TEST(DeflateRecompression, ArchivesAtLevelsFourAndFive) {
  TempDir t;
  ::mkdir((t / "src").c_str(), 0755);
  // 200000 bytes of text, enough for streams well over the acceptance thresholds.
  Bytes a = text_like(200000, 11);
  write_file(t / "src/one.gz", gzip_member(a, 6, 0x08));
  write_file(t / "src/two.gz", cat({gzip_member(a, 9), gzip_member(text_like(3000, 2), 1)}));
  // "small.gz" is below the 1 KiB candidate minimum, "fake.pdf" has no streams and "plain.txt" is
  // no container. All three must stay plain.
  write_file(t / "src/small.gz", gzip_member(text_like(200, 3), 6));  // under 1 KiB: never tried
  write_file(t / "src/fake.pdf", bytes("%PDF-1.4\n" + std::string(5000, 'q')));
  write_file(t / "src/plain.txt", text_like(5000, 4));
  // Levels 4 and 5, each with media filters on automatic and off.
  for (int level : {4, 5}) {
    for (MediaFilters media : {MediaFilters::Auto, MediaFilters::Off}) {
      std::string arc = t / fmt::format("a{}{}.vex", level, static_cast<int>(media));
      OpenOptions o = create_options(arc, {t / "src"}, level);
      o.media_filters = media;
      archive_progress().reset();
      auto s = create_archive(o);
      ASSERT_TRUE(s) << s.error().message;
      auto kinds = record_kinds(arc);
      // Record type 3 with filter kind 3 is a Deflate-filtered entry (decode_filtered_payload
      // sends kind 3 to decode_deflate). Type 1 with kind 0 is a plain file.
      const std::pair<int, int> filtered{3, 3}, plain{1, 0};
      EXPECT_EQ(kinds["src/one.gz"], media == MediaFilters::Off ? plain : filtered) << level;
      EXPECT_EQ(kinds["src/two.gz"], media == MediaFilters::Off ? plain : filtered) << level;
      EXPECT_EQ(kinds["src/small.gz"], plain);
      EXPECT_EQ(kinds["src/fake.pdf"], plain);
      EXPECT_EQ(kinds["src/plain.txt"], plain);
      std::string out = t / fmt::format("out{}{}", level, static_cast<int>(media));
      auto x = new_open_options(arc);
      x.destination = out;
      auto e = extract_archive(x);
      ASSERT_TRUE(e) << e.error().message;
      // Extraction must give back every source file byte for byte, whether or not it was filtered.
      EXPECT_EQ(run({"diff", "-r", t / "src", out + "/src"}).code, 0) << level;
    }
  }
  // Level 3 never recompresses.
  std::string arc3 = t / "a3.vex";
  // The same sources at level 3 leave the gzip file plain.
  ASSERT_TRUE(create_archive(create_options(arc3, {t / "src"}, 3)));
  EXPECT_EQ(record_kinds(arc3)["src/one.gz"], (std::pair<int, int>{1, 0}));
}

TEST(DeflateRecompression, CommandLineToolNotesAndSwitch) {
  TempDir t;
  write_file(t / "a.gz", gzip_member(text_like(100000, 14), 6));
  for (std::string mf : {"auto", "off"}) {
    std::string arc = t / (mf + ".vex");
    // The same file at level 5 with the switch set each way.
    auto c = run({vexcli(), "create", arc, t / "a.gz", "--level", "5", "--media-filters", mf});
    ASSERT_EQ(c.code, 0) << c.err;
    auto l = run({vexcli(), "list", arc});
    ASSERT_EQ(l.code, 0) << l.err;
    // The listing marks the entry only when filters were on. The test command must pass either
    // way.
    EXPECT_EQ(l.out.find("a.gz  [Deflate recompressed]\n") != std::string::npos, mf == "auto") << l.out;
    EXPECT_EQ(run({vexcli(), "test", arc}).code, 0);
  }
}

TEST(DeflateRecompression, CancelStopsTheAnalysis) {
  Bytes a = text_like(300000, 12);
  Bytes file = gzip_member(a, 6);
  // The flag is already set before the call, so no analysis gets to keep anything.
  std::atomic<bool> cancel{true};
  RecompressLimits lim;
  lim.cancel = &cancel;
  EXPECT_FALSE(recompress_deflate_streams(file.data(), file.size(), DeflateContainerKind::Gzip, lim));
}

TEST(DeflateRecompression, InflatedBudgetLeavesLaterStreamsRaw) {
  Bytes a = text_like(100000, 13);
  Bytes file = cat({gzip_member(a, 6), gzip_member(a, 6), gzip_member(a, 6)});
  RecompressLimits lim;
  // Room for exactly two of the three identical 100000-byte members. The third stays raw, and the
  // file still rebuilds exactly.
  lim.max_inflated = 2 * a.size();
  auto r = recompress_deflate_streams(file.data(), file.size(), DeflateContainerKind::Gzip, lim);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count, 2u);
  EXPECT_LE(r->inflated_total, lim.max_inflated);
  EXPECT_EQ(rebuild(r->segments, file.size()), file);
}

}  // namespace
}  // namespace vexarc
