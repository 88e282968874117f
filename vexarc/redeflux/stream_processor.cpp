#include "redeflux/stream_processor.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <sched.h>

#include "redeflux/deflate_writer.hpp"
#include "redeflux/estimator.hpp"
#include "redeflux/range_coder.hpp"
#include "redeflux/token_predictor.hpp"

namespace redeflux {

AnalysisState::AnalysisState() = default;
AnalysisState::AnalysisState(const AnalysisSettings& s) : settings(s) {}
AnalysisState::~AnalysisState() = default;

namespace {
bool is_set(const std::atomic<bool>* f) { return f && f->load(std::memory_order_relaxed); }

// Processors this thread may run on.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

// More pieces than threads, so that a thread slowed by a hard piece (or by the machine) does
// not hold up the end.
constexpr unsigned kPiecesPerThread = 4;
// What a piece replays before its first block: more than any search reaches back.
constexpr std::size_t kWarmBytes = 32768 + 258;
constexpr unsigned kMaxThreads = 8;

unsigned thread_count(const AnalysisSettings& s, std::size_t blocks, std::size_t bytes) {
  const std::size_t by_size = bytes / std::max<std::size_t>(s.piece_bytes, 1);
  const unsigned threads = s.threads ? s.threads : usable_cpus();
  return unsigned(std::min<std::size_t>({blocks, by_size, threads, kMaxThreads}));
}

std::size_t block_bytes(const DeflateBlock& b) {
  if (b.kind == BlockKind::Stored) return b.stored.size();
  std::size_t n = 0;
  for (const DeflateToken& t : b.tokens) n += t.len();
  return n;
}

// Predicts blocks [first, end) and codes the end of each batch; the one place that passes a
// block's error on, whether all blocks run in one pass or in pieces.
Status predict_run(TokenPredictor& predictor, const std::vector<DeflateBlock>& blocks, std::size_t first,
                   std::size_t end, CorrectionEncoder& enc, RedefluxInput& in) {
  for (std::size_t i = first; i < end; ++i) {
    const bool last = i + 1 == blocks.size();
    Status s = predictor.predict_block(blocks[i], enc, in, last);
    if (!s) return std::move(s.error().at());
    enc.record(CorrectionKind::EndOfBatch, in.at_end() != last ? 1 : 0);
  }
  return Done{};
}

// A run of consecutive blocks predicted by a predictor of its own. Its dictionary at the first
// block is the one the blocks before left (only insertions change it), so the pieces run side
// by side and their records, joined in order, are the record of one predictor over all blocks.
struct Piece {
  // warm: the first block replayed, inserting only, before the piece's own blocks.
  std::size_t warm = 0, first = 0, end = 0;
  // The dictionary's position base at the first block and before its last reshift there.
  bool reshifted = false;
  std::int32_t base = 0, base_before = 0;
  std::unique_ptr<TokenPredictor> predictor;
  CorrectionEncoder enc;
  RedefluxInput in;
  Status status = Done{};
  std::exception_ptr thrown;
};

// The prediction of all blocks in pieces, on `threads` threads. The first piece that fails
// decides the outcome, as the first failing block would in one pass. False when the pieces
// could not all be started and none failed (not expected); the caller then predicts in one pass.
bool predict_in_pieces(AnalysisState& state, const AnalysisResult& result, unsigned threads, CorrectionEncoder& enc,
                       RedefluxInput& in, Status& outcome) {
  const std::vector<DeflateBlock>& blocks = result.blocks;
  const std::size_t total = in.remaining();
  const unsigned count = unsigned(std::min<std::size_t>(blocks.size(), std::size_t(threads) * kPiecesPerThread));
  std::vector<Piece> pieces(count);
  std::size_t b = 0, done = 0;
  for (unsigned k = 0; k < count; ++k) {
    pieces[k].first = b;
    const std::size_t goal = total / count * (k + 1);
    if (k + 1 == count) b = blocks.size();
    else
      while (b < blocks.size() - (count - 1 - k) && (b == pieces[k].first || done < goal))
        done += block_bytes(blocks[b++]);
    pieces[k].end = b;
  }
  // ready: how many pieces can be started (a block before the others that cannot be replayed
  // fails in the piece that holds it).
  unsigned ready = count;
  TokenPredictor model(result.parameters);
  // Where the window is all the history a search sees, each piece rebuilds its dictionary
  // from the blocks that cover the 32 KiB before it. Otherwise it starts on the position base
  // before the dictionary's last reshift, from the last token that begins after that base,
  // which one pass following only the base finds for every piece.
  const bool own_start = model.window_is_all_history();
  if (own_start) {
    std::size_t pos = in.pos;
    for (unsigned k = 0; k < count; ++k) {
      Piece& p = pieces[k];
      p.in = RedefluxInput{in.data, std::uint32_t(pos)};
      std::size_t w = p.first, back = 0;
      while (k > 0 && w > 0 && back <= kWarmBytes) back += block_bytes(blocks[--w]);
      p.warm = w;
      for (std::size_t i = p.first; i < p.end; ++i) pos += block_bytes(blocks[i]);
    }
  } else {
    const std::int32_t initial = model.dictionary_base();
    std::int32_t base = initial, before = initial;
    RedefluxInput at = in;
    std::size_t i = 0;
    for (unsigned k = 0; k < count; ++k) {
      Piece& p = pieces[k];
      bool ok = true;
      for (; ok && i < p.first; ++i) ok = model.follow_reshifts(blocks[i], at, base, before);
      if (!ok) {
        ready = k;
        break;
      }
      p.in = at;
      p.reshifted = base != initial;
      p.base_before = before;
      p.base = base;
    }
  }
  std::vector<std::uint32_t> block_pos;
  if (!own_start) {
    block_pos.resize(blocks.size() + 1);
    block_pos[0] = in.pos;
    for (std::size_t i = 0; i < blocks.size(); ++i) block_pos[i + 1] = block_pos[i] + std::uint32_t(block_bytes(blocks[i]));
  }
  std::atomic<unsigned> next{0};
  auto work = [&] {
    for (unsigned k; (k = next.fetch_add(1)) < ready;) {
      Piece& p = pieces[k];
      try {
        p.predictor = std::make_unique<TokenPredictor>(result.parameters);
        p.predictor->set_cancel_flag(state.settings.cancel);
        RedefluxInput at = p.in;
        std::size_t token = 0;
        if (own_start) {
          for (std::size_t i = p.first; i > p.warm;) at.pos -= std::uint32_t(block_bytes(blocks[--i]));
          p.predictor->start_dictionary_at(at.absolute());
        } else if (!p.reshifted) {
          p.warm = 0;
          at = in;
        } else {
          // The last token boundary at or before the position just after the base.
          const std::int64_t edge = std::int64_t(p.base) + 1;
          auto abs = [&](std::uint32_t pos) { return std::int64_t(in.data->absolute(pos)); };
          std::size_t j = p.first;
          while (j > 0 && abs(block_pos[j]) > edge) --j;
          std::uint32_t pos = block_pos[j];
          const DeflateBlock& wb = blocks[j];
          if (wb.kind == BlockKind::Stored) {
            token = std::size_t(std::clamp<std::int64_t>(edge - abs(pos), 0, std::int64_t(wb.stored.size())));
            pos += std::uint32_t(token);
          } else {
            while (token < wb.tokens.size() && abs(pos + wb.tokens[token].len()) <= edge) pos += wb.tokens[token++].len();
          }
          p.warm = j;
          at.pos = pos;
          p.predictor->start_dictionary_on_base(p.base_before);
        }
        bool ok = true;
        for (std::size_t i = p.warm; ok && i < p.first; ++i, token = 0)
          ok = p.predictor->replay_block(blocks[i], at, token);
        if (!ok || at.pos != p.in.pos) {
          p.predictor.reset();
          continue;
        }
        p.status = predict_run(*p.predictor, blocks, p.first, p.end, p.enc, p.in);
      } catch (...) {
        p.thrown = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  try {
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  } catch (...) {
    for (std::thread& t : pool) t.join();
    throw;
  }
  for (std::thread& t : pool) t.join();
  for (unsigned k = 0; k < ready; ++k) {
    Piece& p = pieces[k];
    if (p.thrown) std::rethrow_exception(p.thrown);
    if (!p.predictor) return false;  // not started, and no piece before it failed
    if (!p.status) {
      outcome = std::move(p.status);
      return true;
    }
  }
  if (ready < count) return false;
  std::vector<CorrectionEncoder> records;
  records.reserve(pieces.size());
  for (Piece& p : pieces) records.push_back(std::move(p.enc));
  enc.adopt(std::move(records));
  in = pieces.back().in;
  state.predictor = std::move(pieces.back().predictor);
  outcome = Done{};
  return true;
}

}  // namespace

Outcome<AnalysisResult> redeflux_analyze(AnalysisState& state, const std::uint8_t* input, std::size_t size) {
  state.reader.plain_text_limit = state.settings.plain_text_limit;
  auto read = read_deflate_blocks(state.reader, input, size);
  if (!read) return std::move(read.error().at());
  AnalysisResult result;
  result.compressed_size = read->consumed;
  result.blocks = std::move(read->blocks);
  PlainText& text = state.reader.plain_text;
  if (is_set(state.settings.cancel)) return make_error(ExitCode::RecompressFailed, kCancelledText);

  // A stream long enough for pieces also has its candidate families replayed side by side.
  const unsigned threads = thread_count(state.settings, result.blocks.size(), text.size() - text.prefix_length);
  auto params = estimate_parameters(result.blocks, text, threads);
  if (!params) return std::move(params.error().at());
  result.parameters = *params;
  if (result.parameters.max_chain > state.settings.max_chain_length)
    return make_error(ExitCode::NoCompressionCandidates,
                      "max_chain " + std::to_string(result.parameters.max_chain) +
                          " is larger than configured max_chain_length " +
                          std::to_string(state.settings.max_chain_length));

  CorrectionEncoder enc;
  RedefluxInput in{&text, text.prefix_length};
  Status predicted = Done{};
  if (threads < 2 || !predict_in_pieces(state, result, threads, enc, in, predicted)) {
    state.predictor = std::make_unique<TokenPredictor>(result.parameters);
    state.predictor->set_cancel_flag(state.settings.cancel);
    predicted = predict_run(*state.predictor, result.blocks, 0, result.blocks.size(), enc, in);
  }
  if (!predicted) return std::move(predicted.error());
  if (!in.at_end())
    return make_error(ExitCode::RecompressFailed, "blocks did not cover the plain text they were read from");
  std::vector<std::uint8_t> coded = enc.finish();
  result.correction_data = serialise_correction_record(result.parameters, coded);

  if (state.settings.self_check) {
    auto back = redeflux_recreate(text.data() + text.prefix_length, text.size() - text.prefix_length,
                                  result.correction_data.data(), result.correction_data.size());
    if (!back) return std::move(back.error());
    if (back->size() != result.compressed_size || std::memcmp(back->data(), input, back->size()) != 0)
      return make_error(ExitCode::RoundtripMismatch, "recompressed data does not match original");
  }
  return result;
}

namespace {

// The steps of the rebuild that can fail, each in one place, so that the rebuild tells the
// same error whether its writer runs beside the predictor or after it.
Outcome<DeflateBlock> rebuild_block(TokenPredictor& predictor, CorrectionDecoder& dec, RedefluxInput& in) {
  auto block = predictor.recreate_block(dec, in);
  if (!block) return std::move(block.error().at());
  return block;
}

Status write_block_within(DeflateWriter& writer, const DeflateBlock& block, std::uint64_t max_output) {
  Status s = writer.write_block(block);
  if (!s) return std::move(s.error().at());
  if (writer.output().size() > max_output) return make_error(ExitCode::RecompressFailed, kTooLongText);
  return Done{};
}

RedefluxError cancelled_error() { return make_error(ExitCode::RecompressFailed, kCancelledText); }

// The writer on a thread of its own, taking the rebuilt blocks in order a few at a time.
class WriterThread {
 public:
  WriterThread(DeflateWriter& writer, std::uint64_t max_output)
      : writer_(writer), max_output_(max_output), thread_([this] { run(); }) {}
  ~WriterThread() { stop(); }

  // False once the writer has stopped at an error: no more blocks are wanted.
  bool push(DeflateBlock&& block) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kDepth || stopped_; });
    if (stopped_) return false;
    queue_.push_back(std::move(block));
    more_.notify_one();
    return true;
  }
  // Waits until every block pushed is written or the writer has stopped.
  void finish() {
    stop();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }
  // After finish: the writer's error and the number of the block it arose at, if any.
  const Status& status() const { return status_; }
  std::size_t failed_block() const { return failed_block_; }

 private:
  static constexpr std::size_t kDepth = 4;

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    more_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    try {
      for (std::size_t index = 0;; ++index) {
        DeflateBlock block;
        {
          std::unique_lock<std::mutex> lock(mutex_);
          more_.wait(lock, [&] { return !queue_.empty() || closed_; });
          if (queue_.empty()) return;
          block = std::move(queue_.front());
          queue_.pop_front();
          room_.notify_one();
        }
        Status s = write_block_within(writer_, block, max_output_);
        if (!s) {
          std::lock_guard<std::mutex> lock(mutex_);
          status_ = std::move(s);
          failed_block_ = index;
          stopped_ = true;
          room_.notify_all();
          return;
        }
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      thrown_ = std::current_exception();
      stopped_ = true;
      room_.notify_all();
    }
  }

  DeflateWriter& writer_;
  const std::uint64_t max_output_;
  std::mutex mutex_;
  std::condition_variable more_, room_;
  std::deque<DeflateBlock> queue_;
  bool closed_ = false, stopped_ = false;
  Status status_ = Done{};
  std::size_t failed_block_ = 0;
  std::exception_ptr thrown_;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace

Outcome<std::vector<std::uint8_t>> redeflux_recreate(const std::uint8_t* plain, std::size_t plain_size,
                                                     const std::uint8_t* correction, std::size_t correction_size,
                                                     const RecreateLimits& limits) {
  if (plain_size > (std::size_t(1) << 32) - 1)
    return make_error(ExitCode::PlainTextLimit, "Plain text limit exceeded");
  auto record = decode_correction_record(correction, correction_size);
  if (!record) return std::move(record.error());
  // The caller's bytes are read in place: copying them would cost a fresh buffer's page
  // faults as well as the copy.
  PlainText text;
  text.borrow(plain, plain_size);
  TokenPredictor predictor(record->parameters);
  predictor.set_cancel_flag(limits.cancel);
  CorrectionDecoder dec(record->corrections.data(), record->corrections.size());
  DeflateWriter writer;
  // Most streams rebuild to well under half their text; room for that saves regrowing.
  writer.output().reserve(std::size_t(std::min<std::uint64_t>(plain_size / 2 + 1024, limits.max_output)));
  RedefluxInput in{&text, 0};
  if (plain_size < limits.pipeline_bytes) {
    for (;;) {
      auto block = rebuild_block(predictor, dec, in);
      if (!block) return std::move(block.error());
      Status s = write_block_within(writer, *block, limits.max_output);
      if (!s) return std::move(s.error());
      if (is_set(limits.cancel)) return cancelled_error();
      const bool exhausted = in.at_end();
      const bool v = dec.decode(CorrectionKind::EndOfBatch) != 0;
      if (exhausted != v) break;
    }
  } else {
    // The blocks are written beside the rebuild of the next ones. Errors keep their order: the
    // writer's at a block comes before a rebuild error at a later block and before a cancel
    // seen after it was handed over.
    WriterThread wt(writer, limits.max_output);
    Status own = Done{};
    std::size_t own_block = 0;
    bool own_after_write = false;
    for (std::size_t index = 0;; ++index) {
      auto block = rebuild_block(predictor, dec, in);
      if (!block) {
        own = std::move(block.error());
        own_block = index;
        break;
      }
      if (!wt.push(std::move(*block))) break;
      if (is_set(limits.cancel)) {
        own = cancelled_error();
        own_block = index;
        own_after_write = true;
        break;
      }
      const bool exhausted = in.at_end();
      const bool v = dec.decode(CorrectionKind::EndOfBatch) != 0;
      if (exhausted != v) break;
    }
    wt.finish();
    if (!wt.status() &&
        (own || wt.failed_block() < own_block || (wt.failed_block() == own_block && own_after_write)))
      return wt.status().error();
    if (!own) return std::move(own.error());
  }
  writer.flush_whole_bytes();
  return std::move(writer.output());
}

}  // namespace redeflux
