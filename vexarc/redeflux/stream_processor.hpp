// The two entry points of redeflux: one Deflate stream into its inflated bytes plus correction
// data, and the two back into the very same compressed bytes. Each call handles one whole
// stream on a fresh state.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "redeflux/deflate_block.hpp"
#include "redeflux/deflate_reader.hpp"
#include "redeflux/error.hpp"
#include "redeflux/parameters.hpp"
#include "redeflux/plain_text.hpp"

namespace redeflux {

class TokenPredictor;

struct AnalysisSettings {
  std::uint64_t plain_text_limit = kDefaultPlainTextLimit;
  std::uint32_t max_chain_length = 4096;
  bool self_check = false;
  // Seen between blocks and every few MiB inside them; not part of the stored data.
  const std::atomic<bool>* cancel = nullptr;
  // The prediction of a long stream runs in pieces side by side: at most this many threads
  // (0: one per processor this thread may run on), each given at least piece_bytes of text.
  // Neither changes the result.
  unsigned threads = 0;
  std::size_t piece_bytes = std::size_t(1) << 20;
};

struct AnalysisState {
  AnalysisSettings settings;
  ReaderState reader;  // its plain_text receives the inflated bytes
  std::unique_ptr<TokenPredictor> predictor;

  AnalysisState();
  explicit AnalysisState(const AnalysisSettings& s);
  ~AnalysisState();
  PlainText& plain_text() { return reader.plain_text; }
};

struct AnalysisResult {
  std::vector<std::uint8_t> correction_data;
  std::uint64_t compressed_size = 0;
  std::vector<DeflateBlock> blocks;
  PredictionParameters parameters;
};

Outcome<AnalysisResult> redeflux_analyze(AnalysisState& state, const std::uint8_t* input, std::size_t size);

struct RecreateLimits {
  // The rebuild stops with kTooLongText as soon as it has written more than this.
  std::uint64_t max_output = ~std::uint64_t(0);
  const std::atomic<bool>* cancel = nullptr;
  // From this much text on, the writer runs on a thread of its own beside the rebuild of the
  // next blocks. The result is the same.
  std::size_t pipeline_bytes = std::size_t(1) << 20;
};

inline constexpr const char* kTooLongText = "rebuilt stream is longer than allowed";

Outcome<std::vector<std::uint8_t>> redeflux_recreate(const std::uint8_t* plain, std::size_t plain_size,
                                                     const std::uint8_t* correction, std::size_t correction_size,
                                                     const RecreateLimits& limits = {});

}  // namespace redeflux
