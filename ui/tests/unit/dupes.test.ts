import { beforeEach, describe, expect, it } from 'vitest';
import { lstatSync, mkdirSync, readFileSync, readdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MemoryFs } from '../../vfs/memory';
import { fileObject, type FileObject, type FsEntry, type Path, type Vfs } from '../../vfs/vfs';
import {
  collectCandidates,
  deleteFiles,
  deleteQuestion,
  dropDeleted,
  dupeTotals,
  findDuplicates,
  fullyMarked,
  greyDifferenceHash,
  hashDistance,
  markCopies,
  minSizeOf,
  similarSets,
  tableRows,
  type DupeControl,
  type DupeGroup,
  type DupeMode,
  type DupeOptions,
  type DupeRoot,
} from '../../tools/dupes/rules';
import type { JobControl } from '../../jobs/runner';
import { haveProgram, run, scratch } from './oracle';
import { ORACLE_MS } from './oracles';

function bytes(n: number, seed = 1): Uint8Array {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761) >>> 0 || 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

const quiet: DupeControl & JobControl = { cancelled: () => false, progress: () => {} };

// Writes are queued so a fixture reads as a list; each test awaits them first.
let pending: Promise<void>[] = [];
function put(fs: MemoryFs, rel: string, data: Uint8Array, mtime = 1_000): void {
  pending.push(fs.write(rel.split('/'), fileObject(rel, data, mtime)));
}
beforeEach(async () => {
  await Promise.all(pending);
  pending = [];
});
async function settled(): Promise<void> {
  await Promise.all(pending);
  pending = [];
}

function opts(by: DupeMode, o: Partial<DupeOptions> = {}): DupeOptions {
  return { by, files: '', minSize: minSizeOf(0, by), showHidden: false, ...o };
}

const rels = (groups: DupeGroup[]) => groups.map((g) => g.files.map((f) => (f.root ? `${f.root}:${f.rel}` : f.rel)));

// A file system that counts what it is asked to read.
function counting(fs: Vfs): Vfs & { reads: string[] } {
  const reads: string[] = [];
  const v = Object.create(fs) as Vfs & { reads: string[] };
  v.reads = reads;
  v.read = (p: Path) => {
    reads.push(`read:${p.join('/')}`);
    return fs.read(p);
  };
  v.readHead = async (p: Path, n: number) => {
    reads.push(`head:${p.join('/')}`);
    return new Uint8Array(await (await fs.read(p)).arrayBuffer()).slice(0, n);
  };
  return v;
}

