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
// collator's order, ties kept in their given order; `ids` are indices into `names`.
export function radixSortNames(order: AsciiOrder, names: readonly string[], ids: Int32Array, desc: boolean): Int32Array {
  const n = ids.length;
  const { rank, zero } = order;
  const off = new Int32Array(n + 1);
  let total = 0;
  for (let k = 0; k < n; k++) {
    off[k] = total;
    total += names[ids[k]!]!.length * 2 + 2;
  }
  off[n] = total;
  // Every token fits a byte (ranks below 128, digits, run lengths up to MAX_DIGITS), and a
  // quarter of the memory is a quarter of the fresh pages to fault in for 100,000 names.
  const tok = new Uint8Array(total);
  const len = new Int32Array(n);
  for (let k = 0; k < n; k++) {
    const s = names[ids[k]!]!;
    let o = off[k]!;
    const start = o;
    const m = s.length;
    for (let i = 0; i < m; i++) {
      const c = s.charCodeAt(i);
      if (c >= 0x30 && c <= 0x39) {
        let j = i;
        while (j < m && s.charCodeAt(j) === 0x30) j++;
        let e = j;
        while (e < m && s.charCodeAt(e) >= 0x30 && s.charCodeAt(e) <= 0x39) e++;
        tok[o++] = zero;
        tok[o++] = e - j;
        for (let q = j; q < e; q++) tok[o++] = s.charCodeAt(q) - 0x30;
        i = e - 1;
      } else {
        tok[o++] = rank[c]!;
      }
    }
    len[k] = o - start;
  }
  // Rows are addressed by their position k in `ids`; 0 past a row's end sorts first.
  const rows = new Int32Array(n);
  for (let k = 0; k < n; k++) rows[k] = k;
  const tmp = new Int32Array(n);
  const BUCKETS = 256;
  const count = new Int32Array(BUCKETS);
  const fill = new Int32Array(BUCKETS);
  const sign = desc ? -1 : 1;
  const stack: number[] = [0, n, 0];
  while (stack.length) {
    let d = stack.pop()!;
    const hi = stack.pop()!;
    const lo = stack.pop()!;
    if (hi - lo < 32) {
      // Insertion sort on the rows' remaining tokens; stable.
      for (let i = lo + 1; i < hi; i++) {
        const r = rows[i]!;
        let j = i - 1;
        for (; j >= lo; j--) {
          const q = rows[j]!;
          let e = d;
          let c = 0;
          for (;;) {
            const x = e < len[r]! ? tok[off[r]! + e]! : 0;
            const y = e < len[q]! ? tok[off[q]! + e]! : 0;
            if (x !== y) {
              c = (x < y ? -1 : 1) * sign;
              break;
            }
            if (e >= len[r]! && e >= len[q]!) break;
            e++;
          }
          if (c >= 0) break;
          rows[j + 1] = q;
        }
        rows[j + 1] = r;
      }
      continue;
    }
    // Skip the levels where every row has the same token (a common start such as "IMG_").
    for (;;) {
      const r0 = rows[lo]!;
      const t0 = d < len[r0]! ? tok[off[r0]! + d]! : 0;
      let same = true;
      for (let i = lo + 1; i < hi; i++) {
        const r = rows[i]!;
        if ((d < len[r]! ? tok[off[r]! + d]! : 0) !== t0) {
          same = false;
          break;
        }
      }
      if (!same) break;
      // All equal: either all ended (a 0 past every end) or one more shared token.
      if (t0 === 0 && d >= len[r0]!) {
        d = -1;
        break;
      }
      d++;
    }
    if (d < 0) continue;
    count.fill(0);
    for (let i = lo; i < hi; i++) {
      const r = rows[i]!;
      count[d < len[r]! ? tok[off[r]! + d]! : 0]!++;
    }
    let pos = lo;
    for (let b = 0; b < BUCKETS; b++) {
      const bucket = desc ? BUCKETS - 1 - b : b;
      fill[bucket] = pos;
      pos += count[bucket]!;
    }
    for (let b = 0; b < BUCKETS; b++) {
      const size = count[b]!;
      if (size < 2) continue;
      // A 0 is either the end of the rows (then they are all ended and equal) or, inside a
      // digit run, a length or a digit: never both in one range.
      if (b === 0) {
        let first = -1;
        for (let i = lo; i < hi; i++) {
          const r = rows[i]!;
          if ((d < len[r]! ? tok[off[r]! + d]! : 0) === 0) {
            first = r;
            break;
          }
        }
        if (d >= len[first]!) continue;
      }
      stack.push(fill[b]!, fill[b]! + size, d + 1);
    }
    for (let i = lo; i < hi; i++) {
      const r = rows[i]!;
      tmp[fill[d < len[r]! ? tok[off[r]! + d]! : 0]!++] = r;
    }
    for (let i = lo; i < hi; i++) rows[i] = tmp[i]!;
  }
  const out = new Int32Array(n);
  for (let k = 0; k < n; k++) out[k] = ids[rows[k]!]!;
  return out;
}
