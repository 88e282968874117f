/*
 * Builds the block coders for three engines (zstd, LZMA2 and a swappable PPMd slot) on top of
 * libzstd and liblzma. Each encoder stages output in a 32 KiB buffer and forwards it to a
 * ByteWriter, polling a CancelCheck between rounds. Each decoder pulls compressed input from a
 * ByteReader into its own buffer and fills the caller's buffer. LZMA2 tables of 8 MiB or more are
 * placed in huge-page-advised mappings by a custom allocator. trial_compress_block runs an encoder
 * into a counting sink to predict a block's archive size.
 */
#include "engine.hpp"

#include <lzma.h>
#include <sys/mman.h>
#include <zstd.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "ppmd/ppmd_engine.hpp"

namespace vexarc {

namespace {
// Both slots start with the built-in PPMd makers; atomics let tests swap them while other threads
// load them.
std::atomic<PpmdEncoderMaker> ppmd_encoder{&ppmd::make_encoder};
std::atomic<PpmdDecoderMaker> ppmd_decoder{&ppmd::make_decoder};
}  // namespace

PpmdSlot replace_ppmd_slot(PpmdSlot slot) {
  // Each pointer is exchanged on its own, so a reader between the two exchanges can see one old
  // and one new maker.
  return PpmdSlot{ppmd_encoder.exchange(slot.encoder), ppmd_decoder.exchange(slot.decoder)};
}

// PPMd counts as available only when both the encoder and the decoder maker are set.
bool ppmd_available() { return ppmd_encoder.load() && ppmd_decoder.load(); }

namespace {

IoError zstd_error(std::size_t code) { return IoError::other(ZSTD_getErrorName(code)); }

// Data and format problems map to invalid-input kinds, and resource or library problems map to
// Other. The LZMA2 coders then override the kind: Other when writing, InvalidData when reading.
IoError lzma_status_error(lzma_ret r) {
  switch (r) {
    case LZMA_DATA_ERROR: return IoError::invalid("lzma data error");
    case LZMA_OPTIONS_ERROR: return IoError::make(IoKind::InvalidInput, "invalid options");
    case LZMA_FORMAT_ERROR: return IoError::invalid("stream/file format not recognized");
    case LZMA_MEMLIMIT_ERROR: return IoError::other("memory limit reached");
    case LZMA_MEM_ERROR: return IoError::other("can't allocate memory");
    case LZMA_NO_CHECK: return IoError::make(IoKind::InvalidInput, "no integrity check was available");
    case LZMA_UNSUPPORTED_CHECK: return IoError::other("liblzma not built with check support");
    default: return IoError::other("liblzma internal error");
  }
}

// This is the staging size for encoder output; each compression round writes at most this many
// bytes to the sink.
constexpr std::size_t kOutBuf = 32768;

class ZstdEncoder : public BlockEncoder {
 public:
  ZstdEncoder(ZSTD_CCtx* c, ByteWriter& out, CancelCheck cancel) : c_(c), out_(out), cancel_(cancel), buf_(kOutBuf) {}
  ~ZstdEncoder() override { ZSTD_freeCCtx(c_); }
  // Loops until zstd has consumed all n bytes, forwarding each non-empty output round. The cancel
  // flag is checked once per round.
  IoStatus write(const std::uint8_t* p, std::size_t n) override {
    ZSTD_inBuffer in{p, n, 0};
    while (in.pos < in.size) {
      if (cancel_.cancelled()) return IoError::cancelled();
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      std::size_t r = ZSTD_compressStream2(c_, &o, &in, ZSTD_e_continue);
      if (ZSTD_isError(r)) return zstd_error(r);
      if (o.pos)
        if (auto s = out_.write(buf_.data(), o.pos); !s) return s;
    }
    return {};
  }
  // With ZSTD_e_end, the return value is the number of bytes still to flush. The loop repeats
  // until that reaches 0, so the whole frame, including its checksum, reaches out_.
  IoStatus finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
      std::size_t r = ZSTD_compressStream2(c_, &o, &in, ZSTD_e_end);
      if (ZSTD_isError(r)) return zstd_error(r);
      if (o.pos)
        if (auto s = out_.write(buf_.data(), o.pos); !s) return s;
      if (r == 0) return {};
    }
  }

