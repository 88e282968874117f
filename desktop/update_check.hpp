#pragma once
// app_check_update: fetches the small version document from the product's web site and
// tells whether a newer version is published. Best-effort: every failure is the failure
// record. Nothing fetched is ever written or run; the only effect is the answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// The version built into the program (the project version), and the site settings.
const char* current_version();
inline constexpr std::size_t kUpdateBodyLimit = 65536;

struct Manifest {
  std::string version, latest, url;
  // No notes, one text, or a list of texts.
  std::variant<std::monostate, std::string, std::vector<std::string>> notes;
};

struct UpdateInfo {
  std::string current = current_version();
  std::string latest;
  bool newer = false;
  std::string url;
  std::string notes;
};

struct UpdateCheckOptions {
  std::string site;     // where "/version.json" is fetched
  std::string website;  // the product's site, for the download anchor
  std::chrono::milliseconds connect_limit{4000};
  std::chrono::milliseconds overall_limit{20000};
};

// The build's settings; QV_UPDATE_SITE in the environment replaces the site.
UpdateCheckOptions default_update_options();

std::vector<std::uint64_t> parse_version_parts(std::string_view text);
bool is_newer_version(std::string_view latest);
// A usable document, or none (wrong types, a key twice, trailing text, five elements).
std::optional<Manifest> parse_manifest(const std::string& text);
UpdateInfo update_info_from(const Manifest& m, const std::string& website);
std::string update_info_json(const UpdateInfo& info);

UpdateInfo check_update_blocking(const UpdateCheckOptions& opts);

}  // namespace qv
