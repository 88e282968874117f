// Developer tool: exposes the archive library to tests and benchmarks. Not a product feature.
// Errors print the library's text on standard error and exit 1.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "blocks.hpp"
#include "crypto.hpp"
#include "reader.hpp"
#include "records.hpp"
#include "transforms.hpp"
#include "vexarc/archive.hpp"
#include "vexarc/foreign.hpp"
#include "volume.hpp"

using namespace vexarc;

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return 1;
}

int usage() {
  return fail(
      "usage: vexcli block-encode --engine zstd|lzma2|ppmd [--level N] IN OUT\n"
      "       vexcli block-decode IN OUT\n"
      "       vexcli seal IN OUT | unseal IN OUT   (password from VEXARC_PASSWORD)\n"
      "       vexcli list ARCHIVE | test ARCHIVE\n"
      "       vexcli extract ARCHIVE DEST [--overwrite replace|skip|keep-both]\n"
      "       vexcli create ARCHIVE SOURCE... [--level N] [--threads N] [--media-filters auto|off|forced]");
}

// The reader r is built on the same raw descriptor that fd holds; fd is declared first, so it is
// destroyed after r.
struct InFile {
  Fd fd;
  std::unique_ptr<FdReader> r;
};

IoResult<InFile> open_in(const std::string& p) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes; a failed open turns errno
  // into an IoError.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return IoError::os(errno);
  InFile f{Fd(fd), nullptr};
  f.r = std::make_unique<FdReader>(fd);
  return f;
}

// The whole input followed by one 0 byte: a lone block read as a block sequence.
class WithEndByte : public ByteReader {
 public:
  explicit WithEndByte(ByteReader& in) : in_(in) {}
  // Passes reads through until the source returns 0, then yields one 0 byte, then 0 forever; for a
  // 5-byte input the calls return 5, then 1 (the 0 byte), then 0. A source error is returned
  // without setting eof_, so the next call reads the source again.
  IoResult<std::size_t> read(std::uint8_t* b, std::size_t n) override {
    // A zero-length request returns 0 without touching the source or consuming the end byte.
    if (done_ || n == 0) return std::size_t{0};
    if (!eof_) {
      auto k = in_.read(b, n);
      if (!k) return k;
      if (*k > 0) return k;
      eof_ = true;
    }
    // The end byte always arrives in a call of its own, never appended to real data.
    b[0] = 0;
    done_ = true;
    return std::size_t{1};
  }

 private:
  ByteReader& in_;
  bool eof_ = false, done_ = false;
};

// Returns 0 on success and 1 after printing an error, so callers use it as `if (int rc = ...)
// return rc`.
int copy_through(ByteReader& in, ByteWriter& out) {
  std::vector<std::uint8_t> buf(262144);
  for (;;) {
    auto k = in.read(buf.data(), buf.size());
    if (!k) return fail(archive_io_error(k.error(), "Reading archive").message);
    // A zero-byte read is end of input.
    if (*k == 0) return 0;
    if (auto s = out.write(buf.data(), *k); !s) return fail(archive_io_error(s.error(), "Write error").message);
  }
}

