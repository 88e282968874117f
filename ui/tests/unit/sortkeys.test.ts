import { describe, expect, it } from 'vitest';
import { makeAsciiOrder } from '../../panels/sortkeys';
import { PARENT, STAGED_FROM, buildEntries, buildStaged, compareEntries, nameCollator, sortEntries, stagedOrder, warmUpListing, type Entry } from '../../panels/model';
import type { FsEntry } from '../../vfs/vfs';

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
  // A branch view: "/"-joined paths, dots in folder names (the extension runs past the last
  // "/"), dot-files below folders, names ending in "/" or a dot, and the same paths in
  // other cases and with leading zeros.
  const branch: Entry[] = Array.from({ length: 1500 }, (_, i) => {
    const folder = ['g1/d12', 'g1/d012', 'G1/D12', 'g10/d2', 'a.b/c', 'a.b', 'a-b/c', 'a/b.c/d', 'x.TXT/y', 'é/z', ''][i % 11]!;
    const leaf = ['f1.dat', 'F01.DAT', 'f10.dat', '.env', 'readme', 'Makefile.', 'arch.tar.gz', 'x.Jpg', '', 'y.tb-part-1', 'n.ž'][(i * 7) % 11]!;
    return { name: folder ? `${folder}/${leaf}` : leaf, isDir: i % 23 === 0, size: (i * 13) % 5, mtime: ((i * 31) % 7) * 1000 };
  });
  // Extensions the table cannot order next to ones it can: one that lower-cases to ASCII
  // (the Kelvin sign), accented and other scripts, long numbers, and sizes and times with
  // negative zero, infinities and a NaN.
  const extensions: Entry[] = Array.from({ length: 900 }, (_, i) => ({
    name: `n${i % 17}.${['k', 'K', '\u212A', 'é', 'E', 'ж', 'txt', 'TXT', '1'.repeat(1 + (i % 250)), '', '.', 'a1', 'a01'][i % 13]}`,
    isDir: i % 41 === 0,
    size: [0, -0, 3, Infinity, -Infinity, 1e300, 2 ** 53][i % 7]!,
    mtime: [5, -0, 0, 7.5][i % 4]!,
  }));
  const withNaN: Entry[] = extensions.map((e, i) => (i % 97 === 3 ? { ...e, size: NaN, mtime: NaN } : e));
  const sizes = new Map(list.filter((e) => e.isDir).map((e, i) => [e.name, i % 7]));
  const cases = (['name', 'ext', 'size', 'mtime'] as const).flatMap((k) => [
    [k, true],
    [k, false],
  ]) as ['name' | 'ext' | 'size' | 'mtime', boolean][];

  it.each(cases)('by %s ascending %s gives the comparator order, ties kept in place', (k, asc) => {
    // The start-up warm-up's own listing too: the warmed road is the one later folders take.
    for (const input of [list, asciiOnly, numbered, longNumbers, branch, extensions, warmUpListing()]) {
      const want = [...input].sort((a, b) => compareEntries(a, b, k, asc, sizes));
      expect(sortEntries([...input], k, asc, sizes)).toEqual(want);
    }
  });

  // No order can follow a comparison that calls a NaN equal to everything: the comparator's
  // own sort decides, as it did before the keys were ranked.
  it.each(cases.filter(([k]) => k === 'size' || k === 'mtime'))('by %s ascending %s with a NaN takes the comparator sort', (k, asc) => {
    const want = [...withNaN].sort((a, b) => compareEntries(a, b, k, asc, sizes));
    expect(sortEntries([...withNaN], k, asc, sizes)).toEqual(want);
  });
});

// A big folder's first screenful is drawn from a partial order before the whole order is
// made: both must be exactly what the whole sort gives, rows and order alike.
// Where two orders of the same entries first differ (-1: nowhere), cheaper than a deep
// comparison of thousands of entries and as strict: the very objects must stand in place.
function firstDifference(got: readonly Entry[], want: readonly Entry[]): number | string {
  if (got.length !== want.length) return `length ${got.length}, wanted ${want.length}`;
  const at = got.findIndex((e, i) => e !== want[i]);
  return at < 0 ? -1 : `${at}: ${got[at]!.name} where ${want[at]!.name} belongs`;
}

