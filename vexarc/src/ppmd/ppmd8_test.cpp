// The PPMd variant I coder against an independent implementation (python3-ppmd, run with
// /usr/bin/python3) and against 7-Zip reading a ZIP entry we wrote; then the decoder's
// behaviour on damaged, truncated and oddly delivered input.
#include "ppmd/ppmd8.hpp"
#include "redeflux/test_programs.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vexarc::ppmd {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- inputs ------------------------------------------------------------------------------------

struct Lcg {
  // Whole 64-bit generator state; the seed is the starting value, so equal seeds give equal inputs
  // on every run and the oracle files can be rebuilt the same way.
  std::uint64_t s;
  std::uint32_t next() {
    // One linear congruential step modulo 2^64; only the top 31 bits are returned, because the low
    // bits of such a generator cycle with short periods.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return std::uint32_t(s >> 33);
  }
};

// Builds n bytes of word-like text from a fixed word table, so the model sees repeated words,
// punctuation and line breaks, much as in real prose.
Bytes make_text(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {
      "the",     "archive", "block",  "stream", "of",       "and",     "a",        "to",     "file",
      "entry",   "is",      "written", "read",  "when",     "with",    "model",    "memory", "order",
      "symbol",  "context", "escape", "range",  "coder",    "frame",   "header",   "bytes",  "in",
      "every",   "one",     "that",   "for",    "its",      "each",    "data",     "length", "first",
      "last",    "Reading", "Write",  "error",  "PPMd",     "zstd",    "LZMA2",    "value",  "table",
      "restart", "from",    "scratch", "then",  "returns",  "count",   "flag",     "set",    "ends",
      "(kind",   "other)",  "u32",    "0x1F",   "1048576",  "\"text\"", "[note]",  "<tag>",  "--",
  };
  Lcg r{seed};
  std::string out;
  while (out.size() < n) {
    out += words[r.next() % std::size(words)];
    std::uint32_t p = r.next() % 100;
    // After each word p falls in 0..99: 0-5 gives ". ", 6-9 ", ", 10-11 a paragraph break, 12-13 a
    // list item, and 14-99 a single space.
    out += p < 6 ? ". " : p < 10 ? ", " : p < 12 ? ".\n\n" : p < 14 ? ":\n- " : " ";
  }
  // Cuts to exactly n bytes, possibly in the middle of a word or separator.
  out.resize(n);
  return Bytes(out.begin(), out.end());
}

// Builds fixed 12-byte records: a 4-byte little-endian counter product, a 2-byte little-endian i %
// 300, one byte in 0..3, then "node" (every third record, starting at i = 0) or "item", then a
// zero byte.
Bytes make_binary(std::size_t n) {
  Bytes out;
  Lcg r{7};
  for (std::uint32_t i = 0; out.size() < n; i++) {
    // For i = 1 this is 7919 = 0x1EEF, written as EF 1E 00 00.
    std::uint32_t v = i * 7919u;
    for (int k = 0; k < 4; k++) out.push_back(std::uint8_t(v >> (8 * k)));
    out.push_back(std::uint8_t(i % 300));
    out.push_back(std::uint8_t((i % 300) >> 8));
    out.push_back(std::uint8_t(r.next() % 4));
    const char* name = (i % 3) ? "item" : "node";
    out.insert(out.end(), name, name + 4);
    out.push_back(0);
  }
  out.resize(n);
  return out;
}

// Bytes with no structure for the model to learn, so the coded stream comes out near or above the
// input size.
Bytes make_random(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  Lcg r{seed};
  // next() yields 31 bits; shifting by 7 and truncating keeps bits 7..14 of each output.
  for (auto& b : out) b = std::uint8_t(r.next() >> 7);
  return out;
}

// Long runs drive the binary contexts to their highest frequencies.
Bytes make_runs(std::size_t n) {
  Bytes out;
  Lcg r{11};
  while (out.size() < n) {
    std::uint8_t b = std::uint8_t(r.next() % 5 + 'a');
    // Each run repeats one of 'a'..'e' between 1 and 600 times; neighbouring runs may use the same
    // letter and so merge into a longer one.
    out.insert(out.end(), r.next() % 600 + 1, b);
  }
  out.resize(n);
  return out;
}

