// Line and character differences without the DOM: the matcher, the rows of a two-file
// comparison, the decoding of each side and the byte-by-byte summary.
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import { formatCount } from '../../bridge/kit/format';
import { endingsPresent, looksBinary } from '../viewer/bytes';

/** Larger files are compared byte by byte. */
export const TEXT_LIMIT = 64 * 1024 * 1024;
/** Larger files are not compared at all: four times the text limit. */
export const REFUSE_LIMIT = 4 * TEXT_LIMIT;
export const LINE_COST = 4000;
export const CHAR_COST = 500;
/** Longer lines are highlighted whole instead of character by character. */
export const CHAR_LINE_LIMIT = 4000;
export const ROW_HEIGHT = 20;

export type EolName = 'CRLF' | 'LF' | 'CR' | 'mixed' | 'none';

/** A side's lines as an array of strings gives them. */
export interface LineList {
  readonly length: number;
  at(index: number): string | undefined;
}

/** A side's lines made from where they lie only when one is asked for. */
abstract class PlacedLines implements LineList {
  constructor(private readonly ranges: ByteRanges) {}

  get length(): number {
    return this.ranges.count;
  }

  at(index: number): string | undefined {
    const i = index < 0 ? index + this.ranges.count : index;
    if (!(i >= 0 && i < this.ranges.count)) return undefined;
    return this.cut(this.ranges.start[i]!, this.ranges.end[i]!);
  }

  protected abstract cut(start: number, end: number): string;
}

/**
 * The lines of a decoded text cut from it when asked for: a window draws a few dozen, and a
 * hundred thousand strings made at once are mostly the collector's work. A line's place in
 * the bytes is its place in the text plus `shift`.
 */
class TextLines extends PlacedLines {
  constructor(
    private readonly text: string,
    ranges: ByteRanges,
    private readonly shift: number,
  ) {
    super(ranges);
  }

  protected cut(start: number, end: number): string {
    return this.text.slice(start - this.shift, end - this.shift);
  }
}

// Lines of more bytes than this are made by the decoder rather than from an argument list.
const SHORT_LINE = 4096;
const asciiDecoder = new TextDecoder();

/** The lines of an ASCII side made from its bytes when asked for: the text is never made whole. */
class AsciiLines extends PlacedLines {
  constructor(
    private readonly bytes: Uint8Array,
    ranges: ByteRanges,
  ) {
    super(ranges);
  }

  protected cut(start: number, end: number): string {
    const line = this.bytes.subarray(start, end);
    return line.length <= SHORT_LINE ? String.fromCharCode.apply(null, line as unknown as number[]) : asciiDecoder.decode(line);
  }
}

export interface DiffText {
  lines: LineList;
  eol: EolName;
  encoding: 'UTF-8' | 'Windows-1252';
}

export interface DiffOptions {
  ignoreCase: boolean;
  ignoreSpace: boolean;
}

export type RowKind = 'same' | 'chg' | 'del' | 'ins';

export interface DiffRow {
  kind: RowKind;
  ln: number;
  rn: number;
  left: string;
  right: string;
  lhl: [number, number][];
  rhl: [number, number][];
}

export interface Diff {
  rows: DiffRow[];
  hunks: number[];
  changed: number;
  deleted: number;
  inserted: number;
}

// The two furthest-reaching arrays, grown to the largest input seen and shared by every
// search, so that a diff of many ranges allocates them once.
let fwd = new Int32Array(0);
let bwd = new Int32Array(0);

interface Snake {
  x: number;
  y: number;
  u: number;
  v: number;
}

/**
 * The middle snake of a[a0..a1) against b[b0..b1) in range coordinates (x on the left,
 * y on the right), or the cut-off's split point as an empty snake when the cost limit is
 * reached first. Both ranges are non-empty and differ at their first and last items.
 */
