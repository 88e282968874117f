// TAR and GZIP in the page: the header parser (octal and base-256 numbers, checksums, long
// names, pax records), the in-memory and the lazy TAR file system, gunzip of every member
// with its checks, and the ustar writer with pax path records.
import { fflate } from './deflate_lib';
import { CancelError } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import { ArchiveTree, safeParts, type TreeNode } from './archive_tree';
import { crc32 } from './crc32';
import { collect, notFoundText, type RangeSource } from './zip';
import { fileObject, type FileObject, type Path } from './vfs';

export const notTarText = () => translate('Not a valid tar archive');
export const notGzipText = () => translate('Not a valid gzip file');
export const GUNZIP_LIMIT = 1024 * 1024 * 1024;
const LAZY_WINDOW = 262_144;
const STREAM_CHUNK = 8 * 1024 * 1024;
const dec = new TextDecoder();
const enc = new TextEncoder();

// --- GZIP -----------------------------------------------------------------------------

export const isGzip = (b: Uint8Array) => b.length >= 2 && b[0] === 0x1f && b[1] === 0x8b;

/** Every member of a GZIP file, each checked against its CRC-32 and length; at most 1 GiB out. */
export async function gunzip(bytes: Uint8Array, limit = GUNZIP_LIMIT): Promise<Uint8Array> {
  const { Gunzip } = await fflate();
  const chunks: Uint8Array[] = [];
  let total = 0;
  const ends: number[] = [];
  const starts = [0];
  let over = false;
  const g = new Gunzip();
  g.ondata = (c) => {
    total += c.length;
    if (total > limit) {
      over = true;
      throw new Error('over');
    }
    if (c.length) chunks.push(c);
  };
  g.onmember = (offset) => {
    ends.push(total);
    starts.push(offset);
  };
  try {
    g.push(bytes, true);
  } catch {
    if (over) throw new Error(translate('The unpacked data is larger than 1 GiB: too big to open here.'));
    throw new Error(notGzipText());
  }
  ends.push(total);
  const out = new Uint8Array(total);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  let from = 0;
  for (let m = 0; m < ends.length; m++) {
    const trailerEnd = m + 1 < starts.length ? starts[m + 1]! : bytes.length;
    if (trailerEnd - 8 < starts[m]!) throw new Error(notGzipText());
    const v = new DataView(bytes.buffer, bytes.byteOffset + trailerEnd - 8, 8);
    const part = out.subarray(from, ends[m]);
    if (crc32(part) !== v.getUint32(0, true) || part.length % 0x1_0000_0000 !== v.getUint32(4, true)) throw new Error(notGzipText());
    from = ends[m]!;
  }
  return out;
}

