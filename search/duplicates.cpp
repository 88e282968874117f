#include "search/duplicates.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>

#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include <openssl/evp.h>

#include "search/bounded_read.hpp"
#include "app/text_case.hpp"

namespace qv {

namespace {

constexpr std::uint64_t kHeadBytes = 65536;
constexpr size_t kPiece = 262144;

class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  void copy_from(const Hasher& o) { EVP_MD_CTX_copy_ex(ctx_, o.ctx_); }
  Sha256 finish() {
    Sha256 d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, d.data(), &len);
    return d;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

namespace {

// The head digest; with `keep`, also the hash state after the head, so the whole-file
// digest can go on from there instead of reading the head again.
bool head_digest(const std::string& path, std::uint64_t size, Sha256& out, Hasher* keep) {
  auto f = open_regular_file(path, LinkPolicy::Refuse);
  if (!f) return false;
  thread_local std::vector<char> buf(kHeadBytes);
  const size_t want = static_cast<size_t>(std::min(size, kHeadBytes));
  ssize_t n = want ? read_full(f->get(), buf.data(), want) : 0;
  if (n < 0) n = 0;
  Hasher h;
  h.update(buf.data(), static_cast<size_t>(n));
  if (keep) keep->copy_from(h);
  out = h.finish();
  return true;
}

// Hashes bytes [from, size) of the file onto `h`, in 256 KiB pieces with a cancel test
// before each. Exactly the listed size is hashed: a file that grew is not read past it,
// and one that shrank fails (it is no longer the file that was listed).
bool digest_rest(const std::string& path, std::uint64_t from, std::uint64_t size, const OpFlag& cancel, Hasher& h,
                 Sha256& out) {
  auto f = open_regular_file(path, LinkPolicy::Refuse);
  if (!f) return false;
  if (from > 0 && ::lseek(f->get(), static_cast<off_t>(from), SEEK_SET) != static_cast<off_t>(from)) return false;
  ::posix_fadvise(f->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  thread_local std::vector<char> buf(kPiece);
  std::uint64_t left = size - from;
  while (left > 0) {
    if (cancel.get()) return false;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(left, kPiece));
    ssize_t n = read_full(f->get(), buf.data(), want);
    if (n != static_cast<ssize_t>(want)) return false;
    h.update(buf.data(), want);
    left -= want;
  }
  out = h.finish();
  return true;
}

}  // namespace

bool hash_file_head(const std::string& path, std::uint64_t size, Sha256& out) {
  return head_digest(path, size, out, nullptr);
}

bool hash_file_whole(const std::string& path, std::uint64_t size, const OpFlag& cancel, Sha256& out) {
  Hasher h;
  return digest_rest(path, 0, size, cancel, h, out);
}

namespace {

struct Member {
  size_t index;             // into candidates
  std::string sort_rel;     // rel lower-cased
};

struct Phase {
  std::vector<Candidate>& cands;
  const OpFlag& cancel;
  Channel& ch;
  std::uint64_t hashed = 0;
  bool stopped = false;

  // Full digest of one file; counts and reports progress. False: the file leaves.
  bool full_digest(size_t idx, const Sha256& head, Hasher* after_head, Sha256& out) {
    const Candidate& c = cands[idx];
    if (c.hit.size <= kHeadBytes) {
      // The head read already covered the whole file.
      out = head;
    } else if (!digest_rest(c.local_path, kHeadBytes, c.hit.size, cancel, *after_head, out)) {
      if (cancel.get()) stopped = true;
      return false;
    }
    ++hashed;
    if (hashed % 8 == 0) send_find_event(ch, find_dir_event_json(c.hit.rel, hashed, hashed));
    return true;
  }

