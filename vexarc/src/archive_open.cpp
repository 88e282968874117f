// Header writing and reading, and the opening of an own-format archive.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "reader.hpp"

namespace vexarc {

void ArchiveReaderDeleter::operator()(ArchiveReader* r) const { delete r; }
const ArchiveInfo& archive_info(const ArchiveReader& r) { return r.info; }
// Reports 0 until a stream decoder exists, which open_archive creates last.
std::uint32_t blocks_started(const ArchiveReader& r) { return r.stream ? r.stream->blocks_started : 0; }
std::string current_block_description(const ArchiveReader& r) {
  // An empty text means no stream yet or a current block without an engine.
  if (!r.stream || r.stream->current.engine == Engine::None) return "";
  return describe_block(r.stream->current);
}

// Every warning goes to report_warning; the caller's callback runs under one mutex shared by all
// calls, so callbacks from different threads never overlap.
void warn(const OpenOptions& o, const std::string& text) {
  report_warning(text);
  if (o.on_warning) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    o.on_warning(text);
  }
}

OpenOptions new_open_options(const std::string& path, const std::string& password) {
  OpenOptions o;
  o.archive_path = path;
  o.password = password;
  return o;
}

// Lays the header out in the order open_archive reads it: 8 magic bytes, version 3, a flag byte (1
// encrypted, 2 legal statement, 4 cover, 8 volume size), the mode and a zero byte, then just the
// optional fields whose flags are set. Key-derivation data is three u32 costs plus salt and
// prefix, read back as 47 bytes in all; statement and cover each carry a u32 length; the volume
// size is a u64.
std::vector<std::uint8_t> build_archive_header(bool encrypted, std::uint8_t mode, const KdfParams& kdf,
                                               const std::optional<std::string>& legal,
                                               const std::optional<std::vector<std::uint8_t>>& cover,
                                               std::optional<std::uint64_t> volume_size) {
  std::vector<std::uint8_t> h;
  h.reserve(64);
  h.insert(h.end(), kMagic, kMagic + 8);
  h.push_back(3);
  h.push_back(std::uint8_t((encrypted ? 1 : 0) | (legal ? 2 : 0) | (cover ? 4 : 0) | (volume_size ? 8 : 0)));
  h.push_back(mode);
  h.push_back(0);
  if (encrypted) {
    put_u32(h, kdf.m_cost);
    put_u32(h, kdf.t_cost);
    put_u32(h, kdf.lanes);
    h.insert(h.end(), kdf.salt.begin(), kdf.salt.end());
    h.insert(h.end(), kdf.prefix.begin(), kdf.prefix.end());
  }
  if (legal) {
    put_u32(h, std::uint32_t(legal->size()));
    h.insert(h.end(), legal->begin(), legal->end());
  }
  if (cover) {
    put_u32(h, std::uint32_t(cover->size()));
    h.insert(h.end(), cover->begin(), cover->end());
  }
  if (volume_size) put_u64(h, *volume_size);
  return h;
}

