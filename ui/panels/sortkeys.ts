// Sorting 100,000 names through Intl.Collator costs most of a second in the web view: every
// comparison crosses into the collation library. For names of plain printable ASCII we compare
// in the page instead, with a table of character weights taken from the collator itself and
// digit runs compared by value as its numeric option does, and get the collator's own result.
// Anything the table cannot speak for (other scripts, control characters, very long digit
// runs, a language whose collation joins ASCII letters) is compared by the collator as before.

export interface AsciiOrder {
  // True when the name is made only of characters the table orders.
  plain(name: string): boolean;
  // The collator's sign for two plain names.
  compare(a: string, b: string): number;
  // The weight rank of each ASCII character (from 1), and that of the digits' group.
  readonly rank: Int32Array;
  readonly zero: number;
}

// Languages whose collation has no contractions among ASCII letters (Czech "ch", Danish
// "aa", Hungarian "cs", Welsh "ll" and the like are left to the collator).
const PLAIN_LANGUAGES = new Set([
  'und', 'en', 'de', 'fr', 'it', 'nl', 'pt', 'es', 'ru', 'uk', 'el', 'ja', 'zh', 'ko', 'pl', 'tr', 'sv', 'fi', 'id',
  'he', 'ar',
]);

// The collation library compares digit runs by value up to this length.
const MAX_DIGITS = 200;

export function makeAsciiOrder(collator: Intl.Collator): AsciiOrder | null {
  const lang = collator.resolvedOptions().locale.split('-')[0]!.toLowerCase();
  if (!PLAIN_LANGUAGES.has(lang)) return null;
  // 0: not handled (controls and anything the collator ignores); else the weight's rank from 1.
  const rank = new Int32Array(128);
  const chars: string[] = [];
  for (let c = 0x20; c < 0x7f; c++) chars.push(String.fromCharCode(c));
  const weighted = chars.filter((ch) => collator.compare(ch, '') !== 0);
  weighted.sort((a, b) => collator.compare(a, b));
  let r = 0;
  for (let i = 0; i < weighted.length; i++) {
    const ch = weighted[i]!;
    if (i === 0 || collator.compare(weighted[i - 1]!, ch) !== 0) r++;
    rank[ch.charCodeAt(0)] = r;
  }
  // The digits must form one run of ten ranks in order, owned by no other character, so
  // that a digit run weighs against any other character as its first digit does.
  const zero = rank[0x30]!;
  if (zero === 0) return null;
  for (let d = 0; d < 10; d++) if (rank[0x30 + d] !== zero + d) return null;
  for (let c = 0x20; c < 0x7f; c++) if ((c < 0x30 || c > 0x39) && rank[c]! >= zero && rank[c]! <= zero + 9) return null;

  const plain = (name: string): boolean => {
    let run = 0;
    for (let i = 0; i < name.length; i++) {
      const c = name.charCodeAt(i);
      if (c >= 0x80 || rank[c] === 0) return false;
      if (c >= 0x30 && c <= 0x39) {
        if (++run > MAX_DIGITS) return false;
      } else run = 0;
    }
    return true;
  };

  const compare = (a: string, b: string): number => {
    const na = a.length;
    const nb = b.length;
    let i = 0;
    let j = 0;
    for (;;) {
      if (i >= na) return j >= nb ? 0 : -1;
      if (j >= nb) return 1;
      const ca = a.charCodeAt(i);
      const cb = b.charCodeAt(j);
      if (ca >= 0x30 && ca <= 0x39 && cb >= 0x30 && cb <= 0x39) {
        // Two numbers: by value, so leading zeros do not count, then by their digits.
        let si = i;
        while (si < na && a.charCodeAt(si) === 0x30) si++;
        let ei = si;
        while (ei < na && a.charCodeAt(ei) >= 0x30 && a.charCodeAt(ei) <= 0x39) ei++;
        let sj = j;
        while (sj < nb && b.charCodeAt(sj) === 0x30) sj++;
        let ej = sj;
        while (ej < nb && b.charCodeAt(ej) >= 0x30 && b.charCodeAt(ej) <= 0x39) ej++;
        const la = ei - si;
        const lb = ej - sj;
        if (la !== lb) return la < lb ? -1 : 1;
        for (let k = 0; k < la; k++) {
          const x = a.charCodeAt(si + k);
          const y = b.charCodeAt(sj + k);
          if (x !== y) return x < y ? -1 : 1;
        }
        i = ei;
        j = ej;
        continue;
      }
      if (ca !== cb) {
        const ra = rank[ca]!;
        const rb = rank[cb]!;
        if (ra !== rb) return ra < rb ? -1 : 1;
      }
      i++;
      j++;
    }
  };

  // A last check of the table against the collator on every pair of two lowercase letters
  // and digits: a joined pair in an unexpected tailoring shows up as a difference.
  const probe: string[] = [];
  const alpha = 'abcdefghijklmnopqrstuvwxyz0';
  for (const x of alpha) for (const y of alpha) probe.push(x + y);
  probe.sort((x, y) => collator.compare(x, y));
  for (let k = 1; k < probe.length; k++) {
    if (compare(probe[k - 1]!, probe[k]!) !== Math.sign(collator.compare(probe[k - 1]!, probe[k]!))) return null;
  }
  return { plain, compare, rank, zero };
}

