import { describe, expect, it } from 'vitest';
import { makeAsciiOrder } from '../../panels/sortkeys';
import { compareEntries, nameCollator, sortEntries, warmUpListing, type Entry } from '../../panels/model';

// A small deterministic generator, so a failing case can be replayed.
function rng(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

const PIECES = ['a', 'B', 'b', 'z', 'Z', '0', '00', '1', '2', '9', '10', '010', '999', '-', '_', '.', ' ', '~', '!',
  '(', ')', '[', '#', '+', ',', '@', 'é', 'Ä', 'ß', 'ж', '日', '\u0001', 'file', 'IMG_', '.txt', '.TXT', '.tar.gz'];

function names(seed: number, count: number): string[] {
  const r = rng(seed);
  const out: string[] = [];
  for (let i = 0; i < count; i++) {
    let s = '';
    const parts = 1 + Math.floor(r() * 5);
    for (let p = 0; p < parts; p++) s += PIECES[Math.floor(r() * PIECES.length)]!;
    out.push(s);
  }
  return out;
}

describe('the ASCII order', () => {
  const order = makeAsciiOrder(nameCollator)!;

  it('is made for the test locale', () => expect(order).not.toBeNull());

  // The web view without a language setting runs as en-US-u-va-posix, a tailoring of its own.
  it.each([
    ['the test locale', nameCollator],
    ['en-US-u-va-posix', new Intl.Collator('en-US-u-va-posix', { numeric: true, sensitivity: 'base' })],
    ['de', new Intl.Collator('de', { numeric: true, sensitivity: 'base' })],
  ] as const)('order every pair of keyed names as the collator does (%s)', (_, collator) => {
    const o = makeAsciiOrder(collator)!;
    expect(o).not.toBeNull();
    const list = names(7, 600).filter((n) => o.plain(n));
    expect(list.length).toBeGreaterThan(200);
    for (const a of list)
      for (const b of list) {
        const got = o.compare(a, b);
        if (got !== Math.sign(collator.compare(a, b))) expect([a, b, got]).toEqual([a, b, collator.compare(a, b)]);
      }
  });

  it.each([
    ['numbers by value', 'file-2', 'file-10', -1],
    ['leading zeros do not count', 'a01', 'a1', 0],
    ['case does not count', 'Readme', 'README', 0],
    ['all zeros', 'x000', 'x0', 0],
  ] as const)('%s', (_, a, b, want) => {
    expect(order.compare(a, b)).toBe(want);
    expect(Math.sign(nameCollator.compare(a, b))).toBe(want);
  });

  it.each(['é', 'name\u0001x', 'ж.txt', '1'.repeat(300)])('leaves %j to the collator', (n) => expect(order.plain(n)).toBe(false));

  it.each(['cs', 'da', 'hu', 'cy'])('is not made for a language that joins ASCII letters (%s)', (lang) =>
    expect(makeAsciiOrder(new Intl.Collator(lang, { numeric: true, sensitivity: 'base' }))).toBeNull());
});

describe('sortEntries', () => {
  const r = rng(99);
  const list: Entry[] = names(3, 3000).map((name) => ({
    name,
    isDir: r() < 0.2,
    size: Math.floor(r() * 50),
    mtime: Math.floor(r() * 20) * 1000,
  }));
  const asciiOnly = list.filter((e) => /^[\x20-\x7e]*$/.test(e.name));
  // A camera folder: one long shared start, numbers with and without leading zeros, ties.
  const numbered: Entry[] = Array.from({ length: 2500 }, (_, i) => ({
    name: `IMG_${i % 3 ? String((i * 37) % 1000).padStart(i % 5, '0') : (i * 37) % 1000}${i % 11 ? '.jpg' : '.JPG'}`,
    isDir: i % 50 === 0,
    size: i % 13,
    mtime: (i % 17) * 1000,
  }));
  // Digit runs up to the longest the page compares itself, whose lengths are the largest keys.
  const longNumbers: Entry[] = Array.from({ length: 300 }, (_, i) => ({
    name: `n${String((i * 7919) % 1000).repeat(1 + (i % 67))}`.slice(0, 1 + 150 + (i % 51)) + (i % 3 ? '.log' : ''),
    isDir: i % 40 === 0,
    size: i % 9,
    mtime: (i % 5) * 1000,
  }));
  const sizes = new Map(list.filter((e) => e.isDir).map((e, i) => [e.name, i % 7]));
  const cases = (['name', 'ext', 'size', 'mtime'] as const).flatMap((k) => [
    [k, true],
    [k, false],
  ]) as ['name' | 'ext' | 'size' | 'mtime', boolean][];

  it.each(cases)('by %s ascending %s gives the comparator order, ties kept in place', (k, asc) => {
    // The start-up warm-up's own listing too: the warmed road is the one later folders take.
    for (const input of [list, asciiOnly, numbered, longNumbers, warmUpListing()]) {
      const want = [...input].sort((a, b) => compareEntries(a, b, k, asc, sizes));
      expect(sortEntries([...input], k, asc, sizes)).toEqual(want);
    }
  });
});