ArcResult<ArchiveReaderPtr> open_archive(const OpenOptions& o) {
  const std::string& path = o.archive_path;
  auto loc = locate_archive(path);
  if (!loc) {
    // A missing file gets its own message, whichever of the two ways the error reports it.
    if (loc.error().kind == IoKind::NotFound || loc.error().os_error == ENOENT)
      return ArchiveError{ErrorKind::Failed, fmt::format("Cannot open '{}': file not found.", path)};
    return ArchiveError{ErrorKind::Failed, fmt::format("Cannot open '{}': {}", path, loc.error().text())};
  }
  ArchiveReaderPtr r(new ArchiveReader);
  // Without the caller's counters the shared archive_progress is used, and its done and total
  // restart at each open.
  auto& prog = o.progress ? *o.progress : archive_progress();
  prog.done.store(0, std::memory_order_relaxed);
  prog.total.store(loc->total, std::memory_order_relaxed);
  r->info.total_length = loc->total;
  r->info.volumes = loc->count;
  r->volume = std::make_unique<VolumeReader>(std::move(*loc));
  r->volume->set_progress(&prog);
  r->buffered = std::make_unique<BufReader>(*r->volume);
  ByteReader& in = *r->buffered;

  std::uint8_t h[12];
  if (!read_exact(in, h, 12))
    return ArchiveError{ErrorKind::Damaged, fmt::format("'{}' is not a valid .vex archive (file too short).", path)};
  if (std::memcmp(h, kMagic, 8) != 0) {
    // Other known signatures fail with a description of that file instead of as damage; if their
    // header cannot be read, a default-constructed one is described.
    if (std::memcmp(h, "VEXVERB1", 8) == 0 || std::memcmp(h, "VEXPACK1", 8) == 0) {
      auto sb = read_soundbank_header(path);
      return ArchiveError{ErrorKind::Failed, describe_soundbank(sb ? *sb : SoundbankHeader{})};
    }
    if (std::memcmp(h, "VEXPACK2", 8) == 0) {
      auto pk = read_package_header(path);
      return ArchiveError{ErrorKind::Failed, describe_package(pk ? *pk : PackageHeader{})};
    }
    return ArchiveError{ErrorKind::Damaged, fmt::format("'{}' is not a .vex archive (bad signature).", path)};
  }
  std::uint8_t version = h[8], flags = h[9], mode = h[10];
  // Versions 1 to 3 open; the flag byte may use only its four low bits, byte 11 must be zero, and
  // mode 2 needs version 3.
  if (version == 0 || version > 3)
    return ArchiveError{ErrorKind::Failed,
                        fmt::format("Unsupported archive version {}. This vexarc understands version {}; please update vexarc.",
                                    version, 3)};
  if (flags > 15 || h[11] != 0)
    return ArchiveError{ErrorKind::Failed, "Archive uses unknown features; please update vexarc."};
  if (mode > 2 || (mode == 2 && version < 3))
    return ArchiveError{ErrorKind::Failed, "Archive uses an unknown compression method; please update vexarc."};
  // hdr collects the header as read, with length prefixes rebuilt from the parsed fields, and goes
  // to the decrypting reader of an encrypted archive; the tests show a changed cover byte then
  // fails as a wrong password.
  std::vector<std::uint8_t> hdr(h, h + 12);
  KdfParams kdf;
  bool encrypted = flags & 1;
  if (encrypted) {
    // 12 bytes of costs, 16 of salt and 19 of prefix.
    std::uint8_t k[47];
    if (!read_exact(in, k, 47)) return header_truncated_error();
    kdf.m_cost = get_u32(k);
    kdf.t_cost = get_u32(k + 4);
    kdf.lanes = get_u32(k + 8);
    std::memcpy(kdf.salt.data(), k + 12, 16);
    std::memcpy(kdf.prefix.data(), k + 28, 19);
    // The costs are checked before any password is asked for or any key derived.
    if (!validate_kdf_params(kdf.m_cost, kdf.t_cost, kdf.lanes))
      return ArchiveError{ErrorKind::Damaged, "archive header has invalid key-derivation parameters"};
    hdr.insert(hdr.end(), k, k + 47);
  }
  if (flags & 2) {
    auto legal = read_header_legal(in);
    if (!legal) return legal.error();
    put_u32(hdr, std::uint32_t(legal->size()));
    hdr.insert(hdr.end(), legal->begin(), legal->end());
    r->info.legal_statement = std::move(*legal);
  }
  if (flags & 4) {
    auto cover = read_header_cover(in);
    if (!cover) return cover.error();
    put_u32(hdr, std::uint32_t(cover->size()));
    hdr.insert(hdr.end(), cover->begin(), cover->end());
    r->info.cover = std::move(*cover);
  }
  if (flags & 8) {
    std::uint8_t v[8];
    if (!read_exact(in, v, 8)) return header_truncated_error();
    hdr.insert(hdr.end(), v, v + 8);
    std::uint64_t vs = get_u64(v);
    if (vs == 0) return ArchiveError{ErrorKind::Damaged, "Archive header is damaged: its volume size is 0."};
    r->volume->set_volume_size(vs);
  }
  // Acceptance is checked only after every header field has been read and before any password is
  // asked for, so a refused statement never prompts.
  if (r->info.legal_statement)
    if (auto s = check_legal_acceptance(path, *r->info.legal_statement, o.quiet, o.accept_legal); !s) return s.error();
  r->info.encrypted = encrypted;
  r->info.mode = mode;
  if (encrypted) {
    auto pw = acquire_password(o.password ? *o.password : std::string(), o.may_prompt);
    if (!pw) return pw.error();
    r->password = std::move(*pw);
    auto key = derive_archive_key(*r->password, kdf.salt.data(), kdf.m_cost, kdf.t_cost, kdf.lanes);
    // The kept password is wiped before the error returns.
    if (!key) {
      wipe(*r->password);
      return ArchiveError{ErrorKind::Failed, key.error()};
    }
    r->decrypt = std::make_unique<DecryptingReader>(in, *key, kdf.prefix, std::move(hdr));
    // The derived key is wiped once the decrypting reader has been built from it; the password
    // stays in r.
    wipe(key->data(), key->size());
  } else {
    // Unencrypted archives still read through a DecryptingReader, built without key or header
    // bytes.
    r->decrypt = std::make_unique<DecryptingReader>(in);
  }
  // The decoder polls the same cancel flag as the progress counters.
  auto sd = StreamDecoder::create(*r->decrypt, mode, CancelCheck{&prog.cancel});
  if (!sd) return archive_io_error(sd.error(), "Cannot start decompressor");
  r->stream = std::move(*sd);
  return r;
}

