import { describe, expect, it } from 'vitest';
import { BRANCH_BATCH, BRANCH_GROUP, BranchFs, walkBranch } from '../../vfs/branch';
import { MemoryFs } from '../../vfs/memory';
import { fileObject, type FsEntry, type Path, type Vfs } from '../../vfs/vfs';
import { KeyMap, type KeyTable } from '../../bridge/kit/keys';
import { keymapFromText, keymapText } from '../../panels/keymap_rules';
import { commandSpecs } from '../../panels/commands';
import { mirrorSides, updateDetails } from '../../panels/actions/mainroad';
import { historyFocus, type Frame } from '../../panels/model';
import { isCancel } from '../../bridge/bridge';
import { DriveFs } from '../../vfs/drive';
import { FakeTransport, type RecordedCall } from './fake';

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

  // Listings asked for together, as a drive asks the back end for them in one message: the
  // answers of a group come in at once, when the slowest of it is in, as one reply brings them.
  class Together extends Jittery {
    groups: number[] = [];
    groupsInFlight = 0;
    listingsInFlight = 0;
    mostListings = 0;
    listMany(paths: Path[]): Promise<FsEntry[]>[] {
      this.groups.push(paths.length);
      this.listingsInFlight += paths.length;
      this.mostListings = Math.max(this.mostListings, this.listingsInFlight);
      const all = Promise.allSettled(paths.map((p) => this.list(p))).then((got) => {
        this.listingsInFlight -= paths.length;
        return got;
      });
      return paths.map((_, i) => all.then((got) => {
        const r = got[i]!;
        if (r.status === 'rejected') throw r.reason;
        return r.value;
      }));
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
        const ref = await batchedWalk(new Jittery(mem, new Set(['ln']), new Set(), new Set(['locked'])), showHidden, limit);
        for (const fs of [new Jittery(mem, new Set(['ln']), new Set(), new Set(['locked'])), new Together(mem, new Set(['ln']), new Set(), new Set(['locked']))]) {
          const got = await walkBranch(fs, [], { showHidden, limit });
          const how = `${fs.constructor.name}, hidden ${showHidden}, limit ${limit}`;
          expect({ names: got.entries.map((e) => e.name), dirs: got.dirs, cut: got.cut }, how).toEqual(ref);
          // The entries keep every field of their listing but the name.
          expect(got.entries.every((e) => e.size === 3 && e.isDir === false && e.link === false && e.hidden === false), how).toBe(true);
        }
      }
    }
  });

  it('asks for listings together in groups, never more than 16 in flight', async () => {
    // 60 folders below the root: the root alone, then full groups as long as folders wait.
    const fs = new Together(await tree(Array.from({ length: 60 }, (_, i) => `d${i}/f.txt`)), new Set());
    const w = await walkBranch(fs, [], { showHidden: false });
    expect(w.entries).toHaveLength(60);
    expect(fs.groups[0]).toBe(1);
    expect(fs.groups.reduce((a, b) => a + b, 0)).toBe(61);
    expect(Math.max(...fs.groups)).toBe(BRANCH_GROUP);
    expect(fs.groups.slice(1, 3)).toEqual([BRANCH_GROUP, BRANCH_GROUP]);
    expect(fs.mostListings).toBe(BRANCH_BATCH);
    // No single listing goes alone while others could join it: the groups are full but the last.
    expect(fs.groups.slice(1, -1).every((g) => g === BRANCH_GROUP)).toBe(true);
  });

  it('in a group, an unreadable folder counts as empty, and a group that cannot be asked for as unreadable', async () => {
    const mem = await tree(['k/keep.txt', 'locked/x.txt', 'other/y.txt', 'z.txt']);
    const fs = new Together(mem, new Set(), new Set(), new Set(['locked']));
    const w = await walkBranch(fs, [], { showHidden: false });
    expect(w.entries.map((e) => e.name).sort()).toEqual(['k/keep.txt', 'other/y.txt', 'z.txt']);
    expect(w.dirs).toBe(3);
    const refused = new Together(mem, new Set());
    let calls = 0;
    refused.listMany = (paths: Path[]) => {
      if (++calls > 1) throw new Error('no road');
      return Together.prototype.listMany.call(refused, paths);
    };
    const r = await walkBranch(refused, [], { showHidden: false });
    expect({ names: r.entries.map((e) => e.name), dirs: r.dirs }).toEqual({ names: ['z.txt'], dirs: 3 });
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
    for (const make of [(m: MemoryFs): Vfs => m, (m: MemoryFs): Vfs => new Together(m, new Set())]) {
      for (const after of [1, 2, 3]) {
        let asks = 0;
        const fs = make(await tree(['d/e/f.txt', 'd/g/h.txt', 'i/j.txt']));
        const err = await walkBranch(fs, [], { showHidden: false, cancelled: () => ++asks > after }).catch((e) => e);
        expect(isCancel(err), `${fs.constructor.name} after ${after}`).toBe(true);
      }
    }
  });
});