describe('the staged order of a big listing', () => {
  const r = rng(5);
  const mixed: Entry[] = [...names(11, 3000), ...names(12, 2600)].map((name) => ({
    name,
    isDir: r() < 0.1,
    size: Math.floor(r() * 40),
    mtime: Math.floor(r() * 30) * 1000,
  }));
  // A camera folder with a few folders, numbers with and without leading zeros, ties.
  const camera: Entry[] = Array.from({ length: STAGED_FROM + 100 }, (_, i) => ({
    name: `${i % 3 ? 'File' : 'img'}_${String((i * 7919) % 100003).padStart(i % 7, '0')}.${['txt', 'jpg', 'LOG'][i % 3]}`,
    isDir: i % 997 === 0,
    size: i % 11,
    mtime: (i % 13) * 1000,
  }));
  // Sorted already, and sorted backwards: the partial order's worst input.
  const sortedAlready = sortEntries([...camera], 'name', true, new Map());
  const backwards = [...sortedAlready].reverse();
  const sizes = new Map(mixed.filter((e) => e.isDir).map((e, i) => [e.name, i % 5]));
  const cases = (['name', 'ext', 'size', 'mtime'] as const).flatMap((k) => [true, false].map((asc) => [k, asc] as const));

  it.each(cases)('by %s, ascending %s: the first rows and the whole order are the whole sort', (k, asc) => {
    for (const input of [mixed, camera, backwards]) {
      const want = sortEntries([...input], k, asc, sizes, PARENT);
      for (const rows of [1, 2, 37, 130]) {
        const staged = stagedOrder([...input], k, asc, sizes, rows, PARENT)!;
        expect(staged.total).toBe(want.length);
        expect(firstDifference(staged.first, want.slice(0, rows))).toBe(-1);
      }
      expect(firstDifference(stagedOrder([...input], k, asc, sizes, 40)!.rest(), sortEntries([...input], k, asc, sizes))).toBe(-1);
    }
  });

  it('leaves a small listing to the whole sort', () => {
    expect(buildStaged(mixed.slice(0, STAGED_FROM - 1), { showHidden: false, showThumbDir: false, filter: '', sortKey: 'name', asc: true, dirSizes: new Map(), withParent: true }, 40)).toBeNull();
  });

  // The names a folder view meets, in front of a big folder's padding: case, digits,
  // extensions, folders, hidden entries, unfinished copies, the preview cache, other scripts.
  const table: FsEntry[] = [
    ['README', false], ['readme.md', false], ['Readme.txt', false], ['.hidden', false], ['.config', true],
    ['a10', false], ['a9', false], ['a010', false], ['A9', false], ['B', false], ['b', false], ['b', true],
    ['file.tar.gz', false], ['file.TXT', false], ['file.txt', false], ['x.tb-part-abc', false], ['.thumb', true],
    ['é', false], ['Z', false], ['zeta', true], ['Alpha', true], ['alpha10', true], ['alpha9', true], ['ж', false],
    ['0', false], ['00', false], ['-dash', false], ['_under', false], ['~tilde', false], ['flagged', false],
  ].map(([name, isDir], i) => ({ name: name as string, isDir: isDir as boolean, size: i % 4, mtime: (i % 3) * 1000, hidden: name === 'flagged' }));
  const padding: FsEntry[] = camera.map((e) => ({ ...e, name: `zz ${e.name}` }));
  const build = [
    ['hidden files not shown', false, ''],
    ['hidden files shown', true, ''],
    ['a quick filter most pass', true, '.;a'],
    ['a quick filter few pass', false, 'img'],
  ] as const;

  it.each(build)('builds the same shown entries as the whole build (%s)', (_, showHidden, filter) => {
    for (const raw of [[...table, ...padding], [...padding, ...table].reverse()])
      for (const [sortKey, asc] of cases)
        for (const withParent of [true, false]) {
          const o = { showHidden, showThumbDir: false, filter, sortKey, asc, dirSizes: new Map([['zeta', 3]]), withParent };
          const want = buildEntries(raw, o);
          const got = buildStaged(raw, o, 48);
          const shown = want.entries.filter((e) => e !== PARENT);
          if (shown.length < STAGED_FROM) {
            // Few entries pass: the whole build is left to do it.
            expect(got).toBeNull();
            continue;
          }
          expect(got!.unfiltered).toBe(want.unfiltered);
          expect(firstDifference(got!.staged.first, want.entries.slice(0, 48))).toBe(-1);
          expect(firstDifference(got!.staged.rest(), want.entries)).toBe(-1);
          const listed = new Set(shown);
          expect(got!.shown.length).toBe(shown.length);
          expect(got!.shown.every((e) => listed.has(e))).toBe(true);
        }
  });
});
