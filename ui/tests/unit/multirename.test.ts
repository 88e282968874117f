import { describe, expect, it } from 'vitest';
import { MemoryFs } from '../../vfs/memory';
import {
  buildNewName,
  changeCase,
  checkNames,
  checkPairs,
  expandMask,
  RENAME_DEFAULTS,
  runRename,
  searchReplace,
  sliceRange,
  type RenameEntry,
  type RenameSettings,
} from '../../tools/multirename/rules';

const S = (o: Partial<RenameSettings> = {}): RenameSettings => ({ ...RENAME_DEFAULTS, ...o });
const file = (name: string, mtime = new Date(2024, 2, 5, 7, 8, 9).getTime()): RenameEntry => ({ name, isDir: false, size: 1, mtime });

describe('masks', () => {
  it.each([
    ['2,3', 'bcd'],
    ['-2', 'ef'],
    ['3-', 'cdef'],
    ['-3-', 'def'],
    ['9', ''],
    ['2-4', 'bcd'],
    ['0,2', 'ab'],
    ['1', 'a'],
    ['x', ''],
  ])('range %s of abcdef', (r, want) => expect(sliceRange('abcdef', r)).toBe(want));

  it.each([
    ['[N]_[C]', S({ digits: 3 }), 1, 'b_002'],
    ['[[N]]', S(), 0, '[N]'],
    ['[X]-[Cx]', S(), 0, '[X]-[Cx]'],
    ['[C10+5:3]', S(), 2, '020'],
    ['[C:2]', S({ start: 7 }), 0, '07'],
    ['[Y]-[M]-[D] [h].[n].[s] [y]', S(), 0, '2024-03-05 07.08.09 24'],
    ['[P]/[N2-]', S(), 0, 'photos/'],
  ])('%s', (mask, s, i, want) => expect(expandMask(mask, file('b.txt'), i, s, 'photos')).toBe(want));
});

describe('search, replace and case', () => {
  it.each([
    ['red-green', S({ search: 'red|green', replace: 'R|G' }), 'R-G'],
    ['red-green', S({ search: 'red|green', replace: 'X' }), 'X-X'],
    ['RED-red', S({ search: 'red', replace: 'x', caseSensitive: true }), 'RED-x'],
    ['a-a-a', S({ search: 'a', replace: 'b', once: true }), 'b-a-a'],
    ['IMG_0042', S({ search: 'IMG_*', replace: 'photo-*' }), 'photo-0042'],
    ['x1y2', S({ search: '?1?2', replace: '<?|?>' }), '<x|y>'],
    ['a(b)', S({ search: '(b)', replace: '[b]' }), 'a[b]'],
    ['v12', S({ search: '(\\d+)', replace: '#$1', regex: true }), 'v#12'],
    ['v12', S({ search: '(', replace: 'x', regex: true }), 'v12'],
  ])('%s with %j', (text, s, want) => expect(searchReplace(text, s)).toBe(want));

  it.each([
    ['hello wORLD', 'first', 'Hello world'],
    ['hello wORLD_x-y.z(a[b{c', 'words', 'Hello World_X-Y.Z(A[B{C'],
    ['Ab', 'upper', 'AB'],
    ['Ab', 'lower', 'ab'],
  ] as const)('%s %s', (t, m, want) => expect(changeCase(t, m)).toBe(want));
});

describe('new names and their checks', () => {
  it('counters, extensions, flat locations', () => {
    expect(['a.txt', 'b.txt'].map((n, i) => buildNewName(file(n), i, S({ mask: '[N]_[C]', digits: 3 }), 'p'))).toEqual(['a_001.txt', 'b_002.txt']);
    expect(buildNewName(file('a.b.txt'), 0, S({ search: '.', replace: '_', inExt: true }), 'p')).toBe('a_b_txt');
    expect(buildNewName(file('Sub/deep/x.JPG'), 0, S({ mask: '[P]-[N]', caseMode: 'lower' }), 'top')).toBe('Sub/deep/deep-x.jpg');
    expect(buildNewName({ name: 'dir.v2', isDir: true, size: 0, mtime: 1 }, 0, S({ mask: '[N]x' }), 'p')).toBe('dir.v2x');
    expect(buildNewName(file('a.txt'), 0, S({ mask: '  [N] ' }), 'p')).toBe('a .txt');
  });

  it('refuses what cannot be used, in the order of the rules', () => {
    const entries = [file('a.txt'), file('b.txt'), file('c.txt')];
    const pairs = checkNames(entries, S({ mask: 'same', extMask: 'txt' }), ['a.txt', 'b.txt', 'c.txt', 'd.txt'], 'p', false);
    expect(pairs.map((p) => p.error)).toEqual(Array(3).fill('Two files would get this name.'));
    expect(checkNames([file('a.txt')], S({ mask: 'd' }), ['a.txt', 'D.txt'], 'p', false)[0]!.error).toBe('Another file already has this name.');
    expect(checkNames([file('A.txt')], S({ caseMode: 'lower' }), ['A.txt'], 'p', false)[0]!.error).toBeNull();
    expect(checkNames([file('A.txt'), file('b.txt')], S({ mask: 'X', extMask: '[C]' }), ['A.txt', 'b.txt'], 'p', false).map((p) => p.to)).toEqual(['X.1', 'X.2']);
    expect(checkPairs([{ from: 'a', to: 'B' }, { from: 'b', to: 'b2' }, { from: 'c', to: 'C2' }, { from: 'd', to: 'c2' }], ['a', 'b', 'c', 'd'], false).map((p) => p.error)).toEqual([
      null,
      null,
      'Two files would get this name.',
      'Two files would get this name.',
    ]);
    expect(checkPairs([{ from: 'sub/a', to: 'other/a' }], ['sub/a'], false)[0]!.error).toBe('Invalid name.');
    expect(checkPairs([{ from: 'a', to: '' }], ['a'], false)[0]!.error).not.toBeNull();
  });
});