function middleSnake(a: Int32Array, a0: number, n: number, b: Int32Array, b0: number, m: number, limit: number, off: number): Snake {
  const delta = n - m;
  const odd = (delta & 1) !== 0;
  const maxD = Math.ceil((n + m) / 2);
  // Reset only the diagonals this search can reach.
  const lo = Math.max(0, off - maxD - 2);
  const hi = Math.min(fwd.length, off + maxD + 3);
  fwd.fill(-1, lo, hi);
  bwd.fill(-1, lo, hi);
  fwd[off + 1] = 0;
  bwd[off + 1] = 0;
  let k1start = 0;
  let k1end = 0;
  let k2start = 0;
  let k2end = 0;
  for (let d = 0; d <= maxD; d++) {
    if (d > limit) return cutPoint(n, m, d - 1, k1start, k1end, off);
    for (let k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const i = off + k1;
      let x = k1 === -d || (k1 !== d && fwd[i - 1]! < fwd[i + 1]!) ? fwd[i + 1]! : fwd[i - 1]! + 1;
      let y = x - k1;
      const sx = x;
      const sy = y;
      while (x < n && y < m && a[a0 + x] === b[b0 + y]) {
        x++;
        y++;
      }
      fwd[i] = x;
      if (x > n) k1end += 2;
      else if (y > m) k1start += 2;
      else if (odd) {
        const j = off + delta - k1;
        if (j >= lo && j < hi && bwd[j] !== -1 && x >= n - bwd[j]!) return { x: sx, y: sy, u: x, v: y };
      }
    }
    for (let k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const i = off + k2;
      let x = k2 === -d || (k2 !== d && bwd[i - 1]! < bwd[i + 1]!) ? bwd[i + 1]! : bwd[i - 1]! + 1;
      let y = x - k2;
      const sx = x;
      const sy = y;
      while (x < n && y < m && a[a0 + n - x - 1] === b[b0 + m - y - 1]) {
        x++;
        y++;
      }
      bwd[i] = x;
      if (x > n) k2end += 2;
      else if (y > m) k2start += 2;
      else if (!odd) {
        const j = off + delta - k2;
        if (j >= lo && j < hi && fwd[j] !== -1 && fwd[j]! >= n - x) return { x: n - x, y: m - y, u: n - sx, v: m - sy };
      }
    }
  }
  return cutPoint(n, m, maxD, k1start, k1end, off);
}

// The forward point that got furthest (largest x + y), as an empty snake that always
// leaves both sub-ranges smaller than the range.
function cutPoint(n: number, m: number, d: number, k1start: number, k1end: number, off: number): Snake {
  let bx = 0;
  let by = 0;
  for (let k = -d + k1start; k <= d - k1end; k += 2) {
    const x0 = fwd[off + k]!;
    if (x0 < 0) continue;
    const x = Math.min(Math.max(x0, 0), n);
    const y = Math.min(Math.max(x0 - k, 0), m);
    if (x + y > bx + by) {
      bx = x;
      by = y;
    }
  }
  if (bx === 0 && by === 0) bx = Math.min(n, 1);
  else if (bx === n && by === m) bx = n - 1;
  return { x: bx, y: by, u: bx, v: by };
}

/**
 * The matched index pairs of two integer sequences, sorted by left index: Myers' difference
 * in its linear-space divide-and-conquer form, with a cost cut-off that keeps very different
 * inputs near linear (the result is then a valid, not a minimal, matching).
 */
export function diffMatches(a: ArrayLike<number>, b: ArrayLike<number>, limit: number): [number, number][] {
  const right = matchMap(Int32Array.from(a), Int32Array.from(b), limit);
  const out: [number, number][] = [];
  for (let i = 0; i < right.length; i++) if (right[i]! >= 0) out.push([i, right[i]!]);
  return out;
}

/**
 * The same matching as one right index (or -1) per left item, without a pair per match. Only
 * typed arrays come in, so that the element reads of the search stay of one kind.
 */
function matchMap(a: Int32Array, b: Int32Array, limit: number): Int32Array {
  const need = 2 * (a.length + b.length) + 4;
  if (fwd.length < need) {
    fwd = new Int32Array(need);
    bwd = new Int32Array(need);
  }
  const off = a.length + b.length + 1;
  const right = new Int32Array(a.length).fill(-1);
  const stack: number[] = [0, a.length, 0, b.length];
  while (stack.length) {
    let b1 = stack.pop()!;
    let b0 = stack.pop()!;
    let a1 = stack.pop()!;
    let a0 = stack.pop()!;
    while (a0 < a1 && b0 < b1 && a[a0] === b[b0]) right[a0++] = b0++;
    while (a0 < a1 && b0 < b1 && a[a1 - 1] === b[b1 - 1]) right[--a1] = --b1;
    if (a0 === a1 || b0 === b1) continue;
    const n = a1 - a0;
    const m = b1 - b0;
    const s = middleSnake(a, a0, n, b, b0, m, limit, off);
    if (s.x === 0 && s.y === 0 && s.u === n && s.v === m) continue;
    for (let x = s.x, y = s.y; x < s.u; x++, y++) right[a0 + x] = b0 + y;
    stack.push(a0, a0 + s.x, b0, b0 + s.y);
    stack.push(a0 + s.u, a1, b0 + s.v, b1);
  }
  return right;
}

const SPACE = /\s/u;

// The code points of a line (lower-cased one by one under ignoreCase) and where each starts
// in the UTF-16 text: what Array.from gives, without an array of one-character strings.
function codePoints(s: string, lower: boolean): { codes: Int32Array; at: Int32Array; n: number } {
  const codes = new Int32Array(s.length);
  const at = new Int32Array(s.length + 1);
  let n = 0;
  for (let i = 0; i < s.length; n++) {
    const cp = s.codePointAt(i)!;
    const w = cp > 0xffff ? 2 : 1;
    codes[n] = lower ? s.slice(i, i + w).toLocaleLowerCase().codePointAt(0)! : cp;
    at[n] = i;
    i += w;
  }
  at[n] = s.length;
  return { codes: codes.subarray(0, n), at, n };
}

