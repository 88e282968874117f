// The record stream: reading entries, payloads and checksums, and writing records.
#include "records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "recomp/recomp.hpp"
#include "transforms.hpp"
#include "vexarc/progress.hpp"

namespace vexarc {

namespace {

// Context texts for archive_io_error: record reads and plain payloads use the first, filtered
// payloads the second.
const char* kCtx = "Reading archive";
const char* kMedia = "Reading media data";

IoStatus stream_exact(ArchiveReader& r, std::uint8_t* p, std::size_t n) { return read_exact(*r.stream, p, n); }

// Reads the chunk framing of a filtered payload.
class ChunkReader {
 public:
  // A filtered payload is a series of chunks, each a u32 length followed by that many bytes. A
  // zero length ends it. `left_` counts the bytes still unread in the current chunk.
  explicit ChunkReader(ByteReader& in) : in_(in) {}
  // Reads may cross chunk boundaries. With chunks of 5 and 3 bytes, a read of 6 takes 5 bytes,
  // reads the next chunk's length, then takes 1.
  IoStatus read_exact(std::uint8_t* p, std::size_t n) {
    while (n > 0) {
      if (left_ == 0) {
        // After the end marker every further read is an end-of-data error, so a decoder cannot
        // read past its payload.
        if (ended_) return IoError::eof();
        if (auto s = next(); !s) return s;
        continue;
      }
      auto k = in_.read(p, std::min<std::size_t>(n, left_));
      if (!k) return k.error();
      // A zero-byte read inside a chunk means the archive ended before the chunk did.
      if (*k == 0) return IoError::eof("media stream is truncated");
      left_ -= std::uint32_t(*k);
      p += *k;
      n -= *k;
    }
    return {};
  }
  // Reads to the end marker; returns the bytes passed over.
  IoResult<std::uint64_t> drain() {
    // Counts every byte before the end marker, so a caller can tell leftover data from none. It
    // also passes over a payload that is not decoded.
    std::uint64_t total = 0;
    std::uint8_t buf[8192];
    for (;;) {
      if (left_ == 0) {
        // Returns at once if the end marker was already read, so calling it after a decoder that
        // consumed everything reads nothing more.
        if (ended_) return total;
        if (auto s = next(); !s) return s.error();
        continue;
      }
      auto k = in_.read(buf, std::min<std::size_t>(sizeof buf, left_));
      if (!k) return k.error();
      if (*k == 0) return IoError::eof("media stream is truncated");
      left_ -= std::uint32_t(*k);
      total += *k;
    }
  }

 private:
  IoStatus next() {
    std::uint8_t h[4];
    if (auto s = vexarc::read_exact(in_, h, 4); !s) return s;
    left_ = get_u32(h);
    // A zero length is the end marker and never an empty chunk; ChunkWriter writes no empty chunk
    // except at the end.
    if (left_ == 0) ended_ = true;
    return {};
  }
  ByteReader& in_;
  std::uint32_t left_ = 0;
  bool ended_ = false;
};

class MemSinkAdapter : public PayloadSink {
 public:
  explicit MemSinkAdapter(MemorySink& m) : m_(m) {}
  IoStatus put(const std::uint8_t* p, std::size_t n) override {
    // Keeps bytes only up to `limit` and drops the rest. With limit 10, 8 bytes held and 5 put, 2
    // are kept and `truncated` is set.
    std::uint64_t room = m_.limit > m_.data.size() ? m_.limit - m_.data.size() : 0;
    std::size_t k = std::size_t(std::min<std::uint64_t>(room, n));
    m_.data.insert(m_.data.end(), p, p + k);
    // Dropping is not an error, so decoding goes on and the CRC and length checks still cover the
    // whole entry.
    if (k < n) m_.truncated = true;
    return {};
  }

