// Opening own-format archives and reading their record stream, over hand-built layouts.
#include <fmt/format.h>

#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

// Result of read_all: on failure the first error's kind and message, otherwise one line per record
// in archive order.
struct Listing {
  bool ok = true;
  ErrorKind kind = ErrorKind::Failed;
  std::string error;
  std::vector<std::string> lines;
};

// Opens, lists, reads every file into memory and checks CRCs and the end of the archive.
Listing read_all(const std::string& path, const std::string& password = "") {
  Listing l;
  // Marks the listing failed and returns a copy of it, so each failing step ends read_all with its
  // own error.
  auto fail = [&](const ArchiveError& e) {
    l.ok = false;
    l.kind = e.kind;
    l.error = e.message;
    return l;
  };
  auto r = open_archive(new_open_options(path, password));
  if (!r) return fail(r.error());
  for (;;) {
    auto item = read_entry_record(**r);
    if (!item) return fail(item.error());
    // verify_archive_end runs before the listing returns, so a cut compressed stream fails even
    // after its last record.
    if (item->is_end) {
      if (auto s = verify_archive_end(**r); !s) return fail(s.error());
      l.lines.push_back(fmt::format("end {}", item->end_count));
      return l;
    }
    auto& e = item->entry;
    // Folder records are listed without reading a payload or a CRC.
    if (e.is_folder()) {
      l.lines.push_back("dir " + e.name);
      continue;
    }
    MemorySink sink;
    // The returned CRC is the one computed over the payload; the stored CRC follows the payload
    // and is compared with it.
    auto crc = read_entry_to_memory(**r, e, sink);
    if (!crc) return fail(crc.error());
    auto stored = read_stored_crc(**r);
    if (!stored) return fail(stored.error());
    if (*stored != *crc) return fail({ErrorKind::Damaged, "CRC mismatch in '" + e.name + "': the archive is damaged."});
    l.lines.push_back(fmt::format("file {} {}", e.name, std::string(sink.data.begin(), sink.data.end())));
  }
}

// A folder, a small file, an empty file and a 300000-byte file, so a listing has four entry lines
// and an end line reporting 4.
std::vector<Entry> sample_entries() {
  return {{2, "docs", {}}, {1, "docs/a.txt", bytes("alpha")}, {1, "empty", {}}, {1, "b.bin", pseudo_random(300000)}};
}

TEST(OpenArchive, EveryModeAndPasswordReadsBack) {
  TempDir t;
  // Modes 0 to 2, plain and encrypted, must all read back the same listing; the binary file's line
  // is not compared, but read_all still checks its CRC.
  for (std::uint8_t mode : {0, 1, 2}) {
    for (bool pw : {false, true}) {
      ArchiveSpec s;
      s.mode = mode;
      if (pw) s.password = "sesame123";
      s.block = BlockSettings::lzma2(1 << 20);
      write_file(t / "a.vex", build_archive(s, sample_entries()));
      auto l = read_all(t / "a.vex", pw ? "sesame123" : "");
      ASSERT_TRUE(l.ok) << l.error << " mode " << int(mode);
      ASSERT_EQ(l.lines.size(), 5u);
      EXPECT_EQ(l.lines[0], "dir docs");
      EXPECT_EQ(l.lines[1], "file docs/a.txt alpha");
      EXPECT_EQ(l.lines[2], "file empty ");
      EXPECT_EQ(l.lines[4], "end 4");
    }
  }
}

