#pragma once
// The file layer: where an archive's bytes lie (plain file, self-extracting file, a set of
// volumes) and how new archive files are written through temporaries.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io.hpp"
#include "vexarc/progress.hpp"

namespace vexarc {

inline constexpr std::uint32_t kMaxVolumes = 89999;

std::string volume_path(const std::string& path, std::uint32_t n);
std::string spill_file_path(const std::string& archive, std::uint64_t n);

// Reads the archive data as one stream across all volumes; every byte delivered is
// added to the progress record's `done`.
class VolumeReader : public ByteReader {
 public:
  IoResult<std::size_t> read(std::uint8_t* buf, std::size_t n) override;
  IoStatus open_volume(std::uint32_t n);
  void set_volume_size(std::uint64_t v) { volume_size_ = v; }
  // The record whose `done` counts the bytes read (the process record unless set).
  void set_progress(ArchiveProgress* p) { progress_ = p; }

  std::string path;
  std::uint64_t offset = 0, length = 0;
  std::uint64_t total = 0;
  std::uint32_t count = 1;

 private:
  friend IoResult<VolumeReader> locate_archive(const std::string& path);
  std::uint64_t remaining_ = 0, read_in_volume_ = 0, volume_size_ = 0;
  std::uint32_t current_ = 0;
  ArchiveProgress* progress_ = nullptr;
  Fd fd_;
};

IoResult<VolumeReader> locate_archive(const std::string& path);

// The 40-byte trailer of a self-extracting file.
std::vector<std::uint8_t> make_sfx_trailer(std::uint64_t offset, std::uint64_t length);

// Creates a file that must not exist, never following a link at its name. A leftover
// regular file of our own temporary name is removed first and the creation retried once.
IoResult<Fd> create_temporary(const std::string& path);

// Writes a new archive into temporaries beside the target (volume n: its path + ".tmp")
// and moves them onto their names only in finish(); dropping an unfinished writer removes them.
class VolumeWriter : public ByteWriter {
 public:
  static IoResult<VolumeWriter> create(const std::string& out_path, std::optional<std::uint64_t> volume_size);
  VolumeWriter(VolumeWriter&&) noexcept = default;
  VolumeWriter& operator=(VolumeWriter&&) noexcept = default;
  ~VolumeWriter();
  using ByteWriter::write;
  IoStatus write(const std::uint8_t* buf, std::size_t n) override;
  // fsyncs and renames; returns the number of volumes.
  IoResult<std::uint32_t> finish();

 private:
  VolumeWriter() = default;
  IoStatus open_next();
  std::string out_;
  bool volumes_ = false;
  std::uint64_t volume_size_ = 0;
  std::vector<std::string> temps_;
  Fd fd_;
  std::uint32_t current_ = 0;
  std::uint64_t in_volume_ = 0;
};

}  // namespace vexarc