 private:
  MemorySink& m_;
};

// The decoding state of one filtered payload: every produced byte feeds the CRC and the count.
struct FilterOut {
  PayloadSink& sink;
  // Starts from 0 and covers every byte handed to the sink, in order.
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  // Counted before the sink is called, so `produced` also covers a put the sink then fails.
  IoStatus put(const std::uint8_t* p, std::size_t n) {
    crc = crc32_update(crc, p, n);
    produced += n;
    return sink.put(p, n);
  }
};

// Copies unfiltered stretches through `buf` in pieces of at most 65536 bytes, so `buf` must hold
// 65536. decode_filtered_payload makes it exactly that size.
IoStatus copy_chunk_bytes(ChunkReader& cr, FilterOut& out, std::uint64_t n, std::vector<std::uint8_t>& buf) {
  while (n > 0) {
    std::size_t k = std::size_t(std::min<std::uint64_t>(n, 65536));
    if (auto s = cr.read_exact(buf.data(), k); !s) return s;
    if (auto s = out.put(buf.data(), k); !s) return s;
    n -= k;
  }
  return {};
}

// True when a * b fits in 64 bits; the product is stored in `r`.
bool mul_ok(std::uint64_t a, std::uint64_t b, std::uint64_t* r) { return !__builtin_mul_overflow(a, b, r); }

// The entry is a header of `header_len` bytes copied as they are, then `frames` frames of filtered
// samples, then the tail up to `e.size` copied as it is.
IoStatus decode_audio(ChunkReader& cr, const EntryRecord& e, FilterOut& out, std::vector<std::uint8_t>& buf) {
  const auto& f = *e.filter;
  const auto& p = f.params;
  // 19 bytes: a u64 header length, a u64 frame count, then one byte each for channels, bits and
  // flags. Flag bit 0 means big-endian samples, bit 1 signed 8-bit samples.
  if (p.size() != 19) return IoError::invalid("invalid audio parameters");
  AudioParams a;
  a.header_len = get_u64(p.data());
  a.frames = get_u64(p.data() + 8);
  a.channels = p[16];
  a.bits = p[17];
  a.big_endian = p[18] & 1;
  a.signed8 = p[18] & 2;
  // For 2 channels of 16 bits a frame is 4 bytes. With 1000 frames after a 44-byte header, the
  // samples end at 4044.
  std::uint64_t frame_bytes = std::uint64_t(a.channels) * (a.bits / 8), samples_len, end;
  // The overflow checks and `end` <= `e.size` keep the header, the samples and `e.size` - `end`
  // all within the entry before anything is read.
  if (a.channels < 1 || a.channels > 8 || (a.bits != 8 && a.bits != 16 && a.bits != 24 && a.bits != 32) ||
      !mul_ok(a.frames, frame_bytes, &samples_len) || __builtin_add_overflow(a.header_len, samples_len, &end) || end > e.size)
    return IoError::invalid("invalid audio parameters");
  if (auto s = copy_chunk_bytes(cr, out, a.header_len, buf); !s) return s;
  if (a.frames > 0) {
    if (f.method == 1) {
      std::vector<std::uint8_t> coded, pcm;
      // Method 1 holds blocks of up to 4096 frames. Each is a u32 coded length followed by the
      // coded block.
      for (std::uint64_t left = a.frames; left > 0;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(4096, left));
        std::uint8_t h[4];
        if (auto s = cr.read_exact(h, 4); !s) return s;
        std::uint32_t k = get_u32(h);
        // The length is bounded by the block's frame count before `coded` is resized, so a damaged
        // length cannot demand a large allocation.
        if (k == 0 || k > n * a.channels * 5 + 4096) return IoError::invalid("corrupt audio block length");
        coded.resize(k);
        if (auto s = cr.read_exact(coded.data(), k); !s) return s;
        auto ch = vac_decode_frame(coded.data(), k, a.channels, a.bits, n);
        if (!ch) return IoError::invalid(ch.error());
        channels_to_pcm(*ch, a, n, pcm);
        if (auto s = out.put(pcm.data(), pcm.size()); !s) return s;
        left -= n;
      }
    } else if (f.method == 2 || f.method == 3) {
      // Methods 2 and 3 are refused in builds without the media transforms, with a text naming the
      // filter.
      if (!media_transforms_available())
        return IoError::invalid(fmt::format("the {} sound filter is not available in this build",
                                            f.method == 2 ? "Shuffle" : "Shuf+Delta"));
      std::vector<std::uint8_t> planes, pcm;
      // Made once per payload and passed to every block, so it carries over from one block to the
      // next.
      std::vector<std::uint32_t> state(a.channels, 0);
      for (std::uint64_t left = a.frames; left > 0;) {
        std::size_t n = std::size_t(std::min<std::uint64_t>(32768, left));
        // A block holds up to 32768 frames as unfiltered-size planes, n * frame_bytes bytes, read
        // whole.
        planes.resize(n * frame_bytes);
        if (auto s = cr.read_exact(planes.data(), planes.size()); !s) return s;
        audio_unshuffle(planes.data(), a, n, f.method == 3, state, pcm);
        if (auto s = out.put(pcm.data(), pcm.size()); !s) return s;
        left -= n;
      }
    } else {
      return IoError::invalid("unknown audio method");
    }
  }
  // The tail after the samples; `end` <= `e.size` was checked above.
  return copy_chunk_bytes(cr, out, e.size - end, buf);
}

// The entry is the bytes before the pixels copied as they are, the filtered pixel area, then the
// tail.
IoStatus decode_image(ChunkReader& cr, const EntryRecord& e, FilterOut& out, std::vector<std::uint8_t>& buf) {
  const auto& f = *e.filter;
  const auto& p = f.params;
  // 21 bytes: a u64 pixel offset, u32 width, u32 height, one byte of bits per pixel, then a u32
  // row stride at offset 17.
  if (p.size() != 21) return IoError::invalid("invalid image parameters");
  ImageParams img;
  img.pixel_offset = get_u64(p.data());
  img.width = get_u32(p.data() + 8);
  img.height = get_u32(p.data() + 12);
  img.bpp = p[16];
  img.stride = get_u32(p.data() + 17);
  // The area is stride times height. A stride of 3000 with 1000 rows is 3000000 bytes.
  std::uint64_t area = std::uint64_t(img.stride) * img.height, end;
  // Rows must fit in the stride, the area may be at most 268435456 bytes, size zero is refused and
  // only method 1 is accepted. The pixels must also end within the entry.
  if ((img.bpp != 8 && img.bpp != 24 && img.bpp != 32) || std::uint64_t(img.stride) < std::uint64_t(img.width) * (img.bpp / 8) ||
      area > 268435456 || img.width == 0 || img.height == 0 || f.method != 1 ||
      __builtin_add_overflow(img.pixel_offset, area, &end) || end > e.size)
    return IoError::invalid("invalid image parameters");
  if (!media_transforms_available()) return IoError::invalid("the MED picture filter is not available in this build");
  if (auto s = copy_chunk_bytes(cr, out, img.pixel_offset, buf); !s) return s;
  // The whole area is read into memory at once; the area bound above caps this allocation.
  std::vector<std::uint8_t> pix(area);
  if (auto s = cr.read_exact(pix.data(), pix.size()); !s) return s;
  auto plain = image_filter_decode(pix.data(), img);
  if (auto s = out.put(plain.data(), plain.size()); !s) return s;
  return copy_chunk_bytes(cr, out, e.size - end, buf);
}

// The segment reader of the recompression module, over the chunk framing.
class ChunkByteReader : public ByteReader {
 public:
  // Makes the chunk framing look like a plain reader for read_deflate_segments. A read either
  // fills all `n` bytes or fails, so it never returns a short count.
  explicit ChunkByteReader(ChunkReader& cr) : cr_(cr) {}
  IoResult<std::size_t> read(std::uint8_t* p, std::size_t n) override {
    if (auto s = cr_.read_exact(p, n); !s) return s.error();
    return n;
  }

