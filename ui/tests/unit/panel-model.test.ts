import { describe, expect, it } from 'vitest';
import type { Vfs } from '../../vfs/vfs';
import {
  PARENT,
  autoRefreshes,
  buildEntries,
  compareEntries,
  cursorAfterList,
  invertMarks,
  isShown,
  markRange,
  nextSort,
  pageRows,
  pushHistory,
  sameListing,
  scrollToShow,
  selectAll,
  selectPattern,
  selectSameExt,
  sortEntries,
  targets,
  visibleRange,
  type Entry,
  type Frame,
} from '../../panels/model';
import { nameFilter } from '../../bridge/kit/format';
import { totalsOf } from '../../panels/listrules';
import { MemoryFs } from '../../vfs/memory';

const f = (name: string, size = 0, mtime = 0, extra: Partial<Entry> = {}): Entry => ({ name, isDir: false, size, mtime, ...extra });
const d = (name: string, extra: Partial<Entry> = {}): Entry => ({ name, isDir: true, size: 0, mtime: 0, ...extra });
const names = (l: Entry[]) => l.map((e) => e.name);

describe('hidden-entry rule', () => {
  const cases: [Entry, boolean, boolean, boolean][] = [
    [f('.bashrc'), false, false, false],
    [f('.bashrc'), true, false, true],
    [f('x', 0, 0, { hidden: true }), false, false, false],
    [d('.thumb'), true, false, false],
    [d('.thumb'), false, true, true],
    [f('a.iso.tb-part-x1'), false, false, false],
    [f('a.iso.tb-part-x1'), true, false, true],
    [f('sub/.dot'), false, false, false],
    [f('plain'), false, false, true],
  ];
  it.each(cases)('%j hidden=%s thumbs=%s', (e, h, t, shown) => expect(isShown(e, h, t)).toBe(shown));

  // The rule reads the leaf where it stands in the name; the leaf cut out of it is the oracle.
  const leafRule = (e: Entry, showHidden: boolean, showThumbDir: boolean): boolean => {
    const l = e.name.slice(e.name.lastIndexOf('/') + 1);
    if (l === '.thumb') return showThumbDir;
    if (l.includes('.tb-part-')) return showHidden;
    return showHidden || (!e.hidden && !l.startsWith('.'));
  };
  const branchNames = ['a/b/.env', 'a/.env/x', '.git/config', 'a/', '/', '', '.', 'a/.', 'x/.thumb', '.thumb/x', 'x/.thumbs',
    'x/a.thumb', 'x.tb-part-1/y', 'x/y.tb-part-1', 'x/.tb-part-', 'd.tb-part-/.thumb', 'sub/dir/plain.txt', 'a//b', 'a/b/'];
  it.each(branchNames)('%j in a branch view follows the rule on its leaf', (name) => {
    for (const e of [f(name), d(name), f(name, 0, 0, { hidden: true })])
      for (const h of [false, true]) for (const t of [false, true]) expect([name, e.isDir, e.hidden, h, t, isShown(e, h, t)]).toEqual([name, e.isDir, e.hidden, h, t, leafRule(e, h, t)]);
  });
});

