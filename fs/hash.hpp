#pragma once
// The five checksums of one file in one pass: SHA-256, BLAKE3, SHA-1, MD5 and CRC-32.
#include <cstdint>
#include <string>

#include "app/app_state.hpp"
#include "app/result.hpp"

namespace qv {

struct Checksums {
  std::string sha256, blake3, sha1, md5, crc32;  // lower-case hex; CRC-32 8 upper-case digits
  std::uint64_t size = 0;
};

// Lower-case hexadecimal, two digits per byte.
std::string hex_string(const std::uint8_t* p, std::size_t n);
// Hashes the open regular file from its current position to its end. The digests run in
// parallel, each on its own thread, over buffers the reader fills once and all share.
// The cancel flag is tested before the first read and after each buffer: "Cancelled".
// A small file is hashed on the calling thread alone.
Result<Checksums> hash_fd(int fd, const OpFlag& cancel);
// The two ways hash_fd takes, callable on their own so that they can be held to the same sums.
Result<Checksums> hash_fd_one_thread(int fd, const OpFlag& cancel);
Result<Checksums> hash_fd_lanes(int fd, const OpFlag& cancel);
// {sha256, blake3, sha1, md5, crc32, size} as compact JSON.
std::string checksums_json(const Checksums& c);

}  // namespace qv