const SURROGATE = /[\ud800-\udfff]/;

// The usual changed line shares a start and an end with the other and only adds or drops
// text between them. There the search matches the shared start and end and stops, so the
// highlights are that middle, found without it; any other pair goes to the search. Without
// surrogates every code unit is a code point, so the indexes are the search's own.
function affixOnly(left: string, right: string, o: DiffOptions): { lhl: [number, number][]; rhl: [number, number][] } | null {
  const n = Math.min(left.length, right.length);
  let p = 0;
  while (p < n && left.charCodeAt(p) === right.charCodeAt(p)) p++;
  let q = 0;
  while (q < n - p && left.charCodeAt(left.length - 1 - q) === right.charCodeAt(right.length - 1 - q)) q++;
  if (left.length - p - q > 0 && right.length - p - q > 0) return null;
  if (SURROGATE.test(left) || SURROGATE.test(right)) return null;
  const middle = (s: string): [number, number][] => {
    const out: [number, number][] = [];
    for (let i = p, end = s.length - q; i < end; i++) {
      if (o.ignoreSpace && SPACE.test(s[i]!)) continue;
      const last = out[out.length - 1];
      if (last && last[1] === i) last[1] = i + 1;
      else out.push([i, i + 1]);
    }
    return out;
  };
  return { lhl: middle(left), rhl: middle(right) };
}

/** The highlight ranges (UTF-16 indexes, end exclusive) of two changed lines. */
export function intraline(left: string, right: string, o: DiffOptions): { lhl: [number, number][]; rhl: [number, number][] } {
  if (left.length > CHAR_LINE_LIMIT || right.length > CHAR_LINE_LIMIT)
    return { lhl: left ? [[0, left.length]] : [], rhl: right ? [[0, right.length]] : [] };
  const quick = o.ignoreCase ? null : affixOnly(left, right, o);
  if (quick) return quick;
  const L = codePoints(left, o.ignoreCase);
  const R = codePoints(right, o.ignoreCase);
  const map = matchMap(L.codes, R.codes, CHAR_COST);
  const lm = new Uint8Array(L.n);
  const rm = new Uint8Array(R.n);
  for (let i = 0; i < L.n; i++)
    if (map[i]! >= 0) {
      lm[i] = 1;
      rm[map[i]!] = 1;
    }
  const ranges = (s: string, c: { at: Int32Array; n: number }, matched: Uint8Array): [number, number][] => {
    const out: [number, number][] = [];
    for (let i = 0; i < c.n; i++) {
      const from = c.at[i]!;
      const to = c.at[i + 1]!;
      if (matched[i] || (o.ignoreSpace && SPACE.test(s.slice(from, to)))) continue;
      const last = out[out.length - 1];
      if (last && last[1] === from) last[1] = to;
      else out.push([from, to]);
    }
    return out;
  };
  return { lhl: ranges(left, L, lm), rhl: ranges(right, R, rm) };
}

/** The text a line is matched by under the options. */
export function normaliseLine(line: string, o: DiffOptions): string {
  let s = line;
  if (o.ignoreSpace) s = s.trim().replace(/\s+/g, ' ');
  if (o.ignoreCase) s = s.toLocaleLowerCase();
  return s;
}

// Rows without highlights share one empty list: a diff of many lines makes no garbage for them.
const NONE: [number, number][] = Object.freeze([]) as unknown as [number, number][];

/** A number per line of each side (equal texts, equal numbers) and how many texts there are. */
export interface LineIds {
  na: Int32Array;
  nb: Int32Array;
  count: number;
  /** 1 for each number that both sides have, when the numbering found that out already. */
  both?: Uint8Array;
}

/**
 * Numbers the lines of both sides by their text under the options: equal texts get equal
 * numbers, counted from 0 in the order first seen. An open-addressed table of 32-bit string
 * hashes, sized once for both sides, does in a fraction of the time what a Map does while
 * it grows. Most right lines equal the left line after the one the line before them matched:
 * that line is tried first, and only a right line that differs from it is hashed.
 */