describe('grouping on a memory file system', () => {
  const big = bytes(100_000, 7);
  const bigOtherEnd = big.slice();
  bigOtherEnd[99_999] ^= 1;
  const mid = bytes(60_000, 3);
  const fs = new MemoryFs();
  put(fs, 'a/big1.bin', big);
  put(fs, 'a/big2.bin', bigOtherEnd);
  put(fs, 'b/mid1.bin', mid);
  put(fs, 'b/c/mid2.bin', mid.slice());
  put(fs, 'e1.txt', new Uint8Array(0));
  put(fs, 'a/E1.TXT', new Uint8Array(0));
  put(fs, 'b/big1.bin', big.slice());
  put(fs, 'b/alone.bin', bytes(5, 9));
  put(fs, '.hidden/mid3.bin', mid.slice());
  put(fs, '.thumb/mid4.bin', mid.slice());
  const root: DupeRoot = { vfs: fs, path: [], label: 'M:/' };

  it.each<[string, DupeOptions, string[][]]>([
    // equal heads, different ends: only the true copy of big1 joins it; the 60,000-byte
    // copies group by the head hash alone; empty files are never content duplicates
    ['content', opts('content'), [['a/big1.bin', 'b/big1.bin'], ['b/c/mid2.bin', 'b/mid1.bin']]],
    ['content with hidden', opts('content', { showHidden: true }), [['.hidden/mid3.bin', 'b/c/mid2.bin', 'b/mid1.bin'], ['a/big1.bin', 'b/big1.bin']]],
    ['content of *.txt only', opts('content', { files: '*.txt' }), []],
    ['name, empty files too', opts('name'), [['a/big1.bin', 'b/big1.bin'], ['a/E1.TXT', 'e1.txt']]],
    ['name and size', opts('nameSize', { minSize: 1 }), [['a/big1.bin', 'b/big1.bin']]],
    ['name above 60 KB', opts('name', { minSize: minSizeOf(60, 'name') }), [['a/big1.bin', 'b/big1.bin']]],
  ])('%s', async (_t, o, want) => {
    expect(rels(await findDuplicates([root], o, quiet))).toEqual(want);
  });

  it('reads only files that share a size, and whole files only past the head size', async () => {
    const v = counting(fs);
    await findDuplicates([{ ...root, vfs: v }], opts('content'), quiet);
    const reads = v.reads.sort();
    expect(reads.filter((r) => r.includes('alone'))).toEqual([]);
    expect(reads.filter((r) => r.startsWith('read:'))).toEqual(['read:a/big1.bin', 'read:a/big2.bin', 'read:b/big1.bin']);
  });

  it("uses the location's own hash for whole files when it offers one", async () => {
    const v = counting(fs) as Vfs & { reads: string[]; hash?: (p: Path) => Promise<unknown> };
    const asked: string[] = [];
    // a hash that calls every large file the same shows that the answer is the location's
    v.hash = async (p) => {
      asked.push(p.join('/'));
      return { sha256: 'AB'.repeat(32), size: 0 };
    };
    const g = await findDuplicates([{ ...root, vfs: v }], opts('content'), quiet);
    expect(asked.sort()).toEqual(['a/big1.bin', 'a/big2.bin', 'b/big1.bin']);
    expect(v.reads.filter((r) => r.startsWith('read:'))).toEqual([]);
    expect(rels(g)[0]).toEqual(['a/big1.bin', 'a/big2.bin', 'b/big1.bin']);
  });

  it('counts a file once when the second root lies below the first', async () => {
    const g = await findDuplicates([root, { vfs: fs, path: ['b'], label: 'M:/b' }], opts('content'), quiet);
    expect(rels(g)).toEqual([['a/big1.bin', 'b/big1.bin'], ['b/c/mid2.bin', 'b/mid1.bin']]);
  });

  it('counts a file once when one folder is seen through two drive letters', async () => {
    // two file systems over one tree whose absolute paths agree, as two drives of one disk
    const drive = (id: string, base: string, below: Path): Vfs => ({
      label: id,
      write: async () => {},
      mkdir: async () => {},
      remove: async () => {},
      rename: async () => false,
      id,
      list: (p: Path) => fs.list([...below, ...p]),
      stat: (p: Path) => fs.stat([...below, ...p]),
      read: (p: Path) => fs.read([...below, ...p]),
      absPath: async (p: Path) => [base, ...p].join('/'),
    });
    const c = drive('drv-C', '/data', []);
    const d = drive('drv-D', '/data/b', ['b']);
    const found = await collectCandidates([{ vfs: c, path: ['b'], label: 'C:/b' }, { vfs: d, path: [], label: 'D:/' }], opts('name'), quiet);
    expect(found.map((f) => `${f.root}:${f.rel}`).sort()).toEqual(['0:alone.bin', '0:big1.bin', '0:c/mid2.bin', '0:mid1.bin']);
  });

  it('passes a cancel on', async () => {
    let n = 0;
    const c: DupeControl = { cancelled: () => ++n > 3, progress: () => {} };
    await expect(findDuplicates([root], opts('content'), c)).rejects.toMatchObject({ name: expect.stringMatching(/Cancel/) });
  });
});

