// ZIP in the page: the central-directory reader both archive forms share (ZIP64 aware),
// checked entry extraction, the record writer, the editable in-memory archive and the
// read-only archive read piece by piece from a drive.
import { fflate } from './deflate_lib';
import { CancelError } from '../bridge/bridge';
import { formatSize } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import { ArchiveTree, readOnlyText, safeParts, type TreeNode } from './archive_tree';
import { crc32 } from './crc32';
import { hasPlatformDeflate, platformDeflate, scriptDeflate } from './deflate';
import { deflatePool } from './deflate_pool';
import { fileObject, type FileObject, type FsEntry, type Path, type TransferOptions, type Vfs } from './vfs';

export const EDIT_LIMIT = 268_435_456;
export const INFLATE_LIMIT = 536_870_912;
export const TAIL_BYTES = 65_577;
export const PIECE = 1024 * 1024;
export const WORKER_FROM = 128 * 1024;
const WINDOW = 1024 * 1024;
const WAIT_MS = 150;

export interface RangeSource {
  size: number;
  read(offset: number, length: number): Promise<Uint8Array>;
}

export function memorySource(bytes: Uint8Array): RangeSource {
  return { size: bytes.length, read: async (o, l) => bytes.subarray(o, Math.min(bytes.length, o + l)) };
}

export function vfsSource(vfs: Vfs, path: Path, size: number): RangeSource | null {
  if (typeof vfs.readRange !== 'function') return null;
  const read = vfs.readRange.bind(vfs);
  return { size, read: (o, l) => read(path, o, l) };
}

export const notZipText = () => translate('Not a valid zip archive');
export const cannotExtractText = () => translate('Cannot extract entry');
export const notFoundText = () => translate('File not found in archive');
export const tooBigText = (name: string, size: number) =>
  translate('"{name}" is too big to open here ({size}). Copy it to a local drive first.', { name, size: formatSize(size) });

// --- times and names ---------------------------------------------------------------

// Entries of one archive mostly share a few times, and building a local date is the dear part.
const dosSeen = new Map<number, number>();

/** A DOS date and time pair as local time in milliseconds. */
export function dosToMs(date: number, time: number): number {
  const key = date * 0x10000 + time;
  let ms = dosSeen.get(key);
  if (ms === undefined) {
    if (dosSeen.size >= 4096) dosSeen.clear();
    ms = localDos(date, time);
    dosSeen.set(key, ms);
  }
  return ms;
}

function localDos(date: number, time: number): number {
  const y = ((date >> 9) & 0x7f) + 1980;
  const mo = (date >> 5) & 0x0f || 1;
  const d = date & 0x1f || 1;
  return new Date(y, mo - 1, d, (time >> 11) & 0x1f, (time >> 5) & 0x3f, (time & 0x1f) * 2).getTime();
}

/** Local time as a DOS date and time pair (seconds rounded down to even). */
export function msToDos(ms: number): { date: number; time: number } {
  const t = new Date(ms);
  return {
    date: ((t.getFullYear() - 1980) << 9) | ((t.getMonth() + 1) << 5) | t.getDate(),
    time: (t.getHours() << 11) | (t.getMinutes() << 5) | (t.getSeconds() >> 1),
  };
}

export const DOS_FIRST = Date.UTC(1980, 0, 2);
export const DOS_LAST = Date.UTC(2099, 11, 30);

/** The time written for an entry: its own when a DOS field can hold it, else now. */
export function entryTime(mtime: number, now = Date.now()): number {
  return mtime >= DOS_FIRST && mtime <= DOS_LAST ? mtime : now;
}

const CP437_HIGH =
  'ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■ ';
const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

/** An entry name as the back end's reader decodes it: valid UTF-8 as UTF-8, else code page 437. */
export function decodeName(bytes: Uint8Array): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    let s = '';
    for (const b of bytes) s += b < 0x80 ? String.fromCharCode(b) : CP437_HIGH[b - 0x80];
    return s;
  }
}

const STORED_EXT = new Set(
  'zip jar gz bz2 xz 7z rar zst jpg jpeg png gif webp avif mp3 mp4 m4a mkv webm ogg flac aac mov avi docx xlsx pptx odt woff2'.split(' '),
);

/** Whether a file goes in stored rather than deflated. */
export function storedByName(name: string, size: number): boolean {
  if (size < 64) return true;
  const dot = name.lastIndexOf('.');
  return dot >= 0 && STORED_EXT.has(name.slice(dot + 1).toLowerCase());
}

// --- reading the central directory ---------------------------------------------------

