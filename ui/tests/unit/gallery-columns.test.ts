import { describe, expect, it } from 'vitest';
import { COLUMN_LIMIT, columnKey, columnRows } from '../../panels/columnview';
import { galleryPageRows, isImageName, tileKey, tilePosition } from '../../panels/gallery';
import { galleryGrid, galleryRange } from '../../panels/views';
import type { FsEntry } from '../../vfs/vfs';

const file = (name: string, extra: Partial<FsEntry> = {}): FsEntry => ({ name, isDir: false, size: 1, mtime: 5, ...extra });

describe('gallery tiles', () => {
  it('lay out left to right, then row by row, inside a 10-pixel margin', () => {
    const g = galleryGrid(500, 10);
    const at = (i: number) => tilePosition(i, g.columns, 96, 10, g.rowHeight);
    expect([at(0), at(3), at(4), at(9)]).toEqual([
      { x: 10, y: 5 },
      { x: 328, y: 5 },
      { x: 10, y: 131 },
      { x: 116, y: 257 },
    ]);
    // The last column ends inside the list.
    expect(at(3).x + 96).toBeLessThanOrEqual(500);
  });

  it('right to left start at the right edge, in the same rows', () => {
    const g = galleryGrid(500, 10);
    const at = (i: number) => tilePosition(i, g.columns, 96, 10, g.rowHeight, true, 500);
    expect([at(0), at(3), at(4)]).toEqual([
      { x: 394, y: 5 },
      { x: 76, y: 5 },
      { x: 394, y: 131 },
    ]);
  });

  it('keep their identity only while index, name, time and size are the same', () => {
    const e = file('a.jpg');
    const base = tileKey(3, e);
    expect(tileKey(3, { ...e })).toBe(base);
    for (const other of [tileKey(4, e), tileKey(3, { ...e, mtime: 6 }), tileKey(3, { ...e, size: 2 }), tileKey(3, { ...e, name: 'b.jpg' })])
      expect(other).not.toBe(base);
  });

  it('a page is the whole grid rows in view less one, at least one', () => {
    expect(galleryPageRows(600, 126)).toBe(3);
    expect(galleryPageRows(100, 126)).toBe(1);
  });

  it('draw only the rows in view and one row each side', () => {
    const n = 1000;
    const g = galleryGrid(500, n); // 4 columns, 126-pixel rows
    // Scrolled to row 10 with 3.2 rows in view: rows 9..14 exist.
    expect(galleryRange(g, 1260, 400, n)).toEqual({ first: 36, last: 59 });
    // At the end the range stops at the last entry.
    expect(galleryRange(g, g.height - 400, 400, n).last).toBe(n - 1);
  });

  it('opens only pictures from a click', () => {
    expect(['a.JPG', 'b.png', 'c.webp', 'd.svg'].every(isImageName)).toBe(true);
    expect(['a.txt', '.png', 'png', 'x.pngx'].some(isImageName)).toBe(false);
  });
});

describe('columns view levels', () => {
  it('are keyed by the Vfs, the depth and the path to that depth', () => {
    const path = ['home', 'u', 'docs'];
    expect([0, 1, 3].map((d) => columnKey('drive:C', path, d))).toEqual(['drive:C|0|', 'drive:C|1|home', 'drive:C|3|home/u/docs']);
  });

  it('apply the hidden rule and keep the file system order', () => {
    const raw = [file('b'), file('.dot'), file('a', { hidden: true }), file('.thumb', { isDir: true }), file('x.tb-part-1'), file('c')];
    expect(columnRows(raw, false).rows.map((e) => e.name)).toEqual(['b', 'c']);
    expect(columnRows(raw, true).rows.map((e) => e.name)).toEqual(['b', '.dot', 'a', 'x.tb-part-1', 'c']);
  });

  it('show at most the limit and count the rest', () => {
    const raw = Array.from({ length: COLUMN_LIMIT + 25 }, (_, i) => file(`f${i}`));
    const { rows, more } = columnRows(raw, false);
    expect(rows.length).toBe(COLUMN_LIMIT);
    expect(rows[COLUMN_LIMIT - 1]!.name).toBe(`f${COLUMN_LIMIT - 1}`);
    expect(more).toBe(25);
    expect(columnRows(raw.slice(0, 3), false).more).toBe(0);
  });
});
