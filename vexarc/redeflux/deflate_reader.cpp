#include "redeflux/deflate_reader.hpp"

#include <algorithm>
#include <cstring>

#include "redeflux/deflate_constants.hpp"

namespace redeflux {

namespace {

RedefluxError short_read(Where where = Where::current()) {
  return make_error(ExitCode::ShortRead, kEndOfInputText, where);
}

// Room the body loop keeps written ahead of the text's end: one reference and the word
// copy's overrun.
constexpr std::size_t kSlack = 258 + 8;
// How far the text is grown at a time (zero-filled, then written over; the unused part is
// cut off again when the block ends, so the step stays small).
constexpr std::size_t kGrowStep = 8192;

// Writes len bytes copied from dist back at dst, which has kSlack bytes of room; overlapping
// copies repeat their pattern. From 8 bytes back, a word at a time: each word read lies wholly
// before the one being written, so it is already final; the last word may run up to 7 bytes
// past len, into the room.
inline void copy_reference(std::uint8_t* dst, std::uint32_t len, std::uint32_t dist) {
  const std::uint8_t* src = dst - dist;
  if (dist >= 8) {
    for (std::uint32_t i = 0; i < len; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, src + i, 8);
      std::memcpy(dst + i, &w, 8);
    }
  } else if (dist == 1) {
    std::memset(dst, src[0], len);
  } else {
    for (std::uint32_t i = 0; i < len; ++i) dst[i] = src[i];
  }
}

// The body writes into room beyond the text's end, tracked by n; the text is cut back to n
// however the body ends.
class TextCursor {
 public:
  explicit TextCursor(std::vector<std::uint8_t>& text) : text_(text), n(text.size()) {}
  ~TextCursor() { text_.resize(n); }
  TextCursor(const TextCursor&) = delete;
  TextCursor& operator=(const TextCursor&) = delete;
  // Room for one more symbol's bytes.
  std::uint8_t* room() {
    if (text_.size() - n < kSlack) text_.resize(n + kSlack + kGrowStep);
    return text_.data() + n;
  }

 private:
  std::vector<std::uint8_t>& text_;

 public:
  std::size_t n;
};

Status read_body(BitReader& br, const HuffmanDecoder& lit, const HuffmanDecoder& dist, ReaderState& st,
                 std::vector<DeflateToken>& tokens) {
  TextCursor text(st.plain_text.bytes);
  const std::size_t prefix = st.plain_text.prefix_length;
  for (;;) {
    if (text.n - prefix > st.plain_text_limit)
      return make_error(ExitCode::PlainTextLimit, "Plain text limit exceeded");
    if (br.bits_left() < 48) br.refill();
    std::int32_t sym = decode_symbol(lit, br);
    if (sym < 0) return short_read();
    if (sym < 256) {
      *text.room() = std::uint8_t(sym);
      ++text.n;
      tokens.push_back(DeflateToken::literal(std::uint8_t(sym)));
      continue;
    }
    if (sym == 256) return Done{};
    std::uint32_t i = std::uint32_t(sym) - 257;
    if (i > 28) return make_error(ExitCode::InvalidDeflate, "Invalid length code");
    std::uint32_t len = kLengthBase[i];
    if (kLengthExtra[i]) {
      if (!br.ensure(kLengthExtra[i])) return short_read();
      len += br.take(kLengthExtra[i]);
    }
    if (i != 28 && len == 258) return make_error(ExitCode::InvalidDeflate, "Non-standard 258 length code");
    std::int32_t dsym = decode_symbol(dist, br);
    if (dsym < 0) return short_read();
    if (dsym >= 30) return make_error(ExitCode::InvalidDeflate, "Invalid distance code");
    std::uint32_t d = kDistBase[dsym];
    if (kDistExtra[dsym]) {
      if (!br.ensure(kDistExtra[dsym])) return short_read();
      d += br.take(kDistExtra[dsym]);
    }
    if (d > text.n) return make_error(ExitCode::InvalidDeflate, "Invalid distance in reference");
    copy_reference(text.room(), len, d);
    text.n += len;
    tokens.push_back(DeflateToken::reference(len, d));
  }
}

// Drops the rest of the current byte; false when any dropped bit is 1.
bool drop_zero_padding(BitReader& br) {
  br.give_back_whole_bytes();
  std::uint32_t n = br.bits_left();
  bool zero = br.peek(n) == 0;
  br.drop(n);
  return zero;
}

Status read_block(BitReader& br, ReaderState& st, DeflateBlock& block) {
  if (!br.ensure(3)) return short_read();
  block.final = br.take(1) != 0;
  std::uint32_t type = br.take(2);
  if (type == 0) {
    block.kind = BlockKind::Stored;
    if (!drop_zero_padding(br))
      return make_error(ExitCode::NonZeroPadding, "nonzero padding found before uncompressed block");
    std::uint8_t h[4];
    if (!br.read_bytes(h, 2)) return short_read();
    if (!br.read_bytes(h + 2, 2)) return short_read();
    std::uint16_t len = std::uint16_t(h[0] | h[1] << 8);
    std::uint16_t nlen = std::uint16_t(h[2] | h[3] << 8);
    if ((len ^ nlen) != 0xFFFF) return make_error(ExitCode::InvalidDeflate, "Block length mismatch");
    if (br.input_remaining() < len) return short_read();
    block.stored.assign(br.input_at_pos(), br.input_at_pos() + len);
    br.skip_input(len);
    st.plain_text.append(block.stored.data(), len);
    return Done{};
  }
  if (type == 1) {
    block.kind = BlockKind::StaticHuffman;
    static const HuffmanDecoder lit = *build_huffman_decoder(static_code_lengths().literals);
    static const HuffmanDecoder dist = *build_huffman_decoder(static_code_lengths().distances);
    return read_body(br, lit, dist, st, block.tokens);
  }
  if (type == 2) {
    block.kind = BlockKind::DynamicHuffman;
    auto head = read_huffman_header(br);
    if (!head) return std::move(head.error());
    block.header = std::move(head->header);
    return read_body(br, head->literals, head->distances, st, block.tokens);
  }
  return make_error(ExitCode::InvalidDeflate, "Invalid block type");
}

}  // namespace