 private:
  ZSTD_CCtx* c_;
  ByteWriter& out_;
  CancelCheck cancel_;
  std::vector<std::uint8_t> buf_;
};

// On failure the context is freed before returning. When mt_failed is null, a refused worker count
// is silently ignored and compression stays single-threaded.
IoResult<ZSTD_CCtx*> make_cctx(int level, unsigned threads, bool* mt_failed) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (!c) return IoError::other("Allocation error : not enough memory");
  std::size_t r = ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
  if (ZSTD_isError(r)) {
    ZSTD_freeCCtx(c);
    return zstd_error(r);
  }
  if (threads >= 2) {
    r = ZSTD_CCtx_setParameter(c, ZSTD_c_nbWorkers, int(threads));
    if (ZSTD_isError(r) && mt_failed) *mt_failed = true;
  }
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  // Level 15 and above get a 2^27-byte (128 MiB) window and long-distance matching. The decoder
  // must accept a window of that size.
  if (level >= 15) {
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
  }
  return c;
}

class ZstdDecoder : public BlockDecoder {
 public:
  ZstdDecoder(ZSTD_DCtx* d, ByteReader& in) : d_(d), in_(in), buf_(ZSTD_DStreamInSize()) {}
  ~ZstdDecoder() override { ZSTD_freeDCtx(d_); }
  // Returns 0 only after the input has ended on a complete frame; later calls keep returning 0
  // through done_. Input that ends mid-frame, or an empty input, yields an "incomplete frame" EOF
  // error.
  IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) override {
    if (n == 0 || done_) return std::size_t{0};
    for (;;) {
      // New input is read only when the buffer is drained. If the last call filled the caller's
      // buffer, zstd may still hold output, so it is called again with no fresh input.
      if (pos_ == len_ && !eof_ && !pending_) {
        auto k = in_.read(buf_.data(), buf_.size());
        if (!k) return k.error();
        pos_ = 0;
        len_ = *k;
        if (len_ == 0) eof_ = true;
      }
      if (pos_ == len_ && eof_ && !pending_) {
        // The stream is over only after a complete frame; no input at all is an incomplete frame too.
        if (frame_complete_ && any_frame_) {
          done_ = true;
          return std::size_t{0};
        }
        return IoError::eof("incomplete frame");
      }
      ZSTD_inBuffer in{buf_.data(), len_, pos_};
      ZSTD_outBuffer o{p, n, 0};
      std::size_t r = ZSTD_decompressStream(d_, &o, &in);
      pos_ = in.pos;
      if (ZSTD_isError(r)) return zstd_error(r);
      if (in.pos > 0 || o.pos > 0) any_frame_ = true;
      // zstd returns 0 at a frame boundary. Further input starts the next frame, so concatenated
      // frames decode as one stream.
      frame_complete_ = r == 0;
      // A full output buffer may leave decoded bytes inside the context.
      pending_ = o.pos == n && r != 0;
      if (o.pos > 0) return o.pos;
    }
  }

 private:
  ZSTD_DCtx* d_;
  ByteReader& in_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false, done_ = false, frame_complete_ = true, any_frame_ = false, pending_ = false;
};

// The chain points into *opt, so opt must stay alive while the chain is used. The preset-9
// defaults are overridden by the stored dictionary size, lc, lp and pb. nice_len 273 and depth 32
// apply only when encoding.
IoResult<std::vector<lzma_filter>> lzma2_filter_chain(lzma_options_lzma* opt, const BlockSettings& s, bool encoding) {
  if (lzma_lzma_preset(opt, 9)) return IoError::other("liblzma internal error");
  opt->dict_size = s.size;
  opt->lc = s.lc_or_order;
  opt->lp = s.lp;
  opt->pb = s.pb;
  if (encoding) {
    opt->nice_len = 273;
    opt->depth = 32;
  }
  return std::vector<lzma_filter>{{LZMA_FILTER_LZMA2, opt}, {LZMA_VLI_UNKNOWN, nullptr}};
}

