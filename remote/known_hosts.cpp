/*
 * Keeps a per-server record of trusted SSH host key fingerprints in a small JSON object file that
 * maps a "host:port" key to a "SHA256:" fingerprint. Every look-up and save reloads the whole file
 * through load_known_hosts. A save then writes a uniquely named temporary, syncs it and renames it
 * over the old file. A file that fails to parse is hard-linked to a damaged-copy name, unlinked
 * and reported as an error, so the next look-up sees a first contact instead. The process-wide
 * entry points share one location, fixed at first use, and one mutex that serialises them.
 */
#include "remote/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fmt/format.h>
#include <mutex>

#include "app/command.hpp"
#include "app/drives.hpp"
#include "app/errors.hpp"
#include "app/text_case.hpp"
#include "fs/fileio.hpp"

namespace qv {

namespace {

// EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
// extra byte, and returns the length without the NUL. A 32-byte SHA-256 digest gives 4*11 = 44
// characters ending in one '=', which is trimmed to 43.
std::string base64_unpadded(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The folder part of a path: "a/b/c" gives "a/b", while a bare name or a name directly under "/"
// gives an empty string, which make_folders treats as nothing to create.
std::string parent_of(const std::string& file) {
  auto slash = file.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : file.substr(0, slash);
}

// mkdir -p; on the private fallback the last folder is made 0700 and must be ours.
Status make_folders(const std::string& dir, bool private_last) {
  if (dir.empty()) return {};
  // Starting at 1 skips the leading slash of an absolute path. For "/a/b" the prefixes tried are
  // "/a" then "/a/b". A folder that already exists (EEXIST) counts as success, so repeated saves
  // work.
  for (size_t pos = 1;; ++pos) {
    pos = dir.find('/', pos);
    const std::string part = pos == std::string::npos ? dir : dir.substr(0, pos);
    const bool last = pos == std::string::npos;
    // The umask can narrow 0777 further. Only the last folder gets 0700, and only on the private
    // fallback.
    if (mkdir(part.c_str(), last && private_last ? 0700 : 0777) != 0 && errno != EEXIST) return err(os_error_text(errno));
    if (last) break;
  }
  // The check also runs when the folder already existed. lstat makes a symlink fail S_ISDIR, the
  // folder must belong to the effective user, and it may have no group or other permission bits.
  if (private_last) {
    struct stat sb {};
    if (lstat(dir.c_str(), &sb) != 0) return err(os_error_text(errno));
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != geteuid() || (sb.st_mode & 077) != 0)
      return err(fmt::format("The folder {} for the trust file is shared with other users; it is not used", dir));
  }
  return {};
}

// Accepts only a JSON object whose every value is a string. Any other shape returns false, and
// load_known_hosts then treats the file as damaged. With exceptions off, a syntax error or
// trailing text yields a discarded value. Duplicate names keep their last value.
bool parse_entries(const std::string& text, std::map<std::string, std::string>& out) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return false;
    out[it.key()] = it.value().get<std::string>();
  }
  return true;
}

// Keeps temporary names distinct across saves within one process; the process id in the name
// separates processes.
std::atomic<unsigned> g_temp_counter{0};

}  // namespace

std::string host_key_fingerprint(std::string_view digest) { return "SHA256:" + base64_unpadded(digest); }

// As the tests show, "FileServer" with no port, port 0 or port 22 all give "fileserver:22".
std::string trust_key(const Spec& s) { return fmt::format("{}:{}", lower_utf8(s.host), effective_port(s)); }

// Reads the environment on every call. It uses the config folder when one is returned; otherwise
// it uses TMPDIR (or /tmp) with the private flag set, so the folder is made 0700 and checked for
// ownership.
TrustFileLocation trust_file_location() {
  if (auto c = config_folder()) return {*c + "/known_hosts.json", false};
  const char* t = std::getenv("TMPDIR");
  std::string tmp = t ? t : "/tmp";
  return {tmp + "/Quorvantile/known_hosts.json", true};
}

