#pragma once
// Archives this program does not read itself go through the external 7-Zip program:
// finding it, turning its failures into one user text, parsing its technical listing,
// and the three bodies of sz_list, sz_read and sz_create on local paths.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_state.hpp"
#include "app/command.hpp"
#include "app/result.hpp"

namespace qv {

// "7zz", "7z", "7za" in each absolute PATH entry, then the fixed places; only an
// executable regular file counts, so a folder or a stray non-executable file named like
// the program never hides a working one further on.
std::optional<std::string> find_7zip();
std::string sz_not_found_text();

// One user message from the output of a failed run.
std::string sz_error_text(std::string_view output, const std::string& fallback);

struct SzEntry {
  std::string path;  // '\' turned into '/'
  bool is_dir = false;
  std::uint64_t size = 0;
  std::string modified;  // without the fraction of a second
  bool encrypted = false;
};

// The entries of `7z l -slt` output (the part after the first line of ten dashes).
std::vector<SzEntry> parse_sz_listing(std::string_view output);
// The compact JSON array of entries, keys path, isDir, size, modified, encrypted.
std::string serialize_sz_entries(const std::vector<SzEntry>& entries);

// The answer of sz_list built while 7-Zip's listing arrives, so a listing of many entries
// is never held whole nor copied: it holds only the line being read and the fields of the
// current block. However the text is cut into pieces, finish() gives exactly
// serialize_sz_entries(parse_sz_listing(the whole text)).
class SzListingWriter {
 public:
  void feed(std::string_view bytes);
  // The JSON array; the writer is spent.
  std::string finish();

 private:
  struct Field {
    std::string value;
    bool seen = false;
  };
  void take_line(std::string_view raw);
  void set_field(std::string_view key, std::string_view value);
  void end_block();
  std::string partial_;  // the start of a line whose end has not arrived
  std::string lossy_;
  bool first_line_ = true;
  bool in_entries_ = false;  // past the line of dashes
  Field path_, folder_, attributes_, size_, modified_, encrypted_;
  SzEntry entry_;
  std::string json_ = "[";
  bool any_ = false;
};

// Nothing, or the refusal of a password 7-Zip could not take on its standard input.
std::optional<std::string> check_sz_password(const std::optional<std::string>& password);
// Nothing, or "Invalid name" for an empty item or one with a ".." piece.
std::optional<std::string> check_sz_item(const std::string& item);

Result<std::string> sz_list_archive(const std::string& archive, const std::optional<std::string>& password);
// An item's bytes: a small one in memory, a large one in a memory file of its own.
struct SzItem {
  Bytes bytes;
  std::shared_ptr<const ByteFile> file;
};
Result<SzItem> sz_read_item(const std::string& archive, const std::string& item,
                            const std::optional<std::string>& password, std::optional<std::uint64_t> limit);

struct SzCreateRequest {
  std::string archive;  // local path of the archive to make; must not exist
  std::string source;   // local folder the names are relative to
  std::vector<std::string> names;
  unsigned level = 5;
  std::optional<std::string> password;
  OpFlagRef cancel;
};
// Runs 7-Zip into a fresh temporary beside the archive and renames it onto the archive
// only when 7-Zip succeeded; nothing else is ever deleted.
Status sz_create_archive(const SzCreateRequest& req);

}  // namespace qv