int block_encode(int argc, char** argv) {
  std::string engine = "zstd";
  int level = -1;
  std::vector<std::string> pos;
  // Options may appear anywhere among the paths; an option given as the last argument, with no
  // value after it, is kept as a path instead.
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--engine" && i + 1 < argc) engine = argv[++i];
    else if (a == "--level" && i + 1 < argc) level = std::atoi(argv[++i]);
    else pos.push_back(a);
  }
  // Exactly one input and one output path are accepted.
  if (pos.size() != 2) return usage();
  BlockSettings s;
  // A level of -1 (or any negative --level) picks the engine default. For lzma2 the value passed
  // is 1 << min(30, 12 + 2*level), so level 5 gives 1 << 22 and level 9 or more caps at 1 << 30;
  // the default is 8 << 20. atoi turns non-numeric text into 0.
  if (engine == "zstd") s = BlockSettings::zstd(level < 0 ? 19 : level);
  else if (engine == "lzma2") s = BlockSettings::lzma2(level < 0 ? (8u << 20) : (1u << std::min(30, 12 + level * 2)));
  else if (engine == "ppmd") {
    if (!ppmd_available()) return fail("the PPMd engine is not available in this build");
    s = BlockSettings::ppmd(std::uint8_t(level < 0 ? 6 : level), 16u << 20);
  } else return fail(fmt::format("unknown engine '{}'", engine));
  auto in = open_in(pos[0]);
  if (!in) return fail(fmt::format("Cannot open '{}': {}", pos[0], in.error().text()));
  // "-" writes to standard output through a plain FdWriter, so there is no volume to finish.
  if (pos[1] == "-") {
    FdWriter so(1);
    BufWriter bw(so);
    BlockWriter w(bw);
    // The order is begin_block, stream the data, end_block, then flush. end_block comes before
    // bw.flush so anything the block writer emits on closing is in the buffer before it drains.
    if (auto st = w.begin_block(s); !st) return fail(archive_io_error(st.error(), "Cannot start compressor").message);
    if (int rc = copy_through(*in->r, w)) return rc;
    if (auto st = w.end_block(); !st) return fail(archive_io_error(st.error(), "Cannot finish compressor").message);
    if (auto st = bw.flush(); !st) return fail(archive_io_error(st.error(), "Write error").message);
    return 0;
  }
  auto vw = VolumeWriter::create(pos[1], std::nullopt);
  if (!vw) return fail(fmt::format("Cannot create '{}': {}", pos[1], vw.error().text()));
  BufWriter bw(*vw);
  BlockWriter w(bw);
  if (auto st = w.begin_block(s); !st) return fail(archive_io_error(st.error(), "Cannot start compressor").message);
  if (int rc = copy_through(*in->r, w)) return rc;
  if (auto st = w.end_block(); !st) return fail(archive_io_error(st.error(), "Cannot finish compressor").message);
  if (auto st = bw.flush(); !st) return fail(archive_io_error(st.error(), "Write error").message);
  // finish runs only after the buffer is flushed, so the volume sees every byte first.
  if (auto n = vw->finish(); !n) return fail(archive_io_error(n.error(), "Write error").message);
  return 0;
}

int block_decode(const std::string& inp, const std::string& outp) {
  auto in = open_in(inp);
  if (!in) return fail(fmt::format("Cannot open '{}': {}", inp, in.error().text()));
  BufReader br(*in->r);
  // The encoded file holds one block; the added 0 byte lets the decoder read it as a block
  // sequence.
  WithEndByte wb(br);
  auto sd = StreamDecoder::create(wb, 2);
  if (!sd) return fail(archive_io_error(sd.error(), "Cannot start decompressor").message);
  if (outp == "-") {
    FdWriter so(1);
    BufWriter bw(so);
    if (int rc = copy_through(**sd, bw)) return rc;
    if (auto st = bw.flush(); !st) return fail(archive_io_error(st.error(), "Write error").message);
    return 0;
  }
  auto vw = VolumeWriter::create(outp, std::nullopt);
  if (!vw) return fail(fmt::format("Cannot create '{}': {}", outp, vw.error().text()));
  BufWriter bw(*vw);
  if (int rc = copy_through(**sd, bw)) return rc;
  if (auto st = bw.flush(); !st) return fail(archive_io_error(st.error(), "Write error").message);
  if (auto n = vw->finish(); !n) return fail(archive_io_error(n.error(), "Write error").message);
  return 0;
}

