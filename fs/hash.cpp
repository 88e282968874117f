#include "fs/hash.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/errors.hpp"
#include "fs/blake3.hpp"

namespace qv {

namespace {

constexpr std::size_t kBufferSize = 1 << 20;
// Enough buffers that the reader runs ahead while the slowest digest catches up.
constexpr std::size_t kBuffers = 4;

struct EvpDigest {
  explicit EvpDigest(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::bad_alloc();
  }
  ~EvpDigest() { EVP_MD_CTX_free(ctx); }
  void update(const std::uint8_t* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, d, &len);
    return hex_string(d, len);
  }
  EVP_MD_CTX* ctx;
};

// The buffers in flight. The reader fills slot (seq % kBuffers) once every digest is
// done with what it held before; each digest walks the sequence in order.
class Ring {
 public:
  explicit Ring(int consumers) : consumers_(consumers), pending_(kBuffers, 0), len_(kBuffers, 0) {
    for (auto& b : bufs_) b.reset(new std::uint8_t[kBufferSize]);
  }
  // Waits until the slot of `seq` is free and returns it for filling.
  std::uint8_t* acquire(std::uint64_t seq) {
    std::unique_lock l(mu_);
    free_cv_.wait(l, [&] { return pending_[seq % kBuffers] == 0; });
    return bufs_[seq % kBuffers].get();
  }
  void publish(std::uint64_t seq, std::size_t n) {
    {
      std::lock_guard l(mu_);
      len_[seq % kBuffers] = n;
      pending_[seq % kBuffers] = consumers_;
      published_ = seq + 1;
    }
    ready_cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    ready_cv_.notify_all();
  }
  // The buffer of `seq` once published, or null when the stream ended before it.
  const std::uint8_t* wait(std::uint64_t seq, std::size_t& n) {
    std::unique_lock l(mu_);
    ready_cv_.wait(l, [&] { return published_ > seq || closed_; });
    if (published_ <= seq) return nullptr;
    n = len_[seq % kBuffers];
    return bufs_[seq % kBuffers].get();
  }
  void release(std::uint64_t seq) {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --pending_[seq % kBuffers] == 0;
    }
    if (last) free_cv_.notify_one();
  }

 private:
  const int consumers_;
  std::mutex mu_;
  std::condition_variable ready_cv_, free_cv_;
  std::unique_ptr<std::uint8_t[]> bufs_[kBuffers];
  std::vector<int> pending_;
  std::vector<std::size_t> len_;
  std::uint64_t published_ = 0;
  bool closed_ = false;
};

}  // namespace

std::string hex_string(const std::uint8_t* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[p[i] >> 4];
    s[2 * i + 1] = digits[p[i] & 15];
  }
  return s;
}

namespace {

// Files up to this size are hashed on the calling thread: for them starting four threads and
// their buffers costs more than the digests themselves, and a folder compared by content is
// mostly such files.
constexpr std::size_t kOneThreadMax = 128 * 1024;
constexpr std::size_t kOneThreadBuffer = 64 * 1024;

struct Digests {
  EvpDigest sha256{EVP_sha256()}, sha1{EVP_sha1()}, md5{EVP_md5()};
  Blake3 blake3;
  uLong crc = crc32_z(0, nullptr, 0);

  Checksums finish(std::uint64_t total) {
    Checksums c;
    c.sha256 = sha256.hex();
    auto b = blake3.finish();
    c.blake3 = hex_string(b.data(), b.size());
    c.sha1 = sha1.hex();
    c.md5 = md5.hex();
    c.crc32 = fmt::format("{:08X}", static_cast<std::uint32_t>(crc));
    c.size = total;
    return c;
  }
};

}  // namespace

Result<Checksums> hash_fd_one_thread(int fd, const OpFlag& cancel) {
  Digests d;
  if (cancel.get()) return err("Cancelled");
  std::vector<std::uint8_t> buf(kOneThreadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) return err(io_error_text(errno));
    if (n == 0) break;
    const auto len = static_cast<std::size_t>(n);
    d.sha256.update(buf.data(), len);
    d.md5.update(buf.data(), len);
    d.blake3.update(buf.data(), len);
    d.sha1.update(buf.data(), len);
    d.crc = crc32_z(d.crc, buf.data(), len);
    total += len;
    if (cancel.get()) return err("Cancelled");
  }
  return d.finish(total);
}

Result<Checksums> hash_fd_lanes(int fd, const OpFlag& cancel) {
  Digests d;

  // Four lanes, balanced by speed: SHA-256 and MD5 are the slow ones and run alone.
  std::vector<std::function<void(const std::uint8_t*, std::size_t)>> lanes = {
      [&](const std::uint8_t* p, std::size_t n) { d.sha256.update(p, n); },
      [&](const std::uint8_t* p, std::size_t n) { d.md5.update(p, n); },
      [&](const std::uint8_t* p, std::size_t n) { d.blake3.update(p, n); },
      [&](const std::uint8_t* p, std::size_t n) {
        d.sha1.update(p, n);
        d.crc = crc32_z(d.crc, p, n);
      },
  };
  Ring ring(static_cast<int>(lanes.size()));
  std::vector<std::thread> threads;
  threads.reserve(lanes.size());
  std::optional<std::string> failure;
  try {
    for (auto& lane : lanes) {
      threads.emplace_back([&ring, &lane] {
        for (std::uint64_t seq = 0;; ++seq) {
          std::size_t n = 0;
          const std::uint8_t* p = ring.wait(seq, n);
          if (!p) return;
          lane(p, n);
          ring.release(seq);
        }
      });
    }
  } catch (const std::system_error& e) {
    failure = std::string("The system could not start the hashing threads: ") + e.what();
  }

  std::uint64_t total = 0;
  if (!failure && cancel.get()) failure = "Cancelled";
  for (std::uint64_t seq = 0; !failure; ++seq) {
    std::uint8_t* buf = ring.acquire(seq);
    ssize_t n = ::read(fd, buf, kBufferSize);
    if (n < 0) {
      failure = io_error_text(errno);
      break;
    }
    if (n == 0) break;
    ring.publish(seq, static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
    if (cancel.get()) failure = "Cancelled";
  }
  ring.close();
  for (auto& t : threads) t.join();
  if (failure) return err(*failure);
  return d.finish(total);
}

Result<Checksums> hash_fd(int fd, const OpFlag& cancel) {
  // A file that grows after this look is still read to its end, only on one thread.
  struct stat sb{};
  if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && static_cast<std::uint64_t>(sb.st_size) <= kOneThreadMax)
    return hash_fd_one_thread(fd, cancel);
  return hash_fd_lanes(fd, cancel);
}

std::string checksums_json(const Checksums& c) {
  nlohmann::ordered_json j;
  j["sha256"] = c.sha256;
  j["blake3"] = c.blake3;
  j["sha1"] = c.sha1;
  j["md5"] = c.md5;
  j["crc32"] = c.crc32;
  j["size"] = c.size;
  return j.dump();
}

}  // namespace qv
