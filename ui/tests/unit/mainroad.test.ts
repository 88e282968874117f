import { describe, expect, it } from 'vitest';
import { BRANCH_BATCH, BranchFs, walkBranch } from '../../vfs/branch';
import { MemoryFs } from '../../vfs/memory';
import { fileObject, type FsEntry, type Path, type Vfs } from '../../vfs/vfs';
import { KeyMap, type KeyTable } from '../../bridge/kit/keys';
import { keymapFromText, keymapText } from '../../panels/keymap_rules';
import { commandSpecs } from '../../panels/commands';
import { mirrorSides, updateDetails } from '../../panels/actions/mainroad';
import { historyFocus, type Frame } from '../../panels/model';
import { isCancel } from '../../bridge/bridge';

const bytes = (n: number) => new Uint8Array(n);

// A memory tree; names ending in "/" are folders.
async function tree(paths: string[]): Promise<MemoryFs> {
  const fs = new MemoryFs('m', 'M');
  for (const p of paths) {
    const parts = p.split('/').filter((x) => x);
    if (p.endsWith('/')) await fs.mkdir(parts);
    else await fs.write(parts, fileObject(parts[parts.length - 1]!, bytes(3), 0));
  }
  return fs;
}

// A file system over another that flags some folders as links and some entries as hidden,
// and counts the listings in flight at once.
class Flagged implements Vfs {
  [extra: string]: unknown;
  readonly id = 'f';
  readonly label = 'F';
  inFlight = 0;
  most = 0;
  constructor(
    private readonly inner: Vfs,
    private readonly links: Set<string>,
    private readonly hiddenFlag: Set<string> = new Set(),
    private readonly broken: Set<string> = new Set(),
  ) {}
  async list(path: Path): Promise<FsEntry[]> {
    this.inFlight++;
    this.most = Math.max(this.most, this.inFlight);
    await new Promise((r) => setTimeout(r, 0));
    this.inFlight--;
    const at = path.join('/');
    if (this.broken.has(at)) throw new Error('Access denied');
    return (await this.inner.list(path)).map((e) => {
      const full = at ? `${at}/${e.name}` : e.name;
      return { ...e, link: this.links.has(full), hidden: this.hiddenFlag.has(full) };
    });
  }
  stat = (p: Path) => this.inner.stat(p);
  read = (p: Path) => this.inner.read(p);
  write = (p: Path, f: ReturnType<typeof fileObject>) => this.inner.write(p, f);
  mkdir = (p: Path) => this.inner.mkdir(p);
  remove = (p: Path) => this.inner.remove(p);
  rename = (a: Path, b: Path) => this.inner.rename(a, b);
}

