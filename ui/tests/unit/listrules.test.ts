import { describe, expect, it } from 'vitest';
import {
  dimText,
  gitChip,
  gitKind,
  gitTint,
  headSign,
  listMinWidth,
  renameSelection,
  rowClasses,
  rowHeightOf,
  ruleFromForm,
  ruleSummary,
  sizeCell,
  splitName,
  tagColor,
  totalsOf,
  TAG_PALETTE,
} from '../../panels/listrules';
import { gridColumns } from '../../panels/views';
import { PARENT, scrollToShow, visibleRange, type Entry } from '../../panels/model';

const file = (name: string, size = 0): Entry => ({ name, isDir: false, size, mtime: 1 });
const dir = (name: string): Entry => ({ name, isDir: true, size: 0, mtime: 1 });

describe('list geometry', () => {
  it('300 px high, 27 px rows, scrolled to 270: rows 4 to 27 exist', () => {
    expect(visibleRange(270, 300, 27, 1000)).toEqual({ first: 4, last: 27 });
  });
  it('the range is cut at both ends of the list', () => {
    expect(visibleRange(0, 600, 27, 10)).toEqual({ first: 0, last: 9 });
    expect(visibleRange(0, 600, 27, 0)).toEqual({ first: 0, last: -1 });
  });
  it('keeping the cursor visible: above makes it the first row, below the last', () => {
    expect(scrollToShow(2, 270, 300, 27)).toBe(54);
    expect(scrollToShow(30, 270, 300, 27)).toBe(31 * 27 - 300);
    expect(scrollToShow(12, 270, 300, 27)).toBe(270);
  });
  it.each([
    ['', 27],
    ['  30px', 30],
    ['8px', 27],
    ['8.5px', 8.5],
    ['nonsense', 27],
  ])('row height from the style value %j is %d', (v, h) => expect(rowHeightOf(v)).toBe(h));
});

describe('the narrowest list', () => {
  it('keeps room for the name beside the fixed columns', () => {
    expect(listMinWidth(gridColumns([]))).toBe(96 + 54 + 84 + 142 + 3 * 8 + 16);
    expect(listMinWidth(gridColumns(['dim', 'owner', 'links', 'tags', 'git', 'hash']))).toBe(96 + 280 + 578 + 9 * 8 + 16);
  });
});

describe('name and size cells', () => {
  it.each([
    [file('report.final.pdf'), { prefix: '', stem: 'report.final', ext: 'pdf' }],
    [file('.bashrc'), { prefix: '', stem: '.bashrc', ext: '' }],
    [file('Makefile'), { prefix: '', stem: 'Makefile', ext: '' }],
    [file('trailing.'), { prefix: '', stem: 'trailing.', ext: '' }],
    [dir('photos.2024'), { prefix: '', stem: 'photos.2024', ext: '' }],
    [PARENT, { prefix: '', stem: '..', ext: '' }],
    [file('src/lib/.env'), { prefix: 'src/lib/', stem: '.env', ext: '' }],
    [file('a.b/c.tar.gz'), { prefix: 'a.b/', stem: 'c.tar', ext: 'gz' }],
  ])('%j splits as %j', (e, want) => expect(splitName(e)).toEqual(want));

  const fmt = (n: number) => `${n} B`;
  it('sizes: none for the parent, a marker or the measured size for folders', () => {
    expect(sizeCell(PARENT, undefined, fmt, 'dir')).toEqual({ text: '', dim: false });
    expect(sizeCell(dir('x'), undefined, fmt, 'dir')).toEqual({ text: '‹dir›', dim: true });
    expect(sizeCell(dir('x'), 0, fmt, 'dir')).toEqual({ text: '0 B', dim: false });
    expect(sizeCell(file('f', 12), 99, fmt, 'dir')).toEqual({ text: '12 B', dim: false });
  });
  it('dimensions only when both sides are known', () => {
    expect(dimText({ width: 640, height: 480 })).toBe('640×480');
    expect(dimText({ width: 640 })).toBe('');
    expect(dimText(undefined)).toBe('');
  });
});

describe('inline rename selection', () => {
  it.each([
    ['.bashrc', false, [0, 7]],
    ['report.final.pdf', false, [0, 12]],
    ['README', false, [0, 6]],
    ['photos.2024', true, [0, 11]],
  ] as [string, boolean, [number, number]][])('%s selects %j', (leaf, isDir, want) => expect(renameSelection(leaf, isDir)).toEqual(want));
});