/** Raw Deflate at level 6 of a whole buffer. */
export async function deflateRaw(data: Uint8Array): Promise<Uint8Array> {
  const { Deflate } = await fflate();
  const parts: Uint8Array[] = [];
  let n = 0;
  const d = new Deflate({ level: 6 }, (c) => {
    parts.push(c);
    n += c.length;
  });
  d.push(data, true);
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** One GZIP member: no flags, the packing time, OS 3. */
export async function gzipMember(data: Uint8Array, mtimeSeconds: number): Promise<Uint8Array> {
  const body = await deflateRaw(data);
  const out = new Uint8Array(10 + body.length + 8);
  out.set([0x1f, 0x8b, 8, 0], 0);
  const v = new DataView(out.buffer);
  v.setUint32(4, mtimeSeconds >>> 0, true);
  out[8] = 0;
  out[9] = 3;
  out.set(body, 10);
  v.setUint32(10 + body.length, crc32(data), true);
  v.setUint32(14 + body.length, data.length % 0x1_0000_0000, true);
  return out;
}

// --- parsing --------------------------------------------------------------------------

function textField(b: Uint8Array, at: number, len: number): string {
  let end = at;
  while (end < at + len && b[end] !== 0) end++;
  return dec.decode(b.subarray(at, end));
}

/** A numeric field: base-256 when its top bit is set, else trimmed octal; nothing readable is 0. */
export function numField(b: Uint8Array, at: number, len: number): number {
  if (b[at]! & 0x80) {
    if (b[at]! & 0x40) throw new Error(notTarText());
    let v = b[at]! & 0x7f;
    for (let i = 1; i < len; i++) {
      v = v * 256 + b[at + i]!;
      if (v > Number.MAX_SAFE_INTEGER) throw new Error(notTarText());
    }
    return v;
  }
  const t = textField(b, at, len).trim();
  if (!/^[0-7]+$/.test(t)) return 0;
  return parseInt(t, 8);
}

export function checksumOk(h: Uint8Array): boolean {
  let sum = 0;
  for (let i = 0; i < 512; i++) sum += i >= 148 && i < 156 ? 32 : h[i]!;
  return numField(h, 148, 8) === sum;
}

export const isUstar = (b: Uint8Array) => b.length >= 262 && dec.decode(b.subarray(257, 262)) === 'ustar';

/** The records of a pax header, key to value. */
export function paxRecords(data: Uint8Array): Map<string, string> {
  const out = new Map<string, string>();
  let p = 0;
  while (p < data.length) {
    let sp = p;
    while (sp < data.length && data[sp] !== 0x20) sp++;
    if (sp >= data.length) break;
    const len = Number(dec.decode(data.subarray(p, sp)));
    if (!Number.isInteger(len) || len <= 0 || p + len > data.length) break;
    const rec = dec.decode(data.subarray(sp + 1, p + len - 1));
    const eq = rec.indexOf('=');
    if (eq > 0) out.set(rec.slice(0, eq), rec.slice(eq + 1));
    p += len;
  }
  return out;
}

export interface TarNode extends TreeNode {
  offset?: number;
  /** A hard link's target path, or "" for a symbolic link. */
  link?: string;
}

interface BlockReader {
  length: number;
  block(at: number, len: number): Promise<Uint8Array>;
  /** How far ahead the next reads may look. */
  hint?(bigEntry: boolean): void;
}

const isZeros = (b: Uint8Array) => b.every((x) => x === 0);

async function parseTar(r: BlockReader, add: (parts: string[], n: TarNode) => void): Promise<void> {
  let p = 0;
  let longName: string | null = null;
  let pax: Map<string, string> | null = null;
  while (p + 512 <= r.length) {
    const h = await r.block(p, 512);
    if (h.length < 512 || isZeros(h)) return;
    if (!checksumOk(h)) throw new Error(notTarText());
    const size = numField(h, 124, 12);
    const type = h[156] === 0 ? '0' : String.fromCharCode(h[156]!);
    const dataAt = p + 512;
    const next = dataAt + Math.ceil(size / 512) * 512;
    if (type === 'L' || type === 'x') {
      if (dataAt + size > r.length) throw new Error(notTarText());
      const data = await r.block(dataAt, size);
      if (type === 'L') longName = textField(data, 0, data.length);
      else pax = paxRecords(data);
      p = next;
      continue;
    }
    if (type === 'g') {
      p = next;
      continue;
    }
    let name = pax?.get('path') ?? longName ?? null;
    if (name === null) {
      const prefix = isUstar(h) ? textField(h, 345, 155) : '';
      name = (prefix ? prefix + '/' : '') + textField(h, 0, 100);
    }
    let entrySize = size;
    let skipTo = next;
    const paxSize = pax?.get('size');
    if (paxSize !== undefined) {
      if (!/^\d+$/.test(paxSize.trim())) throw new Error(notTarText());
      entrySize = Number(paxSize.trim());
      if (!Number.isSafeInteger(entrySize) || dataAt + entrySize > r.length) throw new Error(notTarText());
      skipTo = dataAt + Math.ceil(entrySize / 512) * 512;
    }
    let mtime = numField(h, 136, 12) * 1000;
    const paxTime = pax?.get('mtime');
    if (paxTime !== undefined && Number.isFinite(Number(paxTime))) mtime = Math.round(Number(paxTime) * 1000);
    const linkName = pax?.get('linkpath') ?? textField(h, 157, 100);
    longName = null;
    pax = null;
    const parts = safeParts(name, true);
    if (parts && '01257'.includes(type)) {
      const isDir = type === '5' || name.endsWith('/');
      const node: TarNode = { isDir, size: isDir || type === '1' || type === '2' ? 0 : entrySize, mtime, offset: dataAt };
      if (type === '1') node.link = (safeParts(linkName, true) ?? []).join('/') || '\0';
      if (type === '2') node.link = '';
      add(parts, node);
    }
    r.hint?.(entrySize > LAZY_WINDOW);
    p = skipTo;
  }
}

// --- the file system --------------------------------------------------------------------

const linkText = (name: string) => translate('"{name}" is a link: skipped.', { name });

export class TarFs extends ArchiveTree<TarNode> {
  private data: Uint8Array | null = null;
  private src: RangeSource | null = null;

  protected folderNode(): TarNode {
    return { isDir: true, size: 0, mtime: 0 };
  }

  /** The whole archive in memory, gunzipped when it is GZIP; a GZIP without TAR is one file. */
  static async open(id: string, label: string, file: FileObject): Promise<TarFs> {
    const fs = new TarFs(id, label);
    let bytes = file.bytes ?? new Uint8Array(await file.arrayBuffer());
    const zipped = isGzip(bytes);
    if (zipped) bytes = await gunzip(bytes);
    fs.data = bytes;
    if (isUstar(bytes)) {
      await parseTar({ length: bytes.length, block: async (a, l) => bytes.subarray(a, a + l) }, (p, n) => fs.add(p, n));
    } else if (zipped) {
      const name = label.replace(/\.gz$/i, '') || 'file';
      fs.add([name], { isDir: false, size: bytes.length, mtime: file.lastModified || 0, offset: 0 });
    } else throw new Error(notTarText());
    return fs;
  }

  /** A plain TAR on a drive, listed through ranged reads of the headers only. */
  static async openLazy(id: string, label: string, src: RangeSource): Promise<TarFs> {
    const fs = new TarFs(id, label);
    fs.src = src;
    const head = await src.read(0, Math.min(src.size, 512));
    if (isGzip(head) || !isUstar(head)) throw new Error(notTarText());
    let buf: Uint8Array = new Uint8Array(0);
    let bufAt = 0;
    let window = LAZY_WINDOW;
    await parseTar(
      {
        length: src.size,
        block: async (at, len) => {
          if (at < bufAt || at + len > bufAt + buf.length) {
            bufAt = at;
            buf = await src.read(at, Math.min(src.size - at, Math.max(len, window)));
          }
          return buf.subarray(at - bufAt, at - bufAt + len);
        },
        hint: (big) => {
          window = big ? 512 : LAZY_WINDOW;
        },
      },
      (p, n) => fs.add(p, n),
    );
    return fs;
  }

  // A hard link reads as its target; a symbolic link, or a target not in the archive, is skipped.
  private target(path: Path): TarNode {
    let n = this.node(path);
    if (!n || n.isDir || n.offset === undefined) throw new Error(notFoundText());
    if (n.link !== undefined) {
      const t = n.link ? this.nodes.get(n.link) : undefined;
      if (!t || t.isDir || t.link !== undefined || t.offset === undefined) throw new Error(linkText(path.join('/')));
      n = t;
    }
    return n;
  }

  private async bytesOf(n: TarNode): Promise<Uint8Array> {
    if (this.data) return this.data.slice(n.offset!, n.offset! + n.size);
    const b = await this.src!.read(n.offset!, n.size);
    if (b.length < n.size) throw new Error(notTarText());
    return b;
  }

  async read(path: Path): Promise<FileObject> {
    const own = this.node(path);
    const n = this.target(path);
    return fileObject(path[path.length - 1]!, await this.bytesOf(n), own?.mtime || Date.now());
  }

  async *readStream(path: Path, o: { cancelled?: () => boolean } = {}): AsyncIterable<Uint8Array> {
    const n = this.target(path);
    if (this.data) {
      if (n.size) yield this.data.slice(n.offset!, n.offset! + n.size);
      return;
    }
    for (let at = 0; at < n.size; at += STREAM_CHUNK) {
      if (o.cancelled?.()) throw new CancelError();
      const want = Math.min(STREAM_CHUNK, n.size - at);
      const b = await this.src!.read(n.offset! + at, want);
      if (b.length) yield b;
      if (b.length < want) throw new Error(notTarText());
    }
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    const n = this.target(path);
    const want = Math.min(count, n.size);
    if (this.data) return this.data.slice(n.offset!, n.offset! + want);
    return this.src!.read(n.offset!, want);
  }
}

// --- writing --------------------------------------------------------------------------

export interface TarInput {
  name: string;
  dir: boolean;
  mtime: number;
  read?: () => Promise<Uint8Array>;
}

const utf8Len = (s: string) => enc.encode(s).length;
const printable = (s: string) => /^[\x20-\x7e]*$/.test(s);

/** The pax path record of a name: its length counts its own digits. */
export function paxPathRecord(name: string): Uint8Array {
  const body = ` path=${name}\n`;
  const l = utf8Len(body);
  const total = l + String(l + String(l).length).length;
  return enc.encode(`${total}${body}`);
}

// A number in a field: octal with a NUL where it fits, 12 octal digits without one for
// big sizes and times, base-256 beyond that, never cut.
function putNum(h: Uint8Array, at: number, len: number, v: number): void {
  const oct = Math.floor(v).toString(8);
  if (oct.length <= len - 1) {
    h.set(enc.encode(oct.padStart(len - 1, '0')), at);
    h[at + len - 1] = 0;
  } else if (oct.length === len) h.set(enc.encode(oct), at);
  else {
    let x = Math.floor(v);
    for (let i = len - 1; i > 0; i--) {
      h[at + i] = x % 256;
      x = Math.floor(x / 256);
    }
    h[at] = 0x80;
  }
}

function header(name: Uint8Array, size: number, mtime: number, type: string, mode: number): Uint8Array {
  const h = new Uint8Array(512);
  h.set(name.subarray(0, 100), 0);
  putNum(h, 100, 8, mode);
  putNum(h, 108, 8, 0);
  putNum(h, 116, 8, 0);
  putNum(h, 124, 12, size);
  putNum(h, 136, 12, Math.max(0, Math.floor(mtime / 1000)));
  h[156] = type.charCodeAt(0);
  h.set(enc.encode('ustar\u000000'), 257);
  h.fill(32, 148, 156);
  let sum = 0;
  for (const b of h) sum += b;
  h.set(enc.encode(sum.toString(8).padStart(6, '0')), 148);
  h[154] = 0;
  h[155] = 32;
  return h;
}

const pad = (n: number) => new Uint8Array((512 - (n % 512)) % 512);

/** The archive's blocks in order. */
export async function* tarChunks(entries: readonly TarInput[], onEntry?: (i: number) => void, cancelled?: () => boolean): AsyncGenerator<Uint8Array> {
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i]!;
    if (cancelled?.()) throw new Error('Cancelled');
    onEntry?.(i);
    const name = e.dir && !e.name.endsWith('/') ? e.name + '/' : e.name;
    const data = !e.dir && e.read ? await e.read() : new Uint8Array(0);
    if (utf8Len(name) > 100 || !printable(name)) {
      const rec = paxPathRecord(name);
      const short = [...name].slice(-80).map((c) => (/[\x20-\x7e]/.test(c) ? c : '_')).join('');
      yield header(enc.encode(`PaxHeader/${short}`), rec.length, e.mtime, 'x', 0o644);
      yield rec;
      yield pad(rec.length);
    }
    const stored = utf8Len(name) > 100 ? enc.encode([...name].slice(0, 99).join('')).subarray(0, 100) : enc.encode(name);
    yield header(stored, data.length, e.mtime, e.dir ? '5' : '0', e.dir ? 0o755 : 0o644);
    if (data.length) {
      yield data;
      yield pad(data.length);
    }
  }
  yield new Uint8Array(1024);
}