describe('sorting', () => {
  const list = [f('b10.txt', 5, 300), f('B2.txt', 50, 100), d('zeta'), f('a.PNG', 5, 200), d('Alpha'), f('c', 7, 200)];
  const sizes = new Map([['zeta', 10], ['Alpha', 1]]);
  const sorted = (key: 'name' | 'ext' | 'size' | 'mtime', asc: boolean) =>
    names([...list].sort((x, y) => compareEntries(x, y, key, asc, sizes)));
  it.each([
    ['name', true, ['Alpha', 'zeta', 'a.PNG', 'B2.txt', 'b10.txt', 'c']],
    ['name', false, ['zeta', 'Alpha', 'c', 'b10.txt', 'B2.txt', 'a.PNG']],
    ['ext', true, ['Alpha', 'zeta', 'c', 'a.PNG', 'B2.txt', 'b10.txt']],
    ['size', true, ['Alpha', 'zeta', 'a.PNG', 'b10.txt', 'c', 'B2.txt']],
    ['size', false, ['zeta', 'Alpha', 'B2.txt', 'c', 'a.PNG', 'b10.txt']],
    ['mtime', false, ['Alpha', 'zeta', 'b10.txt', 'a.PNG', 'c', 'B2.txt']],
  ] as const)('by %s ascending %s', (key, asc, expected) => expect(sorted(key, asc)).toEqual(expected));

  it('a branch view sorts and picks by the extension of the leaf, not of the whole relative name', () => {
    const branch = [f('x/y.txt'), f('a.b/readme'), f('c/d.A'), f('q.txt/.env'), f('top.b')];
    const byExt = (l: Entry[]) => names([...l].sort((x, y) => compareEntries(x, y, 'ext', true, new Map())));
    expect(byExt(branch)).toEqual(['a.b/readme', 'q.txt/.env', 'c/d.A', 'top.b', 'x/y.txt']);
    const many = Array.from({ length: 200 }, (_, i) => branch[i % branch.length]!).map((e, i) => ({ ...e, name: `${i}${e.name}` }));
    expect(names(sortEntries(many, 'ext', true, new Map())).map((n) => n.replace(/^\d+/, ''))).toEqual(
      byExt(many).map((n) => n.replace(/^\d+/, '')),
    );
    const sel = new Set<string>();
    selectSameExt(sel, branch, branch[1], true);
    expect([...sel]).toEqual(['a.b/readme', 'q.txt/.env']);
  });

  it('next sort: same key flips, new keys start by kind', () => {
    expect(nextSort('name', true, 'name')).toEqual({ sortKey: 'name', asc: false });
    expect(nextSort('name', true, 'size')).toEqual({ sortKey: 'size', asc: false });
    expect(nextSort('size', false, 'mtime')).toEqual({ sortKey: 'mtime', asc: false });
    expect(nextSort('size', false, 'ext')).toEqual({ sortKey: 'ext', asc: true });
  });

  it('builds with filter, hidden rule and the parent entry', () => {
    const raw = [f('report.pdf'), f('.env'), f('prep.txt'), d('docs')];
    const o = { showHidden: false, showThumbDir: false, filter: 'rep', sortKey: 'name' as const, asc: true, dirSizes: new Map(), withParent: true };
    const r = buildEntries(raw, o);
    expect(names(r.entries)).toEqual(['..', 'prep.txt', 'report.pdf']);
    expect(r.unfiltered).toBe(3);
    expect(names(buildEntries(raw, { ...o, filter: '', showHidden: true, withParent: false }).entries)).toEqual(['docs', '.env', 'prep.txt', 'report.pdf']);
  });

  it.each([
    ['name', true],
    ['name', false],
    ['ext', true],
    ['size', false],
    ['mtime', true],
  ] as const)('a large mixed folder by %s ascending %s: the parent, then the shown entries in comparator order', (sortKey, asc) => {
    const leaves = ['.bashrc', '.thumb', 'a.iso.tb-part-x1', 'Report', 'été', 'IMG_0012.JPG', 'img_12.jpg', 'zeta.tar.gz'];
    const raw: Entry[] = Array.from({ length: 2000 }, (_, i) => {
      const name = `${leaves[i % leaves.length]}${i % 16 < 8 ? '' : `-${(i * 7919) % 503}`}`;
      return i % 7 === 0 ? d(name) : f(name, (i * 31) % 97, (i % 13) * 1000, i % 29 === 0 ? { hidden: true } : {});
    });
    const before = [...raw];
    const sizes = new Map(raw.filter((e) => e.isDir).map((e, i) => [e.name, i % 5]));
    // A quick filter drops entries between the hidden rule and the sort keys made beside it.
    for (const [showHidden, showThumbDir, filter] of [
      [false, false, ''],
      [true, true, ''],
      [true, false, 'img;*.gz'],
    ] as const) {
      const o = { showHidden, showThumbDir, filter, sortKey, asc, dirSizes: sizes, withParent: true };
      const pass = nameFilter(filter);
      const unfiltered = raw.filter((e) => isShown(e, o.showHidden, o.showThumbDir));
      const shown = filter ? unfiltered.filter((e) => pass(e.name)) : unfiltered;
      const want = [PARENT, ...shown.sort((x, y) => compareEntries(x, y, sortKey, asc, sizes))];
      const r = buildEntries(raw, o);
      expect(r.entries).toEqual(want);
      expect(r.entries[0]).toBe(PARENT);
      expect(r.unfiltered).toBe(unfiltered.length);
      expect(r.totals).toEqual(totalsOf(r.entries));
    }
    expect(raw).toEqual(before);
  });

  it('sorts a large folder in natural order', () => {
    const big = Array.from({ length: 30_000 }, (_, i) => f(`file${(i * 7919) % 30_000}.dat`, i));
    const r = buildEntries(big, { showHidden: false, showThumbDir: false, filter: '', sortKey: 'name', asc: true, dirSizes: new Map(), withParent: false });
    expect(r.entries[0]!.name).toBe('file0.dat');
    expect(r.entries[2]!.name).toBe('file2.dat');
    expect(r.entries[10]!.name).toBe('file10.dat');
  });
});

describe('cursor after a listing', () => {
  const old = [PARENT, f('a'), f('b'), f('c'), f('d')];
  it.each([
    ['explicit focus found', [PARENT, f('a'), f('c')], 'c', true, false, 2],
    ['same place keeps the name', [PARENT, f('a'), f('b'), f('c')], 'c', false, true, 3],
    ['vanished entry: nearest above survives', [PARENT, f('a'), f('d')], 'c', false, true, 1],
    ['vanished, nothing above: below', [PARENT, f('d')], 'b', false, true, 1],
    ['new place without focus: top', [PARENT, f('x')], 'c', false, false, 0],
    ['on "..", the same place listed again: stays on ".."', [PARENT, f('a'), f('a2'), f('b')], '..', false, true, 0],
  ] as const)('%s', (_n, entries, focus, explicit, same, expected) => {
    const cursorAt = old.findIndex((e) => e.name === focus);
    expect(cursorAfterList(old, cursorAt, [...entries], focus, explicit, same)).toBe(expected);
  });
});

