// Media files through whole archives: every level, both pipelines, a password, the
// --media-filters switch, listings, and damaged or hostile filtered records.
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <thread>

#include "create.hpp"
#include "media/media.hpp"
#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

// Builds a 44-byte PCM WAV header at 44100 Hz, then the data chunk, then any bytes given to follow
// it. The RIFF size is patched last to the file size minus 8.
Bytes riff(std::uint16_t channels, std::uint16_t bits, const Bytes& data, const Bytes& after = {}) {
  Bytes f{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0};
  put_u16(f, channels);
  put_u32(f, 44100);
  put_u32(f, 44100u * channels * bits / 8);
  put_u16(f, std::uint16_t(channels * bits / 8));
  put_u16(f, bits);
  for (char c : std::string("data")) f.push_back(std::uint8_t(c));
  put_u32(f, std::uint32_t(data.size()));
  f.insert(f.end(), data.begin(), data.end());
  f.insert(f.end(), after.begin(), after.end());
  set_u32(f.data() + 4, std::uint32_t(f.size() - 8));
  return f;
}

// Smooth signals: what the filters are for.
Bytes tone(std::size_t frames, unsigned channels, unsigned bits, double step) {
  Bytes d;
  std::uint32_t x = 5;
  for (std::size_t i = 0; i < frames; i++)
    for (unsigned c = 0; c < channels; c++) {
      x = x * 1103515245u + 12345u;
      double v = std::sin(double(i) * step * (c + 1)) * 0.6 + double((x >> 16) % 64) / 65536.0;
      // The sine reaches 0.6 of full scale, and the noise adds at most 63/65536 of it.
      std::int64_t s = std::int64_t(v * double((1ll << (bits - 1)) - 1));
      if (bits == 8) s += 128;
      for (unsigned k = 0; k < bits / 8; k++) d.push_back(std::uint8_t(std::uint64_t(s) >> (8 * k)));
    }
  return d;
}

Bytes bitmap(std::int32_t w, std::int32_t h, unsigned bpp) {
  // Rows round up to 4 bytes. For 301 pixels at 24 bits, (7224 + 31) >> 3 = 906, masked to 904,
  // which leaves 1 padding byte after 903 pixel bytes.
  std::uint32_t stride = ((std::uint32_t(w) * bpp + 31) >> 3) & ~3u;
  // A negative height marks a top-down picture; the row count is its magnitude.
  std::uint32_t rows = std::uint32_t(h < 0 ? -h : h);
  // The 8-bit picture gets a palette of 1024 bytes before the pixels.
  std::uint32_t offset = 54 + (bpp == 8 ? 1024 : 0);
  Bytes b{'B', 'M'};
  put_u32(b, offset + stride * rows);
  put_u32(b, 0);
  put_u32(b, offset);
  put_u32(b, 40);
  put_u32(b, std::uint32_t(w));
  put_u32(b, std::uint32_t(h));
  put_u16(b, 1);
  put_u16(b, std::uint16_t(bpp));
  put_u32(b, 0);
  while (b.size() < offset) b.push_back(std::uint8_t(b.size()));
  for (std::uint32_t y = 0; y < rows; y++)
    for (std::uint32_t x = 0; x < stride; x++) b.push_back(std::uint8_t((x * 3 + y * 5) / 7 + ((x * y) % 3)));
  return b;
}

// A module with the M.K. signature, an order list naming patterns 0 and 1, two zeroed 1024-byte
// patterns, and one sample of 16384 bytes.
Bytes tracker_module() {
  Bytes m(1084, 0);
  m[42] = 0x20;  // one sample of 0x2000 words
  m[950] = 2;
  m[953] = 1;
  std::memcpy(m.data() + 1080, "M.K.", 4);
  m.resize(1084 + 2 * 1024, 0);
  Bytes s = tone(16384, 1, 8, 0.01);
  // tone biases 8-bit samples by 128, and the xor turns them back into signed bytes.
  for (auto& v : s) v ^= 0x80;
  m.insert(m.end(), s.begin(), s.end());
  return m;
}

