#include "blocks.hpp"

#include <fmt/format.h>

namespace vexarc {

std::vector<std::uint8_t> encode_block_header(const BlockSettings& s) {
  std::vector<std::uint8_t> h;
  switch (s.engine) {
    case Engine::Zstd: h.push_back(1); break;
    case Engine::Lzma2:
      h.push_back(2);
      put_u32(h, s.size);
      h.push_back(s.lc_or_order);
      h.push_back(s.lp);
      h.push_back(s.pb);
      break;
    case Engine::Ppmd:
      h.push_back(3);
      h.push_back(s.lc_or_order);
      put_u32(h, s.size);
      h.push_back(0);
      break;
    default: break;
  }
  return h;
}

std::string describe_block(const BlockSettings& s) {
  switch (s.engine) {
    case Engine::Zstd: return fmt::format("zstd {}", s.size);
    case Engine::Lzma2: return fmt::format("LZMA2, {} MiB dictionary", s.size >> 20);
    case Engine::Ppmd: return fmt::format("PPMd order {}, {} MiB", s.lc_or_order, s.size >> 20);
    default: return "stored";
  }
}

IoResult<std::size_t> FrameReader::read(std::uint8_t* buf, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (left_ == 0) {
    if (ended_) return std::size_t{0};
    std::uint8_t h[4];
    if (auto s = read_exact(in_, h, 4); !s) return s.error();
    std::uint32_t len = get_u32(h);
    if (len == 0) {
      ended_ = true;
      return std::size_t{0};
    }
    if (len > kFrameMaxRead) return IoError::invalid("compressed block frame is too large (damaged archive)");
    left_ = len;
  }
  for (;;) {
    auto k = in_.read(buf, std::min<std::size_t>(n, left_));
    if (!k) {
      if (k.error().kind == IoKind::Interrupted) continue;
      return k.error();
    }
    if (*k == 0) return IoError::eof("archive is truncated");
    left_ -= std::uint32_t(*k);
    return *k;
  }
}

IoStatus FrameWriter::write(const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    std::size_t k = std::min<std::size_t>(n, kFrameSize - buf_.size());
    buf_.insert(buf_.end(), buf, buf + k);
    buf += k;
    n -= k;
    if (buf_.size() == kFrameSize) {
      std::uint8_t h[4];
      set_u32(h, kFrameSize);
      if (auto s = out_.write(h, 4); !s) return s;
      if (auto s = out_.write(buf_.data(), buf_.size()); !s) return s;
      buf_.clear();
    }
  }
  return {};
}

IoStatus FrameWriter::finish() {
  std::uint8_t h[4];
  if (!buf_.empty()) {
    set_u32(h, std::uint32_t(buf_.size()));
    if (auto s = out_.write(h, 4); !s) return s;
    if (auto s = out_.write(buf_.data(), buf_.size()); !s) return s;
    buf_.clear();
  }
  set_u32(h, 0);
  return out_.write(h, 4);
}

IoStatus BlockWriter::begin_block(const BlockSettings& s) {
  if (enc_)
    if (auto st = end_block(); !st) return st;
  auto head = encode_block_header(s);
  if (auto st = inner_.write(head); !st) return st;
  frames_ = std::make_unique<FrameWriter>(inner_);
  auto e = make_block_encoder(s, *frames_, cancel_);
  if (!e) {
    frames_.reset();
    return e.error();
  }
  enc_ = std::move(*e);
  return {};
}

IoStatus BlockWriter::write(const std::uint8_t* buf, std::size_t n) {
  if (!enc_) return IoError::other("no block started");
  return enc_->write(buf, n);
}

IoStatus BlockWriter::end_block() {
  if (!enc_) return {};
  auto st = enc_->finish();
  enc_.reset();
  if (!st) return st;
  st = frames_->finish();
  frames_.reset();
  return st;
}

IoStatus BlockWriter::close_block_sequence() {
  if (auto st = end_block(); !st) return st;
  std::uint8_t zero = 0;
  return inner_.write(&zero, 1);
}

