// Helpers of the redeflux tests: sample data and the real compressors used as oracles.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace redeflux::test {

using Bytes = std::vector<std::uint8_t>;

// Text-like data with repeats at many distances, some binary noise, and long runs: enough
// to make every compressor use literals, short and long matches, and both block kinds.
inline Bytes sample_data(std::size_t n, std::uint32_t seed = 1) {
  static const char* words[] = {"the ",  "quick ", "brown ", "fox ",    "jumps ", "over ", "lazy ", "dog ",
                                "file ", "panel ", "copy ",  "move ",   "delete ", "archive ", "\n", "; ",
                                "alpha", "beta",   "gamma", "0123456789", "{\"k\": ", "}, "};
  Bytes out;
  out.reserve(n);
  std::uint32_t x = seed * 2654435761u + 12345;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (out.size() < n) {
    std::uint32_t r = next() % 100;
    if (r < 80) {
      const char* w = words[next() % (sizeof(words) / sizeof(words[0]))];
      while (*w && out.size() < n) out.push_back(std::uint8_t(*w++));
    } else if (r < 92) {
      out.push_back(std::uint8_t(next()));
    } else if (r < 97 && out.size() > 300) {
      std::size_t back = 1 + next() % std::min<std::size_t>(out.size() - 1, 30000);
      std::size_t len = 3 + next() % 300;
      for (std::size_t i = 0; i < len && out.size() < n; ++i) out.push_back(out[out.size() - back]);
    } else {
      std::uint8_t b = std::uint8_t(next());
      std::size_t len = next() % 400;
      for (std::size_t i = 0; i < len && out.size() < n; ++i) out.push_back(b);
    }
  }
  return out;
}

// Less redundant text: words drawn from a large made-up vocabulary with numbers between
// them, so a compressor emits many tokens and fills whole blocks.
inline Bytes wordy_data(std::size_t n, std::uint32_t seed = 1) {
  std::uint32_t x = seed * 2246822519u + 7;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  std::vector<std::string> vocab;
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    int len = 2 + int(next() % 8);
    for (int k = 0; k < len; ++k) w += char('a' + next() % 26);
    vocab.push_back(w);
  }
  Bytes out;
  while (out.size() < n) {
    const std::string& w = vocab[(next() % 3000) * (next() % 3000) / 3000];
    out.insert(out.end(), w.begin(), w.end());
    out.push_back(next() % 7 == 0 ? '\n' : ' ');
    if (next() % 5 == 0) {
      std::string num = std::to_string(next() % 100000);
      out.insert(out.end(), num.begin(), num.end());
      out.push_back(' ');
    }
  }
  out.resize(n);
  return out;
}

// Wordy stretches with stretches of long repeats between them: full blocks for every memory
// level, and references into the middle of long matches, which show an insert-all dictionary.
inline Bytes mixed_data(std::size_t n, std::uint32_t seed = 1) {
  Bytes w = wordy_data(n, seed), s = sample_data(n, seed);
  Bytes out;
  for (std::size_t at = 0; out.size() < n; at += 16384) {
    const Bytes& src = (at / 16384) % 4 == 3 ? s : w;
    std::size_t k = std::min<std::size_t>(16384, n - out.size());
    out.insert(out.end(), src.begin() + std::ptrdiff_t(at % (n - 16384)), src.begin() + std::ptrdiff_t(at % (n - 16384) + k));
  }
  return out;
}

// A peer's command line with IN (the input file) and DIR (its folder) filled in, in one
// pass: the folder's random name may itself hold "IN" or "DIR", and a text searched again
// after each replacement would then never end.
inline std::string tool_command(const std::string& command, const std::string& dir) {
  std::string cmd;
  for (std::size_t at = 0; at < command.size();) {
    if (command.compare(at, 3, "DIR") == 0) {
      cmd += dir;
      at += 3;
    } else if (command.compare(at, 2, "IN") == 0) {
      cmd += dir + "/in";
      at += 2;
    } else {
      cmd += command[at++];
    }
  }
  return cmd;
}

inline std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  std::string pattern = std::string(t && *t ? t : "/tmp") + "/redeflux-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return "";
  return buf.data();
}

inline void write_file(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

inline Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Runs a program through the shell with a fixed command line made by the test itself and
// answers its standard output; the exit status goes to *status.
inline Bytes run_capture(const std::string& command, int* status = nullptr) {
  Bytes out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::uint8_t buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool have_program(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// The raw Deflate stream inside a gzip member (RFC 1952 header fields skipped).
inline Bytes gzip_payload(const Bytes& gz) {
  if (gz.size() < 18 || gz[0] != 0x1F || gz[1] != 0x8B || gz[2] != 8) return {};
  std::size_t p = 10;
  std::uint8_t flg = gz[3];
  if (flg & 4) p += 2 + (gz[p] | gz[p + 1] << 8);
  if (flg & 8) while (p < gz.size() && gz[p++]) {}
  if (flg & 16) while (p < gz.size() && gz[p++]) {}
  if (flg & 2) p += 2;
  if (p + 8 > gz.size()) return {};
  return Bytes(gz.begin() + std::ptrdiff_t(p), gz.end() - 8);
}

// The raw Deflate data of the first entry of a ZIP file (method 8 expected).
inline Bytes zip_first_entry(const Bytes& z) {
  if (z.size() < 30 || z[0] != 'P' || z[1] != 'K' || z[2] != 3 || z[3] != 4) return {};
  auto u16 = [&](std::size_t o) { return std::size_t(z[o] | z[o + 1] << 8); };
  auto u32 = [&](std::size_t o) { return std::size_t(u16(o) | u16(o + 2) << 16); };
  std::size_t start = 30 + u16(26) + u16(28);
  std::size_t csize = u32(18);
  if (u16(8) != 8 || start + csize > z.size()) return {};
  return Bytes(z.begin() + std::ptrdiff_t(start), z.begin() + std::ptrdiff_t(start + csize));
}

}  // namespace redeflux::test