// The encoder's match finder visits its tables (a few hundred MiB for a large dictionary)
// at random, so most of its time goes to TLB misses in 4 KiB pages; tables in 2 MiB pages
// encode the same bytes markedly faster. Small requests stay with malloc. Every block has a
// header in front of it that says how to give it back.
constexpr std::size_t kHugePage = std::size_t(2) << 20;
// Allocations below 8 MiB go to malloc. Larger ones are mapped so that the returned pointer starts
// on a 2 MiB boundary.
constexpr std::size_t kHugeFrom = std::size_t(8) << 20;
// The header is 64 bytes, so a malloc'd pointer advanced by it keeps malloc's alignment.
constexpr std::size_t kAllocHead = 64;
struct AllocHead {
  void* base;
  std::size_t mapped;  // 0: from malloc
};

void* lzma_table_alloc(void*, std::size_t nmemb, std::size_t size) {
  // This rejects any nmemb*size that would overflow once the header and two huge pages of slack
  // are added.
  if (size != 0 && nmemb > (SIZE_MAX - kAllocHead - 2 * kHugePage) / size) return nullptr;
  const std::size_t n = nmemb * size;
  if (n < kHugeFrom) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(n + kAllocHead));
    if (!p) return nullptr;
    *reinterpret_cast<AllocHead*>(p) = {p, 0};
    return p + kAllocHead;
  }
  // Example: n = 8 MiB gives 64+8388608+4194303 = 12582975, which rounds down to 10 MiB. Aligning
  // base+64 up to 2 MiB skips less than 2 MiB+64 bytes, so more than n bytes remain after the
  // returned pointer.
  const std::size_t len = (kAllocHead + n + 2 * kHugePage - 1) & ~(kHugePage - 1);
  void* base = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  // The AllocHead goes in the 64 bytes just before the aligned pointer. Those bytes always lie
  // inside the mapping, since at >= base+64.
  auto at = (reinterpret_cast<std::uintptr_t>(base) + kAllocHead + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
  (void)::madvise(reinterpret_cast<void*>(at), reinterpret_cast<std::uintptr_t>(base) + len - at, MADV_HUGEPAGE);
  *reinterpret_cast<AllocHead*>(at - kAllocHead) = {base, len};
  return reinterpret_cast<void*>(at);
}

void lzma_table_free(void*, void* p) {
  if (!p) return;
  // The header before p says whether to unmap the whole mapping from its base or to free the
  // malloc block.
  AllocHead h = *reinterpret_cast<AllocHead*>(static_cast<std::uint8_t*>(p) - kAllocHead);
  if (h.mapped) ::munmap(h.base, h.mapped);
  else std::free(h.base);
}

const lzma_allocator kTableAllocator{lzma_table_alloc, lzma_table_free, nullptr};

class Lzma2Encoder : public BlockEncoder {
 public:
  // The allocator is set before init, so lzma_raw_encoder already builds its match-finder tables
  // through it.
  Lzma2Encoder(ByteWriter& out, CancelCheck c) : out_(out), cancel_(c), buf_(kOutBuf) { s_.allocator = &kTableAllocator; }
  ~Lzma2Encoder() override { lzma_end(&s_); }
  IoStatus init(const BlockSettings& st) {
    lzma_options_lzma opt;
    auto chain = lzma2_filter_chain(&opt, st, true);
    if (!chain) return chain.error();
    lzma_ret r = lzma_raw_encoder(&s_, chain->data());
    if (r != LZMA_OK) {
      IoError e = lzma_status_error(r);
      e.kind = IoKind::Other;
      return e;
    }
    return {};
  }
  // The input pointer is kept in s_ only for the duration of this call; step runs until liblzma
  // has taken every byte.
  IoStatus write(const std::uint8_t* p, std::size_t n) override {
    s_.next_in = p;
    s_.avail_in = n;
    while (s_.avail_in > 0) {
      if (cancel_.cancelled()) return IoError::cancelled();
      if (auto st = step(LZMA_RUN); !st) return st.error();
    }
    return {};
  }
  IoStatus finish() override {
    s_.next_in = nullptr;
    s_.avail_in = 0;
    for (;;) {
      auto st = step(LZMA_FINISH);
      if (!st) return st.error();
      if (*st) return {};
    }
  }