describe('marking', () => {
  const entries = [PARENT, d('dir'), f('a.jpg'), f('b.png'), f('c.jpg')];
  it('never marks the parent entry', () => {
    const sel = new Set<string>();
    markRange(sel, entries, 0, 4);
    expect([...sel]).toEqual(['dir', 'a.jpg', 'b.png', 'c.jpg']);
    invertMarks(sel, entries);
    expect(sel.size).toBe(0);
    selectAll(sel, entries, true);
    expect([...sel]).toEqual(['a.jpg', 'b.png', 'c.jpg']);
  });
  it('groups, extensions and targets', () => {
    const sel = new Set<string>();
    selectPattern(sel, entries, '*.JPG d*', true);
    expect([...sel].sort()).toEqual(['a.jpg', 'c.jpg', 'dir']);
    selectPattern(sel, entries, 'a*', false);
    expect([...sel].sort()).toEqual(['c.jpg', 'dir']);
    expect(targets(entries, sel, 3)).toEqual(['dir', 'c.jpg']);
    expect(targets(entries, new Set(), 3)).toEqual(['b.png']);
    expect(targets(entries, new Set(), 0)).toEqual([]);
    const ext = new Set<string>();
    selectSameExt(ext, entries, entries[2], true);
    expect([...ext]).toEqual(['a.jpg', 'c.jpg']);
  });
});

describe('history and listings', () => {
  const vfs = new MemoryFs();
  const fr = (p: string[]): Frame[] => [{ vfs, path: p, title: '' }];
  it('cuts after the current position and keeps at most 60', () => {
    let h: Frame[][] = [];
    let pos = -1;
    for (let i = 0; i < 65; i++) ({ hist: h, hpos: pos } = pushHistory(h, pos, fr([String(i)])));
    expect(h).toHaveLength(60);
    expect(h[0]![0]!.path).toEqual(['5']);
    ({ hist: h, hpos: pos } = pushHistory(h, 10, fr(['x'])));
    expect(h).toHaveLength(12);
    expect(pos).toBe(11);
  });
  it('compares listings field by field', () => {
    expect(sameListing([f('a', 1, 2)], [f('a', 1, 2)])).toBe(true);
    expect(sameListing([f('a', 1, 2)], [f('a', 1, 3)])).toBe(false);
    expect(sameListing([f('a', 1, 2, { link: true })], [f('a', 1, 2)])).toBe(false);
  });
});

describe('virtual list maths', () => {
  it.each([
    [0, 440, 22, 100_000, 0, 25],
    [22 * 50_000, 440, 22, 100_000, 49_994, 50_025],
    [22 * 99_990, 440, 22, 100_000, 99_984, 99_999],
    [0, 440, 22, 3, 0, 2],
    [0, 440, 22, 0, 0, -1],
  ])('scrollTop %d, viewport %d', (top, vp, rh, n, first, last) => expect(visibleRange(top, vp, rh, n)).toEqual({ first, last }));
  it.each([
    [10, 0, 440, 22, 0],
    [30, 0, 440, 22, 242],
    [5, 242, 440, 22, 110],
    [15, 242, 440, 22, 242],
  ])('show row %d from %d', (row, top, vp, rh, expected) => expect(scrollToShow(row, top, vp, rh)).toBe(expected));
  it('page rows', () => {
    expect(pageRows(440, 22)).toBe(19);
    expect(pageRows(10, 22)).toBe(1);
  });
});

import { quickJump } from '../../panels/model';

describe('type-ahead', () => {
  const entries = [PARENT, d('Docs'), f('alpha.txt'), f('beta.txt'), f('data.csv'), f('notes')];
  it.each([
    ['b', 0, 3],
    ['d', 0, 1],
    ['d', 2, 4],
    ['ta', 0, 3],
    ['TXT', 3, 3],
    ['zzz', 2, 2],
    ['', 4, 4],
    ['..', 3, 3],
  ])('%j from row %d goes to %d', (text, from, to) => expect(quickJump(entries, from, text)).toBe(to));
});

describe('automatic refresh', () => {
  const drive = { id: 'drv-C', label: 'C:' } as unknown as Vfs;
  const server = { id: 'remote:1:sftp://h', label: 'sftp://h', remote: true } as unknown as Vfs;
  const inner = { id: 'zip:1', label: 'a.zip' } as unknown as Vfs;
  it.each([
    ['a drive folder', [{ vfs: drive, path: ['home'], title: '' }], true],
    ['a server folder', [{ vfs: server, path: ['pub'], title: '' }], false],
    ['inside an archive', [{ vfs: drive, path: [], title: '' }, { vfs: inner, path: ['doc'], title: 'a.zip' }], false],
    ['a branch view', [{ vfs: drive, path: [], title: '' }, { vfs: inner, path: [], title: '**' }], false],
  ])('%s: %s', (_name, frames, want) => {
    expect(autoRefreshes(frames as Frame[])).toBe(want);
  });
});