 private:
  ChunkReader& cr_;
};

class FilterOutWriter : public ByteWriter {
 public:
  explicit FilterOutWriter(FilterOut& out) : out_(out) {}
  using ByteWriter::write;
  // Every byte the segment reader writes goes through FilterOut, so it counts toward the CRC and
  // the length check.
  IoStatus write(const std::uint8_t* p, std::size_t n) override { return out_.put(p, n); }

 private:
  FilterOut& out_;
};

// Method 1 is refused with a text of its own, and method 2 must have no parameters. Anything else
// is refused.
IoStatus decode_deflate(ChunkReader& cr, const EntryRecord& e, FilterOut& out) {
  const auto& f = *e.filter;
  if (f.method == 1)
    return IoError::invalid("this office/PDF file was compressed by a vexarc 1.2-1.3 test build; extract it with vexarc 1.3.1");
  if (f.method != 2 || !f.params.empty()) return IoError::invalid("invalid Deflate filter parameters");
  ChunkByteReader in(cr);
  FilterOutWriter sink(out);
  // The entry's size is the declared length, so the reader can refuse a segment that would run
  // past it. The shared cancel flag lets a running decode stop.
  return read_deflate_segments(in, e.size, sink, &archive_progress().cancel);
}

}  // namespace

// A record starts with a type byte. Type 0 ends the archive and carries a u64 entry count. Type 1
// is a file with a plain payload, type 2 has no size field, and type 3 is a file with a filter
// head.
ArcResult<RecordItem> read_entry_record(ArchiveReader& r) {
  RecordItem item;
  std::uint8_t t;
  if (auto s = stream_exact(r, &t, 1); !s) return archive_io_error(s.error(), kCtx);
  // The end record's count must equal the records begun so far, which is what `entries_read`
  // counts.
  if (t == 0) {
    std::uint8_t c[8];
    if (auto s = stream_exact(r, c, 8); !s) return archive_io_error(s.error(), kCtx);
    item.is_end = true;
    item.end_count = get_u64(c);
    // One damaged byte can turn any record into an end record: an archive would then read
    // as complete with its remaining entries silently gone.
    if (item.end_count != r.entries_read)
      return ArchiveError{ErrorKind::Damaged,
                          fmt::format("The archive ends early: its end record counts {} entries, but {} were read. "
                                      "The archive is damaged.",
                                      item.end_count, r.entries_read)};
    return item;
  }
  // Types above 3 stop reading: their layout is not known, so nothing after them could be found.
  if (t > 3) return ArchiveError{ErrorKind::Damaged, "Archive is damaged (unknown record type)."};
  // Counted as soon as the type is accepted, before the rest of the record is read.
  r.entries_read++;
  auto& e = item.entry;
  e.type = t;
  std::uint8_t l[2];
  if (auto s = stream_exact(r, l, 2); !s) return archive_io_error(s.error(), kCtx);
  std::uint16_t nl = get_u16(l);
  // The limit of 4096 bytes bounds the name allocation and refuses a damaged length early.
  if (nl > 4096) return ArchiveError{ErrorKind::Damaged, "Archive is damaged (bad name length)."};
  e.name.resize(nl);
  if (auto s = stream_exact(r, reinterpret_cast<std::uint8_t*>(e.name.data()), nl); !s) return archive_io_error(s.error(), kCtx);
  if (!is_valid_utf8(e.name)) return invalid_name_error();
  std::uint8_t f[20];
  // The fixed fields are a u64 mtime and a u32 attributes, then a u64 size that type 2 records
  // lack.
  std::size_t flen = t == 2 ? 12 : 20;
  if (auto s = stream_exact(r, f, flen); !s) return archive_io_error(s.error(), kCtx);
  e.mtime = get_u64(f);
  e.attributes = get_u32(f + 8);
  e.size = t == 2 ? 0 : get_u64(f + 12);
  if (t == 3) {
    std::uint8_t fh[3];
    if (auto s = stream_exact(r, fh, 3); !s) return archive_io_error(s.error(), kCtx);
    // The filter head is one byte each for kind, method and parameter length, so parameters are at
    // most 255 bytes.
    FilterHead head{fh[0], fh[1], std::vector<std::uint8_t>(fh[2])};
    if (auto s = stream_exact(r, head.params.data(), head.params.size()); !s) return archive_io_error(s.error(), kCtx);
    e.filter = std::move(head);
  }
  return item;
}