TEST(OpenArchive, HeaderLayoutsTable) {
  Bytes good = build_archive(ArchiveSpec{}, std::vector<Entry>{});
  // A copy of the good archive with one byte replaced, to reach each check of the 12-byte fixed
  // header.
  auto with = [&](std::size_t at, std::uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  KdfParams bad_kdf = fast_kdf();
  // With m_cost 31 the parameters are expected to fail validate_kdf_params.
  bad_kdf.m_cost = 31;
  Bytes kdf_header = build_archive_header(true, 0, bad_kdf, std::nullopt, std::nullopt, std::nullopt);
  Bytes enc_cut = build_archive_header(true, 0, fast_kdf(), std::nullopt, std::nullopt, std::nullopt);
  // 40 bytes are the 12 fixed ones and 28 of the 47 key-derivation bytes, so read_exact fails
  // inside that field.
  enc_cut.resize(40);
  Bytes vol0 = build_archive_header(false, 0, KdfParams{}, std::nullopt, std::nullopt, std::uint64_t(0));
  Bytes v2m1 = build_archive(ArchiveSpec{2, 1}, std::vector<Entry>{});
  Bytes v2m2 = build_archive(ArchiveSpec{2, 1}, std::vector<Entry>{});
  // Byte 10 is the mode; mode 2 on this lower-version archive must be refused, while the unchanged
  // v2m1 opens at the end of the test.
  v2m2[10] = 2;
  // Only the good archive's 12 fixed bytes, with the flag byte set to 2 alone and a bare statement
  // length: 0 and 65537 (one past the 65536 bytes prepare_legal_text allows) must both read as
  // damaged.
  Bytes legal0 = Bytes(good.begin(), good.begin() + 12);
  legal0[9] = 2;
  put_u32(legal0, 0);
  Bytes legal_big = Bytes(good.begin(), good.begin() + 12);
  legal_big[9] = 2;
  put_u32(legal_big, 65537);
  Bytes cover_gif = Bytes(good.begin(), good.begin() + 12);
  // A cover made of the six GIF signature bytes, where only JPEG and PNG covers are accepted.
  cover_gif[9] = 4;
  put_u32(cover_gif, 6);
  for (char c : std::string("GIF89a")) cover_gif.push_back(std::uint8_t(c));
  struct Case {
    std::string name;
    Bytes file;
    ErrorKind kind;
    std::string text;  // {} is the path
  } cases[] = {
      {"empty", {}, ErrorKind::Damaged, "'{}' is not a valid .vex archive (file too short)."},
      {"11 bytes", Bytes(good.begin(), good.begin() + 11), ErrorKind::Damaged,
       "'{}' is not a valid .vex archive (file too short)."},
      {"bad magic", with(1, 'W'), ErrorKind::Damaged, "'{}' is not a .vex archive (bad signature)."},
      {"version 0", with(8, 0), ErrorKind::Failed,
       "Unsupported archive version 0. This vexarc understands version 3; please update vexarc."},
      {"version 4", with(8, 4), ErrorKind::Failed,
       "Unsupported archive version 4. This vexarc understands version 3; please update vexarc."},
      {"flags 16", with(9, 16), ErrorKind::Failed, "Archive uses unknown features; please update vexarc."},
      {"reserved 1", with(11, 1), ErrorKind::Failed, "Archive uses unknown features; please update vexarc."},
      {"mode 3", with(10, 3), ErrorKind::Failed, "Archive uses an unknown compression method; please update vexarc."},
      {"v2 mode 2", v2m2, ErrorKind::Failed, "Archive uses an unknown compression method; please update vexarc."},
      {"kdf lanes 4 memory 31", kdf_header, ErrorKind::Damaged, "archive header has invalid key-derivation parameters"},
      {"kdf cut", enc_cut, ErrorKind::Damaged, "Archive header is truncated."},
      {"volume size 0", vol0, ErrorKind::Damaged, "Archive header is damaged: its volume size is 0."},
      {"legal length 0", legal0, ErrorKind::Damaged, "The archive's legal statement is damaged."},
      {"legal length 65537", legal_big, ErrorKind::Damaged, "The archive's legal statement is damaged."},
      {"cover GIF", cover_gif, ErrorKind::Damaged, "The archive's cover is damaged."},
      {"stored stream without end record", Bytes(good.begin(), good.begin() + 12), ErrorKind::Damaged,
       "Reading archive: unexpected end of archive (file truncated?)"},
  };
  TempDir t;
  // Every case must fail with its kind and text; the last keeps only the good archive's 12-byte
  // header and fails at the first record read, as truncation.
  for (auto& c : cases) {
    std::string p = t / "x.vex";
    write_file(p, c.file);
    auto l = read_all(p);
    ASSERT_FALSE(l.ok) << c.name;
    EXPECT_EQ(l.kind, c.kind) << c.name;
    std::string want = c.text;
    // Only the first {} is replaced, with the path of the file written.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p);
    EXPECT_EQ(l.error, want) << c.name;
  }
  write_file(t / "v2.vex", v2m1);
  EXPECT_TRUE(read_all(t / "v2.vex").ok);
  // A file that does not exist gets the not-found message from open_archive.
  auto missing = read_all(t / "missing.vex");
  EXPECT_EQ(missing.error, "Cannot open '" + (t / "missing.vex") + "': file not found.");
}

TEST(OpenArchive, PackagesAndSoundLibrariesAreDescribed) {
  struct Case {
    std::string file;
    std::string text;
  } cases[] = {
      {"VEXPACK1{\"author\": \"ABC\", \"count\": 12}\nrest",
       "This is a Sonderwave soundbank, not a VexArc archive (12 patches, by ABC). Its sounds are encrypted; open it in "
       "Sonderwave to import them."},
      {"VEXPACK1{\"count\":1}\n", "This is a Sonderwave soundbank, not a VexArc archive (1 patch). Its sounds are encrypted; "
                                  "open it in Sonderwave to import them."},
      {"VEXVERB1{\"count\":\"7\",\"Count\":9}\n",
       "This is a VexVerb library, not a VexArc archive (7 patches). Its sounds are encrypted; open it in VexVerb to import them."},
      {"VEXVERB1{\"count\": -3}\n", "This is a VexVerb library, not a VexArc archive (0 patches). Its sounds are encrypted; open "
                                    "it in VexVerb to import them."},
      {"VEXVERB1{\"count\": 3}", "This is a Sonderwave soundbank, not a VexArc archive (0 patches). Its sounds are encrypted; "
                                 "open it in Sonderwave to import them."},
      {"VEXPACK2{\"count\":2,\"author\":\"   \"}\n",
       "This is a VexArc package (2 files), not a VexArc archive. Open it with unVex or VexArc to unpack it."},
      {"VEXPACK2{\"count\":2,\"author\":\"\xff\"}\n",
       "This is a VexArc package (0 files), not a VexArc archive. Open it with unVex or VexArc to unpack it."},
      {"VEXPACK1{\"count\":3,\"author\":\"x\xff\"}\n",
       "This is a Sonderwave soundbank, not a VexArc archive (3 patches, by x\xEF\xBF\xBD). Its sounds are encrypted; open it "
       "in Sonderwave to import them."},
      {"VEXPACK2{\"count\":1,\"author\":\"\\u00e9\\ud800\",\"count\":5}\n",
       "This is a VexArc package (1 file, by \xC3\xA9\xEF\xBF\xBD), not a VexArc archive. Open it with unVex or VexArc to "
       "unpack it."},
  };
  // Each foreign file must fail to open with kind Failed and a description: the first of duplicate
  // counts is used, a differently cased key is ignored, a quoted count still counts, a negative
  // one shows 0, and a blank author is left out. An invalid byte in a soundbank author or a lone
  // escaped surrogate in a package author becomes the replacement character; a header without a
  // line end, or with a raw invalid byte in a package author, is described from a default header
  // with 0 items.
  TempDir t;
  for (auto& c : cases) {
    write_file(t / "p.vex", c.file);
    auto r = open_archive(new_open_options(t / "p.vex"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Failed);
    EXPECT_EQ(r.error().message, c.text);
  }
}

TEST(RecordStream, DamagedRecordsTable) {
  Entry ok{1, "f", bytes("data")};
  auto stream_of = [](std::vector<Entry> es, bool end = true) { return record_stream(es, end); };
  Bytes bad_type = stream_of({ok});
  // The stream's first byte is the record type; 4 must be rejected as unknown.
  bad_type[0] = 4;
  // A bare type-1 record with a name length of 4097, one more than the 4096-byte name accepted at
  // the end of the test.
  Bytes long_name{1};
  put_u16(long_name, 4097);
  Bytes max_name = stream_of({{1, std::string(4096, 'n'), bytes("x")}});
  Bytes bad_utf8 = stream_of({{1, "a\xff", bytes("x")}});
  // Without an end record and with 8 bytes cut off, the payload ends early.
  Bytes cut_payload = stream_of({{1, "f", bytes("0123456789")}}, false);
  cut_payload.resize(cut_payload.size() - 8);
  Entry bad_crc = ok;
  bad_crc.crc = 1234;
  // A folder record and then the end of data: reading the next record must report truncation.
  Bytes folder_then_eof = stream_of({{2, "d", {}}}, false);
  Bytes filtered = stream_of({}, false);
  {
    VecWriter w;
    (void)write_record_head(w, 3, "song.wav", 1, 0644, 100);
    // Filter header: kind 1, as the audio_bad case below uses, method 2 and 19 parameter bytes
    // (two u64 and three bytes); 44 + 14 frames × 2 channels × 2 bytes gives the record's 100
    // bytes.
    Bytes fh{1, 2, 19};
    put_u64(fh, 44);
    put_u64(fh, 14);
    fh.push_back(2);
    fh.push_back(16);
    fh.push_back(0);
    (void)w.write(fh);
    filtered = w.out;
    // One chunk with a u32 length of 100 and 100 bytes of 7, then a zero length that ends the
    // chunk list; the next zero word is the stored CRC.
    Bytes chunk;
    put_u32(chunk, 100);
    chunk.resize(chunk.size() + 100, 7);
    put_u32(chunk, 0);
    filtered.insert(filtered.end(), chunk.begin(), chunk.end());
    put_u32(filtered, 0);
    (void)write_end_record(w, 1);
  }
  // A record of the given filter kind, method and parameters, laid out like the one above, with an
  // empty chunk list and a stored CRC of 0.
  auto filter_head = [](std::uint8_t kind, std::uint8_t method, Bytes params, std::uint64_t size) {
    VecWriter w;
    (void)write_record_head(w, 3, "x", 1, 0644, size);
    Bytes fh{kind, method, std::uint8_t(params.size())};
    fh.insert(fh.end(), params.begin(), params.end());
    (void)w.write(fh);
    put_u32(w.out, 0);
    put_u32(w.out, 0);
    return w.out;
  };
  // Parameter blocks of 19 and 21 zero bytes are expected to be invalid for audio and image; kind
  // 3 with method 1 gets the old-build message, method 2 with a one-byte parameter block is
  // refused, and kind 9 is unknown.
  Bytes audio_bad = filter_head(1, 1, Bytes(19, 0), 10);
  Bytes image_bad = filter_head(2, 1, Bytes(21, 0), 10);
  Bytes deflate_old = filter_head(3, 1, {}, 10);
  Bytes deflate_params = filter_head(3, 2, {1}, 10);
  Bytes unknown_kind = filter_head(9, 1, {}, 10);
  Bytes deflate_short;
  {
    VecWriter w;
    (void)write_record_head(w, 3, "doc.pdf", 1, 0644, 10);
    (void)w.write(Bytes{3, 2, 0});
    // seg declares 4 bytes, "abcd" and a final byte, while the record declares 10, so the Deflate
    // data has the wrong length.
    Bytes seg{0};
    put_u64(seg, 4);
    for (char c : std::string("abcd")) seg.push_back(std::uint8_t(c));
    seg.push_back(255);
    put_u32(w.out, std::uint32_t(seg.size()));
    w.out.insert(w.out.end(), seg.begin(), seg.end());
    put_u32(w.out, 0);
    put_u32(w.out, 0);
    deflate_short = w.out;
  }
  struct Case {
    std::string name;
    Bytes stream;
    std::string text;
  } cases[] = {
      {"type 4", bad_type, "Archive is damaged (unknown record type)."},
      {"name 4097", long_name, "Archive is damaged (bad name length)."},
      {"name not UTF-8", bad_utf8, "Archive is damaged (invalid file name encoding)."},
      {"payload cut", cut_payload, "Unexpected end of archive (file truncated?)."},
      {"bad CRC", stream_of({bad_crc}), "CRC mismatch in 'f': the archive is damaged."},
      {"no record after folder", folder_then_eof, "Reading archive: unexpected end of archive (file truncated?)"},
      {"audio params", audio_bad, "Reading media data: invalid audio parameters"},
      {"image params", image_bad, "Reading media data: invalid image parameters"},
      {"deflate method 1", deflate_old,
       "Reading media data: this office/PDF file was compressed by a vexarc 1.2-1.3 test build; extract it with vexarc 1.3.1"},
      {"deflate params", deflate_params, "Reading media data: invalid Deflate filter parameters"},
      {"unknown filter", unknown_kind, "Reading media data: unknown media filter (archive made by a newer vexarc?)"},
      {"deflate wrong length", deflate_short, "Reading media data: Deflate data has the wrong length"},
  };
  TempDir t;
  // Each damaged stream must fail the same way in mode 0 and in mode 2.
  for (std::uint8_t mode : {0, 2}) {
    for (auto& c : cases) {
      ArchiveSpec s;
      s.mode = mode;
      write_file(t / "r.vex", build_archive(s, c.stream));
      auto l = read_all(t / "r.vex");
      ASSERT_FALSE(l.ok) << c.name;
      EXPECT_EQ(l.kind, ErrorKind::Damaged) << c.name;
      EXPECT_EQ(l.error, c.text) << c.name << " mode " << int(mode);
    }
  }
  // The hand-built Shuffle record decodes: 44 header bytes, 14 stereo 16-bit frames whose
  // planes are all 7 (so are the samples), no tail. Its stored CRC of 0 is then wrong.
  for (std::uint8_t mode : {0, 2}) {
    ArchiveSpec s;
    s.mode = mode;
    write_file(t / "r.vex", build_archive(s, filtered));
    auto r = open_archive(new_open_options(t / "r.vex"));
    ASSERT_TRUE(r);
    auto item = read_entry_record(**r);
    ASSERT_TRUE(item);
    MemorySink sink;
    auto crc = read_entry_to_memory(**r, item->entry, sink);
    ASSERT_TRUE(crc) << crc.error().message;
    EXPECT_EQ(sink.data, Bytes(100, 7));
    auto l = read_all(t / "r.vex");
    EXPECT_FALSE(l.ok);
    EXPECT_EQ(l.kind, ErrorKind::Damaged);
  }
  // The 4096-byte name, the longest accepted, opens and keeps all of its bytes.
  write_file(t / "max.vex", build_archive(ArchiveSpec{}, max_name));
  EXPECT_TRUE(read_all(t / "max.vex").ok);
  auto r = open_archive(new_open_options(t / "max.vex"));
  auto item = read_entry_record(**r);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->entry.name.size(), 4096u);
}

TEST(RecordStream, MemorySinkKeepsItsLimitButChecksEverything) {
  TempDir t;
  Bytes data = pseudo_random(1000);
  write_file(t / "a.vex", build_archive(ArchiveSpec{}, std::vector<Entry>{{1, "f", data}}));
  auto r = open_archive(new_open_options(t / "a.vex"));
  auto item = read_entry_record(**r);
  MemorySink sink;
  // The sink keeps only 10 bytes and marks itself truncated, yet the returned CRC covers all 1000.
  sink.limit = 10;
  auto crc = read_entry_to_memory(**r, item->entry, sink);
  ASSERT_TRUE(crc);
  EXPECT_EQ(*crc, crc32_update(0, data.data(), data.size()));
  EXPECT_EQ(sink.data.size(), 10u);
  EXPECT_TRUE(sink.truncated);
}

TEST(RecordStream, DataAfterTheEndIsIgnoredButTruncationIsNot) {
  TempDir t;
  Bytes stream = record_stream(sample_entries());
  Bytes extra = stream;
  // One byte after the end record in mode 0 is ignored.
  extra.push_back(0x99);
  write_file(t / "a.vex", build_archive(ArchiveSpec{}, extra));
  EXPECT_TRUE(read_all(t / "a.vex").ok);
  // Mode 1: cutting the zstd frame is found by verify_archive_end.
  ArchiveSpec z;
  z.mode = 1;
  Bytes a = build_archive(z, stream);
  a.resize(a.size() - 2);
  write_file(t / "z.vex", a);
  auto l = read_all(t / "z.vex");
  ASSERT_FALSE(l.ok);
  EXPECT_EQ(l.kind, ErrorKind::Damaged);
}

TEST(Encryption, WrongPasswordIsNoticedAtTheFirstRecord) {
  TempDir t;
  ArchiveSpec s;
  s.password = "right password";
  s.mode = 2;
  write_file(t / "a.vex", build_archive(s, sample_entries()));
  // open_archive only derives the key, so opening succeeds with the wrong password.
  auto r = open_archive(new_open_options(t / "a.vex", "wrong password"));
  ASSERT_TRUE(r);
  auto item = read_entry_record(**r);
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().kind, ErrorKind::Password);
  EXPECT_EQ(item.error().message, "Wrong password, or the archive is damaged / has been tampered with.");
  // A changed header byte (the cover) fails the same way with the right password.
  ArchiveSpec c = s;
  c.cover = Bytes{0xFF, 0xD8, 0xFF, 0x01};
  Bytes a = build_archive(c, sample_entries());
  // 59 header bytes are the 12 fixed ones and the 47 key-derivation bytes; past the cover's 4-byte
  // length, this flips the cover's fourth byte.
  a[59 + 4 + 3] ^= 1;
  write_file(t / "c.vex", a);
  auto l = read_all(t / "c.vex", "right password");
  EXPECT_EQ(l.kind, ErrorKind::Password);
  // A truncation at a chunk boundary fails authentication, not as a shorter archive.
  Bytes big = build_archive(s, std::vector<Entry>{{1, "r", pseudo_random(200000)}});
  std::size_t hl = 59;
  ArchiveSpec plain_spec = s;
  plain_spec.mode = 2;
  Bytes cut(big.begin(), big.begin() + long(hl + 4 + 65552));
  write_file(t / "cut.vex", cut);
  auto lc = read_all(t / "cut.vex", "right password");
  EXPECT_EQ(lc.kind, ErrorKind::Password) << lc.error;
}