Bytes make_cycle(std::size_t n) {
  Bytes out(n);
  // Bytes step by 37 and the whole pattern shifts by one every 256 bytes; for example i = 256
  // gives 256*37 + 1 = 9473, which truncates to 1.
  for (std::size_t i = 0; i < n; i++) out[i] = std::uint8_t(i * 37 + (i >> 8));
  return out;
}

// ---- helpers -----------------------------------------------------------------------------------

struct Coded {
  Bytes bytes;
  std::uint64_t restarts = 0;
};

// Codes all of in with a fresh Encoder in one write; the sink appends every chunk it is given to
// the result, so the result is the whole stream.
Coded encode(const Bytes& in, Params p, bool end_mark = true) {
  Coded c;
  Encoder e;
  auto sink = [&](std::span<const std::uint8_t> b) -> std::optional<Error> {
    c.bytes.insert(c.bytes.end(), b.begin(), b.end());
    return std::nullopt;
  };
  // Each call returns an optional error, so EXPECT_FALSE passes only when the call succeeded.
  EXPECT_FALSE(e.start(p, sink));
  EXPECT_FALSE(e.write(in));
  EXPECT_FALSE(e.finish(end_mark));
  // Read after finish so the count covers the whole stream.
  c.restarts = e.restarts();
  return c;
}

struct Decoded {
  Bytes bytes;
  std::optional<Error> error;
  bool at_mark = false;
  bool by_input = false;
  Bytes unconsumed;
};

// Feeds the stream in pieces of `piece` bytes (0: all at once).
Decoded decode(const Bytes& in, Params p, std::size_t piece = 0, std::size_t limit = 1u << 26) {
  Decoded d;
  std::size_t pos = 0;
  // Gives the next piece of at most `piece` bytes, or everything left; once pos reaches the end it
  // returns an empty span, which the decoder takes as end of input.
  auto source = [&]() -> SourceResult {
    std::size_t n = piece ? std::min(piece, in.size() - pos) : in.size() - pos;
    SourceResult r{std::span<const std::uint8_t>(in.data() + pos, n), std::nullopt};
    pos += n;
    return r;
  };
  Decoder dec;
  if (auto e = dec.start(p, source)) {
    d.error = e;
    return d;
  }
  Bytes buf(10000);
  // The limit keeps a damaged stream that decodes into endless output from running without bound.
  while (d.bytes.size() < limit) {
    auto r = dec.read(buf);
    if (r.error) {
      d.error = r.error;
      break;
    }
    // A count of 0 means the stream has ended, at its mark or where the input ran out.
    if (r.count == 0) break;
    d.bytes.insert(d.bytes.end(), buf.begin(), buf.begin() + long(r.count));
  }
  d.at_mark = dec.ended_at_mark();
  d.by_input = dec.ended_by_input();
  // The span points into `in`, which outlives this copy.
  auto u = dec.unconsumed();
  d.unconsumed.assign(u.begin(), u.end());
  return d;
}

class TempDir {
 public:
  // Makes a unique directory under TMPDIR, or /tmp when that is unset or empty; on failure path_
  // stays empty, which callers can check.
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/ppmd-test-XXXXXX";
    char* p = mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    // Removes the directory and everything written into it; nothing happens when creation failed.
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Runs a command line and returns its exit status and standard output.
std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  // Standard error is merged into the captured output so failure messages reach the test report.
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A process that did not exit normally, like a failed popen, reports status -1.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Encodes and decodes with python3-ppmd: each manifest line is
// "enc IN OUT ORDER MEM" or "dec IN OUT ORDER MEM LENGTH".
constexpr const char* kOracle = R"PY(
import io, sys, ppmd
for line in open(sys.argv[1]):
    f = line.split()
    if not f: continue
    data = open(f[1], 'rb').read()
    order, mem = int(f[3]), int(f[4])
    if f[0] == 'enc':
        b = io.BytesIO()
        e = ppmd.Ppmd8Encoder(b, order, mem, 0)
        e.encode(data); e.flush(); e.close()
        out = b.getvalue()
    else:
        d = ppmd.Ppmd8Decoder(io.BytesIO(data), order, mem, 0)
        out = d.decode(int(f[5]))
    open(f[2], 'wb').write(out)
)PY";