describe('hashing a few files at once', () => {
  // Copies, near copies (same head, other end) and strangers of a few sizes; every head read
  // and whole hash answers after a random delay, so the answers come back out of order.
  async function tree(seed: number) {
    let x = seed;
    const rnd = () => ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) / 2 ** 32);
    const fs = new MemoryFs();
    for (let i = 0; i < 40; i++) {
      const size = [10, 70_000, 70_001][Math.floor(rnd() * 3)]!;
      const data = bytes(size, 1 + Math.floor(rnd() * 4));
      if (rnd() < 0.3) data[size - 1]! ^= 1;
      await fs.write([`d${i % 4}`, `f${i}.bin`], fileObject(`f${i}.bin`, data, 1_000));
    }
    let inFlight = 0;
    let most = 0;
    const slow = async <T>(work: () => Promise<T>) => {
      most = Math.max(most, ++inFlight);
      try {
        await new Promise((r) => setTimeout(r, Math.floor(rnd() * 3)));
        return await work();
      } finally {
        inFlight--;
      }
    };
    const v = Object.create(fs) as Vfs & { hash: (p: Path) => Promise<unknown> };
    v.readHead = (p: Path, n: number) => slow(async () => new Uint8Array(await (await fs.read(p)).arrayBuffer()).slice(0, n));
    v.hash = (p: Path) =>
      slow(async () => {
        if (p[p.length - 1] === 'f7.bin') throw new Error('unreadable');
        const d = new Uint8Array(await (await fs.read(p)).arrayBuffer());
        return { sha256: [...new Uint8Array(await crypto.subtle.digest('SHA-256', d))].map((b) => b.toString(16).padStart(2, '0')).join('') };
      });
    return { root: { vfs: v, path: [], label: 'M:' } as DupeRoot, most: () => most };
  }

  it('finds the groups and reports the files of one hash after the other', async () => {
    for (const seed of [1, 2, 3]) {
      const files = (seen: string[]): DupeControl => ({ cancelled: () => false, progress: (p) => void seen.push(`${p.file} ${p.done}/${p.total}`) });
      const plain = await tree(seed);
      const plainSeen: string[] = [];
      const want = await findDuplicates([plain.root], opts('content'), files(plainSeen), null, 1);
      expect(plain.most()).toBe(1);
      const fast = await tree(seed);
      const fastSeen: string[] = [];
      const got = await findDuplicates([fast.root], opts('content'), files(fastSeen));
      expect(rels(got)).toEqual(rels(want));
      expect(fastSeen).toEqual(plainSeen);
      expect(fast.most()).toBeGreaterThan(1);
      expect(want.length).toBeGreaterThan(2);
    }
  }, 60_000);

  it('passes a cancel on while hashes are in flight', async () => {
    const t = await tree(5);
    let n = 0;
    const c: DupeControl = { cancelled: () => n > 20, progress: () => void n++ };
    await expect(findDuplicates([t.root], opts('content'), c)).rejects.toMatchObject({ name: expect.stringMatching(/Cancel/) });
  });
});

describe('ordering', () => {
  it('sorts groups by the space freed, then by path; files by root, then by path', async () => {
    const fs = new MemoryFs();
    const two = new MemoryFs('mem2');
    put(fs, 'z/a.bin', bytes(10, 1));
    put(fs, 'y/a.bin', bytes(10, 1));
    put(fs, 'x/a.bin', bytes(10, 1)); // 10 × 2 = 20
    put(fs, 'k.bin', bytes(30, 2));
    put(two, 'a.bin', bytes(30, 2)); // 30 × 1 = 30
    put(fs, 'b1.bin', bytes(20, 4));
    put(fs, 'b2.bin', bytes(20, 4)); // 20 × 1 = 20, but "b1" sorts before "x/a"
    await settled();
    const g = await findDuplicates(
      [
        { vfs: fs, path: [], label: 'A:' },
        { vfs: two, path: [], label: 'B:' },
      ],
      opts('content'),
      quiet,
    );
    expect(rels(g)).toEqual([['k.bin', '1:a.bin'], ['b1.bin', 'b2.bin'], ['x/a.bin', 'y/a.bin', 'z/a.bin']]);
  });
});

