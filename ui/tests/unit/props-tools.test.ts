import { describe, expect, it } from 'vitest';
import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  TREE_MAX_ENTRIES,
  TREE_MAX_LEVELS,
  addTarget,
  addToCollection,
  attrChange,
  folderTree,
  knownTags,
  removeItem,
  splitTags,
  startChoice,
  treeFileName,
  treeText,
  triState,
  typeText,
  windowsAgent,
  type Attrs,
  type TreeNode,
  type Totals,
} from '../../tools/props/logic';
import { cleanCollections } from '../../bridge/settings/settings';
import type { FsEntry, Path } from '../../vfs/vfs';
import { haveProgram, run, scratch } from './oracle';

const byName = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

function diskList(root: string) {
  return async (path: Path): Promise<FsEntry[]> =>
    readdirSync(join(root, ...path)).map((name) => {
      const st = statSync(join(root, ...path, name));
      return { name, isDir: st.isDirectory(), size: st.isDirectory() ? 0 : st.size, mtime: st.mtimeMs };
    });
}

describe('folder tree export', () => {
  // It starts a real program, which takes a while beside the other test files.
  it('treeText equals tree -F --dirsfirst --noreport on lower-case names', async () => {
    if (!haveProgram('tree', 'tree')) return;
    const root = join(scratch(), 'proj');
    for (const d of ['src/core/deep', 'src/ui', 'docs', 'empty']) mkdirSync(join(root, d), { recursive: true });
    for (const f of ['readme', 'src/main.c', 'src/core/a.c', 'src/core/deep/z.h', 'src/ui/view.ts', 'docs/guide.md', 'zeta', 'alpha', '.hidden', 'src/.cache'])
      writeFileSync(join(root, f), 'x');
    mkdirSync(join(root, '.thumb'));
    const tree = await folderTree([], 'proj', { list: diskList(root), showHidden: false, cancelled: () => false, compare: byName });
    const want = run('tree', ['-F', '--dirsfirst', '--noreport', '--charset=utf-8', 'proj'], { cwd: join(root, '..') }).trimEnd().split('\n');
    // tree pads its bars with no-break spaces; the file the page writes uses plain blanks.
    expect(treeText(tree)).toEqual(want.map((l) => l.replace(/\u00a0/g, ' ')));
    // Hidden entries come in when they are shown; ".thumb" never does.
    const all = await folderTree([], 'proj', { list: diskList(root), showHidden: true, cancelled: () => false, compare: byName });
    const names = treeText(all).join('\n');
    expect(names).toContain('.hidden');
    expect(names).not.toContain('.thumb');
  }, 60_000);

  it('30,000 files give at most 20,000 entries, and no more than 10 folder levels are walked', async () => {
    const files = Array.from({ length: 30_000 }, (_, i) => ({ name: `f${String(i).padStart(5, '0')}`, isDir: false, size: 1, mtime: 0 }));
    const flat = await folderTree([], 'big', { list: async () => files, showHidden: false, cancelled: () => false, compare: byName });
    expect(flat.children!.length).toBe(TREE_MAX_ENTRIES);
    let deepest = 0;
    const deep = await folderTree([], 'deep', {
      list: async (p) => {
        deepest = Math.max(deepest, p.length);
        return [{ name: 'd', isDir: true, size: 0, mtime: 0 }];
      },
      showHidden: false,
      cancelled: () => false,
      compare: byName,
    });
    expect(deepest).toBe(TREE_MAX_LEVELS - 1);
    const depth = (n: TreeNode): number => (n.children?.length ? 1 + Math.max(...n.children.map(depth)) : 0);
    expect(depth(deep)).toBe(TREE_MAX_LEVELS);
  });

  it('a cancel keeps what was gathered; the file name falls back to "tree"', async () => {
    let n = 0;
    const t = await folderTree([], 'r', {
      list: async () => [
        { name: 'a', isDir: false, size: 0, mtime: 0 },
        { name: 'b', isDir: false, size: 0, mtime: 0 },
      ],
      showHidden: false,
      cancelled: () => n++ > 1,
      compare: byName,
    });
    expect(treeText(t)).toEqual(['r/', '└── a']);
    expect(treeFileName('')).toBe('tree.tree.txt');
    expect(treeFileName('proj')).toBe('proj.tree.txt');
  });
});

