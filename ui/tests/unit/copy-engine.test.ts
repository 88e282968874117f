import { describe, expect, it } from 'vitest';
import { FILES_IN_FLIGHT, LIST_FROM, SMALL_FILE, WALK_STATS_AHEAD, copyItems, existingNames, freeName, numberedName, walkTree } from '../../jobs/copy_engine';
import { CancelError } from '../../bridge/bridge';
import type { ConflictChoice } from '../../jobs/conflict';
import { withAll } from '../../jobs/conflict';
import { SpeedLimiter } from '../../jobs/speed';
import type { JobControl } from '../../jobs/runner';
import { DriveFs } from '../../vfs/drive';
import { MemoryFs } from '../../vfs/memory';
import type { FileObject, FsEntry, Path, TransferOptions, Vfs } from '../../vfs/vfs';
import { fakeBackend } from './fake';

const text = async (fs: Vfs, p: Path) => new TextDecoder().decode((await fs.read(p)).bytes);

function control(answers: ConflictChoice[] = [], extra: Partial<JobControl> = {}): JobControl & { asked: string[] } {
  const asked: string[] = [];
  return {
    asked,
    cancelled: () => false,
    progress: () => {},
    conflict: async (name) => {
      asked.push(name);
      return answers.shift() ?? 'cancel';
    },
    ...extra,
  };
}

function tree(): MemoryFs {
  const fs = new MemoryFs('m', 'M');
  fs.writeText(['src', 'a.txt'], 'new a', 2000);
  fs.writeText(['src', 'b.txt'], 'new b', 2000);
  fs.writeText(['src', 'sub', 'c.txt'], 'new c', 2000);
  fs.writeText(['dst', 'a.txt'], 'old a', 1000);
  fs.writeText(['dst', 'b.txt'], 'old b', 3000);
  fs.writeText(['dst', 'sub', 'c.txt'], 'old c', 1000);
  return fs;
}