describe('branch walk', () => {
  const layout = ['a.txt', 'sub/b.txt', 'sub/deep/c.txt', '.dot/x.txt', 'sub/.hid.txt', '.thumb/t.jpg', 'sub/.thumb/u.jpg', 'ln/', 'ln/in.txt', 'empty/'];
  const cases: { name: string; showHidden: boolean; files: string[]; dirs: number }[] = [
    { name: 'hidden entries, .thumb and the linked folder stay out', showHidden: false, files: ['a.txt', 'sub/b.txt', 'sub/deep/c.txt'], dirs: 4 },
    {
      name: 'shown hidden files come in, .thumb still not',
      showHidden: true,
      files: ['.dot/x.txt', 'a.txt', 'sub/.hid.txt', 'sub/b.txt', 'sub/deep/c.txt'],
      dirs: 5,
    },
  ];
  it.each(cases)('$name', async ({ showHidden, files, dirs }) => {
    const fs = new Flagged(await tree(layout), new Set(['ln']));
    const w = await walkBranch(fs, [], { showHidden });
    expect(w.entries.map((e) => e.name).sort()).toEqual(files);
    expect(w.dirs).toBe(dirs);
    expect(w.cut).toBe(false);
  });

  it('skips entries the file system flags hidden, and counts an unreadable folder as empty', async () => {
    const fs = new Flagged(await tree(['k/keep.txt', 'k/flag.txt', 'locked/x.txt']), new Set(), new Set(['k/flag.txt']), new Set(['locked']));
    const w = await walkBranch(fs, [], { showHidden: false });
    expect(w.entries.map((e) => e.name)).toEqual(['k/keep.txt']);
    expect(w.dirs).toBe(2);
  });

  it('walks below a folder with names relative to it', async () => {
    const w = await walkBranch(await tree(['top/a/1.txt', 'top/2.txt', 'other.txt']), ['top'], { showHidden: false });
    expect(w.entries.map((e) => e.name).sort()).toEqual(['2.txt', 'a/1.txt']);
  });

  it('stops at the limit and says it was cut', async () => {
    const w = await walkBranch(await tree(['1', '2', 'd/3', 'd/4', 'd/5']), [], { showHidden: false, limit: 4 });
    expect(w.entries).toHaveLength(4);
    expect(w.cut).toBe(true);
    const exact = await walkBranch(await tree(['1', '2', 'd/3', 'd/4']), [], { showHidden: false, limit: 4 });
    expect(exact.cut).toBe(false);
  });

  it('lists 16 folders at a time', async () => {
    const fs = new Flagged(await tree(Array.from({ length: 40 }, (_, i) => `d${i}/f.txt`)), new Set());
    const w = await walkBranch(fs, [], { showHidden: false });
    expect(w.entries).toHaveLength(40);
    expect(fs.most).toBe(BRANCH_BATCH);
  });

  // The walk in batches that the pipelined one must match entry for entry: each batch of 16
  // listed together, its sub-folders queued in front of the rest.
  async function batchedWalk(vfs: Vfs, showHidden: boolean, limit: number): Promise<{ names: string[]; dirs: number; cut: boolean }> {
    const names: string[] = [];
    let dirs = 0;
    let queue: string[][] = [[]];
    while (queue.length) {
      const batch = queue.slice(0, BRANCH_BATCH);
      queue = queue.slice(BRANCH_BATCH);
      const lists = await Promise.all(batch.map((rel) => vfs.list(rel).catch(() => [] as FsEntry[])));
      const next: string[][] = [];
      for (let b = 0; b < batch.length; b++) {
        for (const e of lists[b]!) {
          if (e.name === '.thumb' || (!showHidden && (e.hidden === true || e.name.startsWith('.')))) continue;
          if (e.isDir) {
            dirs++;
            if (!e.link) next.push([...batch[b]!, e.name]);
            continue;
          }
          if (names.length >= limit) return { names, dirs, cut: true };
          names.push([...batch[b]!, e.name].join('/'));
        }
      }
      queue = next.concat(queue);
    }
    return { names, dirs, cut: false };
  }

  // Listings that come back out of order: a folder's delay comes from its path.
  class Jittery extends Flagged {
    override async list(path: Path): Promise<FsEntry[]> {
      let h = 7;
      for (const ch of path.join('/')) h = (h * 31 + ch.charCodeAt(0)) % 1009;
      await new Promise((r) => setTimeout(r, h % 5));
      return super.list(path);
    }
  }

  it('collects the same list as a walk in batches, cut or not', async () => {
    // Wide and deep at once: 3 top folders of 12 sub-folders of 3 files, a deep chain, hidden
    // and linked folders, an unreadable one, files beside folders at every level.
    const paths: string[] = ['top.txt', '.hidden/h.txt', 'ln/l.txt', 'locked/x.txt', '.thumb/t.jpg'];
    for (let t = 0; t < 3; t++) {
      paths.push(`t${t}/f.txt`);
      for (let d = 0; d < 12; d++) for (let f = 0; f < 3; f++) paths.push(`t${t}/d${d}/f${f}.txt`);
      paths.push(`t${t}/d3/.h/in.txt`, `t${t}/d5/sub/deeper/z.txt`);
    }
    const total = 3 * (1 + 12 * 3 + 1) + 1;
    const mem = await tree(paths);
    for (const showHidden of [false, true]) {
      for (const limit of [Infinity, total, total - 1, 40, 1, 0]) {
        const fs = new Jittery(mem, new Set(['ln']), new Set(), new Set(['locked']));
        const ref = await batchedWalk(fs, showHidden, limit);
        const got = await walkBranch(fs, [], { showHidden, limit });
        expect({ names: got.entries.map((e) => e.name), dirs: got.dirs, cut: got.cut }, `hidden ${showHidden}, limit ${limit}`).toEqual(ref);
      }
    }
  });

  it('a slow listing does not hold back the listings of folders found meanwhile', async () => {
    // "slow" answers only once 20 other listings have come in: more than a batch, so a walk
    // that waits for each batch before asking for the next never gets there.
    const paths = ['slow/s.txt'];
    for (let t = 0; t < 2; t++) for (let d = 0; d < 12; d++) paths.push(`t${t}/d${d}/f.txt`);
    const mem = await tree(paths);
    let done = 0;
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    const fs = new Flagged(mem, new Set());
    const list = fs.list.bind(fs);
    fs.list = async (path: Path) => {
      if (path.join('/') === 'slow') await released;
      const got = await list(path);
      if (++done >= 20) release();
      return got;
    };
    const w = await walkBranch(fs, [], { showHidden: false });
    expect(w.entries).toHaveLength(25);
    expect(w.entries[0]!.name).toBe('slow/s.txt');
    expect(fs.most).toBeLessThanOrEqual(BRANCH_BATCH);
  });

  it('a cancel before a batch ends the walk as a cancellation', async () => {
    let asks = 0;
    const err = await walkBranch(await tree(['d/e/f.txt']), [], { showHidden: false, cancelled: () => ++asks > 1 }).catch((e) => e);
    expect(isCancel(err)).toBe(true);
  });
});

