#pragma once
// Deflate recompression: the Deflate streams inside ZIP-based office files, PDF files and
// gzip files are replaced by their inflated bytes plus redeflux correction data, as a
// segment stream that rebuilds the file bit for bit. Also the one reader of that stream,
// shared by the check during creation and by the archive readers.
#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "io.hpp"

namespace vexarc {

enum class DeflateContainerKind : std::uint8_t { Zip = 0, Pdf = 1, Gzip = 2 };

inline constexpr std::uint64_t kMinDeflateCandidateFile = 1024;
inline constexpr std::uint64_t kMaxDeflateCandidateFile = std::uint64_t(512) << 20;
inline constexpr std::uint64_t kMaxSegmentInflated = std::uint64_t(1) << 29;
inline constexpr std::uint64_t kMaxSegmentCorrection = std::uint64_t(1) << 26;

// The container kind from a file's first bytes, or none.
std::optional<DeflateContainerKind> deflate_container_kind(const std::uint8_t* head, std::size_t n);
// The kind of an open file of 1 KiB to 512 MiB; reads with pread, so the file position stays.
std::optional<DeflateContainerKind> sniff_deflate_container(int fd, std::uint64_t size);

std::vector<std::uint64_t> find_deflate_candidates(const std::uint8_t* data, std::size_t size,
                                                   DeflateContainerKind kind);

struct RecompressionResult {
  std::vector<std::uint8_t> segments;
  std::uint64_t compressed_total = 0;
  std::uint64_t inflated_total = 0;
  std::uint32_t count = 0;
};

struct RecompressLimits {
  // Inflated bytes kept per file; streams past it stay raw.
  std::uint64_t max_inflated = 0;  // 0: min(1 GiB, 16 x the file)
  // Inflated bytes all analyses of the file may produce, failed ones included.
  std::uint64_t max_analysed = 0;  // 0: 8 x the file + 1 MiB
  const std::atomic<bool>* cancel = nullptr;
};

// Never fails: a stream redeflux cannot handle stays raw; nothing kept (or cancelled) is none.
std::optional<RecompressionResult> recompress_deflate_streams(const std::uint8_t* data, std::size_t size,
                                                              DeflateContainerKind kind,
                                                              const RecompressLimits& limits = {});

// True only when the stream rebuilds to exactly `expected_size` bytes with that CRC-32.
bool verify_deflate_segments(const std::vector<std::uint8_t>& segments, std::uint64_t expected_size,
                             std::uint32_t expected_crc, const std::atomic<bool>* cancel = nullptr);

IoError deflate_length_error();

// Reads a segment stream and hands the file's bytes to `out`; `declared` is the entry's length.
IoStatus read_deflate_segments(ByteReader& in, std::uint64_t declared, ByteWriter& out,
                               const std::atomic<bool>* cancel = nullptr);

}  // namespace vexarc