void make_media_tree(const std::string& root) {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/snd").c_str(), 0755);
  ::mkdir((root + "/pics").c_str(), 0755);
  // The trailing LIST chunk checks that bytes after the samples come back unchanged.
  write_file(root + "/snd/stereo16.wav", riff(2, 16, tone(60000, 2, 16, 0.003), bytes("LIST\4\0\0\0tail")));
  // An odd frame count of 24-bit mono, so the last group is short.
  write_file(root + "/snd/mono24.wav", riff(1, 24, tone(40001, 1, 24, 0.002)));
  write_file(root + "/snd/mono8.wav", riff(1, 8, tone(30000, 1, 8, 0.004)));
  // Random bytes, which no filter should shrink by enough.
  write_file(root + "/snd/noise.wav", riff(2, 16, pseudo_random(40000, 3)));
  write_file(root + "/snd/song.mod", tracker_module());
  write_file(root + "/pics/a24.bmp", bitmap(301, 117, 24));
  write_file(root + "/pics/top32.bmp", bitmap(128, -90, 32));
  write_file(root + "/pics/pal8.bmp", bitmap(255, 64, 8));
  write_file(root + "/readme.txt", text_like(30000, 4));
  write_file(root + "/small.wav", riff(1, 16, tone(1000, 1, 16, 0.01)));
}

// Compares the trees with diff -r, so contents must match byte for byte.
bool same_tree(const std::string& a, const std::string& b) {
  return run({"diff", "-r", a, b}).code == 0;
}

// With LastComponent naming, entries are listed under the source's last name, as in
// "m/pics/a24.bmp".
OpenOptions options(const std::string& archive, const std::string& src, int level, unsigned threads) {
  OpenOptions o;
  o.archive_path = archive;
  o.sources = {src};
  o.level = level;
  o.threads = threads;
  o.naming_mode = NamingMode::LastComponent;
  return o;
}

// name -> filter display name (empty for plain entries)
std::map<std::string, std::string> listing(const std::string& archive, const std::string& password = "") {
  std::map<std::string, std::string> out;
  auto r = open_archive(new_open_options(archive, password));
  EXPECT_TRUE(r) << r.error().message;
  if (!r) return out;
  for (;;) {
    auto item = read_entry_record(**r);
    EXPECT_TRUE(item);
    if (!item || item->is_end) break;
    auto& e = item->entry;
    if (!e.is_folder()) {
      EXPECT_TRUE(skip_entry_payload(**r, e));
    }
    out[e.name] = e.filter ? media_filter_name(e.filter->kind, e.filter->method) : "";
  }
  return out;
}

TEST(MediaArchive, RoundTripsAtEveryLevelAndPipeline) {
  TempDir t;
  make_media_tree(t / "m");
  // Each level once, the sequential pipeline for a stream level and a block level.
  for (auto [level, seq] : {std::pair{0, false}, std::pair{1, false}, std::pair{2, true}, std::pair{3, false},
                            std::pair{4, false}, std::pair{5, false}, std::pair{7, true}}) {
      // VEXARC_SEQ selects the sequential pipeline for this create only; it is unset right after.
      if (seq) ::setenv("VEXARC_SEQ", "1", 1);
      auto o = options(t / "a.vex", t / "m", level, 3);
      if (level == 3) o.password = "media-secret";
      auto s = create_archive(o);
      ::unsetenv("VEXARC_SEQ");
      ASSERT_TRUE(s) << s.error().message;
      std::string where = fmt::format("level {} {}", level, seq ? "sequential" : "parallel");
      auto names = listing(t / "a.vex", level == 3 ? "media-secret" : "");
      // Level 0 stores no entry with a filter.
      if (level == 0) {
        for (auto& [n, f] : names) EXPECT_EQ(f, "") << n << " " << where;
      } else {
        EXPECT_EQ(names["m/pics/a24.bmp"], "MED") << where;
        EXPECT_EQ(names["m/pics/top32.bmp"], "MED") << where;
        EXPECT_EQ(names["m/pics/pal8.bmp"], "MED") << where;
        EXPECT_EQ(names["m/snd/stereo16.wav"], "VAC") << where;
        EXPECT_EQ(names["m/snd/noise.wav"], "") << where;
        EXPECT_EQ(names["m/small.wav"], "") << where;
        EXPECT_EQ(names["m/readme.txt"], "") << where;
        for (auto& [n, f] : names) EXPECT_TRUE(f == "" || f == "MED" || f == "VAC" || f == "Shuffle" || f == "Shuf+Delta") << n;
      }
      auto x = new_open_options(t / "a.vex", level == 3 ? "media-secret" : "");
      x.destination = t / "out";
      ::system(("rm -rf '" + (t / "out") + "'").c_str());
      auto e = extract_archive(x);
      ASSERT_TRUE(e) << e.error().message << " " << where;
      EXPECT_TRUE(same_tree(t / "m", t / "out/m")) << where;
    }
}