export function numberLines(left: readonly string[], right: readonly string[], o: DiffOptions): LineIds {
  const plain = !o.ignoreCase && !o.ignoreSpace;
  const L = plain ? left : left.map((l) => normaliseLine(l, o));
  const R = plain ? right : right.map((l) => normaliseLine(l, o));
  const n = L.length;
  let size = 16;
  while (size < 2 * (n + R.length)) size *= 2;
  const mask = size - 1;
  const slots = new Int32Array(size).fill(-1);
  const hashes = new Int32Array(size);
  const texts: string[] = [];
  // The line where each number was first seen, the right side's lines counted after the left's.
  const firstLine = new Int32Array(n + R.length);
  const look = (s: string, line: number): number => {
    // FNV-1a over the UTF-16 code units.
    let h = 0x811c9dc5 | 0;
    for (let k = 0; k < s.length; k++) h = Math.imul(h ^ s.charCodeAt(k), 0x01000193);
    for (let at = h & mask; ; at = (at + 1) & mask) {
      const id = slots[at]!;
      if (id < 0) {
        slots[at] = texts.length;
        hashes[at] = h;
        firstLine[texts.length] = line;
        texts.push(s);
        return texts.length - 1;
      }
      if (hashes[at] === h && texts[id] === s) return id;
    }
  };
  const na = new Int32Array(n);
  for (let i = 0; i < n; i++) na[i] = look(L[i]!, i);
  const nb = new Int32Array(R.length);
  let next = 0;
  for (let j = 0; j < R.length; j++) {
    const s = R[j]!;
    if (next < n && L[next] === s) {
      nb[j] = na[next++]!;
      continue;
    }
    const id = look(s, n + j);
    nb[j] = id;
    if (firstLine[id]! < n) next = firstLine[id]! + 1;
  }
  return { na, nb, count: texts.length };
}

// A typed array's items in one twice as long.
function doubled<T extends Int32Array | Uint8Array>(x: T): T {
  const y = new (x.constructor as new (n: number) => T)(2 * x.length);
  y.set(x);
  return y;
}

/** Where a side's lines lie in its bytes: line i is start[i]..end[i], ending left out. */
export interface ByteRanges {
  start: Int32Array;
  end: Int32Array;
  count: number;
  /** How many lines end in CRLF, a lone LF and a lone CR. */
  endings: { crlf: number; lf: number; cr: number };
  /** No byte of the lines is above 0x7F (for the right side: as far as the left is too). */
  ascii: boolean;
}

/**
 * Where each line of a side lies in its bytes and the FNV-1a hash of its bytes, split at
 * every ending as the decoded text is. The empty line after a final ending is no line.
 * Each loop of the numbering is a function of its own: a comparison runs them once, so each
 * is compiled while it runs, and a small one is compiled sooner.
 */
function scanLines(x: Uint8Array, from: number): ByteRanges & { hash: Int32Array } {
  const len = x.length;
  let room = Math.max(256, (len - from) >> 4);
  let start = new Int32Array(room);
  let end = new Int32Array(room);
  let hash = new Int32Array(room);
  let row = 0;
  let bits = 0;
  let crlf = 0;
  let lf = 0;
  let cr = 0;
  for (let at = from; at < len; row++) {
    if (row === room) {
      start = doubled(start);
      end = doubled(end);
      hash = doubled(hash);
      room *= 2;
    }
    let h = 0x811c9dc5 | 0;
    let i = at;
    for (; i < len; i++) {
      const c = x[i]!;
      if (c === 10 || c === 13) break;
      bits |= c;
      h = Math.imul(h ^ c, 0x01000193);
    }
    start[row] = at;
    end[row] = i;
    hash[row] = h;
    if (x[i] === 10) lf++;
    else if (i < len) {
      if (x[i + 1] === 10) {
        crlf++;
        i++;
      } else cr++;
    }
    at = i + 1;
  }
  return { start, end, hash, count: row, endings: { crlf, lf, cr }, ascii: bits < 0x80 };
}

/**
 * The numbers of the lines of both sides: an open-addressed table whose slots hold a number
 * and its hash side by side, so that a probe reads one cache line; it doubles before it is
 * half full. Each number keeps the place of the line it was first seen on, and that line
 * if it is a left one (else -1).
 */
class ByteLineTable {
  size: number;
  mask: number;
  table: Int32Array;
  count = 0;
  side: Uint8Array;
  start: Int32Array;
  end: Int32Array;
  line: Int32Array;

  constructor(
    readonly a: Uint8Array,
    readonly b: Uint8Array,
    expected: number,
  ) {
    let size = 1 << 12;
    while (size < 2 * expected) size *= 2;
    this.size = size;
    this.mask = size - 1;
    this.table = new Int32Array(2 * size).fill(-1);
    this.side = new Uint8Array(expected);
    this.start = new Int32Array(expected);
    this.end = new Int32Array(expected);
    this.line = new Int32Array(expected);
  }

  /** The number of the line x[s..e) with hash h, a new one (first seen on `line`) if none. */
  look(h: number, right: number, s: number, e: number, line: number): number {
    const x = right ? this.b : this.a;
    const len = e - s;
    const { table, mask, start, end } = this;
    for (let at = h & mask; ; at = (at + 1) & mask) {
      const id = table[2 * at]!;
      if (id < 0) {
        if (this.count === this.start.length) this.more();
        table[2 * at] = this.count;
        table[2 * at + 1] = h;
        this.side[this.count] = right;
        this.start[this.count] = s;
        this.end[this.count] = e;
        this.line[this.count] = line;
        if (2 * ++this.count > this.size) this.grow();
        return this.count - 1;
      }
      if (table[2 * at + 1] !== h || end[id]! - start[id]! !== len) continue;
      const y = this.side[id] ? this.b : this.a;
      let k = 0;
      for (let t = start[id]!; k < len && x[s + k] === y[t + k]; k++);
      if (k === len) return id;
    }
  }