 private:
  // Writes whatever this round produced, even when the round then fails. It returns true once the
  // stream has ended. LZMA_BUF_ERROR only means no progress was possible this round, so it is not
  // treated as an error.
  IoResult<bool> step(lzma_action a) {
    s_.next_out = buf_.data();
    s_.avail_out = buf_.size();
    lzma_ret r = lzma_code(&s_, a);
    std::size_t produced = buf_.size() - s_.avail_out;
    if (produced)
      if (auto w = out_.write(buf_.data(), produced); !w) return w.error();
    if (r == LZMA_STREAM_END) return true;
    if (r != LZMA_OK && r != LZMA_BUF_ERROR && r != LZMA_GET_CHECK) return lzma_status_error(r);
    return false;
  }
  lzma_stream s_ = LZMA_STREAM_INIT;
  ByteWriter& out_;
  CancelCheck cancel_;
  std::vector<std::uint8_t> buf_;
};

class Lzma2Decoder : public BlockDecoder {
 public:
  explicit Lzma2Decoder(ByteReader& in) : in_(in), buf_(8192) {}
  ~Lzma2Decoder() override { lzma_end(&s_); }
  IoStatus init(const BlockSettings& st) {
    lzma_options_lzma opt;
    auto chain = lzma2_filter_chain(&opt, st, false);
    if (!chain) return chain.error();
    lzma_ret r = lzma_raw_decoder(&s_, chain->data());
    if (r != LZMA_OK) {
      IoError e = lzma_status_error(r);
      e.kind = IoKind::InvalidData;
      return e;
    }
    return {};
  }
  // A zero-length read from the source switches to LZMA_FINISH. If nothing comes out at that point
  // and the stream has not ended, the result is a premature-EOF error. A round that neither
  // produces output nor consumes input is reported as corruption, which stops an endless loop.
  IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) override {
    for (;;) {
      bool ended = false;
      if (s_.avail_in == 0) {
        auto k = in_.read(buf_.data(), buf_.size());
        if (!k) return k.error();
        s_.next_in = buf_.data();
        s_.avail_in = *k;
        ended = *k == 0;
      }
      std::size_t before_in = s_.avail_in;
      s_.next_out = p;
      s_.avail_out = n;
      lzma_ret r = lzma_code(&s_, ended ? LZMA_FINISH : LZMA_RUN);
      std::size_t produced = n - s_.avail_out;
      std::size_t consumed = before_in - s_.avail_in;
      if (r != LZMA_OK && r != LZMA_STREAM_END && r != LZMA_GET_CHECK && r != LZMA_BUF_ERROR) return lzma_status_error(r);
      if (produced > 0 || ended || n == 0) {
        if (produced == 0 && n != 0 && r != LZMA_STREAM_END) return IoError::eof("premature eof");
        return produced;
      }
      if (consumed == 0) return IoError::invalid("corrupt xz stream");
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  ByteReader& in_;
  std::vector<std::uint8_t> buf_;
};

// Collects output like a frame writer but only counts.
class CountingSink : public ByteWriter {
 public:
  IoStatus write(const std::uint8_t*, std::size_t n) override {
    while (n > 0) {
      // Example: 300000 written bytes count as one full 262144-byte chunk (262148 with its 4-byte
      // prefix) and leave fill = 37856.
      std::size_t k = std::min<std::size_t>(n, 262144 - fill);
      fill += k;
      n -= k;
      if (fill == 262144) {
        count += 262148;
        fill = 0;
      }
    }
    return {};
  }
  std::uint64_t count = 0;
  std::size_t fill = 0;
};

}  // namespace