TEST(MediaArchive, FilteredStreamsAreTheSameFromEitherPipeline) {
  // Seven plain files before the media ones: with two workers the first batch has no media
  // candidate and is written in order, the second goes through workers.
  TempDir t;
  ::mkdir((t / "m").c_str(), 0755);
  for (int i = 0; i < 7; i++) write_file(t / fmt::format("m/a{}.txt", i), text_like(20000 + i, i));
  write_file(t / "m/b.bmp", bitmap(200, 100, 24));
  write_file(t / "m/c.wav", riff(2, 16, tone(50000, 2, 16, 0.002)));
  write_file(t / "m/d.txt", text_like(5000, 9));
  // A fixed random source makes every random byte the archives take alike, which is what lets
  // whole archive files be compared.
  auto fixed = [](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; i++) p[i] = std::uint8_t(i * 13 + 5);
  };
  for (int level : {2, 6}) {
    auto par = options(t / "par.vex", t / "m", level, 2);
    par.random_source = fixed;
    if (level == 6) par.password = "same bytes";
    ASSERT_TRUE(create_archive(par));
    auto forced = par;
    forced.archive_path = t / "forced.vex";
    forced.force_entry_workers = true;
    ASSERT_TRUE(create_archive(forced));
    ::setenv("VEXARC_SEQ", "", 1);
    auto seq = par;
    seq.archive_path = t / "seq.vex";
    ASSERT_TRUE(create_archive(seq));
    ::unsetenv("VEXARC_SEQ");
    // Parallel, forced-worker and sequential creation must give the same bytes at each level.
    EXPECT_EQ(read_file(t / "par.vex"), read_file(t / "seq.vex")) << level;
    EXPECT_EQ(read_file(t / "forced.vex"), read_file(t / "seq.vex")) << level;
    EXPECT_EQ(listing(t / "seq.vex", level == 6 ? "same bytes" : "")["m/b.bmp"], "MED");
  }
}

TEST(MediaArchive, SwitchOffAndForced) {
  TempDir t;
  make_media_tree(t / "m");
  for (int level : {2, 6}) {
    auto off = options(t / "off.vex", t / "m", level, 2);
    // With Off, no entry may carry a filter.
    off.media_filters = MediaFilters::Off;
    ASSERT_TRUE(create_archive(off));
    for (auto& [n, f] : listing(t / "off.vex")) EXPECT_EQ(f, "") << n;
    auto forced = options(t / "forced.vex", t / "m", level, 2);
    forced.media_filters = MediaFilters::Forced;
    ASSERT_TRUE(create_archive(forced));
    auto names = listing(t / "forced.vex");
    EXPECT_EQ(names["m/pics/a24.bmp"], "MED");
    EXPECT_EQ(names["m/pics/pal8.bmp"], "MED");
    // Forcing takes method 1 unmeasured: the codec even for noise, which it cannot shrink.
    EXPECT_EQ(names["m/snd/stereo16.wav"], "VAC");
    EXPECT_EQ(names["m/snd/noise.wav"], "VAC");
    EXPECT_EQ(names["m/snd/mono8.wav"], "VAC");
    EXPECT_EQ(names["m/snd/song.mod"], "VAC");
    auto x = new_open_options(t / "forced.vex");
    x.destination = t / fmt::format("out{}", level);
    ASSERT_TRUE(extract_archive(x));
    EXPECT_TRUE(same_tree(t / "m", t / fmt::format("out{}/m", level)));
  }
}

