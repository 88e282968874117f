// Block format and the zstd / LZMA2 coders, checked against the zstd and xz programs.
#include <fmt/format.h>

#include "testkit.hpp"

namespace vexarc {
namespace {
using namespace test;

// Encodes data as one mode-2 block in memory: the header, 256 KiB frames and the zero frame. It
// writes no terminating 0 byte, because close_block_sequence is never called; callers add that
// byte with with_end.
Bytes encode_block(const Bytes& data, const BlockSettings& s) {
  VecWriter out;
  BlockWriter w(out);
  EXPECT_TRUE(w.begin_block(s));
  EXPECT_TRUE(w.write(data.data(), data.size()));
  EXPECT_TRUE(w.end_block());
  return out.out;
}

// The engine stream of one block: its frames joined.
Bytes engine_stream(const Bytes& block, std::size_t header_len) {
  Bytes s;
  std::size_t p = header_len;
  // Walks the u32 length frames after the header until the zero frame. The check below then makes
  // sure nothing follows that zero frame inside the block.
  for (;;) {
    std::uint32_t n = get_u32(block.data() + p);
    p += 4;
    if (n == 0) break;
    s.insert(s.end(), block.begin() + long(p), block.begin() + long(p + n));
    p += n;
  }
  EXPECT_EQ(p, block.size());
  return s;
}

// Wraps raw bytes as one block with frames of the given size.
Bytes frame_as_block(const Bytes& header, const Bytes& stream, std::size_t frame) {
  // Re-frames an engine stream at any frame size. For example, 1000 bytes with frame 777 give
  // frames of 777 and 223 bytes and then the zero frame; an empty stream gives the header followed
  // straight by the zero frame.
  Bytes b = header;
  for (std::size_t p = 0; p < stream.size(); p += frame) {
    std::size_t n = std::min(frame, stream.size() - p);
    put_u32(b, std::uint32_t(n));
    b.insert(b.end(), stream.begin() + long(p), stream.begin() + long(p + n));
  }
  put_u32(b, 0);
  return b;
}

struct Decoded {
  bool ok;
  Bytes data;
  std::string error;
};

// Decodes a whole block sequence in mode 2, with read-ahead workers when read_ahead is nonzero,
// and reads until a read returns 0. On an error it keeps the bytes read so far, so tests can
// compare what arrived before the failure.
Decoded decode_blocks(const Bytes& seq, unsigned read_ahead = 0) {
  MemReader in(seq.data(), seq.size());
  auto d = StreamDecoder::create(in, 2);
  if (read_ahead) (*d)->read_ahead(read_ahead);
  Decoded r{true, {}, ""};
  std::uint8_t buf[70000];
  for (;;) {
    auto k = (*d)->read(buf, sizeof buf);
    if (!k) return {false, r.data, k.error().text()};
    if (*k == 0) return r;
    r.data.insert(r.data.end(), buf, buf + *k);
  }
}

// The single byte 0 in the engine position ends the block sequence.
Bytes with_end(Bytes b) {
  b.push_back(0);
  return b;
}

// Fixed expectations for packing, descriptions and header bytes: a change in any of them changes
// bytes the format writes.
TEST(BlockFormat, SettingsPackingAndDescriptions) {
  EXPECT_EQ(BlockSettings::lzma2(1u << 20).pack(), 0x0010000002000301ull);
  EXPECT_EQ(describe_block(BlockSettings::zstd(19)), "zstd 19");
  EXPECT_EQ(describe_block(BlockSettings::lzma2(1048576)), "LZMA2, 1 MiB dictionary");
  // A 4096-byte dictionary is described as 0 MiB, so the description shows whole MiB rounded down.
  EXPECT_EQ(describe_block(BlockSettings::lzma2(4096)), "LZMA2, 0 MiB dictionary");
  EXPECT_EQ(describe_block(BlockSettings::ppmd(8, 16777216)), "PPMd order 8, 16 MiB");
  // The PPMd header is engine byte 3, the order, a u32 memory size and the restore byte: seven
  // bytes in all, as pp_header builds below.
  EXPECT_EQ(encode_block_header(BlockSettings::ppmd(8, 16777216)), (Bytes{3, 8, 0, 0, 0, 1, 0}));
  // The LZMA2 header is engine byte 2, a u32 dictionary, then lc, lp and pb: eight bytes, which is
  // why LZMA2 blocks are unframed with header length 8.
  EXPECT_EQ(encode_block_header(BlockSettings::lzma2(1u << 20)), (Bytes{2, 0, 0, 0x10, 0, 3, 0, 2}));
}

TEST(BlockCoders, ZstdBlocksDecodeWithTheZstdProgram) {
  Bytes data = text_like(600000);
  TempDir t;
  for (int level : {1, 14, 15, 19}) {
    Bytes block = encode_block(data, BlockSettings::zstd(level));
    // Writers make 256 KiB frames except the last.
    EXPECT_EQ(get_u32(block.data() + 1), std::min<std::uint32_t>(262144, std::uint32_t(block.size() - 9)));
    // A zstd block header is the engine byte alone, so the frames start at offset 1 and their
    // joined payload is a standalone zstd stream.
    write_file(t / "z.zst", engine_stream(block, 1));
    auto r = run({"zstd", "-dc", "-q", t / "z.zst"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes(r.out), data) << level;
    auto back = decode_blocks(with_end(block));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.data, data);
  }
}

// Also the very bytes xz writes with the same settings: the encoder's tables live in memory
// of its own (large ones in huge pages), which must not change a byte.
TEST(BlockCoders, Lzma2BlocksDecodeWithXzRaw) {
  // Text followed by random bytes, so the coder meets both compressible and incompressible input
  // in one block.
  Bytes data = text_like(500000, 3);
  Bytes bin = pseudo_random(300000);
  data.insert(data.end(), bin.begin(), bin.end());
  TempDir t;
  struct Case {
    std::uint32_t dict;
    std::uint8_t lc, lp, pb;
  } cases[] = {{1u << 20, 3, 0, 2}, {4096, 0, 2, 0}, {8u << 20, 4, 0, 4}};
  // The three cases cover the usual literal settings, the smallest accepted dictionary with lp 2,
  // and lc 4 with pb 4.
  for (auto& c : cases) {
    Bytes block = encode_block(data, BlockSettings::lzma2(c.dict, c.lc, c.lp, c.pb));
    write_file(t / "raw", engine_stream(block, 8));
    std::string filt = fmt::format("--lzma2=dict={},lc={},lp={},pb={}", c.dict, c.lc, c.lp, c.pb);
    auto r = run({"xz", "--format=raw", filt, "-dc", t / "raw"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(bytes(r.out), data) << filt;
    write_file(t / "plain", data);
    // Inserts "preset=9," after the 8-character "--lzma2=" prefix and appends nice=273 and
    // depth=32, the options coder_memory also estimates with. xz, on one thread, must then produce
    // the identical stream.
    auto x = run({"xz", "--format=raw", "--threads=1", filt.substr(0, 8) + "preset=9," + filt.substr(8) + ",nice=273,depth=32",
                  "-c", t / "plain"});
    ASSERT_EQ(x.code, 0) << x.err;
    EXPECT_TRUE(bytes(x.out) == engine_stream(block, 8)) << filt;
    auto back = decode_blocks(with_end(block));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.data, data);
  }
}

TEST(BlockFormat, FrameBoundariesAnywhere) {
  Bytes data = text_like(400000, 5);
  for (auto s : {BlockSettings::zstd(3), BlockSettings::lzma2(1 << 20)}) {
    Bytes block = encode_block(data, s);
    // The header is 1 byte for zstd and 8 for LZMA2.
    std::size_t hl = s.engine == Engine::Zstd ? 1 : 8;
    Bytes stream = engine_stream(block, hl);
    Bytes header(block.begin(), block.begin() + long(hl));
    // The frame sizes are 1, an odd 777, and 1048576, which equals kFrameMaxRead, the largest
    // frame the reader accepts; one byte more fails in the damaged table.
    for (std::size_t frame : {std::size_t(1), std::size_t(777), std::size_t(1048576)}) {
      // One-byte frames are tried only for streams up to 200000 bytes, as each frame costs a
      // 4-byte length.
      if (frame == 1 && stream.size() > 200000) continue;
      auto d = decode_blocks(with_end(frame_as_block(header, stream, frame)));
      ASSERT_TRUE(d.ok) << d.error;
      EXPECT_EQ(d.data, data);
    }
  }
}

// Three blocks of different engines, the last holding no data, are read through one decoder. The
// reads must return a, then b, and nothing for the empty block.
TEST(BlockFormat, JoinedBlocksReadAsOneStream) {
  Bytes a = text_like(1000, 1), b = pseudo_random(300000, 2), c;
  Bytes seq = encode_block(a, BlockSettings::zstd(5));
  Bytes bb = encode_block(b, BlockSettings::lzma2(1 << 20));
  Bytes cc = encode_block(c, BlockSettings::zstd(1));
  seq.insert(seq.end(), bb.begin(), bb.end());
  seq.insert(seq.end(), cc.begin(), cc.end());
  seq.push_back(0);
  seq.push_back(0x55);  // never looked at
  MemReader in(seq.data(), seq.size());
  auto d = StreamDecoder::create(in, 2);
  Bytes out;
  std::uint8_t buf[4096];
  std::uint8_t zero;
  // A zero-length read returns 0 without starting a block, so blocks_started stays 0.
  EXPECT_EQ(*(*d)->read(&zero, 0), 0u);
  EXPECT_EQ((*d)->blocks_started, 0u);
  for (;;) {
    auto k = (*d)->read(buf, sizeof buf);
    ASSERT_TRUE(k) << k.error().text();
    if (*k == 0) break;
    out.insert(out.end(), buf, buf + *k);
    // A single read never returns bytes of two blocks.
    if (out.size() <= a.size()) {
      EXPECT_EQ((*d)->blocks_started, 1u);
    }
  }
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(out, want);
  // blocks_started counts every block header read, including the empty third block.
  EXPECT_EQ((*d)->blocks_started, 3u);
  EXPECT_EQ(describe_block((*d)->current), "zstd 19");
  // Reads after the end of the sequence keep returning 0.
  EXPECT_EQ(*(*d)->read(buf, sizeof buf), 0u);
}

TEST(BlockFormat, DamagedBlocksTable) {
  Bytes data = text_like(5000);
  Bytes z = encode_block(data, BlockSettings::zstd(3));
  Bytes l = encode_block(data, BlockSettings::lzma2(1 << 20));
  Bytes zs = engine_stream(z, 1), ls = engine_stream(l, 8);
  auto lz_header = [](std::uint32_t dict, std::uint8_t lc, std::uint8_t lp, std::uint8_t pb) {
    Bytes h{2};
    put_u32(h, dict);
    h.push_back(lc);
    h.push_back(lp);
    h.push_back(pb);
    return h;
  };
  auto pp_header = [](std::uint8_t order, std::uint32_t mem, std::uint8_t restore) {
    Bytes h{3, order};
    put_u32(h, mem);
    h.push_back(restore);
    return h;
  };
  // Streams with one byte after their end, a frame one byte over the limit and a block cut at 100
  // bytes, to check that each one is reported.
  Bytes zs_extra = zs;
  zs_extra.push_back(0x42);
  Bytes ls_extra = ls;
  ls_extra.push_back(0x00);
  // Engine 1 followed by a first frame length of 1048577, one above kFrameMaxRead.
  Bytes big_frame{1};
  put_u32(big_frame, 1048577);
  Bytes cut_frame = z;
  cut_frame.resize(100);
  // The table fixes the accepted parameter ranges. For LZMA2, lc 3 with lp 2 is refused while lc 4
  // with lp 0 passes, and pb 5 is refused; a 4095-byte dictionary is refused and 4096 passes; the
  // largest accepted dictionary passes and one byte more fails. For PPMd, orders 1 and 17, 65535
  // bytes of memory, 1 GiB plus one and restore 1 are refused.
  struct Case {
    std::string name;
    Bytes seq;
    std::string error;  // empty: decodes
  } cases[] = {
      {"engine 4", {4}, "unknown compression engine (archive made by a newer vexarc?)"},
      {"lzma2 lc3 lp2", with_end(frame_as_block(lz_header(1 << 20, 3, 2, 2), ls, 262144)),
       "invalid LZMA2 parameters (damaged archive)"},
      {"lzma2 pb5", with_end(frame_as_block(lz_header(1 << 20, 3, 0, 5), ls, 262144)), "invalid LZMA2 parameters (damaged archive)"},
      {"lzma2 dict 4095", with_end(frame_as_block(lz_header(4095, 3, 0, 2), ls, 262144)),
       "invalid LZMA2 parameters (damaged archive)"},
      {"lzma2 dict too big", with_end(frame_as_block(lz_header(1610612737, 3, 0, 2), ls, 262144)),
       "invalid LZMA2 parameters (damaged archive)"},
      {"ppmd order 1", with_end(pp_header(1, 1 << 20, 0)), "invalid PPMd parameters (damaged archive)"},
      {"ppmd order 17", with_end(pp_header(17, 1 << 20, 0)), "invalid PPMd parameters (damaged archive)"},
      {"ppmd mem 65535", with_end(pp_header(6, 65535, 0)), "invalid PPMd parameters (damaged archive)"},
      {"ppmd mem 1GiB+1", with_end(pp_header(6, 1073741825, 0)), "invalid PPMd parameters (damaged archive)"},
      {"ppmd restore 1", with_end(pp_header(6, 1 << 20, 1)), "invalid PPMd parameters (damaged archive)"},
      {"frame too large", big_frame, "compressed block frame is too large (damaged archive)"},
      {"frame cut", cut_frame, "archive is truncated"},
      {"no frame length", {1}, "failed to fill whole buffer"},
      {"lzma2 byte after end", with_end(frame_as_block(Bytes(l.begin(), l.begin() + 8), ls_extra, 262144)),
       "corrupt xz stream"},
      {"lzma2 cut", with_end(frame_as_block(Bytes(l.begin(), l.begin() + 8), Bytes(ls.begin(), ls.end() - 3), 262144)),
       "premature eof"},
      {"zstd byte after frame", with_end(frame_as_block(Bytes{1}, zs_extra, 262144)), "Unknown frame descriptor"},
      {"zstd cut", with_end(frame_as_block(Bytes{1}, Bytes(zs.begin(), zs.end() - 2), 262144)), "incomplete frame"},
      {"zstd no frame", with_end(Bytes{1, 0, 0, 0, 0}), "incomplete frame"},
      {"lzma2 lc4 dict 4096 accepted", with_end(frame_as_block(lz_header(4096, 4, 0, 2), Bytes{0}, 262144)), ""},
      {"lzma2 max dict accepted", with_end(frame_as_block(lz_header(1610612736, 0, 0, 0), Bytes{0}, 262144)), ""},
  };
  // Each case runs plain and with three read-ahead workers. The read-ahead run must give the same
  // error text and, through the comparison with the plain run, the same bytes before the error.
  for (auto& c : cases)
    for (unsigned ahead : {0u, 3u}) {
      // Decoded ahead on other threads, the same errors; and the same bytes before them.
      auto d = decode_blocks(c.seq, ahead);
      if (c.error.empty()) {
        EXPECT_TRUE(d.ok) << c.name << ": " << d.error << ", ahead " << ahead;
      } else {
        EXPECT_FALSE(d.ok) << c.name << ", ahead " << ahead;
        EXPECT_EQ(d.error, c.error) << c.name << ", ahead " << ahead;
      }
      EXPECT_EQ(d.data, decode_blocks(c.seq).data) << c.name << ", ahead " << ahead;
    }
}

// Many blocks of every engine decoded ahead: the stream read in pieces of any size is the
// one read without read-ahead, a damaged block stops it where it stops the plain reader,
// and the inner reader is never read past the end of the block sequence.
TEST(BlockFormat, ReadAheadGivesTheSameStream) {
  std::vector<BlockSettings> engines = {BlockSettings::zstd(3), BlockSettings::lzma2(1 << 20)};
  // PPMd joins the cycle only when the build has the coder, so the test runs either way.
  if (ppmd_available()) engines.push_back(BlockSettings::ppmd(6, 1 << 20));
  Bytes seq, want;
  std::vector<std::size_t> starts;
  // Fourteen blocks cycle through the engines. Blocks with i = 3, 7 and 11 are empty, the other
  // odd i hold 40000 to 320000 random bytes, and even i hold about 900 KB of text, so most blocks
  // span several frames.
  for (int i = 0; i < 14; i++) {
    Bytes d = i % 4 == 3 ? Bytes{} : i % 2 ? pseudo_random(40000 + 70000 * std::size_t(i % 5), std::uint32_t(i))
                                           : text_like(900000 + 1000 * std::size_t(i), std::uint32_t(i));
    starts.push_back(seq.size());
    Bytes b = encode_block(d, engines[std::size_t(i) % engines.size()]);
    seq.insert(seq.end(), b.begin(), b.end());
    want.insert(want.end(), d.begin(), d.end());
  }
  seq.push_back(0);
  // end is the sequence length including the terminator byte.
  const std::size_t end = seq.size();
  seq.insert(seq.end(), {9, 9, 9});  // what follows the sequence belongs to another layer
  for (unsigned ahead : {2u, 4u, 9u})
    for (std::size_t piece : {std::size_t(1000), std::size_t(262144), std::size_t(3000000)}) {
      MemReader in(seq.data(), seq.size());
      auto d = StreamDecoder::create(in, 2);
      (*d)->read_ahead(ahead);
      Bytes out, buf(piece);
      for (;;) {
        auto k = (*d)->read(buf.data(), buf.size());
        ASSERT_TRUE(k) << k.error().text();
        if (*k == 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + long(*k));
      }
      EXPECT_EQ(out, want) << ahead << " " << piece;
      EXPECT_EQ((*d)->blocks_started, 14u);
      std::uint8_t rest[8];
      // After the decoder ends, the inner reader must still hold exactly the three trailing bytes.
      auto k = in.read(rest, 8);
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, seq.size() - end) << "the inner reader was read past the sequence's end";
    }
  // A damaged middle block (a flipped byte inside its frames, a cut) and an early stop:
  // the same bytes and error as without read-ahead.
  Bytes flipped = seq;
  // Flips a bit 200 bytes into block 5, inside its frames; the cut version stops 5000 bytes into
  // block 6.
  flipped[starts[5] + 200] ^= 0x40;
  Bytes cut(seq.begin(), seq.begin() + long(starts[6] + 5000));
  for (const Bytes* s : {&flipped, &cut}) {
    auto plain = decode_blocks(*s), ahead = decode_blocks(*s, 4);
    EXPECT_FALSE(plain.ok);
    EXPECT_EQ(ahead.ok, plain.ok);
    EXPECT_EQ(ahead.error, plain.error);
    EXPECT_EQ(ahead.data.size(), plain.data.size());
    EXPECT_EQ(ahead.data, plain.data);
  }
  {
    // Drops the decoder after one small read while workers still decode later blocks; the
    // destructor has to stop them without hanging.
    MemReader in(seq.data(), seq.size());
    auto d = StreamDecoder::create(in, 2);
    (*d)->read_ahead(4);
    std::uint8_t b[100];
    ASSERT_TRUE((*d)->read(b, sizeof b));
  }  // dropped with blocks still being decoded
}

TEST(BlockFormat, FailureAtBoundaryLeavesReaderBroken) {
  // Engine byte 4 at the first block boundary fails. The decoder then stays failed, and a second
  // read reports the bad state instead of reading again.
  Bytes seq{4};
  MemReader in(seq.data(), seq.size());
  auto d = StreamDecoder::create(in, 2);
  std::uint8_t buf[16];
  EXPECT_FALSE((*d)->read(buf, 16));
  auto again = (*d)->read(buf, 16);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "block reader in a bad state");
}

TEST(BlockFormat, ZstdBlockOfTwoFramesIsTheirConcatenation) {
  // Two complete zstd streams are joined in one block and cut into 1000-byte frames, so frame
  // borders and the stream border fall at unrelated places; the output must be a then b.
  Bytes a = text_like(3000, 1), b = text_like(2000, 2);
  Bytes sa = engine_stream(encode_block(a, BlockSettings::zstd(3)), 1);
  Bytes sb = engine_stream(encode_block(b, BlockSettings::zstd(3)), 1);
  sa.insert(sa.end(), sb.begin(), sb.end());
  auto d = decode_blocks(with_end(frame_as_block(Bytes{1}, sa, 1000)));
  ASSERT_TRUE(d.ok) << d.error;
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_EQ(d.data, a);
}

TEST(BlockCoders, TrialCompressionCountsTheWrittenBlock) {
  for (auto s : {BlockSettings::zstd(3), BlockSettings::zstd(19), BlockSettings::lzma2(1 << 20)}) {
    for (std::size_t n : {std::size_t(0), std::size_t(1000), std::size_t(900000)}) {
      Bytes data = n == 900000 ? pseudo_random(n) : text_like(n);
      Bytes block = encode_block(data, s);
      // trial_compress_block must give the exact size of the written block, with header, length
      // fields and zero frame included, even for empty input.
      auto trial = trial_compress_block(data.data(), data.size(), s);
      ASSERT_TRUE(trial);
      EXPECT_EQ(*trial, block.size()) << describe_block(s) << " " << n;
    }
  }
}

// Empties the PPMd slot for one test and puts the coder back afterwards.
struct EmptyPpmdSlot {
  // replace_ppmd_slot hands back the previous coder. The destructor puts it back even when an
  // assertion ends the test early.
  PpmdSlot kept = replace_ppmd_slot({});
  ~EmptyPpmdSlot() { replace_ppmd_slot(kept); }
};

TEST(BlockCoders, EmptyPpmdSlotAnswersClearly) {
  EmptyPpmdSlot empty;
  EXPECT_FALSE(ppmd_available());
  VecWriter out;
  BlockWriter w(out);
  // The writer and make_block_decoder must fail with the same message, and the decoder marks the
  // failure as invalid data.
  auto s = w.begin_block(BlockSettings::ppmd(6, 1 << 20));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the PPMd engine is not available in this build");
  MemReader none(nullptr, 0);
  auto d = make_block_decoder(BlockSettings::ppmd(6, 1 << 20), none, CancelCheck{});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "the PPMd engine is not available in this build");
  EXPECT_EQ(d.error().kind, IoKind::InvalidData);
}

TEST(BlockCoders, PpmdSlotIsFilledByTheBuiltInCoder) {
  EXPECT_TRUE(ppmd_available());
  // Runs the command-line tool on an empty input to show that a normal build has the coder in
  // place.
  auto r = run({vexcli(), "block-encode", "--engine", "ppmd", "/dev/null", testing::TempDir() + "/ppmd-empty.blk"});
  EXPECT_EQ(r.code, 0) << r.err;
}

TEST(BlockWriter, WriteWithoutBlockFails) {
  VecWriter out;
  BlockWriter w(out);
  std::uint8_t b = 1;
  // Writing before begin_block has no encoder to take the bytes, so it fails.
  auto s = w.write(&b, 1);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no block started");
}

}  // namespace
}  // namespace vexarc