export interface ZipRecord {
  name: string;
  flags: number;
  method: number;
  time: number;
  date: number;
  crc: number;
  csize: number;
  size: number;
  hoff: number;
  madeBy: number;
  extAttr: number;
  isDir: boolean;
}

const u16 = (b: Uint8Array, o: number) => b[o]! | (b[o + 1]! << 8);
const u32 = (b: Uint8Array, o: number) => (b[o]! | (b[o + 1]! << 8) | (b[o + 2]! << 16) | (b[o + 3]! << 24)) >>> 0;
const u64 = (b: Uint8Array, o: number) => u32(b, o) + u32(b, o + 4) * 0x1_0000_0000;

// A directory up to this size is read in one piece; a bigger one through windows of WINDOW.
const WHOLE_DIRECTORY = 64 * 1024 * 1024;
const latin1 = new TextDecoder('latin1');

/**
 * Every record of the central directory, ZIP64 values applied. `window` sets the read-ahead
 * (by default the whole directory up to 64 MiB, else 1 MiB windows).
 */
export async function readDirectory(src: RangeSource, o: { window?: number } = {}): Promise<ZipRecord[]> {
  const tailLen = Math.min(src.size, TAIL_BYTES);
  if (tailLen < 22) throw new Error(notZipText());
  const tailAt = src.size - tailLen;
  const tail = await src.read(tailAt, tailLen);
  let e = -1;
  for (let i = tail.length - 22; i >= 0; i--)
    if (tail[i] === 0x50 && u32(tail, i) === 0x06054b50) {
      e = i;
      break;
    }
  if (e < 0) throw new Error(notZipText());
  let count = u16(tail, e + 10);
  let dirSize = u32(tail, e + 12);
  let dirOff = u32(tail, e + 16);
  if (count === 0xffff || dirSize === 0xffffffff || dirOff === 0xffffffff) {
    const loc = e - 20;
    let locBytes: Uint8Array | null = null;
    if (loc >= 0) locBytes = tail.subarray(loc, loc + 20);
    else if (tailAt + loc >= 0) locBytes = await src.read(tailAt + loc, 20);
    if (locBytes && locBytes.length === 20 && u32(locBytes, 0) === 0x07064b50) {
      const at = u64(locBytes, 8);
      const rec = await src.read(at, 56);
      if (rec.length === 56 && u32(rec, 0) === 0x06064b50) {
        count = u64(rec, 32);
        dirSize = u64(rec, 40);
        dirOff = u64(rec, 48);
      }
    }
  }
  const end = dirOff + dirSize;
  if (end > src.size) throw new Error(notZipText());
  const window = o.window ?? (dirSize <= WHOLE_DIRECTORY ? dirSize : WINDOW);
  const out: ZipRecord[] = [];
  let buf: Uint8Array = new Uint8Array(0);
  // The window as text, one character per byte, decoded once: plain ASCII names are cut from it.
  let text = '';
  let bufAt = dirOff;
  let pos = dirOff;
  // Whether `n` bytes at `pos` are in the window, reading the next window when they are not.
  const refill = async (n: number): Promise<boolean> => {
    if (pos + n > end) return false;
    bufAt = pos;
    buf = await src.read(pos, Math.min(end - pos, Math.max(n, window)));
    text = latin1.decode(buf);
    return buf.length >= n;
  };
  for (let k = 0; k < count; k++) {
    if (pos + 46 > bufAt + buf.length && !(await refill(46))) break;
    let h = pos - bufAt;
    if (u32(buf, h) !== 0x02014b50) break;
    const nameLen = u16(buf, h + 28);
    const extraLen = u16(buf, h + 30);
    const commentLen = u16(buf, h + 32);
    const len = 46 + nameLen + extraLen + commentLen;
    if (pos + len > bufAt + buf.length) {
      if (!(await refill(len))) break;
      h = 0;
    }
    const at = h + 46;
    let ascii = true;
    for (let i = at; i < at + nameLen; i++)
      if (buf[i]! >= 0x80) {
        ascii = false;
        break;
      }
    const r: ZipRecord = {
      name: ascii ? text.slice(at, at + nameLen) : decodeName(buf.subarray(at, at + nameLen)),
      flags: u16(buf, h + 8),
      method: u16(buf, h + 10),
      time: u16(buf, h + 12),
      date: u16(buf, h + 14),
      crc: u32(buf, h + 16),
      csize: u32(buf, h + 20),
      size: u32(buf, h + 24),
      hoff: u32(buf, h + 42),
      madeBy: u16(buf, h + 4),
      extAttr: u32(buf, h + 38),
      isDir: nameLen > 0 && buf[at + nameLen - 1] === 0x2f,
    };
    if (r.size === 0xffffffff || r.csize === 0xffffffff || r.hoff === 0xffffffff) {
      const extra = buf.subarray(at + nameLen, at + nameLen + extraLen);
      for (let x = 0; x + 4 <= extra.length; ) {
        const id = u16(extra, x);
        const xlen = u16(extra, x + 2);
        if (id === 1) {
          let f = x + 4;
          const stop = Math.min(extra.length, x + 4 + xlen);
          for (const key of ['size', 'csize', 'hoff'] as const)
            if (r[key] === 0xffffffff && f + 8 <= stop) {
              r[key] = u64(extra, f);
              f += 8;
            }
          break;
        }
        x += 4 + xlen;
      }
    }
    pos += len;
    out.push(r);
  }
  return out;
}