TEST(MediaArchive, VexcliSwitchAndListing) {
  TempDir t;
  make_media_tree(t / "m");
  // The list line for a filtered entry is "file <size> <name>  [<filter>]".
  auto c = run({vexcli(), "create", t / "a.vex", t / "m", "--level", "2"});
  ASSERT_EQ(c.code, 0) << c.err;
  auto l = run({vexcli(), "list", t / "a.vex"});
  ASSERT_EQ(l.code, 0) << l.err;
  EXPECT_NE(l.out.find(fmt::format("file {} m/pics/a24.bmp  [MED]\n", bitmap(301, 117, 24).size())), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("m/readme.txt\n"), std::string::npos) << l.out;
  EXPECT_EQ(run({vexcli(), "test", t / "a.vex"}).code, 0);
  ASSERT_EQ(run({vexcli(), "create", t / "b.vex", t / "m", "--media-filters", "off"}).code, 0);
  EXPECT_EQ(run({vexcli(), "list", t / "b.vex"}).out.find("["), std::string::npos);
  ASSERT_EQ(run({vexcli(), "create", t / "f.vex", t / "m", "--level", "1", "--media-filters", "forced"}).code, 0);
  auto forced = run({vexcli(), "list", t / "f.vex"}).out;
  EXPECT_NE(forced.find("pal8.bmp  [MED]"), std::string::npos) << forced;
  EXPECT_NE(forced.find("m/snd/noise.wav  [VAC]"), std::string::npos) << forced;
  EXPECT_NE(l.out.find("m/snd/stereo16.wav  [VAC]"), std::string::npos) << l.out;
  auto bad = run({vexcli(), "create", t / "x.vex", t / "m", "--media-filters", "sometimes"});
  // An unknown --media-filters value exits with 1 and the message shown, and leaves no archive
  // behind.
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "unknown --media-filters value 'sometimes': use auto, off or forced\n");
  EXPECT_FALSE(exists(t / "x.vex"));
}

// A filtered record whose payload is cut into chunks of `piece` bytes.
Bytes filtered_record(std::uint64_t size, std::uint8_t kind, std::uint8_t method, const Bytes& params, const Bytes& payload,
                      std::uint32_t crc, std::size_t piece = 65536) {
  VecWriter w;
  (void)write_record_head(w, 3, "x", 1, 0644, size);
  // Filter header: kind, method, parameter length, then the parameters.
  Bytes fh{kind, method, std::uint8_t(params.size())};
  fh.insert(fh.end(), params.begin(), params.end());
  (void)w.write(fh);
  for (std::size_t i = 0; i < payload.size(); i += piece) {
    std::size_t n = std::min(piece, payload.size() - i);
    // Each chunk has a u32 length prefix; a zero length ends the payload, and the CRC follows.
    put_u32(w.out, std::uint32_t(n));
    w.out.insert(w.out.end(), payload.begin() + long(i), payload.begin() + long(i + n));
  }
  put_u32(w.out, 0);
  put_u32(w.out, crc);
  (void)write_end_record(w, 1);
  return w.out;
}

struct Decoded {
  bool ok = false;
  std::string error;
  Bytes data;
};

// Builds an archive around one record and reads its first entry to memory. A CRC that differs from
// the stored one yields the error "crc" with the data kept.
Decoded decode(const TempDir& t, const Bytes& stream, std::uint8_t mode = 0) {
  ArchiveSpec s;
  s.mode = mode;
  write_file(t / "r.vex", build_archive(s, stream));
  Decoded d;
  auto r = open_archive(new_open_options(t / "r.vex"));
  if (!r) return {false, r.error().message, {}};
  auto item = read_entry_record(**r);
  if (!item) return {false, item.error().message, {}};
  MemorySink sink;
  auto crc = read_entry_to_memory(**r, item->entry, sink);
  if (!crc) return {false, crc.error().message, {}};
  auto stored = read_stored_crc(**r);
  if (!stored || *stored != *crc) return {false, "crc", sink.data};
  return {true, "", sink.data};
}

TEST(MediaArchive, PayloadsStraddlingChunkBoundariesDecode) {
  TempDir t;
  Bytes pic = bitmap(37, 80, 24);
  Bytes snd = riff(3, 24, tone(33000, 3, 24, 0.001), bytes("trailing"));
  for (auto* file : {&pic, &snd}) {
    write_file(t / "src", *file);
    int fd = ::open((t / "src").c_str(), O_RDONLY);
    auto m = probe_media_file(fd, file->size());
    // Both files must be probed as a sound or a picture.
    ASSERT_NE(int(m.kind), 2);
    // The codec is left out here; only methods whose planes and block can be cut anywhere are
    // tried.
    for (std::uint8_t method : m.kind == 1 ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{2, 3}) {
      ::lseek(fd, 0, SEEK_SET);
      // Fields are the bytes left, the descriptor and a CRC starting at 0. After encoding, r.crc
      // is the CRC of the whole file, used as the stored one.
      SourceReader r{file->size(), fd, 0};
      VecWriter payload;
      ASSERT_TRUE(encode_media_payload(r, file->size(), m, method, 1, payload));
      // Pieces of 7 and 4093 bytes make planes, rows and groups cross chunk boundaries at many
      // places.
      for (std::size_t piece : {7u, 4093u, 65536u}) {
        auto d = decode(t, filtered_record(file->size(), m.kind + 1, method, media_filter_params(m), payload.out, r.crc, piece));
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.data, *file) << int(method) << " " << piece;
      }
    }
    ::close(fd);
  }
}