namespace {
// Reads `n` payload bytes in pieces no larger than `scratch`, and returns their CRC-32 whether or
// not a sink takes them.
ArcResult<std::uint32_t> plain_pass(ArchiveReader& r, std::uint64_t n, PayloadSink* sink, bool file_sink) {
  std::uint32_t crc = 0;
  while (n > 0) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(n, r.scratch.size()));
    IoResult<std::size_t> k = std::size_t{0};
    // Interrupted reads are retried; short reads are fine, since the loop goes on until `n` is
    // used up.
    do k = r.stream->read(r.scratch.data(), want);
    while (!k && k.error().kind == IoKind::Interrupted);
    if (!k) return archive_io_error(k.error(), kCtx);
    // Zero bytes before `n` is reached means the archive ended inside the payload.
    if (*k == 0) return ArchiveError{ErrorKind::Damaged, "Unexpected end of archive (file truncated?)."};
    crc = crc32_update(crc, r.scratch.data(), *k);
    if (sink)
      if (auto s = sink->put(r.scratch.data(), *k); !s) {
        // A failed put to a file sink is reported as a write error, any other sink's error in the
        // reading context.
        if (file_sink) return ArchiveError{ErrorKind::Failed, fmt::format("Write error: {}", s.error().text())};
        return archive_io_error(s.error(), kCtx);
      }
    n -= *k;
  }
  return crc;
}
}  // namespace

ArcResult<std::uint32_t> decode_payload(ArchiveReader& r, const EntryRecord& e, PayloadSink& sink, bool file_sink) {
  // Any other type goes to the filter decoder, which reads `e.filter`; only type 3 records carry
  // one.
  if (e.type == 1) return plain_pass(r, e.size, &sink, file_sink);
  return decode_filtered_payload(*r.stream, e, sink);
}

