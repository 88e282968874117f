// The page's own MD5 and CRC-32, the lines of .md5 and .sfv files, and the verification
// of a listed file set. No DOM here: the file access comes in as functions.

// --- CRC-32 (reflected 0xEDB88320, as in ZIP and SFV) ------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

/** A running CRC-32, so that a large file can be fed in slices. */
export class Crc32 {
  private c = 0xffffffff;
  update(bytes: Uint8Array): this {
    let c = this.c;
    for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]!) & 0xff]! ^ (c >>> 8);
    this.c = c;
    return this;
  }
  hex(): string {
    return ((this.c ^ 0xffffffff) >>> 0).toString(16).toUpperCase().padStart(8, '0');
  }
}

export function crc32Hex(bytes: Uint8Array): string {
  return new Crc32().update(bytes).hex();
}

// --- MD5 (RFC 1321) ----------------------------------------------------------------------

const S = [7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21];
const K = Array.from({ length: 64 }, (_, i) => Math.floor(Math.abs(Math.sin(i + 1)) * 2 ** 32) >>> 0);

/** A running MD5 over slices of any size. */
export class Md5 {
  private h = new Uint32Array([0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476]);
  private buf = new Uint8Array(64);
  private used = 0;
  private total = 0;
  private w = new Uint32Array(16);

  private block(b: Uint8Array, at: number): void {
    const w = this.w;
    for (let i = 0; i < 16; i++) {
      const j = at + i * 4;
      w[i] = b[j]! | (b[j + 1]! << 8) | (b[j + 2]! << 16) | (b[j + 3]! << 24);
    }
    let a = this.h[0]!;
    let bb = this.h[1]!;
    let c = this.h[2]!;
    let d = this.h[3]!;
    for (let i = 0; i < 64; i++) {
      let f: number;
      let g: number;
      if (i < 16) {
        f = (bb & c) | (~bb & d);
        g = i;
      } else if (i < 32) {
        f = (d & bb) | (~d & c);
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = bb ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (bb | ~d);
        g = (7 * i) & 15;
      }
      const s = S[(i >> 4) * 4 + (i & 3)]!;
      const sum = (a + f + K[i]! + w[g]!) | 0;
      a = d;
      d = c;
      c = bb;
      bb = (bb + ((sum << s) | (sum >>> (32 - s)))) | 0;
    }
    this.h[0] = (this.h[0]! + a) | 0;
    this.h[1] = (this.h[1]! + bb) | 0;
    this.h[2] = (this.h[2]! + c) | 0;
    this.h[3] = (this.h[3]! + d) | 0;
  }

  update(bytes: Uint8Array): this {
    this.total += bytes.length;
    let i = 0;
    if (this.used) {
      const take = Math.min(64 - this.used, bytes.length);
      this.buf.set(bytes.subarray(0, take), this.used);
      this.used += take;
      i = take;
      if (this.used < 64) return this;
      this.block(this.buf, 0);
      this.used = 0;
    }
    for (; i + 64 <= bytes.length; i += 64) this.block(bytes, i);
    if (i < bytes.length) {
      this.buf.set(bytes.subarray(i), 0);
      this.used = bytes.length - i;
    }
    return this;
  }

  hex(): string {
    const bits = this.total * 8;
    const pad = new Uint8Array(((this.used < 56 ? 56 : 120) - this.used) + 8);
    pad[0] = 0x80;
    const lenAt = pad.length - 8;
    const lo = bits >>> 0;
    const hi = Math.floor(bits / 2 ** 32) >>> 0;
    for (let k = 0; k < 4; k++) {
      pad[lenAt + k] = (lo >>> (8 * k)) & 0xff;
      pad[lenAt + 4 + k] = (hi >>> (8 * k)) & 0xff;
    }
    const keepTotal = this.total;
    this.update(pad);
    this.total = keepTotal;
    let out = '';
    for (const word of this.h) for (let k = 0; k < 4; k++) out += ((word >>> (8 * k)) & 0xff).toString(16).padStart(2, '0');
    return out;
  }
}

export function md5Hex(bytes: Uint8Array): string {
  return new Md5().update(bytes).hex();
}

// --- checksum files ----------------------------------------------------------------------

export type SumKind = 'md5' | 'crc32';

/** The limit above which the page will not hold a file to hash it. */
export const PAGE_HASH_LIMIT = 1_073_741_824;

/** The kind a checksum file's name stands for: .sfv is CRC-32, anything else MD5. */
export function kindOfSumFile(name: string): SumKind | null {
  const low = name.toLowerCase();
  if (low.endsWith('.sfv')) return 'crc32';
  if (low.endsWith('.md5')) return 'md5';
  return null;
}

const CRC_FORM = /^(.*\S)\s+([0-9a-fA-F]{8})$/;
const MD5_FORM = /^([0-9a-fA-F]{32})\s[ *]?(.*)$/;

/**
 * One line of a checksum file. The form of the file's own kind is tried first, so that an
 * .md5 name ending in a blank and eight hex digits is not taken for a CRC line.
 */