/** Where an entry's data begins, from its local header. */
export async function dataOffset(src: RangeSource, hoff: number): Promise<number> {
  const h = await src.read(hoff, 30);
  if (h.length < 30 || u32(h, 0) !== 0x04034b50) throw new Error(cannotExtractText());
  return hoff + 30 + u16(h, 26) + u16(h, 28);
}

const canWork = () => typeof Worker !== 'undefined';

/**
 * Inflates raw Deflate into exactly `size` bytes and checks the CRC-32: a longer stream is
 * stopped at the declared size, and any mismatch is "Cannot extract entry".
 */
export async function inflateChecked(comp: Uint8Array, size: number, crc: number, worker = canWork() && size > WORKER_FROM): Promise<Uint8Array> {
  const { AsyncInflate, Inflate } = await fflate();
  return new Promise((resolve, reject) => {
    const out = new Uint8Array(size);
    let at = 0;
    let failed = false;
    const fail = () => {
      if (failed) return;
      failed = true;
      reject(new Error(cannotExtractText()));
    };
    const take = (chunk: Uint8Array, final: boolean): boolean => {
      if (at + chunk.length > size) return false;
      out.set(chunk, at);
      at += chunk.length;
      if (final) {
        if (at !== size || crc32(out) !== crc) fail();
        else resolve(out);
      }
      return true;
    };
    try {
      if (worker) {
        const d = new AsyncInflate();
        d.ondata = (err, chunk, final) => {
          if (failed) return;
          if (err || !take(chunk, final)) {
            d.terminate();
            fail();
          }
        };
        // The worker takes over the buffer it is given: a copy, so the archive in memory stays whole.
        d.push(comp.slice(), true);
      } else {
        const d = new Inflate((chunk, final) => {
          if (!take(chunk, final)) throw new Error('over');
        });
        d.push(comp, true);
        if (!failed && at !== size) fail();
      }
    } catch {
      fail();
    }
  });
}

/** The bytes of one entry, from its stored or deflated data, checked. */
export async function extractRecord(src: RangeSource, r: ZipRecord, dataOff?: number): Promise<Uint8Array> {
  if (r.flags & 1 || (r.method !== 0 && r.method !== 8)) throw new Error(cannotExtractText());
  if (r.size === 0 && r.csize <= 2) return new Uint8Array(0);
  const at = dataOff ?? (await dataOffset(src, r.hoff));
  const comp = await src.read(at, r.csize);
  if (comp.length < r.csize) throw new Error(cannotExtractText());
  if (r.method === 0) {
    const data = comp.subarray(0, r.size);
    if (data.length !== r.size || crc32(data) !== r.crc) throw new Error(cannotExtractText());
    // A copy: the caller may hand the bytes on (a transfer detaches them), and they must not be
    // a view of the archive held in memory.
    return data.slice();
  }
  return inflateChecked(comp, r.size, r.crc);
}

// --- writing --------------------------------------------------------------------------

/** An entry copied over as it stands: data, method, CRC, sizes and host attributes. */
export interface RawEntry {
  method: number;
  crc: number;
  csize: number;
  size: number;
  madeBy: number;
  extAttr: number;
  data: () => Promise<Uint8Array>;
}

export interface ZipInput {
  name: string;
  dir: boolean;
  mtime: number;
  size: number;
  read?: () => Promise<Uint8Array>;
  raw?: RawEntry;
}

export interface ZipWriteOptions {
  cancelled?: () => boolean;
  onFile?: (e: ZipInput, index: number) => void;
  onBytes?: (n: number) => void;
  now?: number;
  /** Whether big files are compressed in background workers (default: when the page can start them). */
  worker?: boolean;
  /** Whether the platform's Deflate stream is used (default: where there is one), else fflate's coder. */
  platform?: boolean;
}

