// PPMd variant I (revision 1) block coder: the context model with its carry-less range coder.
//
// The stream this writes is the one other PPMd variant I coders read and write (the ZIP method
// 98 payload without its two-byte header): it starts with the range coder's first output byte
// and, when an end mark is written, ends with the escape through every order followed by the
// four bytes of the coder's low value. Only restore method 0 (restart the model from scratch when
// its memory is full) is supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace vexarc::ppmd {

inline constexpr unsigned kMinOrder = 2;
inline constexpr unsigned kMaxOrder = 16;
// The model needs room for its order-0 context and the text area; below this it cannot start.
inline constexpr std::uint32_t kMinMemory = 2048;
// Model references are 32-bit offsets from the start of the allocation.
inline constexpr std::uint32_t kMaxMemory = 0xFFFFFFFFu - 36;
inline constexpr unsigned kRestoreRestart = 0;

struct Params {
  unsigned order = 6;
  std::uint32_t memory = 16u << 20;
  unsigned restore_method = kRestoreRestart;
};

enum class Errc {
  bad_params,     // order, memory or restore method outside what the coder supports
  out_of_memory,  // the model memory could not be allocated
  bad_start,      // the first four bytes of a stream are FF FF FF FF
  data,           // inconsistent data while decoding
  input,          // the byte source failed (its own error text is kept)
  output,         // the byte sink failed (its own error text is kept)
  cancelled,
};

struct Error {
  Errc code;
  std::string text;
};

// Checks parameters against what the coder supports; nullopt when they are usable.
std::optional<Error> check_params(const Params& params);

// Receives the coder's output; returns an error to stop the coder.
using ByteSink = std::function<std::optional<Error>(std::span<const std::uint8_t>)>;

// Gives the decoder its next piece of input. An empty span means the input has ended. The span
// must stay valid until the next call; the decoder takes its bytes one by one, so whatever it
// has not taken when its stream ends is reported by Decoder::unconsumed().
struct SourceResult {
  std::span<const std::uint8_t> bytes;
  std::optional<Error> error;
};
using ByteSource = std::function<SourceResult()>;

// Polled between chunks of work; true stops the coder with Errc::cancelled.
using CancelPoll = std::function<bool()>;

class Model;

class Encoder {
 public:
  Encoder();
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // Allocates the model memory and starts a fresh model. Output reaches the sink at the end of
  // each chunk of input (and when finishing), never later.
  std::optional<Error> start(const Params& params, ByteSink sink, CancelPoll cancel = {});
  std::optional<Error> write(std::span<const std::uint8_t> data);
  // Ends the stream: the end mark when asked for, then the range coder's last four bytes.
  std::optional<Error> finish(bool end_mark = true);

  std::uint64_t bytes_in() const { return in_; }
  std::uint64_t bytes_out() const { return out_; }
  // How often the model memory filled up and the model started again from scratch.
  std::uint64_t restarts() const { return restarts_; }

 private:
  std::optional<Error> drain();

  std::unique_ptr<Model> model_;
  ByteSink sink_;
  CancelPoll cancel_;
  std::uint64_t in_ = 0;
  std::uint64_t out_ = 0;
  std::uint64_t restarts_ = 0;
  bool finished_ = false;
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // Reads the stream's first four bytes, then allocates the model memory and starts the model.
  std::optional<Error> start(const Params& params, ByteSource source, CancelPoll cancel = {});

  // Fills up to out.size() bytes. Returns the count, 0 once the stream has ended (at its end mark,
  // or where the input ran out), or an error. Bytes decoded before a failure come out first; the
  // error follows on the next call, and a failed decoder stays failed.
  struct ReadResult {
    std::size_t count = 0;
    std::optional<Error> error;
  };
  ReadResult read(std::span<std::uint8_t> out);

  bool ended() const { return state_ != State::running; }
  // True when the stream ended at its end mark with the range code at zero.
  bool ended_at_mark() const { return state_ == State::end_mark; }
  // True when the stream ended because the input ran out before the end mark.
  bool ended_by_input() const { return state_ == State::input_ended; }
  // Input bytes the source gave that the decoder did not take.
  std::span<const std::uint8_t> unconsumed() const;

 private:
  enum class State { running, end_mark, input_ended, failed };
  std::unique_ptr<Model> model_;
  CancelPoll cancel_;
  State state_ = State::failed;
  std::optional<Error> failure_;
};

}  // namespace vexarc::ppmd