// Runs the decoder for the filter kind, then checks that the payload's chunks are used up and that
// exactly `e.size` bytes came out. It returns the CRC-32 of every byte handed to `sink`.
ArcResult<std::uint32_t> decode_filtered_payload(ByteReader& in, const EntryRecord& e, PayloadSink& sink) {
  ChunkReader cr(in);
  FilterOut out{sink};
  // 65536 bytes, the piece size copy_chunk_bytes relies on.
  std::vector<std::uint8_t> buf(65536);
  IoStatus st;
  switch (e.filter->kind) {
    case 1: st = decode_audio(cr, e, out, buf); break;
    case 2: st = decode_image(cr, e, out, buf); break;
    case 3: st = decode_deflate(cr, e, out); break;
    default: st = IoError::invalid("unknown media filter (archive made by a newer vexarc?)");
  }
  if (!st) return archive_io_error(st.error(), kMedia);
  // A decoder stops once it has produced the entry. Whatever it left before the end marker is read
  // here.
  auto left = cr.drain();
  if (!left) return archive_io_error(left.error(), kMedia);
  // Any leftover byte means the payload held more than the filter describes.
  if (*left > 0) return ArchiveError{ErrorKind::Damaged, fmt::format("Archive is damaged (extra data after '{}').", e.name)};
  // The decoders copy what their parameters describe, so the produced length is checked against
  // the record as well.
  if (out.produced != e.size)
    return ArchiveError{ErrorKind::Damaged, fmt::format("Archive is damaged ('{}' has the wrong length).", e.name)};
  return out.crc;
}

ArcResult<std::uint32_t> read_stored_crc(ArchiveReader& r) {
  std::uint8_t c[4];
  if (auto s = stream_exact(r, c, 4); !s) return archive_io_error(s.error(), kCtx);
  return get_u32(c);
}

// Passes over a payload without handing it anywhere.
ArcStatus skip_entry_payload(ArchiveReader& r, const EntryRecord& e) {
  if (e.type == 1) {
    // Plain payloads are still read through, so their CRC is compared with the stored one.
    auto crc = plain_pass(r, e.size, nullptr, false);
    if (!crc) return crc.error();
    auto stored = read_stored_crc(r);
    if (!stored) return stored.error();
    if (*stored != *crc) return ArchiveError{ErrorKind::Damaged, fmt::format("CRC mismatch in '{}': archive is damaged.", e.name)};
    return {};
  }
  // Filtered payloads are only drained through the chunk framing and not decoded. Their stored CRC
  // is read to reach the next record but not compared.
  ChunkReader cr(*r.stream);
  if (auto d = cr.drain(); !d) return archive_io_error(d.error(), kCtx);
  auto stored = read_stored_crc(r);
  if (!stored) return stored.error();
  return {};
}

// Decoding into memory that keeps at most the sink's limit. Errors use the reading context, not a
// write error.
ArcResult<std::uint32_t> read_entry_to_memory(ArchiveReader& r, const EntryRecord& e, MemorySink& sink) {
  MemSinkAdapter a(sink);
  return decode_payload(r, e, a, false);
}

// Reads and discards until end of file, retrying interrupted reads; only a read error makes it
// fail.
ArcStatus verify_archive_end(ArchiveReader& r) {
  std::uint8_t buf[8192];
  for (;;) {
    auto k = r.stream->read(buf, sizeof buf);
    if (!k) {
      if (k.error().kind == IoKind::Interrupted) continue;
      return archive_io_error(k.error(), "Verifying end of archive");
    }
    if (*k == 0) return {};
  }
}