describe('properties totals', () => {
  it('a folder of three files counts 3 files and 1 folder; a file adds itself', () => {
    const t: Totals = { size: 0, files: 0, dirs: 0 };
    addTarget(t, { entry: { name: 'd', isDir: true, size: 0, mtime: 0 }, below: { size: 30, files: 3, dirs: 0 } });
    expect(t).toEqual({ size: 30, files: 3, dirs: 1 });
    addTarget(t, { entry: { name: 'x.txt', isDir: false, size: 5, mtime: 0 } });
    expect(t).toEqual({ size: 35, files: 4, dirs: 1 });
  });

  it.each([
    [{ name: 'photo.jpeg', isDir: false }, '{ext} file:JPEG'],
    [{ name: 'src', isDir: true }, 'Folder'],
    [{ name: 'README', isDir: false }, 'File'],
    [{ name: '.bashrc', isDir: false }, 'File'],
  ])('typeText %j', (e, want) => {
    expect(typeText(e, (s, p) => (p ? `${s}:${p['ext']}` : s))).toBe(want);
  });
});

describe('attributes', () => {
  const a = (readonly: boolean): Attrs => ({ readonly, hidden: false, system: false, archive: false, mtime: 0, atime: 0 });
  it.each<[boolean[], string, string]>([
    [[true, true], 'yes', 'yes'],
    [[false, false, false], 'no', 'no'],
    [[false, true, false], 'mixed', 'keep'],
  ])('%j is %s and starts on %s', (ro, state, start) => {
    const s = triState(ro.map(a), 'readonly');
    expect(s).toBe(state);
    expect(startChoice(s)).toBe(start);
  });

  it('the change holds only the decided attributes and the date', () => {
    expect(attrChange({ readonly: 'keep', hidden: 'keep' }, null)).toEqual({});
    expect(attrChange({ readonly: 'no' }, null)).toEqual({ readonly: false });
    expect(attrChange({ readonly: 'yes', system: 'no' }, 1_700_000_000_000)).toEqual({ readonly: true, system: false, mtime: 1_700_000_000_000 });
  });

  it('the Windows-only switches follow the user agent', () => {
    expect(windowsAgent('Mozilla/5.0 (Windows NT 10.0; Win64; x64)')).toBe(true);
    expect(windowsAgent('Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15')).toBe(false);
  });
});

describe('tags', () => {
  it('the answer splits at commas, trims and drops empties', () => {
    expect(splitTags('red, , blue,')).toEqual(['red', 'blue']);
    expect(splitTags('   ')).toEqual([]);
  });
  it('known tags leave out those already in the text', () => {
    expect(knownTags(['blue', 'green', 'red'], 'red, blue')).toEqual(['green']);
  });
});

describe('collections', () => {
  const it1 = { mount: 'drv-C', path: ['home', 'a.txt'] };
  const it2 = { mount: 'drv-C', path: ['home', 'b.txt'] };
  it('a new name makes a collection; an item added twice is kept once; nothing new changes nothing', () => {
    let list = addToCollection([], 'Work', [it1, it1]);
    expect(list).toEqual([{ name: 'Work', items: [it1] }]);
    list = addToCollection(list, 'Work', [it1, it2]);
    expect(list[0]!.items).toEqual([it1, it2]);
    const same = addToCollection(list, 'Work', [it2]);
    expect(same).toEqual(list);
    expect(removeItem(list, 'Work', 0)[0]!.items).toEqual([it2]);
  });

  it('stored data is cleaned on reading', () => {
    expect(
      cleanCollections([
        { name: '  Trip ', items: [{ mount: 'drv-C', path: ['a', 3, 'b'] }, { mount: 'drv-C', path: [] }, { mount: 5, path: ['x'] }] },
        { name: '   ', items: [] },
        { items: [] },
        'junk',
      ]),
    ).toEqual([{ name: 'Trip', items: [{ mount: 'drv-C', path: ['a', 'b'] }] }]);
    expect(cleanCollections({ name: 'x' })).toEqual([]);
  });
});