  private more(): void {
    this.side = doubled(this.side);
    this.start = doubled(this.start);
    this.end = doubled(this.end);
    this.line = doubled(this.line);
  }

  private grow(): void {
    const old = this.table;
    this.size *= 2;
    this.mask = this.size - 1;
    const table = new Int32Array(2 * this.size).fill(-1);
    for (let k = 0; k < old.length; k += 2) {
      if (old[k]! < 0) continue;
      let at = old[k + 1]! & this.mask;
      while (table[2 * at]! >= 0) at = (at + 1) & this.mask;
      table[2 * at] = old[k]!;
      table[2 * at + 1] = old[k + 1]!;
    }
    this.table = table;
  }
}

/**
 * The left lines' numbers, into a table with room for them all at half full: the look-up is
 * written out here rather than called, since a call a line is what a loop that runs once
 * pays most for before it is compiled.
 */
function numberLeft(t: ByteLineTable, left: ByteRanges & { hash: Int32Array }, na: Int32Array): void {
  const { a, table, mask } = t;
  const { start, end, hash, count: n } = left;
  const idStart = t.start;
  const idEnd = t.end;
  const idLine = t.line;
  let count = t.count;
  for (let i = 0; i < n; i++) {
    const h = hash[i]!;
    const s = start[i]!;
    const len = end[i]! - s;
    for (let at = h & mask; ; at = (at + 1) & mask) {
      const id = table[2 * at]!;
      if (id < 0) {
        table[2 * at] = count;
        table[2 * at + 1] = h;
        idStart[count] = s;
        idEnd[count] = s + len;
        idLine[count] = i;
        na[i] = count++;
        break;
      }
      if (table[2 * at + 1] !== h || idEnd[id]! - idStart[id]! !== len) continue;
      let k = 0;
      for (let u = idStart[id]!; k < len && a[s + k] === a[u + k]; k++);
      if (k === len) {
        na[i] = id;
        break;
      }
    }
  }
  t.count = count;
}

/**
 * The right lines' places and numbers. Most right lines equal the left line after the one
 * the line before them matched: that line's bytes are compared first, and only a right line
 * that differs is hashed and looked up. A number first seen on the left and met here is
 * marked in `both`.
 */
function numberRight(t: ByteLineTable, from: number, left: ByteRanges, na: Int32Array, both: Uint8Array): ByteRanges & { ids: Int32Array } {
  const a = t.a;
  const b = t.b;
  const { start: aStart, end: aEnd, count: n } = left;
  const len = b.length;
  let room = Math.max(256, n);
  let start = new Int32Array(room);
  let end = new Int32Array(room);
  let nb = new Int32Array(room);
  let next = 0;
  let row = 0;
  let bits = 0;
  let crlf = 0;
  let lf = 0;
  let cr = 0;
  for (let at = from; at < len; row++) {
    if (row === room) {
      start = doubled(start);
      end = doubled(end);
      nb = doubled(nb);
      room *= 2;
    }
    start[row] = at;
    // Where the line ends, and its number.
    let i = -1;
    let id = 0;
    if (next < n) {
      const s = aStart[next]!;
      const e = at + aEnd[next]! - s;
      if (e <= len && (e === len || b[e] === 10 || b[e] === 13)) {
        let k = at;
        for (let j = s; k < e && b[k] === a[j]; k++, j++);
        if (k === e) {
          id = na[next++]!;
          both[id] = 1;
          i = e;
        }
      }
    }
    if (i < 0) {
      let h = 0x811c9dc5 | 0;
      for (i = at; i < len; i++) {
        const c = b[i]!;
        if (c === 10 || c === 13) break;
        bits |= c;
        h = Math.imul(h ^ c, 0x01000193);
      }
      id = t.look(h, 1, at, i, -1);
      if (t.line[id]! >= 0) {
        next = t.line[id]! + 1;
        both[id] = 1;
      }
    }
    nb[row] = id;
    end[row] = i;
    if (b[i] === 10) lf++;
    else if (i < len) {
      if (b[i + 1] === 10) {
        crlf++;
        i++;
      } else cr++;
    }
    at = i + 1;
  }
  // A line taken as equal to a left one has its bytes.
  const ascii = left.ascii && bits < 0x80;
  return { start, end, ids: nb.subarray(0, row), count: row, endings: { crlf, lf, cr }, ascii };
}

