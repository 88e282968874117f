// Extraction of own-format archives into a destination folder.
#include <fmt/format.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "records.hpp"
#include "safe_fs.hpp"

namespace vexarc {

namespace {

class FileSink : public PayloadSink {
 public:
  explicit FileSink(int fd) : fw_(fd), buf_(fw_) {}
  IoStatus put(const std::uint8_t* p, std::size_t n) override { return buf_.write(p, n); }
  IoStatus flush() { return buf_.flush(); }

 private:
  FdWriter fw_;
  BufWriter buf_;
};

struct FolderTime {
  std::vector<std::string> comps;
  std::int64_t mtime;
};

// A filtered payload's chunk framing as read off the archive stream: up to and with its end
// marker, up to the stream's first failure, or up to a size limit. Its reader hands out the
// same bytes and then the same failure (or, past the limit, the rest of the stream), so a
// decoder reading it meets what it would have met reading the stream itself.
struct HeldPayload {
  std::vector<std::uint8_t> bytes;
  std::optional<IoError> failure;
  bool complete = false;  // the end marker was read
};

class HeldReader : public ByteReader {
 public:
  HeldReader(const HeldPayload& h, ByteReader* rest) : h_(h), rest_(rest) {}
  IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) override {
    if (pos_ < h_.bytes.size()) {
      std::size_t k = std::min(n, h_.bytes.size() - pos_);
      std::memcpy(p, h_.bytes.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (h_.failure) return *h_.failure;
    if (rest_) return rest_->read(p, n);
    return std::size_t{0};
  }

 private:
  const HeldPayload& h_;
  ByteReader* rest_;
  std::size_t pos_ = 0;
};

// Appends exactly n bytes of `in`; false at the end of the data or a failure (kept).
bool take(ByteReader& in, HeldPayload& h, std::size_t n) {
  std::size_t at = h.bytes.size();
  h.bytes.resize(at + n);
  while (n > 0) {
    auto k = in.read(h.bytes.data() + at, n);
    if (!k || *k == 0) {
      h.bytes.resize(at);
      if (!k) h.failure = k.error();
      return false;
    }
    at += *k;
    n -= *k;
  }
  return true;
}

void hold_payload(ByteReader& in, HeldPayload& h, std::size_t limit) {
  while (h.bytes.size() < limit) {
    if (!take(in, h, 4)) return;
    std::uint32_t len = get_u32(h.bytes.data() + h.bytes.size() - 4);
    if (len == 0) {
      h.complete = true;
      return;
    }
    if (!take(in, h, len)) return;
  }
}

// One file being extracted: decoded here or on a worker, committed in archive order.
struct Job {
  ExtractTarget::Output out;
  EntryRecord e;
  HeldPayload held;
  std::uint32_t stored_crc = 0;
  std::size_t held_size = 0;
  std::optional<ArchiveError> stored_error, error;
  bool done = false;
};

std::optional<ArchiveError> crc_verdict(const EntryRecord& e, std::uint32_t stored, std::uint32_t crc) {
  if (stored == crc) return std::nullopt;
  return ArchiveError{ErrorKind::Damaged, fmt::format("CRC mismatch in '{}': the archive is damaged. The file was not kept.", e.name)};
}

// Decodes a held payload whose stored CRC has been read; no archive access.
void decode_held(Job& j) {
  FileSink sink(j.out.fd.get());
  HeldReader in(j.held, nullptr);
  auto crc = decode_filtered_payload(in, j.e, sink);
  if (!crc) {
    j.error = crc.error();
  } else if (auto s = sink.flush(); !s) {
    j.error = ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", j.out.path, s.error().text())};
  } else if (j.stored_error) {
    j.error = j.stored_error;
  } else {
    j.error = crc_verdict(j.e, j.stored_crc, *crc);
  }
  j.held.bytes = {};
}

// Decodes on this thread from the archive stream (after what has been held of it, if anything).
void decode_here(Job& j, ArchiveReader& r, bool held) {
  FileSink sink(j.out.fd.get());
  ArcResult<std::uint32_t> crc = std::uint32_t{0};
  if (held) {
    HeldReader in(j.held, r.stream.get());
    crc = decode_filtered_payload(in, j.e, sink);
  } else {
    crc = decode_payload(r, j.e, sink, true);
  }
  j.held.bytes = {};
  if (!crc) {
    j.error = crc.error();
    return;
  }
  if (auto s = sink.flush(); !s) {
    j.error = ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", j.out.path, s.error().text())};
    return;
  }
  auto stored = read_stored_crc(r);
  if (!stored) {
    j.error = stored.error();
    return;
  }
  j.error = crc_verdict(j.e, *stored, *crc);
}

// The files of the archive in order: Deflate rebuilds run on worker threads while the
// reading goes on, and every file is committed (or discarded) in the archive's order, so
// what the destination holds at any failure is what one thread would have left.
class Pipeline {
 public:
  Pipeline(const ExtractTarget& t, std::atomic<std::uint64_t>& files_done, unsigned workers, std::uint64_t budget)
      : target_(t), files_done_(files_done), budget_(budget), max_pending_(2 * std::size_t(workers)) {
    if (workers >= 2)
      for (unsigned i = 0; i < workers; i++) threads_.emplace_back([this] { work(); });
  }
  ~Pipeline() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    for (auto& j : order_) target_.discard(j->out);
  }
  bool parallel() const { return !threads_.empty(); }
  bool busy() const { return !order_.empty(); }
  std::uint64_t hold_limit() const { return budget_ / 2; }

  // Waits for the oldest files until there is room for one more held payload.
  ArcStatus make_room() {
    while (!order_.empty() && (order_.size() >= max_pending_ || held_ >= budget_ / 2))
      if (auto s = commit_front(true); !s) return settle_after(s.error());
    return {};
  }
  void submit(std::shared_ptr<Job> j) {
    j->held_size = j->held.bytes.size();
    held_ += j->held_size;
    {
      std::lock_guard<std::mutex> l(m_);
      queue_.push_back(j);
    }
    order_.push_back(std::move(j));
    cv_.notify_all();
  }
  // A file decoded on the reading thread.
  ArcStatus push_done(std::shared_ptr<Job> j) {
    j->done = true;
    order_.push_back(std::move(j));
    return commit_ready();
  }
  // Commits the finished files at the front.
  ArcStatus commit_ready() {
    while (!order_.empty() && is_done(*order_.front()))
      if (auto s = commit_front(false); !s) return settle_after(s.error());
    return {};
  }
  // All files committed in order; the first failure discards every later file.
  ArcStatus settle() {
    while (!order_.empty())
      if (auto s = commit_front(true); !s) return settle_after(s.error());
    return {};
  }
  // An error met while reading record k: a failure of an earlier file comes first.
  ArchiveError fail(ArchiveError e) {
    if (auto s = settle(); !s) return s.error();
    return e;
  }

 private:
  bool is_done(Job& j) {
    std::lock_guard<std::mutex> l(m_);
    return j.done;
  }
  ArcStatus commit_front(bool wait) {
    std::shared_ptr<Job> j = order_.front();
    if (wait) {
      std::unique_lock<std::mutex> l(m_);
      done_cv_.wait(l, [&] { return j->done; });
    }
    order_.pop_front();
    held_ -= std::min(held_, j->held_size);
    if (j->error) {
      target_.discard(j->out);
      return *j->error;
    }
    if (auto s = target_.commit(j->out, std::int64_t(j->e.mtime), j->e.attributes, true); !s)
      return ArchiveError{ErrorKind::Failed, fmt::format("Write error on '{}': {}", j->out.path, s.error().text())};
    files_done_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  ArchiveError settle_after(ArchiveError e) {
    while (!order_.empty()) {
      std::shared_ptr<Job> j = order_.front();
      {
        std::unique_lock<std::mutex> l(m_);
        done_cv_.wait(l, [&] { return j->done; });
      }
      order_.pop_front();
      target_.discard(j->out);
    }
    held_ = 0;
    return e;
  }
  void work() {
    for (;;) {
      std::shared_ptr<Job> j;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        j = std::move(queue_.front());
        queue_.pop_front();
      }
      decode_held(*j);
      {
        std::lock_guard<std::mutex> l(m_);
        j->done = true;
      }
      done_cv_.notify_all();
    }
  }

  const ExtractTarget& target_;
  std::atomic<std::uint64_t>& files_done_;
  std::uint64_t budget_, held_ = 0;
  std::size_t max_pending_;
  std::deque<std::shared_ptr<Job>> order_;  // reading thread only
  std::mutex m_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

unsigned extraction_workers(const OpenOptions& o) {
  if (std::getenv("VEXARC_SEQ")) return 1;
  if (o.threads) return unsigned(std::min<std::uint64_t>(o.threads, 64));
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Held payloads waiting for a worker: an eighth of the memory, 64 MiB to 1 GiB.
std::uint64_t held_budget() {
  long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t phys = pages > 0 && page > 0 ? std::uint64_t(pages) * std::uint64_t(page) : (4ull << 30);
  return std::clamp<std::uint64_t>(phys / 8, 64u << 20, 1u << 30);
}

}  // namespace

ArcStatus extract_archive(const OpenOptions& o, const ExtractSelection* sel) {
  const std::string dest = o.destination.value_or(".");
  struct stat st;
  if (::stat(dest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    return ArchiveError{ErrorKind::Failed, fmt::format("Destination '{}' is not a folder.", dest)};
  auto reader = open_archive(o);
  if (!reader) return reader.error();
  ArchiveReader& r = **reader;
  auto target = ExtractTarget::open(dest);
  if (!target) return target.error();
  auto& prog = o.progress ? *o.progress : archive_progress();
  prog.files_done.store(0, std::memory_order_relaxed);
  std::vector<FolderTime> folders;
  std::size_t selected_count = 0;
  const unsigned workers = extraction_workers(o);
  // The blocks are decoded ahead on threads of their own, the Deflate rebuilds on others.
  // Decoding takes about a third of what the rebuilds take, so a third of the threads. The
  // blocks ahead are held whole as they lie in the archive, so only while the archive's data
  // fits in the memory set aside for held payloads.
  if (workers >= 2 && r.volume && r.volume->total <= held_budget())
    r.stream->read_ahead(std::max(2u, (workers + 2) / 3));
  Pipeline pipe(*target, prog.files_done, workers, held_budget());

  for (;;) {
    auto item = read_entry_record(r);
    if (!item) return pipe.fail(item.error());
    if (item->is_end) {
      if (auto s = pipe.settle(); !s) return s;
      if (auto s = verify_archive_end(r); !s) return s.error();
      break;
    }
    if (prog.cancelled()) return pipe.fail(cancelled_error());
    const EntryRecord& e = item->entry;
    bool selected = !sel || sel->names.count(e.name) > 0;
    std::string name = e.name;
    if (sel && !sel->strip.empty() && name.size() > sel->strip.size() &&
        ::strncasecmp(name.c_str(), sel->strip.c_str(), sel->strip.size()) == 0) {
      // strncasecmp folds only ASCII letters in the C locale, as wanted here.
      name = name.substr(sel->strip.size());
    }
    auto comps = sanitize_entry_name(name);
    // A warning or a new folder waits for the files before it: after a failure among
    // them, one thread would never have got this far.
    if (!comps && selected) {
      if (auto s = pipe.settle(); !s) return s;
      warn(o, fmt::format("Skipping unsafe entry '{}': {}", e.name, comps.error()));
    }
    bool check_early = false;
    if (!selected || !comps) {
      if (!e.is_folder())
        if (auto s = skip_entry_payload(r, e); !s) return pipe.fail(s.error());
      check_early = e.is_folder();
    } else {
      selected_count++;
      if (e.is_folder()) {
        if (auto s = pipe.settle(); !s) return s;
        auto d = target->walk(*comps, comps->size(), true);
        if (!d) {
          if (d.error().link) warn(o, fmt::format("Skipping '{}': {}", e.name, d.error().text));
          else warn(o, fmt::format("Cannot create folder '{}': {}", d.error().path, d.error().text));
        } else {
          folders.push_back({*comps, std::int64_t(e.mtime)});
          check_early = true;
        }
      } else {
        if (pipe.busy() && comps->size() > 1 && !target->walk(*comps, comps->size() - 1, false))
          if (auto s = pipe.settle(); !s) return s;
        auto out = target->create_file(*comps, e.name, o.overwrite_mode);
        if (!out) {
          if (auto s = pipe.settle(); !s) return s;
          warn(o, out.error());
          if (auto s = skip_entry_payload(r, e); !s) return s.error();
        } else {
          auto job = std::make_shared<Job>();
          job->out = std::move(*out);
          job->e = e;
          const bool deflate = e.type == 3 && e.filter && e.filter->kind == 3;
          bool queued = false, held = false;
          if (deflate && pipe.parallel()) {
            if (auto s = pipe.make_room(); !s) {
              target->discard(job->out);
              return s;
            }
            hold_payload(*r.stream, job->held, std::size_t(pipe.hold_limit()));
            held = true;
            if (job->held.complete) {
              // The checksum is read now; a failure to read it counts only after the
              // payload has decoded, as it would on one thread.
              auto stored = read_stored_crc(r);
              if (stored) job->stored_crc = *stored;
              else job->stored_error = stored.error();
              pipe.submit(job);
              if (!stored) return pipe.fail(stored.error());
              queued = true;
            }
          }
          if (!queued) {
            decode_here(*job, r, held);
            std::optional<ArchiveError> failed = job->error;
            if (auto s = pipe.push_done(std::move(job)); !s) return s;
            if (failed) return pipe.fail(*failed);
          } else if (auto s = pipe.commit_ready(); !s) {
            return s;
          }
          check_early = true;
        }
      }
    }
    if (sel && check_early && selected_count >= sel->names.size()) break;
  }
  if (auto s = pipe.settle(); !s) return s;
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) target->set_folder_time(it->comps, it->mtime);
  return {};
}

}  // namespace vexarc