export async function writeTar(entries: readonly TarInput[], onEntry?: (i: number) => void, cancelled?: () => boolean): Promise<Blob> {
  return new Blob([(await collect(tarChunks(entries, onEntry, cancelled))) as Uint8Array<ArrayBuffer>], { type: 'application/x-tar' });
}

/** One GZIP member around a stream of bytes, made as they come (the same bytes as gzipMember). */
export async function* gzipChunks(chunks: AsyncIterable<Uint8Array>, mtimeSeconds: number): AsyncGenerator<Uint8Array> {
  const head = new Uint8Array(10);
  head.set([0x1f, 0x8b, 8, 0], 0);
  new DataView(head.buffer).setUint32(4, mtimeSeconds >>> 0, true);
  head[9] = 3;
  yield head;
  const { Deflate } = await fflate();
  const out: Uint8Array[] = [];
  const d = new Deflate({ level: 6 }, (c) => {
    if (c.length) out.push(c);
  });
  let crc = 0;
  let size = 0;
  for await (const c of chunks) {
    crc = crc32(c, crc);
    size += c.length;
    d.push(c, false);
    yield* out.splice(0);
  }
  d.push(new Uint8Array(0), true);
  yield* out.splice(0);
  const tail = new Uint8Array(8);
  const v = new DataView(tail.buffer);
  v.setUint32(0, crc, true);
  v.setUint32(4, size % 0x1_0000_0000, true);
  yield tail;
}