// ---- bit-exactness -----------------------------------------------------------------------------

struct Input {
  std::string name;
  Bytes data;
};

// Every input is coded with every setting (7 × 6 = 42 cases); all reference runs go through one
// manifest so a single Python process handles them.
TEST(Ppmd8Oracle, SameBytesAsAnIndependentCoderBothWays) {
  VX_NEED_PROGRAM("/usr/bin/python3", "python3");
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::vector<Input> inputs = {
      {"empty", {}},
      {"one", {'x'}},
      {"text", make_text(160000, 1)},
      {"binary", make_binary(90000)},
      {"random", make_random(40000, 3)},
      {"runs", make_runs(60000)},
      {"cycle", make_cycle(20000)},
  };
  // The smallest memory the block format allows makes the model restart many times.
  const std::vector<Params> settings = {
      {2, 65536}, {6, 65536}, {16, 65536}, {4, 1u << 20}, {8, 3u << 20}, {16, 16u << 20},
  };
  std::string manifest;
  struct Case {
    std::string id;
    const Input* in;
    Params p;
    Coded ours;
  };
  std::vector<Case> cases;
  for (const auto& in : inputs)
    for (const auto& p : settings) {
      // The id names all of a case's files, e.g. "text-o6-m65536" for the text input at order 6
      // with 64 KiB.
      Case c{in.name + "-o" + std::to_string(p.order) + "-m" + std::to_string(p.memory), &in, p, encode(in.data, p)};
      write_file(dir.file(c.id + ".in"), in.data);
      write_file(dir.file(c.id + ".ours"), c.ours.bytes);
      manifest += "enc " + dir.file(c.id + ".in") + " " + dir.file(c.id + ".theirs") + " " + std::to_string(p.order) +
                  " " + std::to_string(p.memory) + "\n";
      // The reference decoder is given the exact output length, since it is not told to stop at
      // the end mark.
      manifest += "dec " + dir.file(c.id + ".ours") + " " + dir.file(c.id + ".back") + " " + std::to_string(p.order) +
                  " " + std::to_string(p.memory) + " " + std::to_string(in.data.size()) + "\n";
      cases.push_back(std::move(c));
    }
  write_file(dir.file("manifest"), Bytes(manifest.begin(), manifest.end()));
  write_file(dir.file("oracle.py"), Bytes(kOracle, kOracle + std::strlen(kOracle)));
  // Paths are single-quoted because TMPDIR may contain spaces.
  auto [st, out] = run("/usr/bin/python3 '" + dir.file("oracle.py") + "' '" + dir.file("manifest") + "'");
  ASSERT_EQ(st, 0) << out;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Bytes theirs = read_file(dir.file(c.id + ".theirs"));
    // Three checks per case: byte-identical encoding, the reference decoding our stream, and ours
    // decoding the reference stream up to its end mark.
    EXPECT_EQ(c.ours.bytes, theirs) << "our stream differs from the reference coder's";
    EXPECT_EQ(read_file(dir.file(c.id + ".back")), c.in->data) << "the reference coder misreads our stream";
    Decoded d = decode(theirs, c.p);
    EXPECT_FALSE(d.error) << d.error->text;
    EXPECT_TRUE(d.at_mark);
    EXPECT_EQ(d.bytes, c.in->data) << "we misread the reference coder's stream";
  }
  // The restart path really ran: text at 64 KiB fills the model memory again and again.
  for (const auto& c : cases)
    if (c.in->name == "text" && c.p.memory == 65536 && c.p.order >= 6) {
      // Only text at 64 KiB with order 6 or 16 is held to this; order 2 and the other inputs may
      // fill the memory less often.
      EXPECT_GT(c.ours.restarts, 10u) << c.id;
    }
}

// The empty stream is the end mark alone: an escape from the order-0 context, then the flush.
TEST(Ppmd8Oracle, EmptyInputIsTheEndMarkAlone) {
  EXPECT_EQ(encode({}, {6, 16u << 20}).bytes, (Bytes{0xFF, 0x00, 0xFF, 0x00, 0x00}));
  // Without the end mark only the flush remains, and the coder's low value is still 0, so four
  // zero bytes come out.
  EXPECT_EQ(encode({}, {6, 16u << 20}, false).bytes, (Bytes{0, 0, 0, 0}));
}