Result<std::map<std::string, std::string>> load_known_hosts(const TrustFileLocation& where) {
  std::map<std::string, std::string> entries;
  if (where.private_folder) {
    // A fallback folder someone else made is not ours to trust keys from.
    struct stat sb {};
    const std::string dir = parent_of(where.file);
    // A missing fallback folder means nothing was ever saved there, so the result is an empty map
    // rather than an error.
    if (lstat(dir.c_str(), &sb) != 0) return entries;
    if (!S_ISDIR(sb.st_mode) || sb.st_uid != geteuid() || (sb.st_mode & 077) != 0)
      return err(fmt::format("The folder {} for the trust file is shared with other users; it is not used", dir));
  }
  int e = 0;
  UniqueFd fd = open_read_raw(where.file, e);
  if (!fd) {
    if (e == ENOENT || e == ENOTDIR) return entries;
    // A failed open that reports no errno is given EINVAL so the message still carries a system
    // text.
    if (e == 0) e = EINVAL;
    return err(fmt::format("Cannot read the trust file {}: {}", where.file, os_error_text(e)));
  }
  std::string text;
  char buf[65536];
  // Reads to end of file in 64 KiB chunks and retries reads interrupted by a signal.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(fmt::format("Cannot read the trust file {}: {}", where.file, os_error_text(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (parse_entries(text, entries)) return entries;
  // If the timestamped name is taken, ".1" through ".100" are tried in turn. The hard link keeps
  // the damaged text under the new name before the original is unlinked. An error is returned
  // either way, so the caller cannot read the loss as a first contact.
  const std::string aside = fmt::format("{}.damaged-{}", where.file, static_cast<long long>(std::time(nullptr)));
  // Never overwrite an earlier damaged copy: link fails on an existing name.
  std::string target = aside;
  for (int i = 1; ::link(where.file.c_str(), target.c_str()) != 0; ++i) {
    if (errno != EEXIST || i > 100)
      return err(fmt::format("The trust file {} is damaged and could not be set aside: {}", where.file, os_error_text(errno)));
    target = fmt::format("{}.{}", aside, i);
  }
  ::unlink(where.file.c_str());
  return err(fmt::format("The trust file {} was damaged; it was moved to {} and the server's key must be checked again",
                         where.file, target));
}

// Builds the text by hand so each pair sits on its own line with two-space indentation; the map
// keeps keys sorted, so the output is stable. Each key and value is dumped as a compact JSON
// string, with non-ASCII kept and invalid UTF-8 replaced instead of throwing. One entry gives {\n
// "fileserver:22": "SHA256:abc"\n}.
std::string known_hosts_text(const std::map<std::string, std::string>& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
    out += ": ";
    out += Json(v).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += "\n}";
  return out;
}

// Any load failure is passed on, including a damaged file that was just set aside. An absent key
// returns an empty optional.
Result<std::optional<std::string>> lookup_known_host_at(const TrustFileLocation& where, const std::string& key) {
  QV_TRY(entries, load_known_hosts(where));
  auto it = entries.find(key);
  if (it == entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status save_known_host_at(const TrustFileLocation& where, const std::string& key, const std::string& fingerprint) {
  // A load failure stops the save before anything is written, so a damaged file is set aside and
  // the caller has to save again.
  QV_TRY(entries, load_known_hosts(where));
  entries[key] = fingerprint;
  const std::string dir = parent_of(where.file);
  if (auto made = make_folders(dir, where.private_folder); !made) return made;
  // The temporary sits beside the target so the rename stays within one folder. O_EXCL with
  // O_NOFOLLOW refuses any existing name, including a symlink, and mode 0600 leaves it readable by
  // the owner alone.
  const std::string tmp = fmt::format("{}.tmp-{}-{}", where.file, getpid(), g_temp_counter.fetch_add(1));
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return err(os_error_text(errno));
  const std::string text = known_hosts_text(entries);
  Status st;
  // A write may be partial, so the loop continues until every byte is written and retries on
  // EINTR.
  for (size_t done = 0; st && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = err(os_error_text(errno));
    else done += static_cast<size_t>(n);
  }
  // Data is synced before the rename, so after a crash the file name never refers to unwritten
  // content.
  while (st && ::fsync(fd.get()) != 0) {
    if (errno != EINTR) st = err(os_error_text(errno));
  }
  if (st && ::close(fd.release()) != 0) st = err(os_error_text(errno));
  if (st && ::rename(tmp.c_str(), where.file.c_str()) != 0) st = err(os_error_text(errno));
  // On any failure the temporary is removed and the previous file is left as it was.
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename is only durable once the folder itself is synced.
  UniqueFd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failed folder sync is not reported; the rename has already replaced the file.
  if (dfd) (void)::fsync(dfd.get());
  return {};
}

namespace {
struct KnownHostsFile {
  TrustFileLocation where = trust_file_location();
  std::mutex mu;
};
// Allocated once and never freed, so it stays usable during static destruction. Its location is
// read from the environment at first use, and later changes are not seen.
KnownHostsFile& known_hosts_file() {
  static KnownHostsFile* f = new KnownHostsFile();
  return *f;
}
}  // namespace

Result<std::optional<std::string>> lookup_known_host(const std::string& key) {
  auto& f = known_hosts_file();
  // Holds the lock across the whole load so a concurrent save in this process cannot interleave
  // with it.
  std::lock_guard lock(f.mu);
  return lookup_known_host_at(f.where, key);
}

Status save_known_host(const std::string& key, const std::string& fingerprint) {
  auto& f = known_hosts_file();
  std::lock_guard lock(f.mu);
  return save_known_host_at(f.where, key, fingerprint);
}

}  // namespace qv