// The layout read_entry_record expects. Passing no size leaves the size field out, as for type 2
// records.
IoStatus write_record_head(ByteWriter& w, std::uint8_t type, const std::string& name, std::uint64_t mtime,
                           std::uint32_t attributes, std::optional<std::uint64_t> size) {
  std::vector<std::uint8_t> h;
  // 23 bytes besides the name: type 1, name length 2, mtime 8, attributes 4, size 8.
  h.reserve(name.size() + 23);
  h.push_back(type);
  put_u16(h, std::uint16_t(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  put_u64(h, mtime);
  put_u32(h, attributes);
  if (size) put_u64(h, *size);
  return w.write(h);
}

// Type 0 and the u64 entry count, which the reader compares with the records it has read.
IoStatus write_end_record(ByteWriter& w, std::uint64_t count) {
  std::vector<std::uint8_t> h{0};
  put_u64(h, count);
  return w.write(h);
}

// Buffers bytes into chunks of at least 65536 bytes, each written as a u32 length and the bytes. A
// chunk may grow past 65536: writes of 65535 and 65535 give one chunk of 131070.
IoStatus ChunkWriter::write(const std::uint8_t* p, std::size_t n) {
  // With nothing buffered, a write of 65536 bytes or more becomes one chunk directly.
  if (buf_.empty() && n >= 65536) {
    // A whole filtered group or picture block: the same chunk as through the buffer, one copy less.
    std::uint8_t h[4];
    set_u32(h, std::uint32_t(n));
    if (auto s = sink_.write(h, 4); !s) return s;
    return sink_.write(p, n);
  }
  buf_.insert(buf_.end(), p, p + n);
  // A chunk is written only at 65536 bytes or more, so write never writes an empty chunk that
  // would read as the end marker.
  if (buf_.size() >= 65536) {
    std::uint8_t h[4];
    set_u32(h, std::uint32_t(buf_.size()));
    if (auto s = sink_.write(h, 4); !s) return s;
    if (auto s = sink_.write(buf_.data(), buf_.size()); !s) return s;
    buf_.clear();
  }
  return {};
}

IoStatus ChunkWriter::finish() {
  std::uint8_t h[4];
  // The remaining bytes form a last chunk only when there are some, for the same reason.
  if (!buf_.empty()) {
    set_u32(h, std::uint32_t(buf_.size()));
    if (auto s = sink_.write(h, 4); !s) return s;
    if (auto s = sink_.write(buf_.data(), buf_.size()); !s) return s;
  }
  // Swapping with an empty vector releases the buffer's memory, not only its contents.
  std::vector<std::uint8_t>().swap(buf_);
  // The zero length ends the payload for ChunkReader.
  set_u32(h, 0);
  return sink_.write(h, 4);
}

// Keeps bytes in memory while the total stays within `budget_`. With budget 100, writes of 60 and
// 40 stay in memory and a further byte spills.
IoStatus SpillBuffer::write(const std::uint8_t* p, std::size_t n) {
  // Once a file exists, every write goes to it, even ones that would fit the budget.
  if (!file_ && written_ + n <= budget_) {
    mem_.insert(mem_.end(), p, p + n);
    written_ += n;
    return {};
  }
  if (!file_) {
    // The first write over budget creates or truncates the file. O_NOFOLLOW refuses a symbolic
    // link as the last component of the path.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      IoError e = IoError::os(errno);
      return IoError::make(e.kind, fmt::format("Cannot write '{}': {}", path_, e.text()));
    }
    fd_ = Fd(fd);
    // Set before anything is written, so the destructor removes the file even if the copy below
    // fails.
    spilled_ = true;
    fw_ = std::make_unique<FdWriter>(fd);
    file_ = std::make_unique<BufWriter>(*fw_);
    // What was kept in memory goes first, so the file holds every byte in write order; the memory
    // is then released.
    if (auto s = file_->write(mem_.data(), mem_.size()); !s) return s;
    std::vector<std::uint8_t>().swap(mem_);
  }
  if (auto s = file_->write(p, n); !s) return s;
  written_ += n;
  return {};
}

IoResult<std::variant<std::vector<std::uint8_t>, std::string>> SpillBuffer::finish() {
  using R = std::variant<std::vector<std::uint8_t>, std::string>;
  // Never spilled: the bytes come back in memory, and there is no file to remove.
  if (!file_) {
    remove_on_drop_ = false;
    return R(std::move(mem_));
  }
  // Flushed while the writers exist. They are then destroyed in order: the buffered writer before
  // the fd writer it writes through, then the descriptor.
  auto s = file_->flush();
  file_.reset();
  fw_.reset();
  fd_.reset();
  // A failed flush leaves an incomplete file, which is removed before the error is returned.
  if (!s) {
    ::unlink(path_.c_str());
    remove_on_drop_ = false;
    return s.error();
  }
  // The file now belongs to the caller, so the destructor must leave it in place.
  remove_on_drop_ = false;
  return R(path_);
}

// The writers go in the same order as in finish.
SpillBuffer::~SpillBuffer() {
  file_.reset();
  fw_.reset();
  fd_.reset();
  // A spilled file that finish did not hand over is removed.
  if (remove_on_drop_ && spilled_ && !path_.empty()) ::unlink(path_.c_str());
}

}  // namespace vexarc