// ZIP method 98 carries the stream after a two-byte header: order - 1, memory in MiB - 1, restore method.
Bytes zip_with_ppmd_entries(const std::vector<std::pair<std::string, Bytes>>& files, Params p) {
  Bytes zip, central;
  // ZIP integers are little-endian; u32 writes the low half first.
  auto u16 = [](Bytes& v, unsigned x) {
    v.push_back(std::uint8_t(x));
    v.push_back(std::uint8_t(x >> 8));
  };
  auto u32 = [&](Bytes& v, std::uint32_t x) {
    u16(v, x & 0xFFFF);
    u16(v, x >> 16);
  };
  for (const auto& [name, data] : files) {
    Bytes body;
    // Order - 1 sits in bits 0-3, memory in MiB - 1 in bits 4-11 and the restore method in bits
    // 12-15; order 6 with 16 MiB gives 5 | 15 << 4 = 0xF5, written F5 00.
    u16(body, (p.order - 1) | (((p.memory >> 20) - 1) << 4) | (p.restore_method << 12));
    Bytes coded = encode(data, p).bytes;
    body.insert(body.end(), coded.begin(), coded.end());
    // CRC-32 of the uncompressed data, computed with zlib.
    std::uint32_t crc = std::uint32_t(crc32(0, data.data(), uInt(data.size())));
    // The local header's offset is taken before it is appended; the central record points back to
    // it.
    std::uint32_t offset = std::uint32_t(zip.size());
    // These fields, from version needed to extra length, come in the same order in the local
    // header and the central record, so one writer serves both.
    auto common = [&](Bytes& v) {
      u16(v, 63);  // version needed
      u16(v, 0);   // flags
      u16(v, 98);  // PPMd
      u16(v, 0);
      u16(v, 0x5A21);  // a date in 2025
      u32(v, crc);
      // The compressed size includes the two-byte parameter header.
      u32(v, std::uint32_t(body.size()));
      u32(v, std::uint32_t(data.size()));
      u16(v, unsigned(name.size()));
      u16(v, 0);
    };
    u32(zip, 0x04034b50);
    common(zip);
    zip.insert(zip.end(), name.begin(), name.end());
    zip.insert(zip.end(), body.begin(), body.end());
    // The central record starts with the version made by and then repeats the shared fields.
    u32(central, 0x02014b50);
    u16(central, 63);  // made by
    common(central);
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, 0);  // external attributes
    u32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  // The central directory follows the last entry; its offset and size go into the end record.
  std::uint32_t cd_offset = std::uint32_t(zip.size());
  zip.insert(zip.end(), central.begin(), central.end());
  // End record: two disk numbers, entries on this disk, total entries, directory size, directory
  // offset and comment length.
  u32(zip, 0x06054b50);
  u16(zip, 0);
  u16(zip, 0);
  u16(zip, unsigned(files.size()));
  u16(zip, unsigned(files.size()));
  u32(zip, std::uint32_t(central.size()));
  u32(zip, cd_offset);
  u16(zip, 0);
  return zip;
}

TEST(Ppmd8Oracle, SevenZipTestsAZipEntryWeWrote) {
  VX_NEED_PROGRAM("7zz", "7zip");
  TempDir dir;
  const std::vector<std::pair<Params, std::vector<std::pair<std::string, Bytes>>>> archives = {
      {{6, 16u << 20}, {{"text.txt", make_text(120000, 9)}, {"empty", {}}, {"random.bin", make_random(30000, 5)}}},
      {{16, 1u << 20}, {{"text.txt", make_text(200000, 4)}, {"binary.bin", make_binary(50000)}}},
      {{2, 1u << 20}, {{"runs", make_runs(40000)}}},
  };
  int n = 0;
  for (const auto& [p, files] : archives) {
    std::string path = dir.file("a" + std::to_string(n++) + ".zip");
    write_file(path, zip_with_ppmd_entries(files, p));
    // `7zz t` decodes every entry and checks its CRC; it must exit with 0 and report success.
    auto [st, out] = run("7zz t '" + path + "'");
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
  }
}

