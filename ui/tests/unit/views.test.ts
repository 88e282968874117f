import { describe, expect, it } from 'vitest';
import { chooseFolderView, galleryGrid, galleryRange, gridColumns, readFolderViews, readMetaCols, ruleMatches } from '../../panels/views';

describe('folder-view rule matching', () => {
  const cases: [string, string, boolean][] = [
    ['node_modules', '/home/u/project/node_modules', true],
    ['node_modules', '/home/u/node_modules2', false],
    ['/home/u/Photos/*', '/home/u/Photos/2024', true],
    ['/home/u/Photos/*', '/home/u/Photos', false],
    ['D:\\Photos\\*', 'D:/Photos/2024/', true],
    ['photos', '/home/u/PHOTOS', true],
    ['ph?tos', '/x/photos', true],
    ['ph?tos', '/x/phtos', false],
    ['a.b', '/x/aXb', false],
    ['(x)+', '/y/(x)+', true],
    ['   ', '/y', false],
    ['  build ', '/src/build//', true],
  ];
  it.each(cases)('%s against %s is %s', (p, path, want) => expect(ruleMatches(p, path)).toBe(want));
});

describe('folder-view rules', () => {
  it('reading keeps valid fields and drops empty rules', () => {
    const raw = [
      { pattern: 'a', view: 'thumbs', sort: 'size', asc: false },
      { pattern: ' ', view: 'list' },
      { pattern: 'b', view: 'grid', sort: 'nope' },
      { pattern: 'c', sort: 'mtime', asc: 'yes' },
      'd',
      null,
      { view: 'list' },
    ];
    expect(readFolderViews(raw)).toEqual([
      { pattern: 'a', view: 'thumbs', sort: 'size', asc: false },
      { pattern: 'c', sort: 'mtime' },
    ]);
    expect(readFolderViews({ pattern: 'a' })).toEqual([]);
  });
  it('the first match wins, the base view otherwise, nothing without rules', () => {
    const rules = readFolderViews([
      { pattern: 'pics', view: 'thumbs' },
      { pattern: 'p*', sort: 'size', asc: false },
    ]);
    expect(chooseFolderView(rules, '/h/pics', 'list')).toEqual({ view: 'thumbs' });
    expect(chooseFolderView(rules, '/h/proj', 'columns')).toEqual({ view: 'columns', sort: 'size', asc: false });
    expect(chooseFolderView(rules, '/h/other', 'list')).toEqual({ view: 'list' });
    expect(chooseFolderView([], '/h/pics', 'list')).toBeNull();
  });
});

describe('gallery geometry', () => {
  it('a 500-pixel list with 96-pixel tiles and a 10-pixel gap has 4 columns', () => {
    expect(galleryGrid(500, 10)).toEqual({ columns: 4, rowHeight: 126, rows: 3, height: 378 });
  });
  it('a list narrower than a tile still has one column', () => expect(galleryGrid(50, 3).columns).toBe(1));
  const cases: [number, number, number, { first: number; last: number }][] = [
    [0, 300, 10, { first: 0, last: 9 }],
    [0, 300, 100, { first: 0, last: 15 }],
    [1260, 300, 100, { first: 36, last: 55 }],
    [0, 300, 0, { first: 0, last: -1 }],
  ];
  it.each(cases)('scrolled to %i, %i high, %i tiles', (top, vh, n, want) =>
    expect(galleryRange(galleryGrid(500, n), top, vh, n)).toEqual(want),
  );
});

describe('custom columns', () => {
  it('keep the fixed order and drop unknown names', () => {
    expect(readMetaCols(['hash', 'dim', 'x', 'dim'])).toEqual(['dim', 'hash']);
    expect(readMetaCols('dim')).toEqual([]);
    expect(gridColumns(['tags', 'git'])).toBe('minmax(0, 1fr) var(--col-ext, 54px) 84px 142px 140px 54px');
  });
});
