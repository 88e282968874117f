// Fuzzed bytes go through every reader of outside data in redeflux:
// - as a Deflate stream: whatever is accepted must write back to the very bytes it covers,
//   and its estimate must drive a hash-chain holder whose hop counts invert;
// - as a parameter record: a record that decodes must re-encode to one that decodes the same,
//   and must build a holder that can search the stream's text without harm.
// A refusal must always be an error value.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "redeflux/deflate_reader.hpp"
#include "redeflux/deflate_writer.hpp"
#include "redeflux/estimator.hpp"
#include "redeflux/hash_chain.hpp"
#include "redeflux/parameters.hpp"

namespace {

void replay(const redeflux::PredictionParameters& params, const std::vector<redeflux::DeflateBlock>& blocks,
            const redeflux::PlainText& text, bool check_hops) {
  redeflux::HashChainHolder holder(params);
  redeflux::RedefluxInput in{&text, 0};
  for (const auto& b : blocks) {
    auto step = [&](std::uint32_t len, const redeflux::DeflateToken* tok) {
      auto m = holder.find_match(2, params.max_chain, in);
      if (m.tag == redeflux::MatchTag::Success && (m.ref.dist > in.pos || m.ref.len() > in.remaining())) std::abort();
      (void)holder.find_match_next(2, params.max_chain / 4, in);
      if (tok && tok->is_reference()) {
        auto hops = holder.calculate_hops(tok->ref(), in);
        if (hops.ok()) {
          auto d = holder.hop_match(tok->len(), *hops, in);
          if (check_hops && (!d.ok() || *d != tok->dist)) std::abort();
        }
      }
      holder.update_hash(len, in);
      in.advance(len);
    };
    if (b.kind == redeflux::BlockKind::Stored) {
      for (std::size_t i = 0; i < b.stored.size(); ++i) step(1, nullptr);
    } else {
      for (const auto& t : b.tokens) step(t.len(), &t);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  redeflux::ReaderState st;
  st.plain_text_limit = 1 << 20;
  auto r = redeflux::read_deflate_blocks(st, data, size);
  if (r.ok()) {
    if (r->consumed > size) std::abort();
    auto w = redeflux::write_deflate_blocks(r->blocks);
    if (!w.ok()) std::abort();
    if (w->size() != r->consumed || std::memcmp(w->data(), data, w->size()) != 0) std::abort();
    auto p = redeflux::estimate_parameters(r->blocks, st.plain_text);
    if (p.ok()) replay(*p, r->blocks, st.plain_text, true);
  }

  auto rec = redeflux::decode_correction_record(data, size);
  if (rec.ok()) {
    auto again = redeflux::serialise_correction_record(rec->parameters, rec->corrections);
    auto back = redeflux::decode_correction_record(again.data(), again.size());
    if (!back.ok() || !(back->parameters == rec->parameters) || back->corrections != rec->corrections) std::abort();
    if (r.ok()) replay(rec->parameters, r->blocks, st.plain_text, false);
  }
  return 0;
}