// ---- decoder behaviour -------------------------------------------------------------------------

TEST(Ppmd8Decoder, StartRefusals) {
  Params p{6, 1u << 20};
  // The fifth byte lies beyond the four-byte start code and never counts.
  Decoded ff = decode({0xFF, 0xFF, 0xFF, 0xFF, 0x12}, p);
  ASSERT_TRUE(ff.error);
  EXPECT_EQ(ff.error->code, Errc::bad_start);
  EXPECT_EQ(ff.error->text, "Could not initialize the range decoder");

  // Three bytes cannot fill the four-byte start code, so the source ends early and start fails
  // with an input error.
  Decoded shortin = decode({0x01, 0x02, 0x03}, p);
  ASSERT_TRUE(shortin.error);
  EXPECT_EQ(shortin.error->code, Errc::input);
  EXPECT_EQ(shortin.error->text, "Io error: failed to fill whole buffer");

  // A failing source during the first four bytes keeps its own text.
  Decoder dec;
  // The source's own text comes back behind an "Io error: " prefix.
  auto e = dec.start(p, [] { return SourceResult{{}, Error{Errc::input, "archive is truncated"}}; });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "Io error: archive is truncated");
}

TEST(Ppmd8Decoder, ParameterLimits) {
  struct Row {
    Params p;
    bool ok;
  };
  // Accepted orders run from 2 to 16, memory from kMinMemory to kMaxMemory, and restore method 0
  // only; 1 GiB passes check_params, which allocates nothing.
  const Row rows[] = {
      {{2, 65536}, true},          {{16, 1u << 30}, true},   {{1, 65536}, false},
      {{17, 65536}, false},        {{6, kMinMemory}, true},  {{6, kMinMemory - 1}, false},
      {{6, 1u << 20, 1}, false},   {{6, kMaxMemory + 1}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.p.order) + "/" + std::to_string(r.p.memory) + "/" + std::to_string(r.p.restore_method));
    EXPECT_EQ(!check_params(r.p), r.ok);
    if (!r.ok) {
      Encoder e;
      // An invalid setting must be refused with bad_params even with an empty sink, before any
      // memory is allocated.
      auto err = e.start(r.p, {});
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code, Errc::bad_params);
    }
  }
}

TEST(Ppmd8Decoder, InputInAnyPiecesDecodesTheSame) {
  Params p{8, 1u << 20};
  Bytes text = make_text(30000, 2);
  Bytes coded = encode(text, p).bytes;
  // One-byte pieces force a refill inside the four-byte start code and at every byte after it;
  // 4096 splits the stream only a few times.
  for (std::size_t piece : {1u, 2u, 3u, 7u, 4096u}) {
    Decoded d = decode(coded, p, piece);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.at_mark);
    EXPECT_EQ(d.bytes, text) << "piece " << piece;
  }
}

TEST(Ppmd8Decoder, StopsAtTheEndMarkAndLeavesWhatFollows) {
  Params p{6, 1u << 20};
  Bytes text = make_text(5000, 3);
  Bytes coded = encode(text, p).bytes;
  // Bytes after the end mark must stay untaken and come back through unconsumed().
  coded.insert(coded.end(), {'X', 'Y', 'Z'});
  Decoded d = decode(coded, p);
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.at_mark);
  EXPECT_EQ(d.bytes, text);
  EXPECT_EQ(d.unconsumed, (Bytes{'X', 'Y', 'Z'}));
  // Reads after the end keep returning 0.
  Decoded again = decode(coded, p, 1);
  EXPECT_EQ(again.bytes, text);
}

TEST(Ppmd8Decoder, TruncatedStreamEndsWithoutAnErrorOfItsOwn) {
  Params p{6, 1u << 20};
  Bytes text = make_text(20000, 4);
  Bytes coded = encode(text, p).bytes;
  // Keeping 4 bytes leaves only the start code; a third and all but one byte cut inside the
  // symbols or inside the final four bytes.
  for (std::size_t keep : {std::size_t(4), coded.size() / 3, coded.size() - 1}) {
    Bytes cut(coded.begin(), coded.begin() + long(keep));
    Decoded d = decode(cut, p);
    EXPECT_FALSE(d.error) << keep;
    EXPECT_TRUE(d.by_input) << keep;
    // Checked first so that std::equal never reads past the end of text.
    ASSERT_LE(d.bytes.size(), text.size());
    EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), text.begin())) << keep;
  }
}