describe('git', () => {
  it.each([
    [undefined, 'clean'],
    ['', 'clean'],
    ['??', 'untracked'],
    ['!!', 'ignored'],
    ['UU', 'conflict'],
    ['AU', 'conflict'],
    [' D', 'deleted'],
    ['D ', 'deleted'],
    [' M', 'modified'],
    ['MM', 'modified'],
    ['M ', 'staged'],
    ['R ', 'staged'],
    ['A ', 'added'],
    ['AM', 'modified'],
  ])('status %j is %s', (s, kind) => expect(gitKind(s)).toBe(kind));

  it.each([
    ['??', '#46a758'],
    [' D', '#e5484d'],
    ['MD', '#e5484d'],
    [' M', '#f2a13c'],
    ['A ', '#3fb8a6'],
    ['', null],
  ])('tint of %j', (s, t) => expect(gitTint(s)).toBe(t));

  it('the chip: counts only when one is not zero; no branch hides it', () => {
    expect(gitChip({ branch: 'main', changed: 0, untracked: 0 })).toEqual({ text: 'main', title: '0 changed, 0 untracked' });
    expect(gitChip({ branch: 'dev', changed: 3, untracked: 0 })).toEqual({ text: 'dev  ·  3+0', title: '3 changed, 0 untracked' });
    expect(gitChip({ branch: '', changed: 1, untracked: 1 })).toBeNull();
    expect(gitChip(null)).toBeNull();
  });
});

describe('row classes', () => {
  const st = { cursor: false, marked: false, meta: undefined, git: undefined };
  it('odd rows, cursor, marks, folders and links', () => {
    expect(rowClasses(file('a'), 0, st)).toBe('row');
    expect(rowClasses(file('a'), 1, { ...st, cursor: true, marked: true })).toBe('row cur sel alt');
    expect(rowClasses({ ...dir('d'), link: true }, 2, st)).toBe('row dir link');
  });
  it('the parent entry is never marked; tags and git statuses other than ignored show', () => {
    expect(rowClasses(PARENT, 0, { ...st, marked: true })).toBe('row dir');
    expect(rowClasses(file('a'), 0, { ...st, meta: { tags: ['red'] }, git: ' M' })).toBe('row tagged git');
    expect(rowClasses(file('a'), 0, { ...st, meta: { tags: [] }, git: '!!' })).toBe('row');
  });
});

describe('tag colours', () => {
  it('the stored colour, else the first palette colour nobody uses', () => {
    expect(tagColor('x', {})).toBe(TAG_PALETTE[0]);
    expect(tagColor('x', { x: '#123456' })).toBe('#123456');
    expect(tagColor('y', { x: '#E5484D' })).toBe(TAG_PALETTE[1]);
    expect(tagColor('y', Object.fromEntries(TAG_PALETTE.map((c, i) => [`t${i}`, c])))).toBe(TAG_PALETTE[0]);
    expect(tagColor('y', 'garbage')).toBe(TAG_PALETTE[0]);
  });
});

describe('header and folder-view summaries', () => {
  it('the sorted column carries the direction mark', () => {
    expect(headSign('size', 'size', false)).toBe('▼');
    expect(headSign('name', 'name', true)).toBe('▲');
    expect(headSign('ext', 'name', true)).toBe('');
  });
  it('a summary names only what the rule sets', () => {
    const tr = (s: string) => s;
    expect(ruleSummary({ pattern: 'p', view: 'thumbs', sort: 'mtime', asc: false }, tr)).toBe('Thumbnails · Sort by Modified · Descending');
    expect(ruleSummary({ pattern: 'p', asc: true }, tr)).toBe('Ascending');
  });
  it('the form keeps the trimmed pattern and the fields not kept', () => {
    expect(ruleFromForm({ pattern: '  node_modules ', view: '', sort: 'size', dir: '' })).toEqual({ pattern: 'node_modules', sort: 'size' });
    expect(ruleFromForm({ pattern: 'x', view: 'columns', sort: '', dir: 'desc' })).toEqual({ pattern: 'x', view: 'columns', asc: false });
    expect(ruleFromForm({ pattern: '   ', view: 'list' })).toBeNull();
    expect(ruleFromForm({ pattern: 'x', view: 'grid', sort: 'weird', dir: 'up' })).toEqual({ pattern: 'x' });
  });
});

describe('status totals', () => {
  it('count files, folders and file bytes, never the parent entry', () => {
    expect(totalsOf([PARENT, dir('d'), file('a', 5), file('b', 7)])).toEqual({ files: 2, dirs: 1, bytes: 12 });
  });
});