describe('walk', () => {
  it('goes depth first, each folder by name, leaving out a child .thumb', async () => {
    const fs = new MemoryFs('m', 'M');
    for (const p of [['r', 'z.txt'], ['r', 'b', 'y.txt'], ['r', 'a.txt'], ['r', '.thumb', 't.png'], ['q.txt']]) fs.writeText(p, 'x', 0);
    const items = await walkTree(fs, [], ['r', 'missing', 'q.txt'], control());
    expect(items.map((i) => i.rel.join('/'))).toEqual(['r', 'r/a.txt', 'r/b', 'r/b/y.txt', 'r/z.txt', 'q.txt']);
  });

  it('stops at the eighth linked folder, and the copy writes nothing', async () => {
    // Every level is a linked folder holding the next.
    const links: Vfs = {
      id: 'l',
      label: 'L',
      list: async (p) => (p.length < 20 ? [{ name: 'x', isDir: true, size: 0, mtime: 0, link: true }] : []),
      stat: async () => ({ name: 'x', isDir: true, size: 0, mtime: 0, link: true }),
      read: async () => Promise.reject(new Error('no')),
      write: async () => {},
      mkdir: async () => {},
      remove: async () => {},
      rename: async () => false,
    };
    await expect(walkTree(links, [], ['x'], control())).rejects.toThrow(/too many links/);
    const dst = new MemoryFs('d', 'D');
    const r = await copyItems({ vfs: links, path: [] }, ['x'], { vfs: dst, path: [] }, control());
    expect(r.errors[0]).toMatch(/x\/x\/x\/x\/x\/x\/x\/x" goes through too many links/);
    expect(await dst.list([])).toEqual([]);
  });
});

describe('walk with the selected names asked ahead', () => {
  // The walk as it was before the stats were asked ahead: one name after another.
  async function oneByOne(vfs: Vfs, names: string[]): Promise<string[]> {
    const out: string[] = [];
    const visit = async (rel: string[], e: FsEntry): Promise<void> => {
      out.push(`${rel.join('/')}${e.isDir ? '/' : ''}:${e.size}`);
      if (!e.isDir) return;
      const kids = (await vfs.list(rel)).filter((k) => k.name !== '.thumb').sort((a, b) => new Intl.Collator().compare(a.name, b.name));
      for (const k of kids) await visit([...rel, k.name], k);
    };
    for (const n of names) {
      const st = await vfs.stat(n.split('/'));
      if (st) await visit([n], st);
    }
    return out;
  }

  // A memory tree whose stats answer after uneven delays (later names often first),
  // counting how many are in flight at once; one name's stat can be made to fail.
  function slowTree(failOn?: string) {
    const fs = new MemoryFs('m', 'M');
    const names: string[] = [];
    for (let i = 0; i < 40; i++) {
      const n = `n${String(i).padStart(2, '0')}`;
      names.push(n);
      if (i % 5 === 0) {
        fs.writeText([n, 'inner.txt'], 'x'.repeat(i), 0);
        fs.writeText([n, 'deep', 'z.txt'], 'y', 0);
      } else if (i % 7 !== 3) fs.writeText([n], 'z'.repeat(i), 0);
    }
    names.splice(10, 0, 'gone');
    let inFlight = 0;
    let most = 0;
    const stats: string[] = [];
    const slow: Vfs = Object.assign(Object.create(fs) as Vfs, {
      stat: async (p: Path) => {
        stats.push(p.join('/'));
        inFlight++;
        most = Math.max(most, inFlight);
        await new Promise((r) => setTimeout(r, (p.join('/').length * 7 + stats.length * 3) % 5));
        inFlight--;
        if (p.join('/') === failOn) throw new Error('stat failed');
        return fs.stat(p);
      },
    });
    return { fs, slow, names, stats, most: () => most };
  }

  it('gives the same items in the same order as the walk one name at a time', async () => {
    const t = slowTree();
    const want = await oneByOne(t.fs, t.names);
    const got = (await walkTree(t.slow, [], t.names, control())).map((w) => `${w.rel.join('/')}${w.isDir ? '/' : ''}:${w.size}`);
    expect(got).toEqual(want);
    expect(got.length).toBeGreaterThan(40);
    expect(t.stats).toHaveLength(t.names.length);
    expect(t.most()).toBeGreaterThan(1);
    expect(t.most()).toBeLessThanOrEqual(WALK_STATS_AHEAD);
  });

  it('fails with the failing name\'s error after walking the names before it, and stops on cancel', async () => {
    const t = slowTree('n20');
    const seen: string[] = [];
    const c = control([], { progress: () => {} });
    const listing: Vfs = Object.assign(Object.create(t.slow) as Vfs, {
      list: async (p: Path) => {
        seen.push(p.join('/'));
        return t.fs.list(p);
      },
    });
    await expect(walkTree(listing, [], t.names, c)).rejects.toThrow('stat failed');
    expect(seen.filter((s) => !s.includes('/'))).toEqual(['n00', 'n05', 'n10', 'n15']);
    let stop = false;
    const stopping = control([], { cancelled: () => stop });
    const walking = walkTree(
      Object.assign(Object.create(t.slow) as Vfs, {
        list: async (p: Path) => {
          if (p[0] === 'n05') stop = true;
          return t.fs.list(p);
        },
      }),
      [],
      t.names,
      stopping,
    );
    await expect(walking).rejects.toBeInstanceOf(CancelError);
  });
});

describe('the next target asked during a transfer', () => {
  // A target over a memory tree: paths pass through `fold` (a case-folding file system
  // lowercases them), writes take a little while, and every call is logged.
  function target(fold: (n: string) => string = (n) => n) {
    const fs = new MemoryFs('t', 'T');
    const log: string[] = [];
    const at = (p: Path) => p.map(fold);
    const v: Vfs = {
      id: 't',
      label: 'T',
      list: (p) => fs.list(at(p)),
      stat: async (p) => {
        log.push(`stat ${p.join('/')}`);
        return fs.stat(at(p));
      },
      read: (p) => fs.read(at(p)),
      write: async (p, f) => {
        log.push(`write ${p.join('/')}`);
        await new Promise((r) => setTimeout(r, 5));
        await fs.write(at(p), f);
        log.push(`wrote ${p.join('/')}`);
      },
      mkdir: (p) => fs.mkdir(at(p)),
      remove: (p) => fs.remove(at(p)),
      rename: async () => false,
    };
    return { fs, v, log };
  }

  const cases: {
    name: string;
    src: [string, string][];
    existing: [string, string][];
    fold?: (n: string) => string;
    answers: ConflictChoice[];
    asked: string[];
    want: Record<string, string>;
  }[] = [
    {
      name: 'a kept-both name that is the next item\'s target still asks for that item',
      src: [['a.txt', 'new a'], ['a (1).txt', 'new a1']],
      existing: [['a.txt', 'old a']],
      answers: ['rename', 'skip'],
      asked: ['a.txt', 'a (1).txt'],
      want: { 'a.txt': 'old a', 'a (1).txt': 'new a' },
    },
    {
      name: 'on a case-folding target, a name differing only in case asks',
      src: [['A.txt', 'upper'], ['a.txt', 'lower']],
      existing: [],
      fold: (n) => n.toLowerCase(),
      answers: ['skip'],
      asked: ['a.txt'],
      want: { 'a.txt': 'upper' },
    },
    {
      name: 'on a target folding Unicode forms, the other form asks',
      src: [['caf\u00e9', 'composed'], ['cafe\u0301', 'decomposed']],
      existing: [],
      fold: (n) => n.normalize('NFC'),
      answers: ['overwrite'],
      asked: ['cafe\u0301'],
      want: { 'caf\u00e9': 'decomposed' },
    },
    {
      name: 'existing targets further on are asked about as one by one',
      src: [['x1', 'n1'], ['x2', 'n2'], ['x3', 'n3'], ['x4', 'n4']],
      existing: [['x2', 'o2'], ['x4', 'o4']],
      answers: ['overwrite', 'skip'],
      asked: ['x2', 'x4'],
      want: { x1: 'n1', x2: 'n2', x3: 'n3', x4: 'o4' },
    },
  ];
  it.each(cases)('$name', async (c) => {
    const src = new MemoryFs('s', 'S');
    for (const [n, t] of c.src) src.writeText([n], t, 5000);
    const t = target(c.fold);
    for (const [n, x] of c.existing) t.fs.writeText([n], x, 1000);
    const ctl = control([...c.answers]);
    const r = await copyItems({ vfs: src, path: [] }, c.src.map(([n]) => n), { vfs: t.v, path: [] }, ctl);
    expect(r.errors).toEqual([]);
    expect(ctl.asked).toEqual(c.asked);
    const got: Record<string, string> = {};
    for (const e of await t.fs.list([])) got[e.name] = await text(t.fs, [e.name]);
    expect(got).toEqual(c.want);
  });

  it('asks the next target while the file before it is written', async () => {
    const src = new MemoryFs('s', 'S');
    for (const n of ['f1', 'f2', 'f3']) src.writeText([n], n, 0);
    const t = target();
    await copyItems({ vfs: src, path: [] }, ['f1', 'f2', 'f3'], { vfs: t.v, path: [] }, control());
    expect(t.log.indexOf('stat f2')).toBeLessThan(t.log.indexOf('wrote f1'));
    expect(t.log.filter((l) => l.startsWith('stat '))).toEqual(['stat f1', 'stat f2', 'stat f3']);
  });
});

describe('small files several at a time', () => {
  // A case-folding target over a memory tree whose writes and stats answer after uneven
  // delays (later files often first); names holding "bad" fail to write. It counts the
  // writes in flight and logs what it was asked.
  function target() {
    const fs = new MemoryFs('t', 'T');
    const at = (p: Path) => p.map((n) => n.toLowerCase());
    let flying = 0;
    let most = 0;
    let calls = 0;
    const pause = (p: Path) => new Promise((r) => setTimeout(r, (p.join('/').length * 7 + ++calls * 3) % 6));
    const v: Vfs = {
      id: 't',
      label: 'T',
      list: (p) => fs.list(at(p)),
      stat: async (p) => {
        await pause(p);
        return fs.stat(at(p));
      },
      read: (p) => fs.read(at(p)),
      write: async (p, f, o) => {
        flying++;
        most = Math.max(most, flying);
        try {
          await pause(p);
          if (p.join('/').includes('bad')) throw new Error('disk says no');
          await fs.write(at(p), f);
          await o?.onProgress?.(f.size);
        } finally {
          flying--;
        }
      },
      mkdir: (p) => fs.mkdir(at(p)),
      remove: (p) => fs.remove(at(p)),
      rename: async () => false,
    };
    return { fs, v, most: () => most };
  }

  function source(): { fs: MemoryFs; names: string[] } {
    const fs = new MemoryFs('s', 'S');
    const file = (p: string, t: string, mtime = 5000) => fs.writeText(p.split('/'), t, mtime);
    for (let i = 0; i < 24; i++) file(`f${String(i).padStart(2, '0')}.txt`, `new ${i}`);
    file('a.txt', 'new a');
    file('a (1).txt', 'new a1');
    file('Same.txt', 'upper');
    file('same.txt', 'lower');
    file('bad1.txt', 'never');
    file('old.txt', 'older source', 500);
    file('sub/k1.txt', 'k1');
    file('sub/k2.txt', 'k2');
    file('sub/bad2.txt', 'never');
    file('sub/isdir', 'a file onto a folder');
    file('clash/y', 'y');
    file('big.bin', 'b'.repeat(SMALL_FILE + 1));
    return { fs, names: ['f00.txt', 'f01.txt', 'f02.txt', 'a.txt', 'f03.txt', 'a (1).txt', 'Same.txt', 'same.txt', 'f04.txt', 'bad1.txt',
      'f05.txt', 'f06.txt', 'old.txt', 'sub', 'clash', 'f07.txt', 'big.bin', ...Array.from({ length: 16 }, (_, i) => `f${String(i + 8).padStart(2, '0')}.txt`)] };
  }

  function existing(fs: MemoryFs): void {
    fs.writeText(['f02.txt'], 'old 2', 1000);
    fs.writeText(['a.txt'], 'old a', 1000);
    fs.writeText(['f05.txt'], 'old 5', 1000);
    fs.writeText(['old.txt'], 'newer target', 1000);
    fs.writeText(['f09.txt'], 'old 9', 9000);
    fs.writeText(['f12.txt'], 'old 12', 1000);
    fs.writeText(['sub', 'k2.txt'], 'old k2', 1000);
    fs.writeText(['sub', 'isdir', 'keep'], 'folder', 1000);
    fs.writeText(['clash'], 'a file', 1000);
  }

  async function snapshot(fs: MemoryFs, path: Path = []): Promise<Record<string, string>> {
    const out: Record<string, string> = {};
    for (const e of await fs.list(path)) {
      const p = [...path, e.name];
      if (e.isDir) Object.assign(out, await snapshot(fs, p));
      else out[p.join('/')] = await text(fs, p);
    }
    return out;
  }

  // The same job twice: under a speed limit, where each file goes alone (the one-by-one
  // order), and without, where small files overlap. Everything but the timing must agree.
  const cases: { name: string; answers: ConflictChoice[]; move?: boolean }[] = [
    { name: 'each question answered on its own', answers: ['overwrite', 'rename', 'skip', 'overwrite', 'older', 'overwrite', 'overwrite', 'skip'] },
    { name: 'a sticky answer part way', answers: ['overwrite', 'renameAll'] },
    { name: 'a move with skipped and failed items', answers: ['skip', 'rename', 'overwriteAll'], move: true },
    { name: 'a cancel answer part way', answers: ['overwrite', 'rename', 'cancel'] },
  ];
  it.each(cases)('$name: the same outcome as one file at a time', async (c) => {
    const runs = [];
    for (const limited of [true, false]) {
      const src = source();
      const t = target();
      existing(t.fs);
      const ctl = control([...c.answers], limited ? { throttle: async () => {}, limit: () => 1 } : {});
      const r = await copyItems({ vfs: src.fs, path: [] }, src.names, { vfs: t.v, path: [] }, ctl, { move: !!c.move });
      runs.push({ r, asked: ctl.asked, tree: await snapshot(t.fs), left: await snapshot(src.fs), most: t.most() });
    }
    const [one, many] = runs;
    expect(many!.r).toEqual(one!.r);
    expect(many!.asked).toEqual(one!.asked);
    expect(many!.tree).toEqual(one!.tree);
    expect(many!.left).toEqual(one!.left);
    expect(one!.most).toBe(1);
    expect(many!.most).toBeGreaterThan(1);
    expect(many!.most).toBeLessThanOrEqual(FILES_IN_FLIGHT);
    if (c.answers.at(-1) === 'cancel') expect(one!.r.cancelled).toBe(true);
    else expect(one!.r.errors.length).toBeGreaterThanOrEqual(2);
  });

  it('finds the same existing names from one listing as by asking each, on folding file systems too', async () => {
    const names = [...Array.from({ length: LIST_FROM }, (_, i) => `n${i}`), 'Upper.txt', 'caf\u00e9', 'lower.TXT', 'nfd\u0301'];
    const held = ['n3', 'n17', 'upper.txt', 'cafe\u0301', 'lower.TXT', 'other', 'nfd\u0301'];
    for (const fold of [(n: string) => n, (n: string) => n.normalize('NFC').toLowerCase()]) {
      const fs = new MemoryFs('m', 'M');
      for (const n of held) fs.writeText([fold(n)], n, 0);
      const stats: string[] = [];
      const v: Vfs = Object.assign(Object.create(fs) as Vfs, {
        stat: async (p: Path) => {
          stats.push(p.join('/'));
          return fs.stat(p.map(fold));
        },
      });
      const want = new Set<string>();
      for (const n of names) if ((await fs.stat([fold(n)])) !== null) want.add(n);
      stats.length = 0;
      expect(await existingNames({ vfs: v, path: [] }, names)).toEqual(want);
      expect(stats.length).toBeLessThanOrEqual(3);
    }
  });

  it('finds the names that exist in a folder, a few questions at a time', async () => {
    const fs = new MemoryFs('m', 'M');
    const names = Array.from({ length: 30 }, (_, i) => `n${i}`);
    for (const n of names.filter((_, i) => i % 3 === 0)) fs.writeText([n], n, 0);
    let flying = 0;
    let most = 0;
    const slow: Vfs = Object.assign(Object.create(fs) as Vfs, {
      stat: async (p: Path) => {
        flying++;
        most = Math.max(most, flying);
        await new Promise((r) => setTimeout(r, p[0]!.length % 3));
        flying--;
        if (p[0] === 'n6') throw new Error('stat failed');
        return fs.stat(p);
      },
    });
    const got = await existingNames({ vfs: slow, path: [] }, names);
    expect([...got].sort()).toEqual(names.filter((_, i) => i % 3 === 0 && i !== 6).sort());
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(WALK_STATS_AHEAD);
  });
});

describe('copyItems', () => {
  const cases: { name: string; answers: ConflictChoice[]; want: Record<string, string>; asked: number; skipped: number; done: number }[] = [
    { name: 'overwriteAll answers every later conflict', answers: ['overwriteAll'], want: { 'a.txt': 'new a', 'b.txt': 'new b', 'sub/c.txt': 'new c' }, asked: 1, skipped: 0, done: 3 },
    { name: 'skipAll keeps every existing file', answers: ['skipAll'], want: { 'a.txt': 'old a', 'b.txt': 'old b', 'sub/c.txt': 'old c' }, asked: 1, skipped: 3, done: 0 },
    { name: 'olderAll overwrites only older targets', answers: ['olderAll'], want: { 'a.txt': 'new a', 'b.txt': 'old b', 'sub/c.txt': 'new c' }, asked: 1, skipped: 1, done: 2 },
    {
      name: 'renameAll keeps both',
      answers: ['renameAll'],
      want: { 'a.txt': 'old a', 'a (1).txt': 'new a', 'b (1).txt': 'new b', 'sub/c (1).txt': 'new c' },
      asked: 1,
      skipped: 0,
      done: 3,
    },
    { name: 'single answers are asked each time', answers: ['skip', 'overwrite', 'skip'], want: { 'a.txt': 'old a', 'b.txt': 'new b', 'sub/c.txt': 'old c' }, asked: 3, skipped: 2, done: 1 },
  ];
  for (const c of cases)
    it(`a tree onto a tree: ${c.name}`, async () => {
      const fs = tree();
      const ctl = control([...c.answers]);
      const r = await copyItems({ vfs: fs, path: ['src'] }, ['a.txt', 'b.txt', 'sub'], { vfs: fs, path: ['dst'] }, ctl);
      expect(r.errors).toEqual([]);
      expect([ctl.asked.length, r.skipped, r.done]).toEqual([c.asked, c.skipped, c.done]);
      for (const [p, t] of Object.entries(c.want)) expect(await text(fs, ['dst', ...p.split('/')])).toBe(t);
    });

  it.each([
    ['the same folder', ['src'], ['a.txt'], 'Source and destination folders are identical.'],
    ['a folder into itself', ['src', 'sub', 'deeper'], ['sub'], 'Cannot copy folder "sub" into itself.'],
  ])('refuses %s before writing anything', async (_n, to, names, msg) => {
    const fs = tree();
    const r = await copyItems({ vfs: fs, path: ['src'] }, names, { vfs: fs, path: to }, control());
    expect(r.errors).toEqual([msg]);
    expect(await fs.stat(['src', 'sub', 'deeper'])).toBeNull();
  });

  it('a cancel answer stops the job with nothing removed from a move', async () => {
    const fs = tree();
    const other = new MemoryFs('o', 'O');
    other.writeText(['a.txt'], 'there', 0);
    const r = await copyItems({ vfs: fs, path: ['src'] }, ['a.txt', 'b.txt'], { vfs: other, path: [] }, control(['cancel']), { move: true });
    expect(r.cancelled).toBe(true);
    expect(await text(fs, ['src', 'a.txt'])).toBe('new a');
    expect(await fs.stat(['src', 'b.txt'])).not.toBeNull();
  });

  it('a move keeps a folder in which a file was skipped, and removes the rest', async () => {
    const fs = tree();
    const other = new MemoryFs('o', 'O');
    other.writeText(['sub', 'c.txt'], 'keep', 0);
    const r = await copyItems({ vfs: fs, path: ['src'] }, ['a.txt', 'sub'], { vfs: other, path: [] }, control(['skip']), { move: true });
    expect([r.done, r.skipped, r.errors]).toEqual([1, 1, []]);
    expect(await fs.stat(['src', 'a.txt'])).toBeNull();
    expect(await text(fs, ['src', 'sub', 'c.txt'])).toBe('new c');
    expect(await text(other, ['a.txt'])).toBe('new a');
  });

  it('a move within one file system is one rename per free name and walks nothing', async () => {
    const fs = tree();
    const renames: [Path, Path][] = [];
    const rename = fs.rename.bind(fs);
    fs.rename = async (a, b) => (renames.push([a, b]), rename(a, b));
    const r = await copyItems({ vfs: fs, path: ['src'] }, ['sub'], { vfs: fs, path: [] }, control(), { move: true });
    expect(r.done).toBe(1);
    expect(renames).toEqual([[['src', 'sub'], ['sub']]]);
    expect(await text(fs, ['sub', 'c.txt'])).toBe('new c');
  });

  it('a file onto a folder and a folder onto a file are errors of those items only', async () => {
    const fs = new MemoryFs('m', 'M');
    fs.writeText(['s', 'x'], '1', 0);
    fs.writeText(['s', 'y', 'in'], '2', 0);
    fs.writeText(['s', 'z'], '3', 0);
    fs.writeText(['d', 'x', 'k'], '', 0);
    fs.writeText(['d', 'y'], '', 0);
    const r = await copyItems({ vfs: fs, path: ['s'] }, ['x', 'y', 'z'], { vfs: fs, path: ['d'] }, control());
    expect(r.errors).toEqual(['x: "x" exists and is a folder', 'y: "y" exists and is a file', 'y/in: "y" is a file, not a folder']);
    expect(await text(fs, ['d', 'z'])).toBe('3');
  });
});

describe('keep-both names', () => {
  it.each([
    ['report.pdf', 1, false, 'report (1).pdf'],
    ['report (1).pdf', 2, false, 'report (2).pdf'],
    ['backup.tar.gz', 1, false, 'backup (1).tar.gz'],
    ['.profile', 1, false, '.profile (1)'],
    ['Makefile', 1, false, 'Makefile (1)'],
    ['folder.v2', 1, true, 'folder.v2 (1)'],
    ['a.verylongextension', 1, false, 'a.verylongextension (1)'],
  ])('%s with %d', (name, n, whole, want) => expect(numberedName(name, n, whole)).toBe(want));

  it('takes the first free number, and fails when all are taken', async () => {
    expect(await freeName('a.txt', async (n) => n === 'a (1).txt')).toBe('a (2).txt');
    await expect(freeName('a.txt', async () => true)).rejects.toThrow('No free name for "a.txt"');
  });

  it('the check box turns an answer into its "All" form', () => {
    expect([withAll('skip', true), withAll('cancel', true), withAll('older', false)]).toEqual(['skipAll', 'cancel', 'older']);
  });
});

describe('speed limit', () => {
  // A fake clock: sleeping moves it on.
  function clock() {
    let t = 0;
    return { now: () => t, sleep: async (ms: number) => void (t += ms), get t() { return t; } };
  }

  it('1 MiB at 256 KiB/s takes at least three seconds', async () => {
    const c = clock();
    const lim = new SpeedLimiter(c.now, c.sleep);
    lim.setRate(256 * 1024);
    for (let i = 0; i < 16; i++) await lim.throttle(64 * 1024);
    expect(c.t).toBeGreaterThanOrEqual(3000);
    expect(c.t).toBeLessThan(3100);
  });

  it('unlimited never waits', async () => {
    const c = clock();
    const lim = new SpeedLimiter(c.now, c.sleep);
    lim.setRate(0);
    await lim.throttle(1e9);
    expect(c.t).toBe(0);
  });

  it('each byte of a file is charged once, whether or not the target reports progress', async () => {
    for (const reports of [true, false]) {
      const src = new MemoryFs('s', 'S');
      src.writeText(['f'], 'x'.repeat(1000), 0);
      const dst = new MemoryFs('d', 'D');
      if (reports) {
        const write = dst.write.bind(dst);
        dst.write = async (p: Path, f: FileObject, o?: TransferOptions) => {
          await write(p, f);
          await o?.onProgress?.(f.size);
        };
      }
      let charged = 0;
      const ctl = control([], { throttle: async (n) => void (charged += n), limit: () => 1 });
      await copyItems({ vfs: src, path: [] }, ['f'], { vfs: dst, path: [] }, ctl);
      expect(charged).toBe(1000);
    }
  });
});

describe('between drives', () => {
  const entry = (size: number): FsEntry => ({ name: 'f', isDir: false, size, mtime: 5 });
  it('uses fs_copy without a limit, and ranged reads into chunked writes under one', async () => {
    for (const limited of [false, true]) {
      const t = fakeBackend((c) => {
        if (c.command === 'fs_stat') return (c.args as { drive: string }).drive === 'C' ? entry(3) : null;
        if (c.command === 'fs_abs') return `/${(c.args as { drive: string }).drive}/${(c.args as { path: string[] }).path.join('/')}`;
        if (c.command === 'fs_read') return new Uint8Array([1, 2, 3]).buffer;
        return null;
      });
      const ctl = control([], limited ? { throttle: async () => {}, limit: () => 262_144 } : {});
      const r = await copyItems({ vfs: new DriveFs('C', t.backend), path: [] }, ['f'], { vfs: new DriveFs('D', t.backend), path: [] }, ctl);
      expect(r.errors).toEqual([]);
      const names = t.calls.map((c) => c.command);
      expect(names.includes('fs_copy')).toBe(!limited);
      expect(names.includes('fs_write')).toBe(limited);
      if (limited) expect(t.named('fs_read').every((c) => (c.args as { limit: unknown }).limit !== null)).toBe(true);
    }
  });

  it('under a limit, no chunk is read or sent before the limiter let the one before it pass', async () => {
    const MiB = 1024 * 1024;
    const log: string[] = [];
    const t = fakeBackend((c) => {
      const a = c.args as { drive: string; offset?: number; limit?: number };
      if (c.command === 'fs_stat') return a.drive === 'C' ? entry(9 * MiB) : null;
      if (c.command === 'fs_abs') return `/${a.drive}/f`;
      if (c.command === 'fs_read') {
        const n = Math.max(0, Math.min(a.limit ?? 0, 9 * MiB - (a.offset ?? 0)));
        log.push(`read ${n / MiB}`);
        return new Uint8Array(n).buffer;
      }
      if (c.command === 'fs_write') log.push(`write ${(c.args as Uint8Array).length / MiB}`);
      return null;
    });
    const throttle = async (n: number) => {
      log.push(`limit ${n / MiB}`);
      await new Promise((r) => setTimeout(r, 20));
      log.push('passed');
    };
    const r = await copyItems({ vfs: new DriveFs('C', t.backend), path: [] }, ['f'], { vfs: new DriveFs('D', t.backend), path: [] }, control([], { throttle, limit: () => MiB }));
    expect(r.errors).toEqual([]);
    expect(log).toEqual(['read 8', 'write 8', 'limit 8', 'passed', 'read 1', 'write 1', 'limit 1', 'passed', 'write 0']);
  });

  it('refuses the same file reached through two drive letters', async () => {
    const t = fakeBackend((c) => {
      if (c.command === 'fs_stat') return entry(3);
      if (c.command === 'fs_abs') return `/media/u/X/${(c.args as { path: string[] }).path.join('/')}`;
      return null;
    });
    const r = await copyItems({ vfs: new DriveFs('C', t.backend), path: [] }, ['f'], { vfs: new DriveFs('D', t.backend), path: [] }, control(['overwrite']));
    expect(r.errors).toEqual(['"f" and its target are the same file.']);
    expect(t.calls.some((c) => c.command === 'fs_copy' || c.command === 'fs_write')).toBe(false);
  });
});
