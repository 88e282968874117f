/*
 * Writes and reads compressed data as a sequence of blocks. Each block is an engine byte with its
 * parameters, then the encoder's output cut into frames (a 4-byte length plus that many bytes) and
 * closed by a zero length; a zero engine byte ends the sequence. BlockWriter layers an encoder
 * over a FrameWriter over the inner writer. StreamDecoder undoes this either block by block on the
 * caller's thread, or, after read_ahead, with one splitter thread that copies each block's frames
 * into memory and several decoder threads whose output the caller takes back in block order.
 * StreamWriter and StreamDecoder also handle a whole-stream zstd mode (1) and a raw mode.
 */
#include "blocks.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace vexarc {

// The layout must match read_block_head. LZMA2 writes engine 2, the 32-bit dictionary size, then
// lc, lp and pb. PPMd writes engine 3, the order, the 32-bit memory size and a zero pad byte. Zstd
// writes only engine byte 1, so its settings are not stored and the reader rebuilds them as
// BlockSettings::zstd(19). Other engines give an empty header.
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

// Sizes are shown in MiB by shifting right 20 bits, so a 67108864-byte dictionary prints as 64;
// the zstd case prints size unshifted.
std::string describe_block(const BlockSettings& s) {
  switch (s.engine) {
    case Engine::Zstd: return fmt::format("zstd {}", s.size);
    case Engine::Lzma2: return fmt::format("LZMA2, {} MiB dictionary", s.size >> 20);
    case Engine::Ppmd: return fmt::format("PPMd order {}, {} MiB", s.lc_or_order, s.size >> 20);
    default: return "stored";
  }
}

// Returns bytes of the current frame only, never across a frame boundary, so a call may return
// fewer than n. When a frame is used up it reads the next 4-byte length. A zero length marks the
// block's end and sticks, so later calls return 0 without touching the inner reader.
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
      // Interrupted reads are retried; a zero read while the frame still owes bytes means the
      // inner stream ended mid-frame.
      if (k.error().kind == IoKind::Interrupted) continue;
      return k.error();
    }
    if (*k == 0) return IoError::eof("archive is truncated");
    left_ -= std::uint32_t(*k);
    return *k;
  }
}

// Buffers input and emits a frame each time the buffer reaches exactly kFrameSize. Every frame
// written here is therefore full and never carries the zero length that would end the block; the
// remainder waits for finish.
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

// Flushes the partial frame, if any, then writes the zero length that FrameReader treats as the
// block's end; with an empty buffer only the terminator is written.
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

