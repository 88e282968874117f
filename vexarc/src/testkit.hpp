#pragma once
// Helpers of the library's tests: temporary folders, running peers, and an archive
// builder that writes headers, records and blocks byte by byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "crypto.hpp"
#include "reader.hpp"
#include "records.hpp"

namespace vexarc::test {

using Bytes = std::vector<std::uint8_t>;

struct TempDir {
  std::string path;
  TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/vexarc-test-XXXXXX";
    char* p = ::mkdtemp(tmpl.data());
    if (!p) std::abort();
    path = p;
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (std::system(cmd.c_str()) != 0) {}
  }
  std::string operator/(const std::string& n) const { return path + "/" + n; }
};

inline void write_file(const std::string& p, const Bytes& b) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
inline void write_file(const std::string& p, const std::string& s) { write_file(p, Bytes(s.begin(), s.end())); }
inline Bytes read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline std::string read_text(const std::string& p) {
  auto b = read_file(p);
  return std::string(b.begin(), b.end());
}
inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
inline Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes pseudo_random(std::size_t n, std::uint32_t seed = 1) {
  Bytes b(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = std::uint8_t(x);
  }
  return b;
}
inline Bytes text_like(std::size_t n, std::uint32_t seed = 7) {
  static const char* words[] = {"archive ", "block ", "stream ", "record ", "folder ", "entry ", "checksum\n", "the ", "of "};
  Bytes b;
  std::uint32_t x = seed;
  while (b.size() < n) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 9];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

struct RunResult {
  int code = -1;
  std::string out, err;
};

// Runs a program with arguments (no shell), feeding `input` on standard input.
inline RunResult run(const std::vector<std::string>& argv, const std::string& input = "",
                     const std::vector<std::string>& env = {}) {
  TempDir t;
  std::string in = t / "in", out = t / "out", err = t / "err";
  write_file(in, input);
  pid_t pid = ::fork();
  if (pid == 0) {
    int fi = ::open(in.c_str(), O_RDONLY), fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    for (auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> a;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  RunResult r;
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

// The build folder: QV_BUILD_DIR, else the folder above the test binary (build/tests/).
inline std::string build_dir() {
  const char* b = std::getenv("QV_BUILD_DIR");
  if (b && *b) return b;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "build";
  std::string p(exe, std::size_t(n));
  p = p.substr(0, p.rfind('/'));
  return p.substr(0, p.rfind('/'));
}
inline std::string vexcli() { return build_dir() + "/vexcli"; }

// Builds archives byte by byte.
struct ArchiveSpec {
  std::uint8_t version = 3, mode = 0;
  std::optional<std::string> password;
  std::optional<std::string> legal;
  std::optional<Bytes> cover;
  std::optional<std::uint64_t> volume_size;
  BlockSettings block = BlockSettings::zstd(3);
};

struct Entry {
  std::uint8_t type = 1;
  std::string name;
  Bytes data;
  std::uint64_t mtime = 1700000000;
  std::uint32_t attrs = 0644;
  std::optional<std::uint32_t> crc;  // override the stored CRC
};

inline Bytes record_stream(const std::vector<Entry>& entries, bool end = true) {
  VecWriter w;
  for (auto& e : entries) {
    std::optional<std::uint64_t> size;
    if (e.type != 2) size = e.data.size();
    (void)write_record_head(w, e.type, e.name, e.mtime, e.attrs, size);
    if (e.type == 1) {
      (void)w.write(e.data);
      std::uint8_t c[4];
      set_u32(c, e.crc ? *e.crc : crc32_update(0, e.data.data(), e.data.size()));
      (void)w.write(c, 4);
    }
  }
  if (end) (void)write_end_record(w, entries.size());
  return w.out;
}

inline KdfParams fast_kdf() {
  KdfParams k;
  k.m_cost = 32;
  k.t_cost = 1;
  k.lanes = 4;
  for (int i = 0; i < 16; i++) k.salt[i] = std::uint8_t(i);
  for (int i = 0; i < 19; i++) k.prefix[i] = std::uint8_t(100 + i);
  return k;
}

// Header plus the given plaintext carried in the layout's mode (and encryption).
inline Bytes build_archive(const ArchiveSpec& s, const Bytes& plain) {
  KdfParams kdf = fast_kdf();
  Bytes header = build_archive_header(s.password.has_value(), s.mode, kdf, s.legal, s.cover, s.volume_size);
  header[8] = s.version;
  VecWriter out;
  (void)out.write(header);
  std::unique_ptr<EncryptingWriter> enc;
  if (s.password) {
    auto key = derive_archive_key(*s.password, kdf.salt.data(), kdf.m_cost, kdf.t_cost, kdf.lanes);
    enc = std::make_unique<EncryptingWriter>(out, *key, kdf.prefix, header);
  } else {
    enc = std::make_unique<EncryptingWriter>(out);
  }
  if (s.mode == 2) {
    BlockWriter bw(*enc);
    (void)bw.begin_block(s.block);
    (void)bw.write(plain.data(), plain.size());
    (void)bw.close_block_sequence();
  } else {
    auto sw = StreamWriter::create(*enc, s.mode, 3, 0);
    (void)(*sw)->write(plain.data(), plain.size());
    (void)(*sw)->finish();
  }
  (void)enc->finish();
  return out.out;
}

inline Bytes build_archive(const ArchiveSpec& s, const std::vector<Entry>& entries) {
  return build_archive(s, record_stream(entries));
}

}  // namespace vexarc::test