// For zstd, s.size holds the compression level, and the context is always single-threaded. PPMd
// gets the order and memory size, with restore 0.
IoResult<std::unique_ptr<BlockEncoder>> make_block_encoder(const BlockSettings& s, ByteWriter& frames, const CancelCheck& c) {
  switch (s.engine) {
    case Engine::Zstd: {
      auto cc = make_cctx(int(s.size), 0, nullptr);
      if (!cc) return cc.error();
      return std::unique_ptr<BlockEncoder>(new ZstdEncoder(*cc, frames, c));
    }
    case Engine::Lzma2: {
      auto e = std::make_unique<Lzma2Encoder>(frames, c);
      if (auto st = e->init(s); !st) return st.error();
      return std::unique_ptr<BlockEncoder>(std::move(e));
    }
    case Engine::Ppmd:
      if (auto make = ppmd_encoder.load()) return make(PpmdParams{s.lc_or_order, s.size, 0}, frames, c);
      return IoError::other("the PPMd engine is not available in this build");
    default: return IoError::other("unknown compression engine");
  }
}

// zstd decoding needs no stored settings. A missing PPMd slot or an unknown engine is reported as
// invalid data, since this path reads an archive.
IoResult<std::unique_ptr<BlockDecoder>> make_block_decoder(const BlockSettings& s, ByteReader& frames, const CancelCheck& c) {
  switch (s.engine) {
    case Engine::Zstd: return make_zstd_decoder(frames);
    case Engine::Lzma2: {
      auto d = std::make_unique<Lzma2Decoder>(frames);
      if (auto st = d->init(s); !st) return st.error();
      return std::unique_ptr<BlockDecoder>(std::move(d));
    }
    case Engine::Ppmd:
      if (auto make = ppmd_decoder.load()) return make(PpmdParams{s.lc_or_order, s.size, 0}, frames, c);
      return IoError::invalid("the PPMd engine is not available in this build");
    default: return IoError::invalid("unknown compression engine (archive made by a newer vexarc?)");
  }
}

// Asking for two or more threads fails outright if zstd refuses worker threads. These coders never
// poll for cancellation.
IoResult<std::unique_ptr<BlockEncoder>> make_zstd_stream_encoder(int level, unsigned threads, ByteWriter& out) {
  bool mt_failed = false;
  auto cc = make_cctx(level, threads, &mt_failed);
  if (!cc) return cc.error();
  if (mt_failed) {
    ZSTD_freeCCtx(*cc);
    return IoError::other("Cannot enable multithreading");
  }
  return std::unique_ptr<BlockEncoder>(new ZstdEncoder(*cc, out, CancelCheck{}));
}

IoResult<std::unique_ptr<BlockDecoder>> make_zstd_decoder(ByteReader& in) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (!d) return IoError::other("Allocation error : not enough memory");
  return std::unique_ptr<BlockDecoder>(new ZstdDecoder(d, in));
}

IoResult<std::uint64_t> trial_compress_block(const std::uint8_t* data, std::size_t n, const BlockSettings& s) {
  // The fixed header size added here depends on the engine.
  std::uint64_t head = s.engine == Engine::Zstd ? 1 : s.engine == Engine::Lzma2 ? 8 : 7;
  CountingSink sink;
  auto enc = make_block_encoder(s, sink, CancelCheck{});
  if (!enc) return enc.error();
  if (auto st = (*enc)->write(data, n); !st) return st.error();
  if (auto st = (*enc)->finish(); !st) return st.error();
  // Example: a zstd block whose encoder writes 300000 bytes totals 1 + 262148 + 4 + (37856 + 4) =
  // 300013. The 4 here is the zero frame, and the second 4 prefixes the partial chunk.
  std::uint64_t total = head + sink.count + 4;
  if (sink.fill) total += sink.fill + 4;
  return total;
}

}  // namespace vexarc