// Sorting many plain names without comparing them: each name becomes a row of small numbers
// (a character's rank; a digit run as the digits' rank, its length without leading zeros and
// its digits), and a most-significant-first radix sort orders the rows. The result is the
// collator's order, ties kept in their given order.
//
// The token rows of many names, made once: what radixSortRows sorts and compareRows compares.
// Row k's tokens are tok[at[2k]] to tok[at[2k + 1]]; a name the table cannot order has no
// tokens and plain[k] = 0. `from`, when given, is where each row's text starts in its name
// (an extension's first character), and the name's length leaves the row empty.
export interface TokenRows {
  readonly tok: Uint8Array;
  readonly at: Int32Array;
  readonly plain: Uint8Array;
}

export function tokenRows(order: AsciiOrder, list: readonly { readonly name: string }[], from: Int32Array | null = null): TokenRows {
  const n = list.length;
  const { rank, zero } = order;
  let tok = new Uint8Array(Math.max(256, n * 24));
  const at = new Int32Array(2 * n);
  const plain = new Uint8Array(n);
  let o = 0;
  for (let k = 0; k < n; k++) {
    const s = list[k]!.name;
    const m = s.length;
    const i0 = from ? from[k]! : 0;
    // A row never has more than two tokens a character and two more.
    if (o + 2 * (m - i0) + 2 > tok.length) {
      const grown = new Uint8Array(Math.max(tok.length * 2, o + 2 * (m - i0) + 2));
      grown.set(tok.subarray(0, o));
      tok = grown;
    }
    const start = o;
    let ok = true;
    for (let i = i0; i < m; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0x80 || rank[c] === 0) {
        ok = false;
        break;
      }
      if (c >= 0x30 && c <= 0x39) {
        let j = i;
        while (j < m && s.charCodeAt(j) === 0x30) j++;
        let e = j;
        for (; e < m; e++) {
          const d = s.charCodeAt(e);
          if (d < 0x30 || d > 0x39) break;
        }
        if (e - i > MAX_DIGITS) {
          ok = false;
          break;
        }
        tok[o++] = zero;
        tok[o++] = e - j;
        for (let q = j; q < e; q++) tok[o++] = s.charCodeAt(q) - 0x30;
        i = e - 1;
      } else {
        tok[o++] = rank[c]!;
      }
    }
    if (!ok) o = start;
    at[2 * k] = start;
    at[2 * k + 1] = o;
    plain[k] = ok ? 1 : 0;
  }
  return { tok, at, plain };
}

// The collator's sign for two plain rows (ties 0), from token `d` on, both rows sharing the
// tokens before it. A 0 past a row's end sorts first, and where one row has ended the other
// cannot have a 0 there: rows with the same tokens so far are at the same place of a number.
export function compareRows(t: TokenRows, x: number, y: number, d = 0): number {
  const { tok, at } = t;
  let px = at[2 * x]! + d;
  let py = at[2 * y]! + d;
  const ex = at[2 * x + 1]!;
  const ey = at[2 * y + 1]!;
  for (;;) {
    const a = px < ex ? tok[px]! : 0;
    const b = py < ey ? tok[py]! : 0;
    if (a !== b) return a < b ? -1 : 1;
    if (px >= ex && py >= ey) return 0;
    px++;
    py++;
  }
}

// The rows `ids` (plain ones) in the collator's order, ties in their given order; sorts `ids`
// in place. Most significant token first; each level reads every row's token once into a
// small array, and counting and moving the rows read only that.
export function radixSortRows(t: TokenRows, ids: Int32Array, desc: boolean): Int32Array {
  const n = ids.length;
  if (n < 2) return ids;
  const { tok, at } = t;
  const rows = ids;
  const tmp = new Int32Array(n);
  const cache = new Uint8Array(n);
  const count = new Int32Array(256);
  const begin = new Int32Array(256);
  const sign = desc ? -1 : 1;
  const stack: number[] = [0, n, 0];
  while (stack.length) {
    let d = stack.pop()!;
    const hi = stack.pop()!;
    const lo = stack.pop()!;
    if (hi - lo < 24) {
      for (let i = lo + 1; i < hi; i++) {
        const r = rows[i]!;
        let j = i - 1;
        for (; j >= lo; j--) {
          const q = rows[j]!;
          if (compareRows(t, r, q, d) * sign >= 0) break;
          rows[j + 1] = q;
        }
        rows[j + 1] = r;
      }
      continue;
    }
    let done = false;
    for (;;) {
      count.fill(0);
      for (let i = lo; i < hi; i++) {
        const r = rows[i]!;
        const p = at[2 * r]! + d;
        const c = p < at[2 * r + 1]! ? tok[p]! : 0;
        cache[i] = c;
        count[c]!++;
      }
      const c0 = cache[lo]!;
      if (count[c0] !== hi - lo) break;
      // One token for all: either every row has ended (all equal, order kept) or one more
      // shared token (a common start such as "IMG_").
      const r0 = rows[lo]!;
      if (c0 === 0 && at[2 * r0]! + d >= at[2 * r0 + 1]!) {
        done = true;
        break;
      }
      d++;
    }
    if (done) continue;
    let pos = lo;
    for (let b = 0; b < 256; b++) {
      const bucket = desc ? 255 - b : b;
      begin[bucket] = pos;
      pos += count[bucket]!;
    }
    for (let b = 0; b < 256; b++) {
      const size = count[b]!;
      if (size < 2) continue;
      if (b === 0) {
        // All ended (equal, kept in order) or all inside a number: one row tells.
        let first = lo;
        while (cache[first] !== 0) first++;
        const r = rows[first]!;
        if (at[2 * r]! + d >= at[2 * r + 1]!) continue;
      }
      stack.push(begin[b]!, begin[b]! + size, d + 1);
    }
    for (let i = lo; i < hi; i++) tmp[begin[cache[i]!]!++] = rows[i]!;
    rows.set(tmp.subarray(lo, hi), lo);
  }
  return rows;
}
