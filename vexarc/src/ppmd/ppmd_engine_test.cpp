// The PPMd coder in the engine slot, through the block layer: what reaches the frames, what the
// reading side makes of the stream's end, and the error texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blocks.hpp"
#include "engine.hpp"
#include "io.hpp"
#include "ppmd/ppmd8.hpp"
#include "ppmd/ppmd_engine.hpp"

namespace vexarc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Repeats a sentence with 97 different numbers and cuts it to exactly n bytes, which gives input
// that compresses well.
Bytes sample_text(std::size_t n) {
  std::string s;
  for (unsigned i = 0; s.size() < n; i++) s += "block " + std::to_string(i % 97) + " of the record stream, ";
  s.resize(n);
  return Bytes(s.begin(), s.end());
}

// Codes the data directly, outside the block layer, as the reference stream the block's frames
// must carry.
Bytes coder_stream(const Bytes& data, unsigned order, std::uint32_t mem) {
  Bytes out;
  ppmd::Encoder e;
  EXPECT_FALSE(e.start({order, mem}, [&](std::span<const std::uint8_t> b) -> std::optional<ppmd::Error> {
    out.insert(out.end(), b.begin(), b.end());
    return std::nullopt;
  }));
  EXPECT_FALSE(e.write(data));
  EXPECT_FALSE(e.finish(true));
  return out;
}

Bytes ppmd_header(unsigned order, std::uint32_t mem) {
  // The header is one byte 3, the order, the memory as put_u32 writes it, and a zero byte: seven
  // bytes, the 7 counted in the trial test.
  Bytes h{3, std::uint8_t(order)};
  put_u32(h, mem);
  h.push_back(0);
  return h;
}

// One block holding `stream` in frames of `frame` bytes, then the end of the block sequence.
Bytes block_sequence(const Bytes& header, const Bytes& stream, std::size_t frame) {
  Bytes b = header;
  // Each frame is its u32 length followed by its bytes, and the last frame may be short, e.g. 2500
  // bytes with frame 1000 gives 1000, 1000 and 500.
  for (std::size_t p = 0; p < stream.size(); p += frame) {
    std::size_t n = std::min(frame, stream.size() - p);
    put_u32(b, std::uint32_t(n));
    b.insert(b.end(), stream.begin() + long(p), stream.begin() + long(p + n));
  }
  put_u32(b, 0);
  b.push_back(0);
  return b;
}

struct Read {
  Bytes data;
  std::string error;
};

// Creation errors are turned into text() and read errors into message, so the tests compare the
// two forms separately.
Read read_all(const Bytes& seq) {
  MemReader in(seq.data(), seq.size());
  auto d = StreamDecoder::create(in, 2);
  Read r;
  if (!d) return {{}, d.error().text()};
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto k = (*d)->read(buf.data(), buf.size());
    if (!k) {
      r.error = k.error().message;
      return r;
    }
    // A zero read count ends the data with no error.
    if (*k == 0) return r;
    r.data.insert(r.data.end(), buf.begin(), buf.begin() + long(*k));
  }
}

TEST(PpmdEngine, BlockCarriesTheCoderStreamInFramesAndReadsBack) {
  ASSERT_TRUE(ppmd_available());
  Bytes text = sample_text(700000);
  VecWriter out;
  BlockWriter w(out);
  ASSERT_TRUE(w.begin_block(BlockSettings::ppmd(8, 4u << 20)));
  ASSERT_TRUE(w.write(text.data(), text.size()));
  ASSERT_TRUE(w.close_block_sequence());

  Bytes stream = coder_stream(text, 8, 4u << 20);
  // The block writer's output must match the header plus the reference stream, split at
  // kFrameSize, byte for byte.
  EXPECT_EQ(out.out, block_sequence(ppmd_header(8, 4u << 20), stream, kFrameSize));
  Read r = read_all(out.out);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.data, text);
  // Frames of any length read the same.
  for (std::size_t frame : {std::size_t(1), std::size_t(1000), std::size_t(kFrameMaxRead)}) {
    Read f = read_all(block_sequence(ppmd_header(8, 4u << 20), stream, frame));
    EXPECT_EQ(f.error, "") << frame;
    EXPECT_EQ(f.data, text) << frame;
  }
}

TEST(PpmdEngine, StreamEndsAndTheirTexts) {
  Bytes text = sample_text(20000);
  Bytes stream = coder_stream(text, 6, 1u << 20);
  Bytes h = ppmd_header(6, 1u << 20);

  // The range decoder rejects these four leading bytes while start runs.
  EXPECT_EQ(read_all(block_sequence(h, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}, 100)).error,
            "Could not initialize the range decoder");
  // Two bytes end the frames before start has its four bytes; the frame's error text comes through
  // unchanged.
  EXPECT_EQ(read_all(block_sequence(h, {1, 2}, 100)).error, "Io error: failed to fill whole buffer");

  Bytes extra = stream;
  extra.insert(extra.end(), {9, 9});
  // The decoder stops at its end mark with the two extra bytes still in its buffer.
  EXPECT_EQ(read_all(block_sequence(h, extra, 4096)).error, "unexpected data after the end of a compressed block");

  // Frames that end before the end mark: the stream ends there, with no error of its own.
  Bytes cut(stream.begin(), stream.begin() + long(stream.size() / 2));
  Read r = read_all(block_sequence(h, cut, 4096));
  EXPECT_EQ(r.error, "");
  ASSERT_LT(r.data.size(), text.size());
  EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), text.begin()));

  Bytes bad = stream;
  bad.back() ^= 0x33;
  // Changing the last byte breaks decoding, which gives the coder's own error text.
  EXPECT_EQ(read_all(block_sequence(h, bad, 4096)).error, "Error during PPMd decoding");
}

TEST(PpmdEngine, ParameterAndCancelErrors) {
  VecWriter out;
  // Order 1 is refused by start, so the factory fails with the fixed text and the kind Other.
  auto e = ppmd::make_encoder(PpmdParams{1, 1u << 20, 0}, out, {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, IoKind::Other);
  EXPECT_EQ(e.error().message, "Wrong PPMd parameter");

  // The flag is set before start, yet start still succeeds; the first write polls the flag and
  // returns a cancel.
  std::atomic<bool> flag{true};
  auto enc = ppmd::make_encoder(PpmdParams{6, 1u << 20, 0}, out, CancelCheck{&flag});
  ASSERT_TRUE(enc);
  Bytes text = sample_text(100000);
  auto st = (*enc)->write(text.data(), text.size());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_cancel());
}

TEST(PpmdEngine, TrialCountsHeaderFramesAndZeroFrame) {
  Bytes text = sample_text(50000);
  auto n = trial_compress_block(text.data(), text.size(), BlockSettings::ppmd(6, 1u << 20));
  ASSERT_TRUE(n);
  // The count is seven header bytes, one frame length, the stream and the zero frame, so the
  // stream must fit in a single frame.
  EXPECT_EQ(*n, 7 + 4 + coder_stream(text, 6, 1u << 20).size() + 4);
}

}  // namespace
}  // namespace vexarc