const FOUR_GIB = 0x1_0000_0000;
const enc = new TextEncoder();

export const tooManyText = (n: number) =>
  translate('A zip archive holds at most 65,535 entries; this one would have {n}.', { n: n.toLocaleString('en-US') });
export const tooLargeText = () => translate('A zip archive made here must stay below 4 GiB in every size and offset.');

// What the archive would at least take if every file went in stored: the early refusal.
function checkLimits(entries: readonly ZipInput[]): void {
  if (entries.length > 0xffff) throw new Error(tooManyText(entries.length));
  let total = 22;
  for (const e of entries) {
    const n = enc.encode(e.dir && !e.name.endsWith('/') ? e.name + '/' : e.name).length;
    const size = e.dir ? 0 : (e.raw?.csize ?? e.size);
    if (!e.dir && (e.size >= FOUR_GIB || size >= FOUR_GIB)) throw new Error(tooLargeText());
    total += 30 + n + size + 16 + 46 + n;
  }
  if (total >= FOUR_GIB) throw new Error(tooLargeText());
}

const isAscii = (s: string) => /^[\x00-\x7f]*$/.test(s);

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// Entries are read and deflated ahead of the one being written, so that the pool's workers all
// have work; the entries ahead may hold this many bytes of files between them (one at least).
const AHEAD_BYTES = 64 * 1024 * 1024;

// One entry's reading and coding, which may run ahead of the writing: its output waits here in
// order until the writer takes it.
class EntryWork {
  method = -1;
  crc = 0;
  size = 0;
  settled = false;
  error: unknown = null;
  private parts: Uint8Array[] = [];
  private unreported = 0;
  private report: ((n: number) => void) | null = null;
  private wake: (() => void) | null = null;

  push(b: Uint8Array): void {
    if (!b.length) return;
    this.parts.push(b);
    this.poke();
  }
  fed(n: number): void {
    if (this.report) this.report(n);
    else this.unreported += n;
  }
  /** From now on fed bytes are reported at once; those fed before are reported now. */
  current(report: (n: number) => void): void {
    this.report = report;
    if (this.unreported) report(this.unreported);
    this.unreported = 0;
  }
  end(error: unknown = null): void {
    this.settled = true;
    this.error = error;
    this.poke();
  }
  known(): void {
    this.poke();
  }
  take(): Uint8Array[] {
    const p = this.parts;
    this.parts = [];
    return p;
  }
  /** Waits for more output, the end, or `ms` at most. */
  next(ms: number): Promise<void> {
    if (this.parts.length || this.settled) return Promise.resolve();
    return new Promise<void>((r) => {
      const t = setTimeout(r, ms);
      this.wake = () => {
        clearTimeout(t);
        r();
      };
    });
  }
  private poke(): void {
    const w = this.wake;
    this.wake = null;
    w?.();
  }
}

interface Coding {
  platform: boolean;
  worker: boolean;
  cancelTest: () => void;
}

async function runEntry(w: EntryWork, e: ZipInput, name: string, c: Coding): Promise<void> {
  if (e.dir) {
    w.method = 0;
    return;
  }
  if (e.raw) {
    const raw = await e.raw.data();
    w.method = e.raw.method;
    w.crc = e.raw.crc;
    w.size = e.raw.size;
    w.known();
    w.push(raw);
    w.fed(e.raw.size);
    return;
  }
  const data = e.read ? await e.read() : new Uint8Array(0);
  const size = data.length;
  w.method = storedByName(name, size) ? 0 : 8;
  w.size = size;
  w.known();
  const sink = (b: Uint8Array) => w.push(b);
  const inWorker = w.method === 8 && c.worker && size > WORKER_FROM;
  const job = inWorker ? deflatePool().job(sink, c.platform) : null;
  const coder = w.method === 8 && !job ? (c.platform ? platformDeflate(sink) : scriptDeflate(sink, (await fflate()).Deflate)) : null;
  let crc = 0;
  for (let at = 0; ; at += PIECE) {
    c.cancelTest();
    const piece = data.subarray(at, Math.min(size, at + PIECE));
    const last = at + PIECE >= size;
    if (job) job.push(piece, last);
    else {
      crc = crc32(piece, crc);
      if (coder) coder.push(piece, last);
      else w.push(piece);
    }
    w.fed(piece.length);
    if (last) break;
    await sleep(0);
  }
  if (job) crc = await job.finished();
  else if (coder) await coder.finished();
  w.crc = crc;
}