/**
 * What `numberLines` gives for two sides decoded alike under plain options, found from their
 * bytes without reading a line's text, and where each line lies in them. One decoding maps
 * equal texts to equal bytes and back, and the ending bytes never occur inside a UTF-8
 * sequence or stand for anything else in Windows-1252, so the n-th line split from the
 * bytes at every ending is the n-th decoded line. `aFrom` and `bFrom` skip a leading mark.
 */
export function numberBytes(a: Uint8Array, aFrom: number, b: Uint8Array, bFrom: number): { ids: LineIds; left: ByteRanges; right: ByteRanges } {
  const left = scanLines(a, aFrom);
  const n = left.count;
  const t = new ByteLineTable(a, b, n + 2048);
  const na = new Int32Array(n);
  numberLeft(t, left, na);
  // A number is on both sides when a right line has one first seen on the left, so only a
  // left one can be; the rest are added once the count is known.
  const seen = new Uint8Array(n);
  const right = numberRight(t, bFrom, left, na, seen);
  const both = new Uint8Array(Math.max(t.count, n));
  both.set(seen);
  return { ids: { na, nb: right.ids, count: t.count, both }, left, right };
}

const KINDS: readonly RowKind[] = ['same', 'chg', 'del', 'ins'];
const SAME = 0;
const CHG = 1;
const DEL = 2;
const INS = 3;

/**
 * The rows of a two-file comparison, kept as a kind and two line numbers a row; a row's
 * texts and highlights are made when it is asked for, so a window that draws a few dozen
 * rows makes a few dozen.
 */
export class LineDiff {
  readonly hunks: number[] = [];
  changed = 0;
  deleted = 0;
  inserted = 0;
  count = 0;
  readonly kinds: Uint8Array;
  // 1-based line numbers, 0 where the side has no line.
  readonly lns: Int32Array;
  readonly rns: Int32Array;
  private readonly marks = new Map<number, { lhl: [number, number][]; rhl: [number, number][] }>();

  constructor(
    readonly left: LineList,
    readonly right: LineList,
    readonly options: DiffOptions,
  ) {
    const cap = left.length + right.length;
    this.kinds = new Uint8Array(cap);
    this.lns = new Int32Array(cap);
    this.rns = new Int32Array(cap);
  }

  kind(i: number): RowKind {
    return KINDS[this.kinds[i]!]!;
  }

  /** How many rows from start on are not "same": the run a difference covers. */
  runLength(start: number): number {
    let i = start;
    while (i < this.count && this.kinds[i] !== SAME) i++;
    return i - start;
  }

  row(i: number): DiffRow {
    const k = this.kinds[i]!;
    const ln = this.lns[i]!;
    const rn = this.rns[i]!;
    const left = ln ? this.left.at(ln - 1)! : '';
    const right = rn ? this.right.at(rn - 1)! : '';
    let lhl = NONE;
    let rhl = NONE;
    if (k === CHG) {
      let m = this.marks.get(i);
      if (!m) this.marks.set(i, (m = intraline(left, right, this.options)));
      lhl = m.lhl;
      rhl = m.rhl;
    }
    return { kind: KINDS[k]!, ln, rn, left, right, lhl, rhl };
  }
}

/**
 * The rows of the unmatched lines i..iEnd and j..jEnd from row r on, lines paired as changed
 * first; the row after them. The main loop's counters stay its own locals: a loop that runs
 * once is slow while they live where a closure can change them.
 */
function gapRows(d: LineDiff, r: number, i: number, iEnd: number, j: number, jEnd: number): number {
  if (i === iEnd && j === jEnd) return r;
  const { kinds, lns, rns } = d;
  d.hunks.push(r);
  const paired = Math.min(iEnd - i, jEnd - j);
  d.changed += paired;
  d.deleted += iEnd - i - paired;
  d.inserted += jEnd - j - paired;
  for (let k = 0; k < paired; k++, r++) {
    kinds[r] = CHG;
    lns[r] = ++i;
    rns[r] = ++j;
  }
  for (; i < iEnd; r++) {
    kinds[r] = DEL;
    lns[r] = ++i;
  }
  for (; j < jEnd; r++) {
    kinds[r] = INS;
    rns[r] = ++j;
  }
  return r;
}

function listed(lines: LineList): readonly string[] {
  return Array.isArray(lines) ? lines : Array.from({ length: lines.length }, (_, i) => lines.at(i)!);
}