describe('the two-phase run', () => {
  const tree = (names: Record<string, string>) => {
    const fs = new MemoryFs();
    for (const [n, t] of Object.entries(names)) fs.writeText(['d', n], t);
    return fs;
  };
  const read = async (fs: MemoryFs, n: string) => new TextDecoder().decode((await fs.read(['d', n])).bytes);
  const names = async (fs: MemoryFs) => (await fs.list(['d'])).map((e) => e.name).sort();

  it('swaps two names and turns a three-cycle', async () => {
    const fs = tree({ a: 'A', b: 'B', c: 'C' });
    const r = await runRename(fs, ['d'], [
      { from: 'a', to: 'b' },
      { from: 'b', to: 'c' },
      { from: 'c', to: 'a' },
    ]);
    expect(r).toMatchObject({ done: 3, errors: [] });
    expect([await read(fs, 'a'), await read(fs, 'b'), await read(fs, 'c')]).toEqual(['C', 'A', 'B']);
  });

  it('never overwrites a name that appeared meanwhile, and never takes a busy temporary name', async () => {
    const fs = tree({ a: 'A', '.tb-ren-s-0': 'someone else' });
    const rename = fs.rename.bind(fs);
    let first = true;
    fs.rename = async (f, t) => {
      const ok = await rename(f, t);
      if (first) {
        first = false;
        fs.writeText(['d', 'z'], 'appeared');
      }
      return ok;
    };
    const r = await runRename(fs, ['d'], [{ from: 'a', to: 'z' }], { stamp: 's' });
    expect(r.done).toBe(0);
    expect(r.errors[0]).toContain('"z" appeared meanwhile');
    expect([await read(fs, 'a'), await read(fs, 'z'), await read(fs, '.tb-ren-s-0')]).toEqual(['A', 'appeared', 'someone else']);
  });

  it('a second phase that fails puts the old name back, or names the temporary one', async () => {
    const fs = tree({ a: 'A', b: 'B' });
    const rename = fs.rename.bind(fs);
    fs.rename = async (f, t) => (t[t.length - 1] === 'x' ? Promise.reject(new Error('disk says no')) : rename(f, t));
    const r = await runRename(fs, ['d'], [{ from: 'a', to: 'x' }, { from: 'b', to: 'y' }], { stamp: 's' });
    expect(r).toMatchObject({ done: 1, errors: ['a: disk says no'] });
    expect(await names(fs)).toEqual(['a', 'y']);
    fs.rename = async (f, t) => (f[f.length - 1]!.startsWith('.tb-ren') ? Promise.reject(new Error('stuck')) : rename(f, t));
    const stuck = await runRename(fs, ['d'], [{ from: 'a', to: 'q' }], { stamp: 't' });
    expect(stuck.errors[0]).toBe('a: stuck It is now named ".tb-ren-t-0".');
    expect(await names(fs)).toEqual(['.tb-ren-t-0', 'y']);
  });

  it('a cancel stops the first phase, but what started finishes', async () => {
    const fs = tree({ a: 'A', b: 'B' });
    let n = 0;
    const r = await runRename(fs, ['d'], [{ from: 'a', to: 'a2' }, { from: 'b', to: 'b2' }], { cancelled: () => n++ > 0 });
    expect(r.done).toBe(1);
    expect(await names(fs)).toEqual(['a2', 'b']);
  });
});