/** The archive's bytes in order, as they are made: local records, then the directory. */
export async function* zipChunks(entries: readonly ZipInput[], o: ZipWriteOptions = {}): AsyncGenerator<Uint8Array> {
  checkLimits(entries);
  const now = o.now ?? Date.now();
  const cancelTest = () => {
    if (o.cancelled?.()) throw new CancelError();
  };
  const coding: Coding = { platform: o.platform ?? hasPlatformDeflate(), worker: o.worker ?? canWork(), cancelTest };
  const names = entries.map((e) => (e.dir && !e.name.endsWith('/') ? e.name + '/' : e.name));
  const weight = (e: ZipInput) => (e.dir ? 0 : (e.raw?.csize ?? e.size));
  const works: (EntryWork | undefined)[] = [];
  let started = 0;
  let ahead = 0;
  // Reading ahead pays where the coding runs beside the page (workers, or the platform's
  // stream off its thread). Three entries keep three CPUs busy and leave the page's other
  // requests a connection of the few a browser opens to one server.
  const depth = coding.worker || coding.platform ? 3 : 1;
  const startUpTo = (i: number) => {
    while (started < entries.length && (started <= i || (started - i < depth && ahead + weight(entries[started]!) <= AHEAD_BYTES))) {
      const e = entries[started]!;
      const w = new EntryWork();
      works[started] = w;
      ahead += weight(e);
      runEntry(w, e, names[started]!, coding).then(
        () => w.end(),
        (err: unknown) => w.end(err),
      );
      started++;
    }
  };
  const noBytes = () => {};
  const central: Uint8Array[] = [];
  let offset = 0;
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i]!;
    cancelTest();
    startUpTo(i);
    o.onFile?.(e, i);
    const w = works[i]!;
    w.current(o.onBytes ?? noBytes);
    const name = names[i]!;
    const nameBytes = enc.encode(name);
    const { date, time } = msToDos(entryTime(e.mtime, now));
    const flags = 0x0008 | (isAscii(name) ? 0 : 0x0800);
    while (w.method < 0 && !w.settled) {
      cancelTest();
      await w.next(WAIT_MS);
    }
    if (w.error) throw w.error;
    const method = w.method;
    const local = new Uint8Array(30 + nameBytes.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    lv.setUint16(4, 20, true);
    lv.setUint16(6, flags, true);
    lv.setUint16(8, method, true);
    lv.setUint16(10, time, true);
    lv.setUint16(12, date, true);
    lv.setUint16(26, nameBytes.length, true);
    local.set(nameBytes, 30);
    const hoff = offset;
    yield local;
    offset += local.length;
    let csize = 0;
    for (;;) {
      for (const b of w.take()) {
        csize += b.length;
        yield b;
      }
      if (w.settled) {
        if (w.error) throw w.error;
        const rest = w.take();
        if (!rest.length) break;
        for (const b of rest) {
          csize += b.length;
          yield b;
        }
        break;
      }
      cancelTest();
      await w.next(WAIT_MS);
    }
    works[i] = undefined;
    ahead -= weight(e);
    offset += csize;
    if (offset + 16 >= FOUR_GIB) throw new Error(tooLargeText());
    const dd = new Uint8Array(16);
    const dv = new DataView(dd.buffer);
    dv.setUint32(0, 0x08074b50, true);
    if (!e.dir) {
      dv.setUint32(4, w.crc, true);
      dv.setUint32(8, csize, true);
      dv.setUint32(12, w.size, true);
    }
    yield dd;
    offset += 16;
    const c = new Uint8Array(46 + nameBytes.length);
    const cv = new DataView(c.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(4, e.raw && !e.dir ? e.raw.madeBy : 20, true);
    cv.setUint16(6, 20, true);
    cv.setUint16(8, flags, true);
    cv.setUint16(10, method, true);
    cv.setUint16(12, time, true);
    cv.setUint16(14, date, true);
    cv.setUint32(16, w.crc, true);
    cv.setUint32(20, csize, true);
    cv.setUint32(24, w.size, true);
    cv.setUint16(28, nameBytes.length, true);
    cv.setUint32(38, e.raw && !e.dir ? e.raw.extAttr : 0, true);
    cv.setUint32(42, hoff, true);
    c.set(nameBytes, 46);
    central.push(c);
  }
  let dirSize = 0;
  for (const c of central) {
    dirSize += c.length;
    yield c;
  }
  if (offset + dirSize + 22 >= FOUR_GIB) throw new Error(tooLargeText());
  const end = new Uint8Array(22);
  const ev = new DataView(end.buffer);
  ev.setUint32(0, 0x06054b50, true);
  ev.setUint16(8, entries.length, true);
  ev.setUint16(10, entries.length, true);
  ev.setUint32(12, dirSize, true);
  ev.setUint32(16, offset, true);
  yield end;
}