Outcome<ReadBlocks> read_deflate_blocks(ReaderState& st, const std::uint8_t* input, std::size_t size) {
  ReadBlocks out;
  BitReader br(input, size);
  br.restore(st.bits);
  // Room for a typical expansion up front saves copying a large buffer while it grows; capped,
  // since the input is often the whole rest of a file of which the stream is a small part.
  std::uint64_t guess = std::min<std::uint64_t>({std::uint64_t(size) * 4, st.plain_text_limit, std::uint64_t(64) << 20});
  if (st.plain_text.bytes.capacity() < st.plain_text.size() + guess)
    st.plain_text.bytes.reserve(std::size_t(st.plain_text.size() + guess));
  out.consumed = br.position_rounded_up();
  // A stream's blocks tend to hold similar numbers of tokens: room for as many as the last
  // one held saves regrowing the list (and moving its tokens) several times per block.
  std::size_t last_tokens = 0;
  while (!st.done) {
    const BitReader::State saved = br.save();
    const std::size_t text_len = st.plain_text.size();
    DeflateBlock block;
    if (last_tokens) block.tokens.reserve(last_tokens + last_tokens / 8);
    Status s = read_block(br, st, block);
    if (s.ok() && block.final && !drop_zero_padding(br))
      s = make_error(ExitCode::NonZeroPadding, "nonzero padding found at end of stream");
    st.inflated_seen = std::max<std::uint64_t>(st.inflated_seen, st.plain_text.size());
    if (!s.ok()) {
      br.restore(saved);
      st.plain_text.truncate(text_len);
      ExitCode code = s.error().exit_code;
      if (!out.blocks.empty() && (code == ExitCode::PlainTextLimit || code == ExitCode::ShortRead)) {
        // The unfinished block may share its first byte with the last whole one; that byte is
        // left out so the blocks kept cover whole bytes only.
        out.consumed = std::size_t(br.bit_position() / 8);
        st.bits = br.save();
        return out;
      }
      return std::move(s.error());
    }
    br.give_back_whole_bytes();
    out.consumed = br.position_rounded_up();
    if (block.final) st.done = true;
    last_tokens = std::max(last_tokens * 3 / 4, block.tokens.size());
    out.blocks.push_back(std::move(block));
  }
  st.bits = br.save();
  return out;
}

}  // namespace redeflux