ArcResult<std::optional<std::string>> read_archive_header_info(const std::string& path) {
  auto loc = locate_archive(path);
  if (!loc) return ArchiveError{ErrorKind::Failed, fmt::format("Cannot open '{}': {}", path, loc.error().text())};
  BufReader in(*loc);
  std::uint8_t h[12];
  if (!read_exact(in, h, 12))
    return ArchiveError{ErrorKind::Damaged, fmt::format("'{}' is not a valid .vex archive (file too short).", path)};
  if (std::memcmp(h, kMagic, 8) != 0) return ArchiveError{ErrorKind::Damaged, fmt::format("'{}' is not a .vex archive.", path)};
  // No legal flag gives an empty optional, not an error; this query checks neither version nor
  // other flags, so newer archives still report their statement.
  if (!(h[9] & 2)) return std::optional<std::string>{};
  // The 47 key-derivation bytes come before the statement and are skipped.
  if (h[9] & 1) {
    std::uint8_t k[47];
    if (!read_exact(in, k, 47)) return header_truncated_error();
  }
  auto legal = read_header_legal(in);
  if (!legal) return legal.error();
  return std::optional<std::string>(std::move(*legal));
}

ArcResult<HeaderFacts> read_header_facts(const std::string& path, bool with_cover) {
  auto loc = locate_archive(path);
  if (!loc) return ArchiveError{ErrorKind::Failed, fmt::format("Cannot open '{}': {}", path, loc.error().text())};
  BufReader in(*loc);
  std::uint8_t h[12];
  if (!read_exact(in, h, 12))
    return ArchiveError{ErrorKind::Damaged, fmt::format("'{}' is not a valid .vex archive (file too short).", path)};
  HeaderFacts f;
  // Foreign files are no error here: known signatures get a description, other files return with
  // own_format false and no description.
  if (std::memcmp(h, kMagic, 8) != 0) {
    if (std::memcmp(h, "VEXVERB1", 8) == 0 || std::memcmp(h, "VEXPACK1", 8) == 0) {
      auto sb = read_soundbank_header(path);
      f.description = describe_soundbank(sb ? *sb : SoundbankHeader{});
    } else if (std::memcmp(h, "VEXPACK2", 8) == 0) {
      auto pk = read_package_header(path);
      f.description = describe_package(pk ? *pk : PackageHeader{});
    }
    return f;
  }
  f.own_format = true;
  f.flags = h[9];
  // The cover is reached only by skipping the key-derivation bytes and the statement that come
  // before it.
  if (!with_cover || !(f.flags & 4)) return f;
  if (f.flags & 1) {
    std::uint8_t k[47];
    if (!read_exact(in, k, 47)) return header_truncated_error();
  }
  if (f.flags & 2) {
    auto legal = read_header_legal(in);
    if (!legal) return legal.error();
  }
  auto cover = read_header_cover(in);
  if (!cover) return cover.error();
  f.cover = std::move(*cover);
  return f;
}

}  // namespace vexarc