int seal(const std::string& inp, const std::string& outp) {
  const char* pw = std::getenv("VEXARC_PASSWORD");
  // An unset or empty variable both count as no password.
  if (!pw || !*pw) return fail("No password: set VEXARC_PASSWORD.");
  if (auto s = check_password_length(pw); !s) return fail(s.error().message);
  auto in = open_in(inp);
  if (!in) return fail(fmt::format("Cannot open '{}': {}", inp, in.error().text()));
  KdfParams kdf;
  // A fresh 16-byte salt and 19-byte prefix are drawn for every sealed file.
  random_bytes(kdf.salt.data(), 16);
  random_bytes(kdf.prefix.data(), 19);
  // The header is written unencrypted ahead of the stream and is also handed to the encrypting
  // writer.
  auto header = build_archive_header(true, 0, kdf, std::nullopt, std::nullopt, std::nullopt);
  auto key = derive_archive_key(pw, kdf.salt.data(), kdf.m_cost, kdf.t_cost, kdf.lanes);
  // derive_archive_key's error is already text, passed straight to fail.
  if (!key) return fail(key.error());
  auto vw = VolumeWriter::create(outp, std::nullopt);
  if (!vw) return fail(fmt::format("Cannot create '{}': {}", outp, vw.error().text()));
  BufWriter bw(*vw);
  if (auto s = bw.write(header.data(), header.size()); !s) return fail(archive_io_error(s.error(), "Write error").message);
  EncryptingWriter ew(bw, *key, kdf.prefix, header);
  // The local key copy is wiped once ew has been constructed with it, before any data is
  // encrypted.
  wipe(key->data(), key->size());
  if (int rc = copy_through(*in->r, ew)) return rc;
  // The steps run in this order: the encrypting writer finishes, then the buffer flushes, then the
  // volume finishes.
  if (auto s = ew.finish(); !s) return fail(archive_io_error(s.error(), "Cannot finish archive").message);
  if (auto s = bw.flush(); !s) return fail(archive_io_error(s.error(), "Write error").message);
  if (auto n = vw->finish(); !n) return fail(archive_io_error(n.error(), "Write error").message);
  return 0;
}

int unseal(const std::string& inp, const std::string& outp) {
  // Opens with default options, without setting may_prompt, and copies the archive's decoded
  // stream out byte for byte.
  auto o = new_open_options(inp);
  auto r = open_archive(o);
  if (!r) return fail(r.error().message);
  auto vw = VolumeWriter::create(outp, std::nullopt);
  if (!vw) return fail(fmt::format("Cannot create '{}': {}", outp, vw.error().text()));
  BufWriter bw(*vw);
  if (int rc = copy_through(*(*r)->stream, bw)) return rc;
  if (auto st = bw.flush(); !st) return fail(archive_io_error(st.error(), "Write error").message);
  if (auto n = vw->finish(); !n) return fail(archive_io_error(n.error(), "Write error").message);
  return 0;
}

bool is_foreign(const std::string& path) { return detect_foreign_kind(path) != ForeignKind::None; }

int list(const std::string& path, bool test) {
  // Foreign formats take their own path. Test mode only calls the foreign tester and prints
  // nothing.
  if (is_foreign(path)) {
    if (test) {
      if (auto s = test_foreign_archive(path); !s) return fail(s.error().message);
      return 0;
    }
    auto idx = foreign_archive_run(path);
    if (!idx) return fail(idx.error().message);
    for (auto& e : idx->entries)
      std::printf("%s %llu %s\n", e.is_dir ? "dir " : e.is_link ? "link" : "file", (unsigned long long)e.size, e.name.c_str());
    return 0;
  }
  OpenOptions o = new_open_options(path);
  o.may_prompt = true;
  auto r = open_archive(o);
  if (!r) return fail(r.error().message);
  // Records are read in order until the end record, and the archive end is then verified. An
  // entry's payload must be consumed, either read or skipped, before the next record can be read.
  for (;;) {
    auto item = read_entry_record(**r);
    if (!item) return fail(item.error().message);
    if (item->is_end) {
      if (auto s = verify_archive_end(**r); !s) return fail(s.error().message);
      return 0;
    }
    const auto& e = item->entry;
    // Folders carry no payload, so nothing is read or skipped for them.
    if (!e.is_folder()) {
      if (test) {
        MemorySink sink;
        sink.limit = 0;
        // The test decodes the payload into a memory sink and compares the CRC it computes with
        // the CRC stored after it.
        auto crc = read_entry_to_memory(**r, e, sink);
        if (!crc) return fail(crc.error().message);
        auto stored = read_stored_crc(**r);
        if (!stored) return fail(stored.error().message);
        if (*stored != *crc) return fail(fmt::format("CRC mismatch in '{}': the archive is damaged.", e.name));
      } else if (auto s = skip_entry_payload(**r, e); !s) {
        return fail(s.error().message);
      }
    }
    if (!test) {
      // Entries that have a media filter get its name in brackets after the path.
      std::string note = e.filter ? "  [" + media_filter_name(e.filter->kind, e.filter->method) + "]" : "";
      std::printf("%s %llu %s%s\n", e.is_folder() ? "dir " : "file", (unsigned long long)e.size, e.name.c_str(), note.c_str());
    }
  }
}