// Opening a block while one is open closes the old one first. The header goes to the inner writer
// before the FrameWriter exists, so it is not framed.
IoStatus BlockWriter::begin_block(const BlockSettings& s) {
  if (enc_)
    if (auto st = end_block(); !st) return st;
  auto head = encode_block_header(s);
  if (auto st = inner_.write(head); !st) return st;
  // The encoder is built on *frames_, so frames_ must be created first and outlive enc_.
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

// The encoder finishes first so that its last bytes land in frames before FrameWriter::finish
// writes the terminator; with no open block this does nothing.
IoStatus BlockWriter::end_block() {
  if (!enc_) return {};
  auto st = enc_->finish();
  enc_.reset();
  if (!st) return st;
  st = frames_->finish();
  frames_.reset();
  return st;
}

// The single zero byte is the engine value that read_block_head takes as the end of the sequence.
IoStatus BlockWriter::close_block_sequence() {
  if (auto st = end_block(); !st) return st;
  std::uint8_t zero = 0;
  return inner_.write(&zero, 1);
}

// Only mode 1 gets a zstd encoder; any other mode passes bytes straight to inner.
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

// Mode 1 builds the zstd decoder now; block mode sets up nothing here, since blocks are opened
// lazily by read or by read_ahead's threads.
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

namespace {

// A block's head: its engine byte and parameters; `end` for the byte that ends the sequence.
IoStatus read_block_head(ByteReader& in, BlockSettings& st, bool& end) {
  end = false;
  std::uint8_t eng;
  if (auto s = read_exact(in, &eng, 1); !s) return s;
  if (eng == 0) {
    end = true;
  } else if (eng == 1) {
    st = BlockSettings::zstd(19);
  } else if (eng == 2) {
    std::uint8_t p[7];
    if (auto s = read_exact(in, p, 7); !s) return s;
    std::uint32_t dict = get_u32(p);
    std::uint8_t lc = p[4], lp = p[5], pb = p[6];
    // Ranges are checked before settings are built. For example, lc=3 and lp=1 pass, but lc=3 and
    // lp=2 fail because lc + lp = 5 exceeds 4.
    if (dict < 4096 || dict > 0x60000000u || lc > 4 || lp > 4 || lc + lp > 4 || pb > 4)
      return IoError::invalid("invalid LZMA2 parameters (damaged archive)");
    st = BlockSettings::lzma2(dict, lc, lp, pb);
  } else if (eng == 3) {
    std::uint8_t p[6];
    if (auto s = read_exact(in, p, 6); !s) return s;
    std::uint8_t order = p[0];
    std::uint32_t mem = get_u32(p + 1);
    // Order must lie in 2..16 and memory in 64 KiB..1 GiB, and the pad byte written by
    // encode_block_header must be zero.
    if (order < 2 || order > 16 || mem < 65536 || mem > 1073741824u || p[5] != 0)
      return IoError::invalid("invalid PPMd parameters (damaged archive)");
    st = BlockSettings::ppmd(order, mem);
  } else {
    return IoError::invalid("unknown compression engine (archive made by a newer vexarc?)");
  }
  return {};
}

// What follows a block's stream inside its frames must be nothing.
IoStatus drain_frames(FrameReader& frames) {
  // Reads up to the frame terminator, which also leaves the inner reader just past it at the next
  // block head; any bytes met first are counted and reported as an error.
  std::uint8_t drain[8192];
  std::uint64_t extra = 0;
  for (;;) {
    auto d = frames.read(drain, sizeof drain);
    if (!d) return d.error();
    if (*d == 0) break;
    extra += *d;
  }
  if (extra) return IoError::invalid("unexpected data after the end of a compressed block");
  return {};
}

// Bytes taken off a reader, then the failure that stopped the taking (or the end).
class TakenReader : public ByteReader {
 public:
  // Holds references to a Block's framed and tail, so that Block must outlive the reader; decode
  // keeps it alive through a shared_ptr.
  TakenReader(const std::vector<std::uint8_t>& b, const std::optional<IoError>& f) : b_(b), f_(f) {}
  IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) override {
    if (pos_ < b_.size()) {
      std::size_t k = std::min(n, b_.size() - pos_);
      std::memcpy(p, b_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    // Once the copied bytes run out, the stored failure is replayed, so a decoder sees the error
    // it would have met reading the inner stream live; without one it sees the end.
    if (f_) return *f_;
    return std::size_t{0};
  }

 private:
  const std::vector<std::uint8_t>& b_;
  const std::optional<IoError>& f_;
  std::size_t pos_ = 0;
};

// Appends exactly n bytes to b or returns false. On an error or an early end the partial bytes are
// cut off again. failure is set only when the reader reported an error, not on a plain end.
bool take_bytes(ByteReader& in, std::vector<std::uint8_t>& b, std::size_t n, std::optional<IoError>& failure) {
  std::size_t at = b.size();
  b.resize(at + n);
  while (n > 0) {
    auto k = in.read(b.data() + at, n);
    if (!k && k.error().kind == IoKind::Interrupted) continue;
    if (!k || *k == 0) {
      b.resize(at);
      if (!k) failure = k.error();
      return false;
    }
    at += *k;
    n -= *k;
  }
  return true;
}

constexpr std::size_t kAheadPiece = 262144;
constexpr std::size_t kAheadDecoded = std::size_t(32) << 20;  // per block, waiting to be read

}  // namespace

struct StreamDecoder::Ahead {
  struct Block {
    std::optional<IoError> head_error;  // the head could not be read: only this error is left
    bool end = false;
    BlockSettings settings;
    std::vector<std::uint8_t> framed;  // its frames as the inner reader gave them
    std::optional<IoError> tail;       // the inner reader's failure after `framed`
    // Decoded pieces in order, each buffer with its filled length; out_bytes sums those lengths.
    std::deque<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> out;
    std::size_t out_bytes = 0;
    std::optional<IoError> error;
    // finished is set once the decoder will add nothing more to out; started marks that the caller
    // has already counted the block in blocks_started.
    bool finished = false, started = false;
  };
  std::mutex m;
  // Room for another block, a block to decode, bytes to read, room for decoded bytes.
  std::condition_variable cv_split, cv_todo, cv_read, cv_room;
  std::deque<std::shared_ptr<Block>> blocks, todo;
  std::size_t max_blocks = 2;
  bool stop = false;
  std::thread splitter;
  std::vector<std::thread> decoders;
  // The piece the caller is reading from, its length and the read position in it; only the reading
  // thread touches these.
  std::unique_ptr<std::uint8_t[]> cur;
  std::size_t cur_len = 0, cur_pos = 0;
  // Pieces read to their end, for the decoders to fill again: fresh memory costs a page
  // fault per page and a cold cache for the decoder's copy.
  std::vector<std::unique_ptr<std::uint8_t[]>> spare;
  // broken follows a head error and sticky a decode error; both make every later read_decoded call
  // fail the same way.
  bool broken = false;
  std::optional<IoError> sticky;

  // Runs on its own thread. It waits for room, reads one block's head, and copies the block's raw
  // frames, lengths included, without decoding them. It stops after the end marker or any failure,
  // since the inner reader's position is then unknown. That last Block is still queued, so the
  // caller meets the end or the error in order.
  void split(ByteReader& in) {
    for (;;) {
      {
        std::unique_lock<std::mutex> l(m);
        cv_split.wait(l, [&] { return stop || blocks.size() < max_blocks; });
        if (stop) return;
      }
      auto b = std::make_shared<Block>();
      bool last = true;
      if (auto s = read_block_head(in, b->settings, b->end); !s) {
        b->head_error = s.error();
      } else if (!b->end) {
        last = false;
        for (;;) {
          if (!take_bytes(in, b->framed, 4, b->tail)) break;
          // The length just appended is the last four bytes of framed.
          std::uint32_t len = get_u32(b->framed.data() + b->framed.size() - 4);
          if (len == 0) break;
          if (len > kFrameMaxRead || !take_bytes(in, b->framed, len, b->tail)) {
            last = true;  // the frame reader stops here too
            break;
          }
        }
        // A recorded failure, or no length at all, leaves the inner reader at an unknown place, so
        // no further block is split.
        if (b->tail || b->framed.size() < 4) last = true;
      }
      {
        std::lock_guard<std::mutex> l(m);
        blocks.push_back(b);
        // End markers and head errors go only to blocks, since there is nothing to decode.
        if (!b->head_error && !b->end) todo.push_back(b);
      }
      cv_todo.notify_one();
      cv_read.notify_all();
      if (last) return;
    }
  }

  void decode(const CancelCheck& cancel) {
    for (;;) {
      std::shared_ptr<Block> b;
      {
        std::unique_lock<std::mutex> l(m);
        cv_todo.wait(l, [&] { return stop || !todo.empty(); });
        if (stop) return;
        b = todo.front();
        todo.pop_front();
      }
      std::optional<IoError> err;
      {
        TakenReader in(b->framed, b->tail);
        FrameReader frames(in);
        auto dec = make_block_decoder(b->settings, frames, cancel);
        if (!dec) {
          err = dec.error();
        } else {
          for (;;) {
            std::unique_ptr<std::uint8_t[]> piece;
            {
              std::lock_guard<std::mutex> l(m);
              if (!spare.empty()) {
                piece = std::move(spare.back());
                spare.pop_back();
              }
            }
            if (!piece) piece.reset(new std::uint8_t[kAheadPiece]);
            auto k = (*dec)->read(piece.get(), kAheadPiece);
            if (!k) {
              err = k.error();
              break;
            }
            if (*k == 0) {
              // The decoder reads from frames, so it is destroyed before draining; drain_frames
              // then checks that only the terminator remains.
              dec->reset();
              if (auto s = drain_frames(frames); !s) err = s.error();
              break;
            }
            std::unique_lock<std::mutex> l(m);
            // The piece is filled before this wait, so a block can hold up to kAheadDecoded - 1 +
            // kAheadPiece bytes. On stop the thread leaves without marking the block finished.
            cv_room.wait(l, [&] { return stop || b->out_bytes < kAheadDecoded; });
            if (stop) return;
            b->out_bytes += *k;
            b->out.emplace_back(std::move(piece), *k);
            l.unlock();
            cv_read.notify_all();
          }
        }
      }
      {
        std::lock_guard<std::mutex> l(m);
        b->error = err;
        b->finished = true;
        // The inner scope has ended, so nothing refers to framed any more and its memory is
        // released while out may still be read.
        std::vector<std::uint8_t>().swap(b->framed);
      }
      cv_read.notify_all();
    }
  }
};

StreamDecoder::StreamDecoder(ByteReader& inner) : inner_(&inner) {}

// Sets stop under the lock and wakes every wait so that the splitter and decoders see it, then
// joins them.
StreamDecoder::~StreamDecoder() {
  if (!ahead_) return;
  {
    std::lock_guard<std::mutex> l(ahead_->m);
    ahead_->stop = true;
  }
  ahead_->cv_split.notify_all();
  ahead_->cv_todo.notify_all();
  ahead_->cv_read.notify_all();
  ahead_->cv_room.notify_all();
  if (ahead_->splitter.joinable()) ahead_->splitter.join();
  for (auto& t : ahead_->decoders) t.join();
}

// Only for block mode (2) with at least two workers. It also needs no block opened on the caller's
// thread, the sequence not yet ended, and the inner reader in hand; otherwise the single-threaded
// path stays in place. Afterwards the splitter alone reads the inner reader.
void StreamDecoder::read_ahead(unsigned workers) {
  if (mode_ != 2 || ahead_ || workers < 2 || block_ || ended_ || !inner_) return;
  ahead_ = std::make_unique<Ahead>();
  ahead_->max_blocks = workers + 1;
  ByteReader* in = inner_;
  ahead_->splitter = std::thread([this, in] { ahead_->split(*in); });
  for (unsigned i = 0; i < workers; i++) ahead_->decoders.emplace_back([this] { ahead_->decode(cancel_); });
}

// Serves bytes from cur first. When cur is used up it takes the next piece of the front block,
// waiting for the threads as needed. A finished block with no pieces left is popped, freeing room
// for the splitter, unless it carries an error, which is kept in sticky instead.
IoResult<std::size_t> StreamDecoder::read_decoded(std::uint8_t* buf, std::size_t n) {
  Ahead& a = *ahead_;
  if (a.broken) return IoError::invalid("block reader in a bad state");
  if (a.sticky) return *a.sticky;
  for (;;) {
    if (a.cur_pos < a.cur_len) {
      std::size_t k = std::min(n, a.cur_len - a.cur_pos);
      std::memcpy(buf, a.cur.get() + a.cur_pos, k);
      a.cur_pos += k;
      return k;
    }
    std::unique_lock<std::mutex> l(a.m);
    a.cv_read.wait(l, [&] { return !a.blocks.empty(); });
    auto b = a.blocks.front();
    if (b->head_error) {
      a.broken = true;
      return *b->head_error;
    }
    // The end marker is never popped; ended_ makes read return 0 before reaching here again.
    if (b->end) {
      ended_ = true;
      return std::size_t{0};
    }
    if (!b->started) {
      b->started = true;
      current = b->settings;
      blocks_started++;
    }
    a.cv_read.wait(l, [&] { return !b->out.empty() || b->finished; });
    if (!b->out.empty()) {
      // The used piece goes back to spare for a decoder, but at most 64 pieces (16 MiB) are kept.
      if (a.cur && a.spare.size() < 64) a.spare.push_back(std::move(a.cur));
      a.cur = std::move(b->out.front().first);
      a.cur_len = b->out.front().second;
      a.cur_pos = 0;
      b->out.pop_front();
      b->out_bytes -= a.cur_len;
      l.unlock();
      a.cv_room.notify_all();
      continue;
    }
    if (b->error) {
      a.sticky = b->error;
      return *b->error;
    }
    a.blocks.pop_front();
    l.unlock();
    a.cv_split.notify_all();
  }
}

// Reads the next head from the inner reader and builds a decoder over a FrameReader on it. current
// and blocks_started change only when a real block opens, not for the end marker.
IoStatus StreamDecoder::start_block() {
  ByteReader* in = inner_;
  if (!in) return IoError::invalid("block reader in a bad state");
  inner_ = nullptr;  // stays empty if anything below fails
  BlockSettings st;
  bool end = false;
  if (auto s = read_block_head(*in, st, end); !s) return s;
  if (end) {
    ended_ = true;
    inner_ = in;
    return {};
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

// Modes 0 and 1 pass through to the inner reader or the zstd decoder. In block mode, a block
// decoder returning 0 ends that block. Its frames are drained so the inner reader sits at the next
// head, inner_ is restored, and the loop opens the next block. One call can thus cross block
// boundaries until it returns data, the end or an error.
IoResult<std::size_t> StreamDecoder::read(std::uint8_t* buf, std::size_t n) {
  if (mode_ == 0) return inner_->read(buf, n);
  if (mode_ == 1) return zstd_->read(buf, n);
  if (n == 0 || ended_) return std::size_t{0};
  if (ahead_) return read_decoded(buf, n);
  for (;;) {
    if (!block_) {
      if (auto s = start_block(); !s) return s.error();
      if (ended_) return std::size_t{0};
    }
    auto k = block_->read(buf, n);
    if (!k) return k.error();
    if (*k > 0) return *k;
    block_.reset();
    auto drained = drain_frames(*frames_);
    frames_.reset();
    if (!drained) return drained.error();
    inner_ = held_;
  }
}

}  // namespace vexarc
