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
  return { plain, compare };
}