describe('similar pictures', () => {
  // hashes that differ from h0 in 6 and 7 bits, and one 6 bits from both
  const h0 = '0000000000000000';
  const six = '000000000000003f';
  const seven = '00000000000000fe';
  const bridge = '0000000000000070'; // 3 from six, 4 from seven

  it.each<[string, string, number]>([
    [h0, six, 6],
    [h0, seven, 7],
    ['ffffffffffffffff', h0, 64],
    ['abc', 'abd', 1],
    ['abc', 'abcd', 64],
  ])('distance %s %s = %i', (a, b, d) => expect(hashDistance(a, b)).toBe(d));

  it.each<[string, string[], number[][]]>([
    ['6 bits joins', [h0, six], [[0, 1]]],
    ['7 bits does not', [h0, seven], []],
    ['a third close to both chains them', [seven, h0, bridge], [[0, 1, 2]]],
    ['far pictures stay apart', [h0, 'ffffffffffffffff', seven, 'fffffffffffffff0'], [[1, 3]]],
  ])('%s', (_t, hashes, want) => {
    expect(similarSets(hashes)).toEqual(want);
  });

  it('hashes a 9 × 8 picture row by row, brighter than the right neighbour is 1', () => {
    const px = (f: (x: number, y: number) => number) => {
      const a = new Uint8Array(9 * 8 * 4);
      for (let y = 0; y < 8; y++)
        for (let x = 0; x < 9; x++) {
          const v = f(x, y);
          a.set([v, v, v, 255], (y * 9 + x) * 4);
        }
      return a;
    };
    expect(greyDifferenceHash(px((x) => 250 - x * 20))).toBe('ffffffffffffffff');
    expect(greyDifferenceHash(px((x) => x * 20))).toBe('0000000000000000');
    // only the first row falls, and only its first column: the first bit, most significant
    expect(greyDifferenceHash(px((x, y) => (y === 0 && x === 0 ? 200 : 100)))).toBe('8000000000000000');
    // green weighs most: a green pixel beside an equally strong red one is brighter, and
    // the red one is still brighter than the black beyond it
    const mixed = px(() => 0);
    mixed.set([0, 200, 0, 255], 0);
    mixed.set([200, 0, 0, 255], 4);
    expect(greyDifferenceHash(mixed)).toBe('c000000000000000');
    mixed.set([0, 0, 200, 255], 4);
    mixed.set([200, 0, 0, 255], 0);
    expect(greyDifferenceHash(mixed)).toBe('c000000000000000');
    mixed.set([0, 200, 0, 255], 4);
    expect(greyDifferenceHash(mixed)).toBe('4000000000000000');
  });

  it('leaves out pictures that cannot be decoded and files that are not pictures', async () => {
    const fs = new MemoryFs();
    put(fs, 'a.png', bytes(10, 1));
    put(fs, 'b.JPG', bytes(10, 2));
    put(fs, 'c.txt', bytes(10, 3));
    put(fs, 'bad.png', bytes(10, 4));
    await settled();
    const decoded: number[] = [];
    const g = await findDuplicates([{ vfs: fs, path: [], label: 'M:' }], opts('similar', { minSize: 1 }), quiet, async (b) => {
      decoded.push(b[0]!);
      if (b[0] === bytes(10, 4)[0]) throw new Error('not a picture');
      return new Uint8Array(9 * 8 * 4);
    });
    expect(decoded.length).toBe(3);
    expect(rels(g)).toEqual([['a.png', 'b.JPG']]);
    await expect(
      findDuplicates([{ vfs: fs, path: [], label: 'M:' }], opts('similar', { minSize: 1 }), quiet, null),
    ).resolves.toEqual([]);
  });
});