describe('branch walk of a drive', () => {
  // A back end serving fs_list from a tree of names ("/"-ended: folders); "locked" cannot be
  // listed. With `together`, its road carries calls asked together as one message.
  function drive(paths: string[], together: boolean): { fs: DriveFs; messages: number[] } {
    const kids = new Map<string, FsEntry[]>();
    const add = (at: string, e: FsEntry) => {
      if (!kids.has(at)) kids.set(at, []);
      if (!kids.get(at)!.some((x) => x.name === e.name)) kids.get(at)!.push(e);
    };
    for (const p of paths) {
      const parts = p.split('/').filter((x) => x);
      parts.forEach((name, i) => {
        const isDir = i < parts.length - 1 || p.endsWith('/');
        add(parts.slice(0, i).join('/'), { name, isDir, size: isDir ? 0 : name.length, mtime: 1000 + i });
        if (isDir && !kids.has(parts.slice(0, i + 1).join('/'))) kids.set(parts.slice(0, i + 1).join('/'), []);
      });
    }
    const answer = (c: RecordedCall) => {
      const at = (c.args as { path: string[] }).path.join('/');
      if (at.endsWith('locked')) return Promise.reject('Access denied');
      // A fresh answer each time, as JSON from the back end is.
      return Promise.resolve(JSON.parse(JSON.stringify(kids.get(at) ?? [])));
    };
    const messages: number[] = [];
    const t = new FakeTransport(answer);
    if (together)
      (t as FakeTransport & { invokeMany: unknown }).invokeMany = (calls: readonly (readonly [string, unknown])[]) => {
        messages.push(calls.length);
        return calls.map(([command, args]) => t.invoke(command, args));
      };
    return { fs: new DriveFs('C', t.backend), messages };
  }

  it('asks for the listings in groups, one message each, and collects what one call a folder collects', async () => {
    const paths = ['top.txt', 'locked/x.txt', '.h/y.txt'];
    for (let t = 0; t < 5; t++) for (let d = 0; d < 9; d++) paths.push(`t${t}/d${d}/f${d}.txt`, `t${t}/d${d}/g.txt`);
    for (const limit of [Infinity, 50, 3]) {
      const one = drive(paths, false);
      const many = drive(paths, true);
      const a = await walkBranch(one.fs, [], { showHidden: false, limit });
      const b = await walkBranch(many.fs, [], { showHidden: false, limit });
      expect(b, `limit ${limit}`).toEqual(a);
      expect(one.messages).toEqual([]);
      expect(Math.max(...many.messages), `limit ${limit}`).toBeLessThanOrEqual(BRANCH_GROUP);
      if (limit === Infinity) {
        expect(a.entries).toHaveLength(91);
        expect(a.dirs).toBe(51);
        // Every folder listed once: the root alone as a plain call, then in groups the 6
        // folders below it (one locked) and the 45 deeper.
        expect(many.messages.reduce((x, y) => x + y, 0)).toBe(51);
        expect(many.messages.length).toBeLessThan(51 / 4);
      }
    }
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