  // Splits one name-and-size group into content groups, appended to `out`.
  void refine(const std::vector<size_t>& group, std::vector<std::vector<size_t>>& out) {
    std::vector<std::pair<Sha256, std::vector<size_t>>> heads;  // in order of first appearance
    std::map<Sha256, size_t> head_at;
    const bool large = !group.empty() && cands[group.front()].hit.size > kHeadBytes;
    std::map<size_t, std::unique_ptr<Hasher>> states;
    for (size_t idx : group) {
      Sha256 d;
      Hasher* keep = nullptr;
      if (large) keep = (states[idx] = std::make_unique<Hasher>()).get();
      if (!head_digest(cands[idx].local_path, cands[idx].hit.size, d, keep)) continue;
      auto [it, fresh] = head_at.try_emplace(d, heads.size());
      if (fresh) heads.push_back({d, {}});
      heads[it->second].second.push_back(idx);
    }
    for (auto& [head, list] : heads) {
      if (list.size() < 2) continue;
      std::vector<std::pair<Sha256, std::vector<size_t>>> fulls;
      std::map<Sha256, size_t> full_at;
      for (size_t idx : list) {
        if (cancel.get()) {
          stopped = true;
          return;  // this head list is unfinished: dropped
        }
        Sha256 d;
        if (!full_digest(idx, head, large ? states[idx].get() : nullptr, d)) {
          if (stopped) return;
          continue;
        }
        auto [it, fresh] = full_at.try_emplace(d, fulls.size());
        if (fresh) fulls.push_back({d, {}});
        fulls[it->second].second.push_back(idx);
      }
      for (auto& [digest, members] : fulls)
        if (members.size() >= 2) out.push_back(std::move(members));
    }
  }
};

}  // namespace

std::uint64_t find_duplicates(std::vector<Candidate>& cands, const Dupes& dupes, const OpFlag& cancel,
                              Channel& ch) {
  // 1. Name-and-size groups. Only regular files take part, and each file once: a hard
  //    link (or the same file reached twice) is the same data, never its own twin.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::unordered_map<std::string, size_t> key_at;
  std::vector<std::vector<size_t>> keyed;
  for (size_t i = 0; i < cands.size(); ++i) {
    const Candidate& c = cands[i];
    if (c.hit.isDir || !c.regular) continue;
    if (!seen.insert({c.dev, c.ino}).second) continue;
    std::string key;
    if (dupes.name) key = lower_utf8(c.hit.name);
    if (dupes.size) {
      key.push_back('|');
      key += std::to_string(c.hit.size);
    }
    auto [it, fresh] = key_at.try_emplace(std::move(key), keyed.size());
    if (fresh) keyed.emplace_back();
    keyed[it->second].push_back(i);
  }
  std::vector<std::vector<size_t>> groups;
  if (!dupes.contents) {
    for (auto& g : keyed)
      if (g.size() >= 2) groups.push_back(std::move(g));
  } else {
    Phase phase{cands, cancel, ch};
    for (auto& g : keyed) {
      if (g.size() < 2) continue;
      if (cancel.get()) break;
      // Files of one group may still differ in size (name-only grouping): refine by size too.
      std::map<std::uint64_t, std::vector<size_t>> by_size;
      std::vector<std::uint64_t> size_order;
      for (size_t idx : g) {
        auto& v = by_size[cands[idx].hit.size];
        if (v.empty()) size_order.push_back(cands[idx].hit.size);
        v.push_back(idx);
      }
      for (std::uint64_t s : size_order) {
        auto& sub = by_size[s];
        if (sub.size() < 2) continue;
        phase.refine(sub, groups);
        if (phase.stopped) break;
      }
      if (phase.stopped) break;
    }
  }

  // 2. Order inside each group, then the groups by wasted space.
  struct Sorted {
    std::vector<Member> members;
    std::uint64_t waste = 0;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(groups.size());
  for (auto& g : groups) {
    Sorted s;
    for (size_t idx : g) s.members.push_back(Member{idx, lower_utf8(cands[idx].hit.rel)});
    std::stable_sort(s.members.begin(), s.members.end(), [&](const Member& a, const Member& b) {
      const auto ra = cands[a.index].hit.root, rb = cands[b.index].hit.root;
      if (ra != rb) return ra < rb;
      return a.sort_rel < b.sort_rel;
    });
    s.waste = static_cast<std::uint64_t>(s.members.size() - 1) * cands[s.members.front().index].hit.size;
    sorted.push_back(std::move(s));
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (a.waste != b.waste) return a.waste > b.waste;
    return a.members.front().sort_rel < b.members.front().sort_rel;
  });

  // 3. Send.
  std::uint64_t sent = 0;
  for (size_t gi = 0; gi < sorted.size(); ++gi) {
    for (const Member& m : sorted[gi].members) {
      FindHit h = cands[m.index].hit;
      h.group = gi;
      ++sent;
      send_find_event(ch, find_hit_event_json(h, sent));
    }
  }
  return sent;
}

}  // namespace qv