export async function collect(chunks: AsyncIterable<Uint8Array>): Promise<Uint8Array> {
  const parts: Uint8Array[] = [];
  let n = 0;
  for await (const c of chunks) {
    parts.push(c);
    n += c.length;
  }
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** The whole archive, as a blob of type application/zip. */
export async function writeZip(entries: readonly ZipInput[], o: ZipWriteOptions = {}): Promise<Blob> {
  const bytes = await collect(zipChunks(entries, o));
  return new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'application/zip' });
}

// --- the editable archive ----------------------------------------------------------------

interface EditNode extends TreeNode {
  rec?: ZipRecord;
  data?: Uint8Array;
}

const byUnits = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** An archive of up to 256 MiB held in memory, changed in memory and written back whole on flush. */
export class ZipEditFs extends ArchiveTree<EditNode> {
  orig: Uint8Array = new Uint8Array(0);
  dirty = false;
  /** Encrypted entries or methods other than stored and Deflate: nothing may change. */
  readOnly = false;
  private hidden: ZipRecord[] = [];

  private constructor(
    id: string,
    label: string,
    private readonly writeBack: (bytes: Uint8Array) => Promise<void>,
  ) {
    super(id, label);
  }

  protected folderNode(): EditNode {
    return { isDir: true, size: 0, mtime: 0 };
  }

  static async open(id: string, label: string, file: FileObject, writeBack: (bytes: Uint8Array) => Promise<void>): Promise<ZipEditFs> {
    const fs = new ZipEditFs(id, label, writeBack);
    await fs.index(file.bytes ?? new Uint8Array(await file.arrayBuffer()));
    return fs;
  }

  private async index(bytes: Uint8Array): Promise<void> {
    const recs = await readDirectory(memorySource(bytes));
    this.orig = bytes;
    this.nodes.clear();
    this.kids.clear();
    this.kids.set('', new Set());
    this.hidden = [];
    this.readOnly = false;
    for (const r of recs) {
      if (r.flags & 1 || (r.method !== 0 && r.method !== 8)) this.readOnly = true;
      const parts = safeParts(r.name, false);
      if (!parts) {
        this.hidden.push(r);
        continue;
      }
      this.add(parts, { isDir: r.isDir, size: r.isDir ? 0 : r.size, mtime: dosToMs(r.date, r.time), rec: r });
    }
  }

  private guard(): void {
    if (this.readOnly) throw new Error(readOnlyText());
  }

  async read(path: Path): Promise<FileObject> {
    const n = this.node(path);
    if (!n || n.isDir) throw new Error(notFoundText());
    const name = path[path.length - 1]!;
    const bytes = n.data ? n.data.slice() : n.rec ? await extractRecord(memorySource(this.orig), n.rec) : null;
    if (!bytes) throw new Error(cannotExtractText());
    return fileObject(name, bytes, n.mtime || Date.now());
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    return (await this.read(path)).bytes.subarray(0, count);
  }

  override async write(path: Path, file: FileObject): Promise<void> {
    this.guard();
    const n = this.node(path);
    if (n?.isDir) throw new Error(translate('"{name}" is a folder', { name: path[path.length - 1] ?? '' }));
    const bytes = file.bytes ?? new Uint8Array(await file.arrayBuffer());
    this.add(path, { isDir: false, size: bytes.length, mtime: file.lastModified || Date.now(), data: bytes });
    this.dirty = true;
  }

  override async mkdir(path: Path): Promise<void> {
    this.guard();
    if (!path.length) return;
    const n = this.node(path);
    if (n && !n.isDir) throw new Error(translate('A file with this name exists'));
    if (n) return;
    this.add(path, { isDir: true, size: 0, mtime: Date.now() });
    this.dirty = true;
  }

  // Takes a node and everything below it out; answers them by their path under it.
  private takeOut(key: string): Map<string, EditNode> {
    const taken = new Map<string, EditNode>();
    for (const [k, v] of [...this.nodes])
      if (k === key || k.startsWith(key + '/')) {
        taken.set(k.slice(key.length), v);
        this.nodes.delete(k);
        this.kids.delete(k);
      }
    const cut = key.lastIndexOf('/');
    this.kids.get(cut < 0 ? '' : key.slice(0, cut))?.delete(key.slice(cut + 1));
    return taken;
  }

