#pragma once
// The opened archive: file layer, read buffer, decryption, compression layer, in that order.
#include <memory>
#include <vector>

#include "blocks.hpp"
#include "crypto.hpp"
#include "vexarc/archive.hpp"
#include "volume.hpp"

namespace vexarc {

inline constexpr std::uint8_t kMagic[8] = {0x89, 'V', 'E', 'X', 0x0D, 0x0A, 0x1A, 0x0A};

class ArchiveReader {
 public:
  ~ArchiveReader() {
    if (password) wipe(*password);
  }
  ArchiveInfo info;
  std::optional<std::string> password;
  std::unique_ptr<VolumeReader> volume;
  std::unique_ptr<BufReader> buffered;
  std::unique_ptr<DecryptingReader> decrypt;
  std::unique_ptr<StreamDecoder> stream;
  std::vector<std::uint8_t> scratch = std::vector<std::uint8_t>(262144);
  // Entry records read so far, held against the count the end record carries.
  std::uint64_t entries_read = 0;
};

std::vector<std::uint8_t> build_archive_header(bool encrypted, std::uint8_t mode, const KdfParams& kdf,
                                               const std::optional<std::string>& legal,
                                               const std::optional<std::vector<std::uint8_t>>& cover,
                                               std::optional<std::uint64_t> volume_size);

// Legal statement and cover (creation checks, header reads, acceptance).
ArcResult<std::optional<std::string>> prepare_legal_text(const std::optional<std::string>& text);
ArcResult<std::optional<std::vector<std::uint8_t>>> prepare_cover(const std::optional<std::vector<std::uint8_t>>& bytes);
ArcResult<std::string> read_header_legal(ByteReader& r);
ArcResult<std::vector<std::uint8_t>> read_header_cover(ByteReader& r);
ArcStatus check_legal_acceptance(const std::string& path, const std::string& text, bool quiet, bool accept_legal);

// Packages and sound libraries.
struct SoundbankHeader {
  bool verb = false;
  std::uint64_t count = 0;
  std::string author;
};
struct PackageHeader {
  std::uint64_t count = 0;
  std::string author;
};
std::optional<SoundbankHeader> read_soundbank_header(const std::string& path);
std::optional<PackageHeader> read_package_header(const std::string& path);
std::string describe_soundbank(const SoundbankHeader& h);
std::string describe_package(const PackageHeader& h);
std::optional<std::string> read_header_value(const std::string& text, const std::string& key);

// Warnings of one operation: standard error and the caller's collector.
void warn(const OpenOptions& o, const std::string& text);


}  // namespace vexarc