TEST(MediaArchive, HostileFilteredRecords) {
  TempDir t;
  auto image = [](std::uint64_t off, std::uint32_t w, std::uint32_t h, std::uint8_t bpp, std::uint32_t stride) {
    Bytes p;
    put_u64(p, off);
    put_u32(p, w);
    put_u32(p, h);
    p.push_back(bpp);
    put_u32(p, stride);
    return p;
  };
  auto audio = [](std::uint64_t off, std::uint64_t frames, std::uint8_t ch, std::uint8_t bits, std::uint8_t flags) {
    Bytes p;
    put_u64(p, off);
    put_u64(p, frames);
    p.push_back(ch);
    p.push_back(bits);
    p.push_back(flags);
    return p;
  };
  // 10 × 3 pixels of 24 bits, no row padding, 4 header bytes and 2 tail bytes.
  Bytes rows = pseudo_random(90, 3);
  // The file is 4 + 90 + 2 = 96 bytes; the payload keeps the header and tail bytes and puts the
  // filtered block between them.
  Bytes file = bytes("HEAD");
  file.insert(file.end(), rows.begin(), rows.end());
  file.push_back('T');
  file.push_back('Z');
  ImageParams img{4, 10, 3, 24, 30};
  Bytes block = image_filter_encode(rows.data(), img);
  Bytes payload = bytes("HEAD");
  payload.insert(payload.end(), block.begin(), block.end());
  payload.push_back('T');
  payload.push_back('Z');
  std::uint32_t crc = crc32_update(0, file.data(), file.size());
  // 16-bit stereo Shuffle with the flags byte's unused bits set.
  Bytes pcm = pseudo_random(400, 4);
  AudioParams a{0, 100, 2, 16, false, true};
  std::vector<std::uint32_t> run;
  Bytes planes;
  // Without delta, so these planes decode as method 2.
  audio_shuffle(pcm.data(), a, 100, false, run, planes);
  std::uint32_t pcm_crc = crc32_update(0, pcm.data(), pcm.size());
  const std::string m = "Reading media data: ";
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;  // empty: decodes to the file
    Bytes expect = {};
  } cases[] = {
      {"stride equal to the pixel bytes", filtered_record(96, 2, 1, image(4, 10, 3, 24, 30), payload, crc), "", file},
      {"stride one short", filtered_record(96, 2, 1, image(4, 10, 3, 24, 29), payload, crc), m + "invalid image parameters"},
      {"16 bits per pixel", filtered_record(96, 2, 1, image(4, 10, 3, 16, 30), payload, crc), m + "invalid image parameters"},
      {"height 0", filtered_record(96, 2, 1, image(4, 10, 0, 24, 30), payload, crc), m + "invalid image parameters"},
      {"pixels past the size", filtered_record(95, 2, 1, image(6, 10, 3, 24, 30), payload, crc), m + "invalid image parameters"},
      {"offset wraps", filtered_record(96, 2, 1, image(UINT64_MAX - 10, 10, 3, 24, 30), payload, crc), m + "invalid image parameters"},
      {"over 256 MiB", filtered_record(1ull << 40, 2, 1, image(0, 65536, 4097, 8, 65536), payload, crc), m + "invalid image parameters"},
      {"image method 2", filtered_record(96, 2, 2, image(4, 10, 3, 24, 30), payload, crc), m + "invalid image parameters"},
      {"image parameters of 20", filtered_record(96, 2, 1, Bytes(20, 1), payload, crc), m + "invalid image parameters"},
      {"block cut short", filtered_record(96, 2, 1, image(4, 10, 3, 24, 30), Bytes(payload.begin(), payload.begin() + 50), crc),
       m + "unexpected end of archive (file truncated?)"},
      {"extra bytes after", filtered_record(96, 2, 1, image(4, 10, 3, 24, 30), [&] { auto p = payload; p.push_back(1); return p; }(), crc),
       "Archive is damaged (extra data after 'x')."},
      {"damaged residual", filtered_record(96, 2, 1, image(4, 10, 3, 24, 30), [&] { auto p = payload; p[20] ^= 1; return p; }(), crc),
       "crc"},
      {"audio flags with other bits", filtered_record(400, 1, 2, audio(0, 100, 2, 16, 0xFE), planes, pcm_crc), "", pcm},
      {"audio 9 channels", filtered_record(400, 1, 2, audio(0, 10, 9, 16, 2), planes, pcm_crc), m + "invalid audio parameters"},
      {"audio 20 bits", filtered_record(400, 1, 2, audio(0, 10, 1, 20, 2), planes, pcm_crc), m + "invalid audio parameters"},
      {"audio frames wrap", filtered_record(400, 1, 2, audio(8, 1ull << 62, 2, 16, 2), planes, pcm_crc), m + "invalid audio parameters"},
      {"audio past the size", filtered_record(399, 1, 2, audio(0, 100, 2, 16, 2), planes, pcm_crc), m + "invalid audio parameters"},
      {"audio method 4", filtered_record(400, 1, 4, audio(0, 100, 2, 16, 2), planes, pcm_crc), m + "unknown audio method"},
      {"VAC block length 0", filtered_record(400, 1, 1, audio(0, 100, 2, 16, 2), Bytes(8, 0), pcm_crc), m + "corrupt audio block length"},
      {"VAC block too long", filtered_record(400, 1, 1, audio(0, 100, 2, 16, 2), [] { Bytes p; put_u32(p, 100 * 2 * 5 + 4097); return p; }(), pcm_crc),
       m + "corrupt audio block length"},
      {"planes cut short", filtered_record(400, 1, 3, audio(0, 100, 2, 16, 2), Bytes(planes.begin(), planes.begin() + 399), pcm_crc),
       m + "unexpected end of archive (file truncated?)"},
  };
  // An empty error expects the exact file back; otherwise the exact error text must match.
  for (auto& c : cases) {
    auto d = decode(t, c.stream);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
      EXPECT_EQ(d.data, c.expect) << c.name;
    } else {
      EXPECT_FALSE(d.ok) << c.name;
      EXPECT_EQ(d.error, c.error) << c.name;
    }
  }
}