describe('marking, the one-copy rule and deleting', () => {
  const fs = new MemoryFs();
  const groupOf = (times: number[], base: string) => ({
    files: times.map((t, i) => ({ root: 0, vfs: fs as Vfs, path: [base, `f${i}`], rel: `${base}/f${i}`, size: 10, mtime: t })),
  });
  const groups = [groupOf([30, 10, 20, 10], 'g'), groupOf([5, 5], 'h')];
  const kept = (marks: Set<unknown>) => groups.map((g) => g.files.filter((f) => !marks.has(f)).map((f) => f.rel));

  it.each<['oldest' | 'newest' | 'first', string[][]]>([
    ['oldest', [['g/f1'], ['h/f0']]], // the first of two equal oldest; equal times keep the first
    ['newest', [['g/f0'], ['h/f0']]],
    ['first', [['g/f0'], ['h/f0']]],
  ])('keep the %s', (rule, want) => {
    const marks = markCopies(groups, rule);
    expect(kept(marks)).toEqual(want);
    expect(fullyMarked(groups, marks)).toEqual([]);
    expect(dupeTotals(groups, marks)).toMatchObject({ groups: 2, freeable: 40, marked: 4, markedSize: 40, rows: 8 });
  });

  it('finds the groups whose every copy is marked', () => {
    const marks = markCopies(groups, 'first');
    marks.add(groups[1]!.files[0]!);
    expect(fullyMarked(groups, marks)).toEqual([groups[1]]);
  });

  it('drops deleted files, their marks and the groups left with one file', () => {
    const marks = markCopies(groups, 'first');
    const deleted = new Set([groups[0]!.files[1]!, groups[1]!.files[1]!]);
    const after = dropDeleted(groups, marks, deleted);
    expect(rels(after.groups)).toEqual([['g/f0', 'g/f2', 'g/f3']]);
    expect([...after.marks].map((f) => f.rel).sort()).toEqual(['g/f2', 'g/f3']);
  });

  it('draws at most the row limit, group headers included', () => {
    const rows = tableRows(groups, 6);
    expect(rows.map((r) => (r.file ? r.file.rel : 'head'))).toEqual(['head', 'g/f0', 'g/f1', 'g/f2', 'g/f3', 'head']);
  });

  it.each<[string, boolean[], string, string]>([
    ['all on drives', [true, true], 'Delete 2 files (3.00 KB)?', 'Items go to the recycle bin (Shift+Delete deletes permanently).'],
    ['one on a server', [true, false], 'Delete 2 files (3.00 KB)?', 'Items are deleted permanently.'],
    ['none on drives', [false], 'Delete 1 file (1.50 KB)?', 'Items are deleted permanently.'],
  ])('the question when %s', (_t, trash, count, where) => {
    const files = trash.map((t, i) => ({ root: 0, vfs: { id: t ? 'drv' : 'srv' } as Vfs, path: [`f${i}`], rel: `f${i}`, size: 1536, mtime: 0 }));
    expect(deleteQuestion(files, (v) => v.id === 'drv')).toEqual([count, where]);
  });

  it('deletes the marked files from their folders and reports the failures', async () => {
    const mem = new MemoryFs();
    put(mem, 'a/x.bin', bytes(4, 1));
    put(mem, 'a/b/y.bin', bytes(4, 1));
    put(mem, 'z.bin', bytes(4, 1));
    await settled();
    const f = (rel: string) => ({ root: 0, vfs: mem as Vfs, path: rel.split('/'), rel, size: 4, mtime: 0 });
    const broken = Object.create(mem) as Vfs;
    broken.remove = async () => {
      throw new Error('Access denied');
    };
    const trashAsked: boolean[] = [];
    const files = [f('a/b/y.bin'), { ...f('z.bin'), vfs: broken }, f('a/x.bin')];
    const out = await deleteFiles(files, (v) => (trashAsked.push(v === broken), false), quiet);
    expect([...out.deleted].map((x) => x.rel)).toEqual(['a/b/y.bin', 'a/x.bin']);
    expect(out.errors).toEqual(['z.bin: Access denied']);
    expect(await mem.stat(['a', 'x.bin'])).toBeNull();
    expect(await mem.stat(['z.bin'])).not.toBeNull();
    expect(trashAsked).toEqual([false, true, false]);
  });
});