describe('branch view file system', () => {
  it('answers its collection while fresh, walks again later and after a change, and maps paths to the base', async () => {
    const base = await tree(['f/a.txt', 'f/s/b.txt']);
    let now = 1000;
    const seedWalk = await walkBranch(base, ['f'], { showHidden: false });
    const b = new BranchFs(base, ['f'], seedWalk, () => false, () => now);
    expect(b.id).toBe('branch:m:f');
    expect(b.flatName('s/b.txt')).toBe('b.txt');
    await base.write(['f', 'new.txt'], fileObject('new.txt', bytes(1), 0));
    expect((await b.list([])).map((e) => e.name).sort()).toEqual(['a.txt', 's/b.txt']);
    now += 1000;
    expect((await b.list([])).map((e) => e.name).sort()).toEqual(['a.txt', 'new.txt', 's/b.txt']);
    expect(await b.stat([])).toEqual({ name: '', isDir: true, size: 0, mtime: 0 });
    expect((await b.stat(['s/b.txt']))?.name).toBe('s/b.txt');
    expect(new TextDecoder().decode((await b.read(['s/b.txt'])).bytes)).toHaveLength(3);
    await b.remove(['s/b.txt']);
    expect(await base.stat(['f', 's', 'b.txt'])).toBeNull();
    expect((await b.list([])).map((e) => e.name).sort()).toEqual(['a.txt', 'new.txt']);
  });
});

describe('keymap editor', () => {
  const specs = commandSpecs({ desktop: true, windows: false });
  const defaults = Object.fromEntries(specs.map((c) => [c.id, c.keys])) as KeyTable;
  const defMap = new Map(specs.map((c) => [c.id, c.keys] as [string, readonly string[]]));
  const ids = specs.map((c) => c.id);
  const edit = (stored: KeyTable, change: (o: Record<string, unknown>) => void) => {
    const o = JSON.parse(keymapText(ids, new KeyMap(defaults, stored))) as Record<string, unknown>;
    change(o);
    return JSON.stringify(o);
  };

  it('shows every command in table order, indented by two spaces', () => {
    const text = keymapText(ids, new KeyMap(defaults));
    expect(Object.keys(JSON.parse(text))).toEqual(ids);
    expect(text.split('\n')[1]).toBe('  "help": [');
  });

  const cases: { name: string; stored: KeyTable; change: (o: Record<string, unknown>) => void; want: KeyTable }[] = [
    { name: 'an unchanged save stores nothing', stored: {}, change: () => {}, want: {} },
    { name: 'changed keys survive an unchanged save', stored: { copy: ['F6'] }, change: () => {}, want: { copy: ['F6'], move: [] } },
    { name: 'a command removed from the text is not stored', stored: { copy: ['F6'] }, change: (o) => delete o['copy'], want: { move: [] } },
    { name: 'items become texts', stored: {}, change: (o) => (o['mkdir'] = [7, 'F7']), want: { mkdir: ['7', 'F7'] } },
    { name: 'a changed list is stored', stored: {}, change: (o) => (o['refresh'] = ['Ctrl+Shift+R']), want: { refresh: ['Ctrl+Shift+R'] } },
  ];
  it.each(cases)('$name', ({ stored, change, want }) => expect(keymapFromText(edit(stored, change), defMap)).toEqual(want));

  it('the single F6 key copies, F5 does nothing and move has no key', () => {
    const stored = keymapFromText(edit({}, (o) => (o['copy'] = ['F6'])), defMap);
    const km = new KeyMap(defaults, stored);
    expect(km.commandFor('F6')).toBe('copy');
    expect(km.commandFor('F5')).toBeUndefined();
    expect(km.keysFor('move')).toEqual([]);
  });

  const faults: [string, string, string][] = [
    ['unknown id', '{"nope": ["F5"]}', 'Unknown command "nope"'],
    ['not a list', '{"copy": "F5"}', '"copy" must be a list'],
    ['broken JSON', '{"copy": [', ''],
  ];
  it.each(faults)('%s fails', (_n, text, msg) => {
    expect(() => keymapFromText(text, defMap)).toThrow(msg || SyntaxError);
  });
});