/** The line comparison of two sides: which lines match, and the rows between them. */
export function diffLines(left: LineList, right: LineList, o: DiffOptions, ids?: LineIds): LineDiff {
  const { na, nb, count, both } = ids ?? numberLines(listed(left), listed(right), o);
  // A line with no equal on the other side can never be matched: leaving such lines out
  // before the search changes no longest common run, and makes a search of files that differ
  // in many unique lines (the usual edit) cost what their shared lines cost.
  let inA = both;
  let inB = both;
  if (!inA || !inB) {
    inA = new Uint8Array(count);
    inB = new Uint8Array(count);
    for (let i = 0; i < na.length; i++) inA[na[i]!] = 1;
    for (let j = 0; j < nb.length; j++) inB[nb[j]!] = 1;
  }
  // The kept lines' indexes and their numbers.
  const keep = (ids: Int32Array, other: Uint8Array): [Int32Array, Int32Array] => {
    const at = new Int32Array(ids.length);
    const id = new Int32Array(ids.length);
    let n = 0;
    for (let i = 0; i < ids.length; i++)
      if (other[ids[i]!]) {
        at[n] = i;
        id[n++] = ids[i]!;
      }
    return [at.subarray(0, n), id.subarray(0, n)];
  };
  const [keptA, idsA] = keep(na, inB);
  const [keptB, idsB] = keep(nb, inA);
  const map = matchMap(idsA, idsB, LINE_COST);
  const d = new LineDiff(left, right, o);
  // The rows are written straight into the diff's arrays: a call a row costs more than the row.
  const { kinds, lns, rns } = d;
  let r = 0;
  let i = 0;
  let j = 0;
  for (let k = 0; k < map.length; k++) {
    if (map[k]! < 0) continue;
    const pi = keptA[k]!;
    const pj = keptB[map[k]!]!;
    if (pi !== i || pj !== j) r = gapRows(d, r, i, pi, j, pj);
    kinds[r] = SAME;
    lns[r] = pi + 1;
    rns[r++] = pj + 1;
    i = pi + 1;
    j = pj + 1;
  }
  r = gapRows(d, r, i, left.length, j, right.length);
  d.count = r;
  return d;
}

/** Every row of a comparison, made at once. */
export function allRows(d: LineDiff): Diff {
  const rows: DiffRow[] = [];
  for (let i = 0; i < d.count; i++) rows.push(d.row(i));
  return { rows, hunks: d.hunks, changed: d.changed, deleted: d.deleted, inserted: d.inserted };
}

/** The line comparison with every row made at once. */
export function lineDiff(left: readonly string[], right: readonly string[], o: DiffOptions): Diff {
  return allRows(diffLines(left, right, o));
}

/** Strict UTF-8, else Windows-1252; a leading mark dropped; lines split at every ending. */
export function decodeSide(bytes: Uint8Array): DiffText & { lines: string[] } {
  const d = decodeText(bytes);
  return { lines: splitSide(d), eol: d.eol, encoding: d.encoding };
}

/** A side's text, decoded as `decodeSide` does, before it is split. */
interface DecodedSide {
  text: string;
  eol: EolName;
  encoding: DiffText['encoding'];
  endings: { crlf: number; lf: number; cr: number };
  // The bytes of the leading mark dropped.
  mark: number;
}

function decodeText(bytes: Uint8Array): DecodedSide {
  let text: string;
  let encoding: DiffText['encoding'] = 'UTF-8';
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(bytes);
  } catch {
    encoding = 'Windows-1252';
    text = new TextDecoder('windows-1252').decode(bytes);
  }
  let mark = 0;
  if (text.charCodeAt(0) === 0xfeff) {
    text = text.slice(1);
    mark = 3;
  }
  const n = endingsPresent(text);
  return { text, eol: eolName(n), encoding, endings: n, mark };
}

function splitSide(d: DecodedSide): string[] {
  const lines = splitLines(d.text, d.endings);
  if (lines.length && lines[lines.length - 1] === '') lines.pop();
  return lines;
}

/**
 * The lines of a text split at every ending, given its census of endings. A text with one
 * kind of ending (the usual case) is split at that text, several times faster than the
 * pattern that a mixed text needs.
 */
export function splitLines(text: string, n: { crlf: number; lf: number; cr: number }): string[] {
  const kinds = (n.crlf ? 1 : 0) + (n.lf ? 1 : 0) + (n.cr ? 1 : 0);
  if (kinds > 1) return text.split(/\r\n|\n|\r/);
  return text.split(n.crlf ? '\r\n' : n.cr ? '\r' : '\n');
}

/** Where two byte strings first differ and how many positions differ from there (equal sizes). */
export function byteDifference(a: Uint8Array, b: Uint8Array): { first: number; differing: number } | null {
  const n = Math.min(a.length, b.length);
  let first = -1;
  for (let i = 0; i < n; i++)
    if (a[i] !== b[i]) {
      first = i;
      break;
    }
  if (first < 0) {
    if (a.length === b.length) return null;
    return { first: n, differing: 0 };
  }
  let differing = 0;
  if (a.length === b.length) for (let i = first; i < n; i++) if (a[i] !== b[i]) differing++;
  return { first, differing };
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && byteDifference(a, b) === null;
}