// --- jdupes as the judge of content groups ----------------------------------------

// The disk as a file system, as the back end lists it: links flagged, hidden by name.
function diskFs(base: string): Vfs {
  const abs = (p: Path) => join(base, ...p);
  const entry = (dir: string, name: string): FsEntry => {
    const st = lstatSync(join(dir, name));
    return { name, isDir: st.isDirectory(), size: st.size, mtime: st.mtimeMs, link: st.isSymbolicLink() };
  };
  const file = (p: Path): FileObject => fileObject(p[p.length - 1] ?? '', new Uint8Array(readFileSync(abs(p))), 0);
  return {
    id: 'disk',
    label: 'disk',
    list: async (p) => readdirSync(abs(p)).map((n) => entry(abs(p), n)),
    stat: async (p) => entry(join(abs(p), '..'), p[p.length - 1] ?? ''),
    read: async (p) => file(p),
    readHead: async (p, n) => file(p).bytes.slice(0, n),
    write: async () => {},
    mkdir: async () => {},
    remove: async () => {},
    rename: async () => false,
    absPath: async (p) => abs(p),
  };
}

function jdupesGroups(dir: string): string[][] {
  const out = run('jdupes', ['-r', '-q', dir]);
  return out
    .split(/\n\s*\n/)
    .map((block) =>
      block
        .split('\n')
        .filter((l) => l.trim() !== '')
        .map((l) => l.slice(dir.length + 1))
        .sort(),
    )
    .filter((g) => g.length > 0)
    .sort((a, b) => a[0]!.localeCompare(b[0]!));
}

describe('content groups against jdupes -r', () => {
  it('finds the groups jdupes finds on a generated tree', async () => {
    if (!haveProgram('jdupes', 'jdupes')) return;
    const dir = scratch();
    // sizes at and around the head size, with copies, same-size strangers and files that
    // share the head but not the end
    const sizes = [1, 17, 4096, 60_000, 65_535, 65_536, 65_537, 100_000, 300_000];
    let seed = 11;
    const next = () => (seed = (seed * 1103515245 + 12345) >>> 0);
    const dirs = ['', 'a', 'a/b', 'a/b/c', 'd', 'd/e', '.hid'];
    for (const d of dirs) mkdirSync(join(dir, d), { recursive: true });
    let n = 0;
    const place = (data: Uint8Array) => writeFileSync(join(dir, dirs[next() % dirs.length]!, `f${n++}.bin`), data);
    for (const size of sizes) {
      for (let k = 0; k < 3; k++) {
        const base = bytes(size, size + k * 7919);
        const copies = next() % 4;
        for (let c = 0; c <= copies; c++) place(base);
        if (size > 1) {
          const tail = base.slice();
          tail[size - 1] ^= 0x55;
          place(tail);
          if (size > 2) place(tail);
        }
      }
    }
    place(new Uint8Array(0));
    place(new Uint8Array(0));
    symlinkSync(join(dir, 'a'), join(dir, 'd', 'link-to-a'));
    const files = readdirSync(join(dir, 'a')).filter((f) => f.endsWith('.bin'));
    if (files[0]) symlinkSync(join(dir, 'a', files[0]), join(dir, 'link-to-file.bin'));
    const ours = await findDuplicates([{ vfs: diskFs(dir), path: [], label: 'T:' }], opts('content', { showHidden: true }), quiet);
    const mine = ours.map((g) => g.files.map((f) => f.rel).sort()).sort((a, b) => a[0]!.localeCompare(b[0]!));
    const theirs = jdupesGroups(dir);
    expect(theirs.length).toBeGreaterThan(10);
    expect(mine).toEqual(theirs);
  }, ORACLE_MS);
});