describe('mirror sides', () => {
  it.each([
    ['Ctrl+Left', 1, { from: 1, to: 0 }],
    ['Ctrl+Right', 0, { from: 0, to: 1 }],
    [undefined, 0, { from: 0, to: 1 }],
    [undefined, 1, { from: 1, to: 0 }],
  ] as const)('%s with panel %i active', (key, active, want) => expect(mirrorSides(key, active)).toEqual(want));
});

describe('history focus', () => {
  const v = new MemoryFs('h', 'H');
  const arc = new MemoryFs('z', 'Z');
  const fr = (...f: [MemoryFs, string[], string][]): Frame[] => f.map(([vfs, path, title]) => ({ vfs, path, title }));
  it.each([
    ['back to the parent folder focuses the folder left', fr([v, ['a', 'b'], '']), fr([v, ['a'], '']), 'b'],
    ['two levels up focuses the first step', fr([v, ['a', 'b', 'c'], '']), fr([v, ['a'], '']), 'b'],
    ['out of an archive focuses its file', fr([v, ['a'], ''], [arc, ['x'], 'p.zip']), fr([v, ['a'], '']), 'p.zip'],
    ['out of the branch view', fr([v, ['a'], ''], [arc, [], '**']), fr([v, ['a'], '']), undefined],
    ['forward into a sub-folder', fr([v, ['a'], '']), fr([v, ['a', 'b'], '']), undefined],
    ['a sibling', fr([v, ['a', 'b'], '']), fr([v, ['c'], '']), undefined],
  ])('%s', (_n, from, to, want) => expect(historyFocus(from, to)).toBe(want));
});

describe('update announcement', () => {
  it('keeps at most 12 trimmed notes and falls back to the download anchor', () => {
    const notes = Array.from({ length: 15 }, (_, i) => ` note ${i} `).join('\n\n');
    const d = updateDetails({ url: '', notes });
    expect(d.url).toMatch(/\/#download$/);
    expect(d.notes).toHaveLength(12);
    expect(d.notes[0]).toBe('note 0');
    expect(updateDetails({ url: 'https://x.test/get' }).url).toBe('https://x.test/get');
  });
});

import { gaugeTexts } from '../../panels/panel_head';
import { picSizeIndex } from '../../panels/topbar';

describe('free-space gauge', () => {
  const exact = (n: number) => String(n);
  it.each([
    ['known space with a label', 'Data', { total: 1000, free: 50 }, '[Data]  50 B free of 1000 B', '[Data]  50 B free of 1000 B', 95],
    ['no label', '', { total: 4000, free: 1000 }, '1000 B free of 3.9 KB', '1000 B free of 4000 B', 75],
    ['nothing known shows the label only', 'Data', null, '[Data]', '[Data]', null],
    ['a zero total counts as unknown', '', { total: 0, free: 0 }, '', '', null],
  ] as const)('%s', (_n, label, space, text, title, used) => {
    const g = gaugeTexts(label, space, exact);
    expect(g.used).toBe(used);
    expect(g.title).toBe(title);
    if (g.used !== null) expect(g.text.startsWith(label ? '[Data]  ' : '')).toBe(true);
    else expect(g.text).toBe(text);
  });
  it('the used share keeps one decimal', () => expect(gaugeTexts('', { total: 3, free: 1 }).used).toBe(66.7));
});

describe('picture size', () => {
  it.each([
    [0, 0],
    [3, 3],
    [4, 1],
    [-1, 1],
    [1.5, 1],
    ['2', 1],
    [undefined, 1],
  ])('stored %s gives index %i', (v, want) => expect(picSizeIndex(v)).toBe(want));
});