// Sound written by Python's own WAV and AIFF writers: smooth signals of every width, an
// AIFF-C file, six channels across a group boundary, and noise.
const char* kSoundWriter = R"(
import sys, math, random, wave, warnings
warnings.simplefilter('ignore')
import aifc
random.seed(11)
out = sys.argv[1]
def frames(n, ch, width, unsigned):
    top = (1 << (8 * width - 1)) - 1
    b = bytearray()
    for i in range(n):
        for c in range(ch):
            v = 0.45 * math.sin(i * 0.003 * (c + 1)) + 0.2 * math.sin(i * 0.0171 + c) + random.uniform(-1, 1) / 2000
            s = int(v * top)
            if unsigned: s += 128
            b += (s & ((1 << (8 * width)) - 1)).to_bytes(width, 'little')
    return bytes(b)
def write(name, mod, ch, width, n, data=None, aiff=False):
    w = mod.open(f'{out}/{name}', 'wb')
    if aiff: w.aiff()
    w.setnchannels(ch); w.setsampwidth(width); w.setframerate(44100)
    # The AIFF writer takes big-endian frames, the WAV writer little-endian ones.
    if data is None:
        data = frames(n, ch, width, mod is wave and width == 1)
        if mod is aifc and width > 1:
            data = b''.join(data[i:i + width][::-1] for i in range(0, len(data), width))
    w.writeframes(data)
    w.close()
write('tone16.wav', wave, 2, 2, 12000)
write('tone8.wav', wave, 1, 1, 9000)
write('tone24.aiff', aifc, 1, 3, 9000, aiff=True)
write('tone32.aifc', aifc, 2, 4, 5000)
write('six16.wav', wave, 6, 2, 4097)
write('noise.wav', wave, 2, 2, 6000, data=random.randbytes(6000 * 4))
)";