  override async rename(from: Path, to: Path): Promise<boolean> {
    this.guard();
    if (!from.length || !to.length) return false;
    const a = from.join('/');
    const b = to.join('/');
    if (a === b || !this.nodes.has(a) || this.nodes.has(b) || b.startsWith(a + '/')) return false;
    const taken = this.takeOut(a);
    const order = [...taken.keys()].sort(byUnits);
    for (const rel of order) this.add((b + rel).split('/'), taken.get(rel)!);
    this.dirty = true;
    return true;
  }

  override async remove(path: Path): Promise<void> {
    this.guard();
    const key = path.join('/');
    if (!key || !this.nodes.has(key)) return;
    this.takeOut(key);
    this.dirty = true;
  }

  async flush(): Promise<void> {
    if (!this.dirty) return;
    const src = memorySource(this.orig);
    const raw = (r: ZipRecord): RawEntry => ({
      method: r.method,
      crc: r.crc,
      csize: r.csize,
      size: r.size,
      madeBy: r.madeBy,
      extAttr: r.extAttr,
      data: async () => {
        const at = await dataOffset(src, r.hoff);
        const d = await src.read(at, r.csize);
        if (d.length < r.csize) throw new Error(cannotExtractText());
        return d;
      },
    });
    const entries: ZipInput[] = [];
    for (const key of [...this.nodes.keys()].sort(byUnits)) {
      const n = this.nodes.get(key)!;
      const e: ZipInput = { name: key, dir: n.isDir, mtime: n.mtime, size: n.size };
      if (!n.isDir) {
        if (n.data) {
          const d = n.data;
          e.read = async () => d;
        } else if (n.rec) e.raw = raw(n.rec);
      } else if (n.rec) e.raw = undefined;
      entries.push(e);
    }
    // Entries whose names are not shown are carried over unchanged rather than lost.
    for (const r of this.hidden) entries.push({ name: r.name, dir: r.isDir, mtime: dosToMs(r.date, r.time), size: r.size, ...(r.isDir ? {} : { raw: raw(r) }) });
    const bytes = await collect(zipChunks(entries));
    await this.writeBack(bytes);
    await this.index(bytes);
    this.dirty = false;
  }
}

// --- the lazy archive -------------------------------------------------------------------

interface LazyNode extends TreeNode {
  rec?: ZipRecord;
  dataOff?: number;
}

interface UnpackingDrive {
  unpackDeflated?(arc: Path, entry: { offset: number; csize: number; method: number; mtime: number }, target: Vfs, to: Path, o: TransferOptions): Promise<boolean>;
}

/** A read-only archive read piece by piece through ranged reads, ZIP64 included. */
export class ZipLazyFs extends ArchiveTree<LazyNode> {
  private constructor(
    id: string,
    label: string,
    readonly src: RangeSource,
    readonly host: Vfs | null,
    readonly arc: Path | null,
  ) {
    super(id, label);
  }

  protected folderNode(): LazyNode {
    return { isDir: true, size: 0, mtime: 0 };
  }

  static async open(id: string, label: string, src: RangeSource, host: Vfs | null = null, arc: Path | null = null): Promise<ZipLazyFs> {
    const fs = new ZipLazyFs(id, label, src, host, arc);
    for (const r of await readDirectory(src)) {
      const parts = safeParts(r.name, true);
      if (parts) fs.add(parts, { isDir: r.isDir, size: r.isDir ? 0 : r.size, mtime: dosToMs(r.date, r.time), rec: r });
    }
    return fs;
  }

  private file(path: Path): LazyNode & { rec: ZipRecord } {
    const n = this.node(path);
    if (!n || n.isDir || !n.rec) throw new Error(notFoundText());
    return n as LazyNode & { rec: ZipRecord };
  }

  private async offsetOf(n: LazyNode & { rec: ZipRecord }): Promise<number> {
    if (n.dataOff === undefined) n.dataOff = await dataOffset(this.src, n.rec.hoff);
    return n.dataOff;
  }

  async read(path: Path): Promise<FileObject> {
    const n = this.file(path);
    const name = path[path.length - 1]!;
    if (n.rec.flags & 1) throw new Error(cannotExtractText());
    if (n.size === 0) return fileObject(name, new Uint8Array(0), n.mtime || Date.now());
    const bytes = await extractRecord(this.src, n.rec, await this.offsetOf(n));
    return fileObject(name, bytes, n.mtime || Date.now());
  }

