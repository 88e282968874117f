#include "redeflux/stream_processor.hpp"

#include <algorithm>
#include <cstring>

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

  auto params = estimate_parameters(result.blocks, text);
  if (!params) return std::move(params.error().at());
  result.parameters = *params;
  if (result.parameters.max_chain > state.settings.max_chain_length)
    return make_error(ExitCode::NoCompressionCandidates,
                      "max_chain " + std::to_string(result.parameters.max_chain) +
                          " is larger than configured max_chain_length " +
                          std::to_string(state.settings.max_chain_length));

  state.predictor = std::make_unique<TokenPredictor>(result.parameters);
  state.predictor->set_cancel_flag(state.settings.cancel);
  CorrectionEncoder enc;
  RedefluxInput in{&text, text.prefix_length};
  for (std::size_t i = 0; i < result.blocks.size(); ++i) {
    const bool last = i + 1 == result.blocks.size();
    Status s = state.predictor->predict_block(result.blocks[i], enc, in, last);
    if (!s) return std::move(s.error().at());
    enc.record(CorrectionKind::EndOfBatch, in.at_end() != last ? 1 : 0);
  }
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

Outcome<std::vector<std::uint8_t>> redeflux_recreate(const std::uint8_t* plain, std::size_t plain_size,
                                                     const std::uint8_t* correction, std::size_t correction_size,
                                                     const RecreateLimits& limits) {
  if (plain_size > (std::size_t(1) << 32) - 1)
    return make_error(ExitCode::PlainTextLimit, "Plain text limit exceeded");
  auto record = decode_correction_record(correction, correction_size);
  if (!record) return std::move(record.error());
  PlainText text;
  text.bytes.assign(plain, plain + plain_size);
  TokenPredictor predictor(record->parameters);
  predictor.set_cancel_flag(limits.cancel);
  CorrectionDecoder dec(record->corrections.data(), record->corrections.size());
  DeflateWriter writer;
  // Most streams rebuild to well under half their text; room for that saves regrowing.
  writer.output().reserve(std::size_t(std::min<std::uint64_t>(plain_size / 2 + 1024, limits.max_output)));
  RedefluxInput in{&text, 0};
  for (;;) {
    auto block = predictor.recreate_block(dec, in);
    if (!block) return std::move(block.error().at());
    Status s = writer.write_block(*block);
    if (!s) return std::move(s.error().at());
    if (writer.output().size() > limits.max_output) return make_error(ExitCode::RecompressFailed, kTooLongText);
    if (is_set(limits.cancel)) return make_error(ExitCode::RecompressFailed, kCancelledText);
    const bool exhausted = in.at_end();
    const bool v = dec.decode(CorrectionKind::EndOfBatch) != 0;
    if (exhausted != v) break;
  }
  writer.flush_whole_bytes();
  return std::move(writer.output());
}

}  // namespace redeflux