// Sound through whole archives at the levels of each effort, measured and forced: the
// codec wins for smooth sound of 16 bits and more (8-bit sound has few distinct values,
// which the byte planes and zstd take better), noise stays plain unless forced, and every
// file comes back byte for byte.
TEST(MediaArchive, SoundFromRealWritersRoundTripsThroughVac) {
  // On CI a missing python3 fails the test instead of skipping it.
  if (::access("/usr/bin/python3", X_OK) != 0) {
    if (std::getenv("CI")) FAIL() << "/usr/bin/python3 is missing: install python3";
    GTEST_SKIP() << "/usr/bin/python3 is missing";
  }
  TempDir t;
  ::mkdir((t / "s").c_str(), 0755);
  auto w = run({"/usr/bin/python3", "-c", kSoundWriter, t / "s"});
  ASSERT_EQ(w.code, 0) << w.err;
  const std::vector<std::string> smooth = {"tone16.wav", "tone24.aiff", "tone32.aifc", "six16.wav"};
  struct Case {
    int level;
    MediaFilters media_filters;
  } cases[] = {{1, MediaFilters::Auto}, {2, MediaFilters::Auto}, {4, MediaFilters::Auto}, {5, MediaFilters::Auto},
               {1, MediaFilters::Forced}, {2, MediaFilters::Forced}, {5, MediaFilters::Forced}};
  for (auto& c : cases) {
    std::string where = fmt::format("level {} {}", c.level, c.media_filters == MediaFilters::Forced ? "forced" : "auto");
    auto o = options(t / "a.vex", t / "s", c.level, 2);
    o.media_filters = c.media_filters;
    auto s = create_archive(o);
    ASSERT_TRUE(s) << s.error().message << " " << where;
    auto names = listing(t / "a.vex");
    // In both modes the smooth sounds of 16 bits and more must take the codec.
    for (auto& n : smooth) EXPECT_EQ(names["s/" + n], "VAC") << n << " " << where;
    // With measuring, 8-bit sound takes Shuf+Delta; only forcing puts it through the codec.
    EXPECT_EQ(names["s/tone8.wav"], c.media_filters == MediaFilters::Forced ? "VAC" : "Shuf+Delta") << where;
    EXPECT_EQ(names["s/noise.wav"], c.media_filters == MediaFilters::Forced ? "VAC" : "") << where;
    auto x = new_open_options(t / "a.vex");
    x.destination = t / "out";
    ::system(("rm -rf '" + (t / "out") + "'").c_str());
    auto e = extract_archive(x);
    ASSERT_TRUE(e) << e.error().message << " " << where;
    EXPECT_TRUE(same_tree(t / "s", t / "out/s")) << where;
  }
}