  async *readStream(path: Path, o: { cancelled?: () => boolean; allowUnbounded?: boolean } = {}): AsyncIterable<Uint8Array> {
    const n = this.file(path);
    const r = n.rec;
    if (r.flags & 1) throw new Error(cannotExtractText());
    if (n.size === 0) return;
    if (r.method === 8 && n.size > INFLATE_LIMIT && !o.allowUnbounded) throw new Error(tooBigText(path[path.length - 1]!, n.size));
    if (r.method !== 0 && r.method !== 8) throw new Error(cannotExtractText());
    const at = await this.offsetOf(n);
    if (r.method === 8 && typeof DecompressionStream === 'undefined') {
      yield (await this.read(path)).bytes;
      return;
    }
    let crc = 0;
    let total = 0;
    const check = (chunk: Uint8Array) => {
      total += chunk.length;
      if (total > r.size) throw new Error(cannotExtractText());
      crc = crc32(chunk, crc);
    };
    if (r.method === 0) {
      for (let p = 0; p < r.size; p += PIECE) {
        if (o.cancelled?.()) throw new CancelError();
        const want = Math.min(PIECE, r.size - p);
        const chunk = await this.src.read(at + p, want);
        if (chunk.length < want) throw new Error(cannotExtractText());
        check(chunk);
        if (total === r.size && crc !== r.crc) throw new Error(cannotExtractText());
        yield chunk;
      }
      return;
    }
    const ds = new DecompressionStream('deflate-raw');
    const writer = ds.writable.getWriter();
    const reader = ds.readable.getReader();
    let feedError: unknown = null;
    const feed = (async () => {
      try {
        for (let p = 0; p < r.csize; p += PIECE) {
          if (o.cancelled?.()) throw new CancelError();
          const want = Math.min(PIECE, r.csize - p);
          const chunk = await this.src.read(at + p, want);
          if (chunk.length < want) throw new Error(cannotExtractText());
          await writer.write(chunk as Uint8Array<ArrayBuffer>);
        }
        await writer.close();
      } catch (e) {
        feedError = e;
        await writer.abort(e).catch(() => {});
      }
    })();
    try {
      for (;;) {
        let step: ReadableStreamReadResult<Uint8Array>;
        try {
          step = await reader.read();
        } catch {
          if (feedError) throw feedError;
          throw new Error(cannotExtractText());
        }
        if (step.done) break;
        check(step.value);
        // The last piece is held back until the check passes, so a bad entry writes nothing whole.
        if (total === r.size && crc !== r.crc) throw new Error(cannotExtractText());
        yield step.value;
      }
      await feed;
      if (feedError) throw feedError;
      if (total !== r.size || crc !== r.crc) throw new Error(cannotExtractText());
    } finally {
      reader.cancel().catch(() => {});
    }
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    const n = this.file(path);
    const r = n.rec;
    const want = Math.min(count, n.size);
    if (r.flags & 1 || (r.method !== 0 && r.method !== 8)) throw new Error(cannotExtractText());
    if (r.method === 0) return this.src.read(await this.offsetOf(n), want);
    if (n.size <= 8 * 1024 * 1024) return (await this.read(path)).bytes.subarray(0, want);
    const parts: Uint8Array[] = [];
    let got = 0;
    for await (const c of this.readStream(path, { allowUnbounded: true })) {
      parts.push(c);
      got += c.length;
      if (got >= want) break;
    }
    const out = new Uint8Array(Math.min(got, want));
    let at = 0;
    for (const p of parts) {
      const take = p.subarray(0, out.length - at);
      out.set(take, at);
      at += take.length;
      if (at >= out.length) break;
    }
    return out;
  }

  async pipeTo(path: Path, target: Vfs, to: Path, o: TransferOptions & { mtime?: number } = {}): Promise<boolean> {
    const n = this.file(path);
    const r = n.rec;
    if (r.flags & 1) return false;
    const host = this.host as (Vfs & UnpackingDrive) | null;
    if (host && this.arc && typeof host.unpackDeflated === 'function' && (r.method === 0 || r.method === 8)) {
      const entry = { offset: await this.offsetOf(n), csize: r.csize, method: r.method, mtime: n.mtime };
      if (await host.unpackDeflated(this.arc, entry, target, to, o)) return true;
    }
    if (r.method === 8 && n.size > INFLATE_LIMIT) throw new Error(tooBigText(path[path.length - 1]!, n.size));
    return false;
  }
}

export type { FsEntry };