IoResult<std::unique_ptr<StreamWriter>> StreamWriter::create(ByteWriter& inner, std::uint32_t mode, int level,
                                                             unsigned threads) {
  std::unique_ptr<StreamWriter> w(new StreamWriter(inner));
  if (mode == 1) {
    auto e = make_zstd_stream_encoder(level, threads, inner);
    if (!e) return e.error();
    w->zstd_ = std::move(*e);
  }
  return w;
}

IoStatus StreamWriter::write(const std::uint8_t* buf, std::size_t n) {
  if (zstd_) return zstd_->write(buf, n);
  return inner_.write(buf, n);
}

IoStatus StreamWriter::finish() {
  if (zstd_) {
    auto st = zstd_->finish();
    zstd_.reset();
    return st;
  }
  return {};
}

IoResult<std::unique_ptr<StreamDecoder>> StreamDecoder::create(ByteReader& inner, std::uint32_t mode, CancelCheck c) {
  std::unique_ptr<StreamDecoder> d(new StreamDecoder(inner));
  d->mode_ = mode;
  d->cancel_ = c;
  if (mode == 1) {
    auto z = make_zstd_decoder(inner);
    if (!z) return z.error();
    d->zstd_ = std::move(*z);
  }
  return d;
}

IoStatus StreamDecoder::start_block() {
  ByteReader* in = inner_;
  if (!in) return IoError::invalid("block reader in a bad state");
  inner_ = nullptr;  // stays empty if anything below fails
  std::uint8_t eng;
  if (auto s = read_exact(*in, &eng, 1); !s) return s;
  BlockSettings st;
  if (eng == 0) {
    ended_ = true;
    inner_ = in;
    return {};
  } else if (eng == 1) {
    st = BlockSettings::zstd(19);
  } else if (eng == 2) {
    std::uint8_t p[7];
    if (auto s = read_exact(*in, p, 7); !s) return s;
    std::uint32_t dict = get_u32(p);
    std::uint8_t lc = p[4], lp = p[5], pb = p[6];
    if (dict < 4096 || dict > 0x60000000u || lc > 4 || lp > 4 || lc + lp > 4 || pb > 4)
      return IoError::invalid("invalid LZMA2 parameters (damaged archive)");
    st = BlockSettings::lzma2(dict, lc, lp, pb);
  } else if (eng == 3) {
    std::uint8_t p[6];
    if (auto s = read_exact(*in, p, 6); !s) return s;
    std::uint8_t order = p[0];
    std::uint32_t mem = get_u32(p + 1);
    if (order < 2 || order > 16 || mem < 65536 || mem > 1073741824u || p[5] != 0)
      return IoError::invalid("invalid PPMd parameters (damaged archive)");
    st = BlockSettings::ppmd(order, mem);
  } else {
    return IoError::invalid("unknown compression engine (archive made by a newer vexarc?)");
  }
  frames_ = std::make_unique<FrameReader>(*in);
  auto dec = make_block_decoder(st, *frames_, cancel_);
  if (!dec) {
    frames_.reset();
    return dec.error();
  }
  block_ = std::move(*dec);
  current = st;
  blocks_started++;
  // Keep the inner reader for the hand-back once the block's stream has ended.
  held_ = in;
  return {};
}

IoResult<std::size_t> StreamDecoder::read(std::uint8_t* buf, std::size_t n) {
  if (mode_ == 0) return inner_->read(buf, n);
  if (mode_ == 1) return zstd_->read(buf, n);
  if (n == 0 || ended_) return std::size_t{0};
  for (;;) {
    if (!block_) {
      if (auto s = start_block(); !s) return s.error();
      if (ended_) return std::size_t{0};
    }
    auto k = block_->read(buf, n);
    if (!k) return k.error();
    if (*k > 0) return *k;
    block_.reset();
    std::uint8_t drain[8192];
    std::uint64_t extra = 0;
    for (;;) {
      auto d = frames_->read(drain, sizeof drain);
      if (!d) {
        frames_.reset();
        return d.error();
      }
      if (*d == 0) break;
      extra += *d;
    }
    frames_.reset();
    if (extra) return IoError::invalid("unexpected data after the end of a compressed block");
    inner_ = held_;
  }
}

}  // namespace vexarc