TEST(LegalStatement, RefusedUntilAcceptedForThatText) {
  TempDir t;
  ArchiveSpec s;
  s.legal = "Terms: read me.";
  write_file(t / "a.vex", build_archive(s, sample_entries()));
  auto r = read_all(t / "a.vex");
  // Without acceptance the archive is refused at open with LegalNotAccepted.
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.kind, ErrorKind::LegalNotAccepted);
  EXPECT_EQ(r.error,
            "This archive carries a legal statement that must be accepted before it is opened.\nRun the command in a "
            "console to read it, or add -accept to accept it.");
  auto info = read_archive_header_info(t / "a.vex");
  ASSERT_TRUE(info);
  EXPECT_EQ(**info, "Terms: read me.");
  // Accepted through a link: the same file by its real path opens.
  ASSERT_EQ(::symlink((t / "a.vex").c_str(), (t / "link.vex").c_str()), 0);
  accept_legal_statement(t / "link.vex", "Terms: read me.");
  // The double slash spells the same file another way; acceptance given through the link must
  // still apply.
  EXPECT_TRUE(read_all(t.path + "//a.vex").ok);
  // The statement changes: refused again until the new text is accepted.
  s.legal = "Terms v2.";
  write_file(t / "a.vex", build_archive(s, sample_entries()));
  EXPECT_EQ(read_all(t / "a.vex").kind, ErrorKind::LegalNotAccepted);
  accept_legal_statement(t / "a.vex", "Terms v2.");
  EXPECT_TRUE(read_all(t / "a.vex").ok);
  // The header query needs no acceptance and reads any version.
  Bytes v9 = build_archive(s, sample_entries());
  // Byte 8 is the version; 9 is above what open_archive accepts.
  v9[8] = 9;
  write_file(t / "v9.vex", v9);
  auto i9 = read_archive_header_info(t / "v9.vex");
  ASSERT_TRUE(i9);
  EXPECT_EQ(**i9, "Terms v2.");
}