// Sound codec groups damaged inside an archive: each of the decoder's refusals reaches the
// reader with its text, and the reader's bound on a group's length holds at the byte.
TEST(MediaArchive, DamagedVacGroups) {
  TempDir t;
  // One group of 2100 frames of 16-bit stereo, coded for real, for the cut group.
  Bytes snd = riff(2, 16, tone(2100, 2, 16, 0.01), bytes("tail"));
  write_file(t / "snd", snd);
  int fd = ::open((t / "snd").c_str(), O_RDONLY);
  auto m = probe_media_file(fd, snd.size());
  ASSERT_EQ(int(m.kind), 0);
  SourceReader r{snd.size(), fd, 0};
  VecWriter payload;
  // Method 1 at effort 2, coded from the file itself.
  ASSERT_TRUE(encode_media_payload(r, snd.size(), m, 1, 2, payload));
  ::close(fd);
  const std::uint32_t crc = r.crc;
  const std::size_t head = std::size_t(m.data_offset);
  // The u32 length sits right after the unfiltered header.
  const std::uint32_t group = get_u32(payload.out.data() + head);
  ASSERT_GT(group, 4u);
  // The same payload with the group replaced.
  auto with_group = [&](const Bytes& g) {
    Bytes p(payload.out.begin(), payload.out.begin() + long(head));
    put_u32(p, std::uint32_t(g.size()));
    p.insert(p.end(), g.begin(), g.end());
    // The last four payload bytes are the "tail" after the samples.
    p.insert(p.end(), payload.out.end() - 4, payload.out.end());
    return filtered_record(snd.size(), 1, 1, media_filter_params(m), p, crc);
  };
  const Bytes real(payload.out.begin() + long(head + 4), payload.out.begin() + long(head + 4 + group));
  // 4096 frames of stereo silence: a group may be 4096 × 2 × 5 + 4096 bytes long, and a
  // group of zero bytes is two constant subframes of 0 with the rest ignored.
  Bytes silence = riff(2, 16, Bytes(4096 * 4, 0));
  write_file(t / "silence", silence);
  fd = ::open((t / "silence").c_str(), O_RDONLY);
  auto ms = probe_media_file(fd, silence.size());
  ::close(fd);
  auto silent_group = [&](std::size_t len) {
    // 44 bytes is the WAV header riff builds, so the group length follows it directly.
    Bytes p(silence.begin(), silence.begin() + 44);
    put_u32(p, std::uint32_t(len));
    p.resize(p.size() + len, 0);
    return filtered_record(silence.size(), 1, 1, media_filter_params(ms), p, crc32_update(0, silence.data(), silence.size()));
  };
  const std::string ctx = "Reading media data: ";
  struct Case {
    const char* name;
    Bytes stream;
    std::string error;  // empty: decodes to the file
    Bytes expect = {};
  } cases[] = {
      {"the group as coded", with_group(real), "", snd},
      {"cut after its first half", with_group(Bytes(real.begin(), real.begin() + long(real.size() / 2))), ctx + "audio block is truncated"},
      // mode 0, VERBATIM, 31 wasted bits of 16
      {"wasted bits", with_group({0x1F, 0x80}), ctx + "corrupt audio block (wasted bits)"},
      // mode 0, FIXED, no wasted bits, order 7
      {"fixed order", with_group({0x20, 0x70}), ctx + "corrupt audio block (fixed order)"},
      // mode 0, LPC, no wasted bits, order 1, precision 1
      {"lpc precision", with_group({0x30, 0x00, 0x00}), ctx + "corrupt audio block (lpc header)"},
      // mode 0, FIXED order 0, partition order 9
      {"partition order", with_group({0x20, 0x09}), ctx + "corrupt audio block (partition order)"},
      {"silence at the longest group", silent_group(4096 * 2 * 5 + 4096), "", silence},
      {"one byte longer", silent_group(4096 * 2 * 5 + 4097), ctx + "corrupt audio block length"},
  };
  // Same check as in the hostile records: exact file back, or exact error text.
  for (auto& c : cases) {
    auto d = decode(t, c.stream);
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
      EXPECT_EQ(d.data, c.expect) << c.name;
    } else {
      EXPECT_FALSE(d.ok) << c.name;
      EXPECT_EQ(d.error, c.error) << c.name;
    }
  }
  // Extraction reports the decoder's text too and leaves no damaged file behind.
  ArchiveSpec spec;
  write_file(t / "x.vex", build_archive(spec, with_group({0x20, 0x70})));
  auto x = new_open_options(t / "x.vex");
  x.destination = t / "xout";
  auto e = extract_archive(x);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message.find("corrupt audio block (fixed order)"), std::string::npos) << e.error().message;
  // The failed entry must not be left in the destination.
  EXPECT_FALSE(exists(t / "xout/x"));
}

TEST(MediaArchive, MemoryBudgetNeverDeadlocksItsHolders) {
  // Two holders that both ask for more than is left: the last one to ask goes ahead, so the
  // other gets its share once that one is done.
  MemoryBudget b(100);
  // The first holder asks for its second 40 only after the second holder has taken its first 40.
  // Each then wants 40 with only 20 left.
  std::promise<void> a_holds, b_holds;
  auto first = std::async(std::launch::async, [&] {
    b.acquire(40);
    a_holds.set_value();
    b_holds.get_future().wait();
    b.acquire(40);
    b.release(80);
  });
  a_holds.get_future().wait();
  auto second = std::async(std::launch::async, [&] {
    b.acquire(40);
    b_holds.set_value();
    // The delay makes this holder the last to ask, the one that must go ahead.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    b.acquire(40);
    b.release(80);
  });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A newcomer still waits for holders as before.
  EXPECT_EQ(b.acquire(100), 100u);
  std::atomic<bool> got{false};
  std::thread th([&] {
    // This asks for 10 while all 100 are held, so it must wait until the release below.
    b.release(b.acquire(10));
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got.load());
  b.release(100);
  th.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace vexarc