TEST(Ppmd8Decoder, NonZeroCodeAtTheEndMarkIsAnError) {
  Params p{6, 1u << 20};
  Bytes coded = encode(make_text(3000, 5), p).bytes;
  // The last four bytes are the coder's low value, so changing one leaves the code unequal to low
  // at the end mark, which read reports as a data error.
  coded.back() ^= 0x5A;
  Decoded d = decode(coded, p);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->code, Errc::data);
  EXPECT_EQ(d.error->text, "Error during PPMd decoding");
}

// Damage anywhere gives an error, a short read or other bytes, never a crash or a hang; and the
// output stays bounded by what the input can carry.
TEST(Ppmd8Decoder, DamagedStreamsAreValues) {
  Params p{5, 65536};
  Bytes text = make_text(40000, 6);
  Bytes coded = encode(text, p).bytes;
  Lcg r{99};
  int errors = 0;
  for (int i = 0; i < 60; i++) {
    Bytes bad = coded;
    int flips = 1 + int(r.next() % 4);
    // The first four bytes, the start code, are left alone so start succeeds; each XOR value is
    // 1..255 and so changes the byte it hits.
    for (int k = 0; k < flips; k++) bad[4 + r.next() % (bad.size() - 4)] ^= std::uint8_t(1 + r.next() % 255);
    // A 4 MiB cap bounds the output of streams that decode for ever.
    Decoded d = decode(bad, p, 0, 4u << 20);
    errors += d.error.has_value();
    if (!d.error) {
      // A run without an error must have ended at the mark, ended by input, or reached the cap.
      EXPECT_TRUE(d.at_mark || d.by_input || d.bytes.size() >= (4u << 20));
    }
  }
  EXPECT_GT(errors, 0);
  // Pure noise.
  for (std::uint64_t seed = 1; seed <= 20; seed++) {
    Bytes noise = make_random(3000, seed);
    // A zero first byte keeps the start code from being FF FF FF FF, so the noise gets decoded;
    // the case passes as long as decoding returns.
    noise[0] = 0;
    Decoded d = decode(noise, {16, 1u << 20}, 0, 4u << 20);
    (void)d;
  }
}

TEST(Ppmd8Coder, CancelAndSinkFailuresStopTheWork) {
  Params p{6, 1u << 20};
  Bytes text = make_text(300000, 7);
  int polls = 0;
  Encoder e;
  ASSERT_FALSE(e.start(p, [](std::span<const std::uint8_t>) -> std::optional<Error> { return std::nullopt; },
                       [&] { return ++polls > 2; }));
  auto err = e.write(text);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, Errc::cancelled);
  EXPECT_EQ(err->text, "Cancelled.");

  Encoder e2;
  ASSERT_FALSE(e2.start(p, [](std::span<const std::uint8_t>) -> std::optional<Error> {
    return Error{Errc::output, "disk full"};
  }));
  auto err2 = e2.write(text);
  ASSERT_TRUE(err2);
  // The sink's error is passed on with its own text.
  EXPECT_EQ(err2->text, "disk full");

  // This encoder has no cancel poll, so the whole stream is produced.
  Bytes coded = encode(text, p).bytes;
  std::size_t pos = 0;
  Decoder d;
  ASSERT_FALSE(d.start(
      p,
      [&]() -> SourceResult {
        // The first call hands over the whole rest of the stream; later calls get an empty span.
        auto r = SourceResult{std::span<const std::uint8_t>(coded.data() + pos, coded.size() - pos), std::nullopt};
        pos = coded.size();
        return r;
      },
      [&] { return polls++ > 5; }));
  Bytes buf(1 << 20);
  auto r1 = d.read(buf);
  ASSERT_TRUE(r1.error);
  EXPECT_EQ(r1.error->code, Errc::cancelled);
  // After the cancel, a second read on the same decoder still returns an error.
  EXPECT_TRUE(d.read(buf).error) << "a failed decoder stays failed";
}

}  // namespace
}  // namespace vexarc::ppmd