TEST(LegalStatement, PreparationRules) {
  auto p = [](std::string s) { return prepare_legal_text(s); };
  // Whitespace alone gives no statement; CR LF becomes LF while a lone CR stays; whitespace at
  // both ends is trimmed, here including multi-byte characters.
  EXPECT_FALSE(p(" \r\n\t ")->has_value());
  EXPECT_EQ(**p("a\r\nb"), "a\nb");
  EXPECT_EQ(**p("a\rb"), "a\rb");
  EXPECT_EQ(**p("\xE3\x80\x80 x \xC2\xA0"), "x");
  // 65536 bytes is the longest accepted statement; one more byte is RejectedInput with the message
  // shown.
  EXPECT_EQ((**p(std::string(65536, 'x'))).size(), 65536u);
  auto big = p(std::string(65537, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ErrorKind::RejectedInput);
  EXPECT_EQ(big.error().message, "The legal statement is too long (65537 bytes; at most 65536).");
  // A bare two-byte start is refused as not JPEG or PNG; a PNG signature padded to 5 MiB passes
  // the type check but is over 4 MB, while 5 MiB of other bytes fails the type check first; an
  // empty cover means none.
  EXPECT_EQ(prepare_cover(Bytes{0xFF, 0xD8}).error().message, "The cover must be a JPEG or PNG picture.");
  Bytes png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  png.resize(5 << 20);
  EXPECT_EQ(prepare_cover(png).error().message, "The cover picture is too large (at most 4 MB).");
  EXPECT_EQ(prepare_cover(Bytes(5 << 20, 1)).error().message, "The cover must be a JPEG or PNG picture.");
  EXPECT_FALSE(prepare_cover(Bytes{})->has_value());
}

}  // namespace
}  // namespace vexarc