export type FileComparison =
  | { kind: 'message'; lines: string[] }
  | { kind: 'diff'; left: DiffText; right: DiffText; diff: LineDiff };

// The bytes of a UTF-8 mark at the start.
const utf8Mark = (x: Uint8Array) => (x[0] === 0xef && x[1] === 0xbb && x[2] === 0xbf ? 3 : 0);

function eolName(n: { crlf: number; lf: number; cr: number }): EolName {
  const kinds: EolName[] = [];
  if (n.crlf) kinds.push('CRLF');
  if (n.lf) kinds.push('LF');
  if (n.cr) kinds.push('CR');
  return kinds.length === 0 ? 'none' : kinds.length > 1 ? 'mixed' : kinds[0]!;
}

/**
 * Both sides of a text comparison, and their lines' numbers when the bytes gave them. Under
 * plain options the lines are numbered from the bytes first. Two sides of ASCII (a UTF-8
 * mark aside) are UTF-8 and need no decoding: their lines are made from the bytes when they
 * are drawn. Otherwise both are decoded; the numbering stands when they are decoded alike,
 * and where each byte is one UTF-16 unit the lines are cut from the text when asked for.
 */
function textSides(a: Uint8Array, b: Uint8Array, o: DiffOptions): { left: DiffText; right: DiffText; ids?: LineIds } {
  const plain = !o.ignoreCase && !o.ignoreSpace;
  let got = plain ? numberBytes(a, utf8Mark(a), b, utf8Mark(b)) : null;
  if (got && got.left.ascii && got.right.ascii) {
    const side = (bytes: Uint8Array, r: ByteRanges): DiffText => ({ lines: new AsciiLines(bytes, r), eol: eolName(r.endings), encoding: 'UTF-8' });
    return { left: side(a, got.left), right: side(b, got.right), ids: got.ids };
  }
  const da = decodeText(a);
  const db = decodeText(b);
  if (!got || da.encoding !== db.encoding) {
    return { left: { lines: splitSide(da), eol: da.eol, encoding: da.encoding }, right: { lines: splitSide(db), eol: db.eol, encoding: db.encoding } };
  }
  // A Windows-1252 side keeps the bytes of what looked like a mark in its first line.
  if (da.mark !== utf8Mark(a) || db.mark !== utf8Mark(b)) got = numberBytes(a, da.mark, b, db.mark);
  const side = (d: DecodedSide, bytes: Uint8Array, r: ByteRanges): DiffText => ({
    lines: d.text.length === bytes.length - d.mark ? new TextLines(d.text, r, d.mark) : splitSide(d),
    eol: d.eol,
    encoding: d.encoding,
  });
  const left = side(da, a, got.left);
  const right = side(db, b, got.right);
  const counted = left.lines.length === got.left.count && right.lines.length === got.right.count;
  return counted ? { left, right, ids: got.ids } : { left, right };
}

/** The outcome of comparing two files' bytes: a summary to show, or the rows of a diff window. */
export function compareFiles(a: Uint8Array, b: Uint8Array, labels: [string, string], o: DiffOptions): FileComparison {
  const tail = ['', labels[0], labels[1]];
  const byBytes = looksBinary(a) || looksBinary(b) || a.length > TEXT_LIMIT || b.length > TEXT_LIMIT;
  if (byBytes) {
    const d = byteDifference(a, b);
    if (!d) return { kind: 'message', lines: [translate('The two files are identical.'), ...tail] };
    const lines = [
      translate('The two files are different (compared byte by byte).'),
      translate('First difference at byte {n} (0x{hex}).', { n: formatCount(d.first), hex: d.first.toString(16).toUpperCase() }),
      a.length === b.length
        ? translatePlural('{n} byte differs.', '{n} bytes differ.', d.differing, { n: formatCount(d.differing) })
        : translate('Sizes: {a} and {b} bytes.', { a: formatCount(a.length), b: formatCount(b.length) }),
    ];
    return { kind: 'message', lines: [...lines, ...tail] };
  }
  const sides = textSides(a, b, o);
  const { left, right } = sides;
  const diff = diffLines(left.lines, right.lines, o, sides.ids);
  if (diff.hunks.length) return { kind: 'diff', left, right, diff };
  const notes: string[] = [];
  if (left.eol !== right.eol && left.eol !== 'none' && right.eol !== 'none')
    notes.push(translate('Only the line endings differ ({a} / {b}).', { a: left.eol, b: right.eol }));
  if (left.encoding !== right.encoding) notes.push(translate('Encodings: {a} / {b}.', { a: left.encoding, b: right.encoding }));
  if (o.ignoreCase || o.ignoreSpace) notes.push(translate('Case or white space differences are ignored (Ctrl+Shift+D, then c / w).'));
  const head = sameBytes(a, b) ? translate('The two files are identical.') : translate('The two files have the same text.');
  return { kind: 'message', lines: [head, ...notes, ...tail] };
}