export function parseChecksumLine(line: string, kind: SumKind = 'crc32'): { name: string; expect: string } | null {
  const t = line.trim();
  if (!t || t.startsWith(';') || t.startsWith('#')) return null;
  const crc = (): { name: string; expect: string } | null => {
    const m = CRC_FORM.exec(t);
    return m ? { name: m[1]!.trim(), expect: m[2]!.toUpperCase() } : null;
  };
  const md5 = (): { name: string; expect: string } | null => {
    const m = MD5_FORM.exec(t);
    if (!m) return null;
    const name = m[2]!.trim();
    return name ? { name, expect: m[1]!.toLowerCase() } : null;
  };
  return kind === 'md5' ? (md5() ?? crc()) : (crc() ?? md5());
}

/** Every entry of a checksum file's text: LF splits, a CR before it goes. */
export function parseChecksumText(text: string, kind: SumKind): { name: string; expect: string }[] {
  const out: { name: string; expect: string }[] = [];
  for (const raw of text.split('\n')) {
    const e = parseChecksumLine(raw.endsWith('\r') ? raw.slice(0, -1) : raw, kind);
    if (e) out.push(e);
  }
  return out;
}

/**
 * The path components of a listed name below the list's folder, or null when the name may
 * not be followed: empty, absolute, or stepping through "." or "..". A list is outside
 * data and must not lead the page out of its folder.
 */
export function listedPath(name: string): string[] | null {
  if (!name || name.startsWith('/') || name.startsWith('\\') || /^[A-Za-z]:/.test(name)) return null;
  const parts = name.split(/[/\\]/);
  if (parts.some((p) => p === '' || p === '.' || p === '..' || p.includes('\0'))) return null;
  return parts;
}

/** The line of one file in a new checksum file (CR LF is added when the lines are joined). */
export function sumLine(kind: SumKind, name: string, value: string): string {
  return kind === 'md5' ? `${value} *${name}` : `${name} ${value}`;
}

export function failLine(name: string, error: string): string {
  return `; ${name}: ${error}`;
}

export function joinCrLf(lines: readonly string[]): string {
  return lines.map((l) => `${l}\r\n`).join('');
}

export interface VerifyReport {
  ok: string[];
  different: string[];
  missing: string[];
  stopped: boolean;
}

export interface VerifyDeps {
  checksum(parts: string[], kind: SumKind): Promise<string>;
  cancelled(): boolean;
  progress(name: string, done: number, total: number): void;
  isCancel(e: unknown): boolean;
  errorText(e: unknown): string;
  invalidName: string;
}

/** Checks each listed file in order; a stop keeps what was checked so far. */
export async function verifyEntries(entries: readonly { name: string; expect: string }[], kind: SumKind, d: VerifyDeps): Promise<VerifyReport> {
  const r: VerifyReport = { ok: [], different: [], missing: [], stopped: false };
  for (let i = 0; i < entries.length; i++) {
    const e = entries[i]!;
    if (d.cancelled()) {
      r.stopped = true;
      break;
    }
    d.progress(e.name, i, entries.length);
    const parts = listedPath(e.name);
    if (!parts) {
      r.missing.push(`${e.name} — ${d.invalidName}`);
      continue;
    }
    try {
      const got = await d.checksum(parts, kind);
      const same = kind === 'crc32' ? got.toUpperCase() === e.expect.toUpperCase() : got.toLowerCase() === e.expect.toLowerCase();
      (same ? r.ok : r.different).push(e.name);
    } catch (err) {
      if (d.isCancel(err) || d.errorText(err) === 'Cancelled') {
        r.stopped = true;
        break;
      }
      r.missing.push(`${e.name} — ${d.errorText(err)}`);
    }
  }
  return r;
}

/** The text of the "Checksums verified" window. */
export function verifyText(r: VerifyReport, labels: { ok: string; different: string; missing: string; none: string }): string {
  const list = (items: string[]) => (items.length ? items.map((n) => `  ${n}`) : [labels.none]);
  return [labels.ok, ...list(r.ok), '', labels.different, ...list(r.different), '', labels.missing, ...list(r.missing)].join('\n');
}

export interface HashSet {
  md5: string;
  sha1: string;
  sha256: string;
  crc32: string;
  blake3?: string;
}

/** The text of the "Checksums" window. */
export function hashWindowText(name: string, h: HashSet): string {
  const row = (label: string, v: string) => `${label.padEnd(8, ' ')}${v}`;
  return [
    name,
    '',
    row('MD5', h.md5),
    row('SHA-1', h.sha1),
    row('SHA-256', h.sha256),
    ...(h.blake3 ? [row('BLAKE3', h.blake3)] : []),
    row('CRC-32', h.crc32),
  ].join('\n');
}

/** The default name of a new checksum file: the folder's name, or "checksums" at a root. */
export function defaultSumName(folder: readonly string[], kind: SumKind): string {
  return `${folder[folder.length - 1] || 'checksums'}.${kind === 'md5' ? 'md5' : 'sfv'}`;
}