namespace vexarc {
namespace {
using namespace test;

TEST(RecordWriters, ChunksAndSpillBuffers) {
  VecWriter sink;
  ChunkWriter cw(sink);
  Bytes big = pseudo_random(70000);
  ASSERT_TRUE(cw.write(big));
  // A 70000-byte write goes out at once as a single chunk prefixed with its full length.
  EXPECT_EQ(get_u32(sink.out.data()), 70000u);  // one large append makes one large chunk
  std::size_t after_first = sink.out.size();
  ASSERT_TRUE(cw.write(pseudo_random(65535)));
  // A 65535-byte write stays buffered; finish writes it as a chunk, followed by a zero length that
  // ends the list.
  EXPECT_EQ(sink.out.size(), after_first);  // stays buffered
  ASSERT_TRUE(cw.finish());
  EXPECT_EQ(get_u32(sink.out.data() + after_first), 65535u);
  EXPECT_EQ(get_u32(sink.out.data() + sink.out.size() - 4), 0u);

  TempDir t;
  std::string spill = t / "a.vex.part0.tmp";
  {
    // With a limit of 100, exactly 100 bytes stay in memory and finish returns them as bytes, with
    // no file made.
    SpillBuffer sb(spill, 100);
    ASSERT_TRUE(sb.write(Bytes(100, 1)));
    EXPECT_FALSE(exists(spill));
    auto fin = sb.finish();
    ASSERT_TRUE(fin);
    EXPECT_EQ(std::get<Bytes>(*fin).size(), 100u);
  }
  {
    SpillBuffer sb(spill, 100);
    ASSERT_TRUE(sb.write(Bytes(100, 1)));
    // The 101st byte moves the data to the spill file.
    ASSERT_TRUE(sb.write(Bytes(1, 2)));
    EXPECT_TRUE(exists(spill));
    // Dropped unfinished: the spill file goes.
  }
  EXPECT_FALSE(exists(spill));
  {
    // Once the data has spilled, finish returns the file's path, and the file holds all 50 bytes.
    SpillBuffer sb(spill, 10);
    ASSERT_TRUE(sb.write(Bytes(50, 3)));
    auto fin = sb.finish();
    ASSERT_TRUE(fin);
    EXPECT_EQ(std::get<std::string>(*fin), spill);
    EXPECT_EQ(read_file(spill).size(), 50u);
  }
  EXPECT_TRUE(exists(spill));  // finished: the caller owns and removes it
}

}  // namespace
}  // namespace vexarc