int extract(int argc, char** argv) {
  std::vector<std::string> pos;
  OverwriteMode mode = OverwriteMode::KeepBoth;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--overwrite" && i + 1 < argc) {
      std::string m = argv[++i];
      // Any unrecognised --overwrite value falls back to keep-both, which is also the default.
      mode = m == "replace" ? OverwriteMode::Replace : m == "skip" ? OverwriteMode::Skip : OverwriteMode::KeepBoth;
    } else {
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) return usage();
  OpenOptions o = new_open_options(pos[0]);
  o.may_prompt = true;
  o.destination = pos[1];
  o.overwrite_mode = mode;
  // Progress counters are reset so each run starts from zero.
  archive_progress().reset();
  ArcStatus s = is_foreign(pos[0]) ? extract_foreign_archive(o, nullptr) : extract_archive(o, nullptr);
  if (!s) return fail(s.error().message);
  return 0;
}

// Unlike extract, an unknown --media-filters value is an error. strtoull turns non-numeric
// --threads text into 0.
int create(int argc, char** argv) {
  std::vector<std::string> pos;
  OpenOptions o;
  o.naming_mode = NamingMode::LastComponent;
  o.expand_wildcards = true;
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--level" && i + 1 < argc) o.level = std::atoi(argv[++i]);
    else if (a == "--threads" && i + 1 < argc) o.threads = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--media-filters" && i + 1 < argc) {
      std::string m = argv[++i];
      if (m == "auto") o.media_filters = vexarc::MediaFilters::Auto;
      else if (m == "off") o.media_filters = vexarc::MediaFilters::Off;  // Deflate recompression off too
      else if (m == "forced") o.media_filters = vexarc::MediaFilters::Forced;
      else return fail(fmt::format("unknown --media-filters value '{}': use auto, off or forced", m));
    } else pos.push_back(a);
  }
  // At least the archive path and one source are required.
  if (pos.size() < 2) return usage();
  o.archive_path = pos[0];
  o.sources.assign(pos.begin() + 1, pos.end());
  // The archive is encrypted only when the variable is set and non-empty.
  if (const char* pw = std::getenv("VEXARC_PASSWORD"); pw && *pw) o.password = std::string(pw);
  archive_progress().reset();
  auto s = create_archive(o);
  if (!s) return fail(s.error().message);
  return 0;
}

}  // namespace

// block-decode, seal, unseal, list and test need an exact argument count, and any other count
// falls through to usage. block-encode, extract and create get the arguments after the command
// name and check them themselves.
int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  if (cmd == "block-encode") return block_encode(argc - 2, argv + 2);
  if (cmd == "block-decode" && argc == 4) return block_decode(argv[2], argv[3]);
  if (cmd == "seal" && argc == 4) return seal(argv[2], argv[3]);
  if (cmd == "unseal" && argc == 4) return unseal(argv[2], argv[3]);
  if (cmd == "list" && argc == 3) return list(argv[2], false);
  if (cmd == "test" && argc == 3) return list(argv[2], true);
  if (cmd == "extract") return extract(argc - 2, argv + 2);
  if (cmd == "create") return create(argc - 2, argv + 2);
  return usage();
}
