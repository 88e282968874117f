import { describe, expect, it } from 'vitest';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CancelError } from '../../bridge/bridge';
import { toHex } from '../../bridge/kit/format';
import { copyItems } from '../../jobs/copy_engine';
import { removeItems } from '../../jobs/remove';
import type { JobControl } from '../../jobs/runner';
import { MemoryFs } from '../../vfs/memory';
import type { Path } from '../../vfs/vfs';
import { allRows, compareFiles, decodeSide, diffMatches, intraline, lineDiff, normaliseLine, numberBytes, numberLines, splitLines, LINE_COST, TEXT_LIMIT, type Diff, type DiffRow, type LineList } from '../../tools/compare/diff';
import { endingsPresent, lineEndings } from '../../tools/viewer/bytes';
import {
  SYNC_DEFAULTS,
  allowedActions,
  compareFolders,
  confirmLines,
  nextAction,
  planCounts,
  runSync,
  showGroup,
  syncStatus,
  type SyncOptions,
  type SyncRow,
  type SyncWork,
} from '../../tools/compare/folders';
import { nextDifference, previousDifference, diffStatus } from '../../tools/compare/navigate';
import { pickTwoFiles } from '../../tools/compare/pick';
import { have, run, scratch, ORACLE_MS } from './oracles';

const T0 = 1_700_000_000_000;
// Cases that work through tens of megabytes or the cost cut-off get room on a busy machine.
const HEAVY_MS = 30_000;

function job(cancelAfter = Infinity): JobControl & { files: string[] } {
  let calls = 0;
  const files: string[] = [];
  return {
    files,
    cancelled: () => ++calls > cancelAfter,
    progress: (p) => void files.push(p.file),
  };
}

function sides() {
  const L = new MemoryFs('l', 'L');
  const R = new MemoryFs('r', 'R');
  L.mkdir(['top']);
  R.mkdir(['top']);
  return { L, R, left: { vfs: L, path: ['top'] }, right: { vfs: R, path: ['top'] } };
}

const opts = (o: Partial<SyncOptions> = {}): SyncOptions => ({ ...SYNC_DEFAULTS, ...o });
const brief = (rows: SyncRow[]) => rows.map((r) => `${r.rel.join('/')} ${r.state} ${r.action}`);

describe('compareFolders: one pair of files in each state', () => {
  // [what, left (text, mtime offset) or null, right, options, state, action]
  type Side = [string, number] | null;
  const cases: [string, Side, Side, Partial<SyncOptions>, string, string][] = [
    ['only left', ['a', 0], null, {}, 'leftOnly', 'toRight'],
    ['only left, mirror', ['a', 0], null, { mirror: true }, 'leftOnly', 'toRight'],
    ['only right', null, ['a', 0], {}, 'rightOnly', 'toLeft'],
    ['only right, mirror', null, ['a', 0], { mirror: true }, 'rightOnly', 'deleteRight'],
    ['equal sizes 1.5 s apart', ['aa', 1500], ['bb', 0], {}, 'same', 'none'],
    ['equal sizes 2 s apart (the edge)', ['aa', 2000], ['bb', 0], {}, 'same', 'none'],
    ['equal sizes 3 s apart, left newer', ['aa', 3000], ['bb', 0], {}, 'leftNewer', 'toRight'],
    ['equal sizes 3 s apart, right newer', ['aa', 0], ['bb', 3000], {}, 'rightNewer', 'toLeft'],
    ['right newer, mirror', ['aa', 0], ['bb', 3000], { mirror: true }, 'rightNewer', 'toRight'],
    ['sizes differ, dates near', ['a', 0], ['bb', 1000], {}, 'differ', 'none'],
    ['sizes differ, dates near, mirror', ['a', 0], ['bb', 1000], { mirror: true }, 'differ', 'toRight'],
    ['sizes differ, left newer', ['a', 5000], ['bb', 0], {}, 'leftNewer', 'toRight'],
    ['by content: equal bytes far apart', ['aa', 9000], ['aa', 0], { byContent: true }, 'same', 'none'],
    ['by content: other bytes, dates near', ['ab', 1500], ['aa', 0], { byContent: true }, 'differ', 'none'],
    ['by content: other bytes, right newer', ['ab', 0], ['aa', 9000], { byContent: true }, 'rightNewer', 'toLeft'],
    ['dates ignored, equal sizes', ['aa', 60_000], ['bb', 0], { ignoreDate: true }, 'same', 'none'],
    ['dates ignored, sizes differ', ['a', 60_000], ['bb', 0], { ignoreDate: true }, 'differ', 'none'],
  ];
  it.each(cases)('%s', async (_what, l, r, o, state, action) => {
    const { L, R, left, right } = sides();
    if (l) L.writeText(['top', 'f.txt'], l[0], T0 + l[1]);
    if (r) R.writeText(['top', 'f.txt'], r[0], T0 + r[1]);
    const rows = await compareFolders(left, right, opts(o), job(), { windowsNames: false });
    expect(brief(rows)).toEqual([`f.txt ${state} ${action}`]);
  });
});

describe('compareFolders: folders, patterns and names', () => {
  it('a file against a folder differs and can take no action', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'x'], 'file', T0);
    R.mkdir(['top', 'x']);
    const rows = await compareFolders(left, right, opts({ mirror: true }), job(), { windowsNames: false });
    expect(brief(rows)).toEqual(['x differ none']);
    expect(allowedActions(rows[0]!)).toEqual(['none']);
  });

  it('a folder on one side is one row with sub-folders on, none with them off, and entered under a pattern', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'd', 'a.jpg'], 'a', T0);
    L.writeText(['top', 'd', 'b.txt'], 'b', T0);
    L.writeText(['top', 'd', 'e', 'c.jpg'], 'c', T0);
    L.writeText(['top', 'z.jpg'], 'z', T0);
    R.writeText(['top', 'z.jpg'], 'z', T0);
    expect(brief(await compareFolders(left, right, opts(), job(), { windowsNames: false }))).toEqual(['d leftOnly toRight', 'z.jpg same none']);
    expect(brief(await compareFolders(left, right, opts({ subdirs: false }), job(), { windowsNames: false }))).toEqual(['z.jpg same none']);
    expect(brief(await compareFolders(left, right, opts({ files: '*.jpg' }), job(), { windowsNames: false }))).toEqual([
      'd/e/c.jpg leftOnly toRight',
      'd/a.jpg leftOnly toRight',
      'z.jpg same none',
    ]);
  });

  it('walks common folders depth first, folders before files, and reports each folder visited', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'b.txt'], 'b', T0);
    L.writeText(['top', 'sub', 'in.txt'], 'new', T0 + 10_000);
    R.writeText(['top', 'sub', 'in.txt'], 'old', T0);
    R.writeText(['top', 'a.txt'], 'a', T0);
    R.mkdir(['top', 'sub', 'deep']);
    L.mkdir(['top', 'sub', 'deep']);
    const j = job();
    const rows = await compareFolders(left, right, opts(), j, { windowsNames: false });
    expect(brief(rows)).toEqual(['sub/in.txt leftNewer toRight', 'a.txt rightOnly toLeft', 'b.txt leftOnly toRight']);
    expect(j.files).toEqual(['.', 'sub', 'sub/deep']);
    expect(brief(await compareFolders(left, right, opts({ subdirs: false }), job(), { windowsNames: false }))).toEqual(['a.txt rightOnly toLeft', 'b.txt leftOnly toRight']);
  });

  it('matches names without case only under the Windows rules', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'Read.ME'], 'x', T0);
    R.writeText(['top', 'read.me'], 'x', T0);
    expect(brief(await compareFolders(left, right, opts(), job(), { windowsNames: true }))).toEqual(['Read.ME same none']);
    expect(brief(await compareFolders(left, right, opts(), job(), { windowsNames: false })).sort()).toEqual(['Read.ME leftOnly toRight', 'read.me rightOnly toLeft']);
  });

  it('orders each folder as a stable sort by the collator does, folders first, whatever the names', async () => {
    const plainOrder = async (left: { vfs: MemoryFs; path: Path }, right: { vfs: MemoryFs; path: Path }, windowsNames: boolean) => {
      const key = (n: string) => (windowsNames ? n.toLocaleLowerCase() : n);
      const union = new Map<string, { l?: { name: string; isDir: boolean }; r?: { name: string; isDir: boolean } }>();
      for (const e of await left.vfs.list(left.path)) union.set(key(e.name), { l: e });
      for (const e of await right.vfs.list(right.path)) {
        const hit = union.get(key(e.name));
        if (hit && !hit.r) hit.r = e;
        else if (!hit) union.set(key(e.name), { r: e });
      }
      const collator = new Intl.Collator();
      return [...union.values()]
        .sort((p, q) => {
          const a = (p.l ?? p.r)!;
          const b = (q.l ?? q.r)!;
          if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
          return collator.compare(a.name, b.name);
        })
        // With sub-folders off, a folder on both sides or on one side only has no row.
        .filter((p) => !(p.l?.isDir && p.r?.isDir) && !((p.l ?? p.r)!.isDir && !(p.l && p.r)))
        .map((p) => (p.l ?? p.r)!.name);
    };
    const rnd = seeded(5);
    const letters = ['a', 'B', 'b', 'é', 'e', 'E', 'e\u0301', '_', '-', '.', '1', '10', '2', ' ', 'Z', 'ß', 'ss', '😀'];
    const name = () => Array.from({ length: 1 + Math.floor(rnd() * 4) }, () => letters[Math.floor(rnd() * letters.length)]).join('');
    const cases: [string, string[], string[]][] = [
      ['names already in order by their code units', Array.from({ length: 300 }, (_, i) => `f${i}.txt`), Array.from({ length: 300 }, (_, i) => `f${i * 2}.txt`)],
      ['mixed case, marks, digits and signs', Array.from({ length: 400 }, name), Array.from({ length: 400 }, name)],
      ['names equal to the collator and alike without case', ['e\u0301', 'é', 'A', 'a', 'b', 'B', 'x_1', 'x-1', 'x1'], ['é', 'E\u0301', 'a', 'ß', 'ss']],
    ];
    for (const [what, ls, rs] of cases)
      for (const windowsNames of [false, true]) {
        const { L, R, left, right } = sides();
        for (const [fs, names, every] of [[L, ls, 5], [R, rs, 7]] as const)
          for (const [i, n] of [...new Set(names)].entries()) {
            if (i % every === 0) await fs.mkdir(['top', n]);
            else fs.writeText(['top', n], 'x', T0);
          }
        const rows = await compareFolders(left, right, opts({ subdirs: false, ignoreDate: true }), job(), { windowsNames });
        const want = await plainOrder(left, right, windowsNames);
        expect(rows.map((r) => r.rel[0]!), `${what}, ${windowsNames}`).toEqual(want);
      }
  });

  it('counts a folder that cannot be listed as empty', async () => {
    const { R, right } = sides();
    R.writeText(['top', 'a'], 'a', T0);
    const rows = await compareFolders({ vfs: new MemoryFs(), path: ['missing'] }, right, opts(), job(), { windowsNames: false });
    expect(brief(rows)).toEqual(['a rightOnly toLeft']);
  });

  it('stops with a cancel error', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'sub', 'a'], 'a', T0);
    R.writeText(['top', 'sub', 'a'], 'a', T0);
    await expect(compareFolders(left, right, opts(), job(1), { windowsNames: false })).rejects.toBeInstanceOf(CancelError);
  });

  it('compares contents by the back-end hash when both sides offer one, reading nothing', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'same'], 'xy', T0);
    R.writeText(['top', 'same'], 'xy', T0);
    L.writeText(['top', 'other'], 'xy', T0);
    R.writeText(['top', 'other'], 'xz', T0);
    const asked: string[] = [];
    for (const fs of [L, R]) {
      const read = fs.read.bind(fs);
      fs['hash'] = async (p: Path) => {
        asked.push(`${fs.id}:${p.join('/')}`);
        return { sha256: toHex(await crypto.subtle.digest('SHA-256', (await read(p)).bytes as Uint8Array<ArrayBuffer>)) };
      };
      fs.read = async () => {
        throw new Error('read while a hash was there');
      };
    }
    const rows = await compareFolders(left, right, opts({ byContent: true }), job(), { windowsNames: false });
    expect(brief(rows)).toEqual(['other differ none', 'same same none']);
    expect(asked.sort()).toEqual(['l:top/other', 'l:top/same', 'r:top/other', 'r:top/same']);
  });

  it('compares files larger than one slice to the last byte', async () => {
    const { L, R, left, right } = sides();
    const big = new Uint8Array(4 * 1024 * 1024 + 10).fill(7);
    const other = big.slice();
    other[other.length - 1] = 8;
    await L.write(['top', 'f'], { name: 'f', lastModified: T0, size: big.length, bytes: big, slice: (a, b) => ({ arrayBuffer: async () => big.slice(a, b).buffer }), arrayBuffer: async () => big.slice().buffer });
    await R.write(['top', 'f'], { name: 'f', lastModified: T0, size: other.length, bytes: other, slice: (a, b) => ({ arrayBuffer: async () => other.slice(a, b).buffer }), arrayBuffer: async () => other.slice().buffer });
    expect(brief(await compareFolders(left, right, opts({ byContent: true }), job(), { windowsNames: false }))).toEqual(['f differ none']);
  });
});

describe('compareFolders: asking ahead gives the plain walk', () => {
  // A seeded tree of nested folders on both sides, with files that match, differ, are
  // missing on one side, and folders on one side only; every listing and hash answers after
  // a random delay, so answers come back out of order.
  function randomSides(seed: number) {
    let x = seed;
    const rnd = () => ((x = (Math.imul(x, 1664525) + 1013904223) >>> 0) / 2 ** 32);
    const { L, R, left, right } = sides();
    const fill = (path: string[], depth: number) => {
      for (let f = 0; f < 6; f++) {
        const name = `${rnd() < 0.5 ? 'F' : 'f'}${f}.${rnd() < 0.5 ? 'jpg' : 'txt'}`;
        const text = 'x'.repeat(1 + Math.floor(rnd() * 3));
        const pick = rnd();
        if (pick < 0.8) L.writeText([...path, name], text, T0 + Math.floor(rnd() * 5000));
        if (pick > 0.15) R.writeText([...path, name], rnd() < 0.3 ? text.replace(/x$/, 'y') : text, T0 + Math.floor(rnd() * 5000));
      }
      if (depth === 0) return;
      for (let d = 0; d < 3; d++) {
        const sub = [...path, `d${d}`];
        const pick = rnd();
        if (pick < 0.85) L.mkdir(sub);
        if (pick > 0.15) R.mkdir(sub);
        fill(sub, depth - 1);
      }
    };
    fill(['top'], 2);
    let inFlight = 0;
    let most = 0;
    let asked = 0;
    const delay = async <T>(work: () => Promise<T>) => {
      asked++;
      most = Math.max(most, ++inFlight);
      try {
        await new Promise((r) => setTimeout(r, Math.floor(rnd() * 3)));
        return await work();
      } finally {
        inFlight--;
      }
    };
    for (const fs of [L, R]) {
      const list = fs.list.bind(fs);
      const read = fs.read.bind(fs);
      fs.list = (p: Path) => delay(() => list(p));
      fs['hash'] = (p: Path) => delay(async () => ({ sha256: toHex(await crypto.subtle.digest('SHA-256', (await read(p)).bytes as Uint8Array<ArrayBuffer>)) }));
    }
    return { left, right, most: () => most, asked: () => asked };
  }

  const option: [string, Partial<SyncOptions>][] = [
    ['dates', {}],
    ['by content', { byContent: true }],
    ['a pattern, mirroring', { files: '*.jpg', mirror: true }],
    ['no sub-folders', { subdirs: false }],
  ];
  it.each(option)('%s: the same rows and the same progress, with calls in flight at once', async (_what, o) => {
    for (const seed of [1, 2, 3]) {
      for (const windowsNames of [false, true]) {
        const plain = randomSides(seed);
        const pj = job();
        const want = await compareFolders(plain.left, plain.right, opts(o), pj, { windowsNames }, { ahead: 1, content: 1 });
        expect(plain.most()).toBeLessThanOrEqual(o.byContent ? 4 : 2);
        const fast = randomSides(seed);
        const fj = job();
        const got = await compareFolders(fast.left, fast.right, opts(o), fj, { windowsNames });
        expect(got).toEqual(want);
        expect(fj.files).toEqual(pj.files);
        if (o.subdirs !== false) expect(fast.most()).toBeGreaterThan(2);
      }
    }
  }, 60_000);

  it('a cancel while folders are asked ahead ends with a cancel error and asks nothing more', async () => {
    const s = randomSides(4);
    let stop = false;
    let calls = 0;
    const j: JobControl = { cancelled: () => stop, progress: () => void (++calls === 3 && (stop = true)) };
    await expect(compareFolders(s.left, s.right, opts({ byContent: true }), j, { windowsNames: false })).rejects.toBeInstanceOf(CancelError);
    const seen = s.asked();
    await new Promise((r) => setTimeout(r, 20));
    expect(s.asked()).toBe(seen);
  });
});

describe('actions of a row', () => {
  const file = { name: 'f', isDir: false, size: 1, mtime: T0 };
  const dir = { name: 'f', isDir: true, size: 0, mtime: T0 };
  const cases: [string, SyncRow['left'], SyncRow['right'], string[]][] = [
    ['both files', file, file, ['toRight', 'toLeft', 'none']],
    ['both folders', dir, dir, ['toRight', 'toLeft', 'none']],
    ['file and folder', file, dir, ['none']],
    ['left only', file, null, ['toRight', 'deleteLeft', 'none']],
    ['right only', null, file, ['toLeft', 'deleteRight', 'none']],
  ];
  it.each(cases)('%s: allowed, and a click cycles through them from the current one', (_w, left, right, allowed) => {
    expect(allowedActions({ left, right })).toEqual(allowed);
    const row: SyncRow = { rel: ['f'], isDir: false, left, right, state: 'differ', action: allowed[0] as SyncRow['action'] };
    const seen: string[] = [];
    for (let i = 0; i < allowed.length; i++) {
      row.action = nextAction(row);
      seen.push(row.action);
    }
    expect(seen).toEqual([...allowed.slice(1), allowed[0]]);
  });

  it('groups rows for the Show toggles and sums what each way copies', () => {
    const rows: SyncRow[] = [
      { rel: ['a'], isDir: false, left: { ...file, size: 1000 }, right: null, state: 'leftOnly', action: 'toRight' },
      { rel: ['b'], isDir: false, left: null, right: { ...file, size: 24 }, state: 'rightOnly', action: 'deleteRight' },
      { rel: ['c'], isDir: false, left: file, right: { ...file, size: 500 }, state: 'rightNewer', action: 'toLeft' },
      { rel: ['d'], isDir: false, left: file, right: file, state: 'differ', action: 'none' },
      { rel: ['e'], isDir: false, left: file, right: file, state: 'same', action: 'none' },
    ];
    expect(rows.map(showGroup)).toEqual(['toRight', 'toRight', 'toLeft', 'differ', 'same']);
    const c = planCounts(rows);
    expect(c).toMatchObject({ toRight: 1, toRightBytes: 1000, toLeft: 1, toLeftBytes: 500, deleteRight: 1, actions: 3 });
    expect(syncStatus(rows, null).text).toBe('1 to the right (1000 B) · 1 to the left (500 B) · 1 to delete');
    expect(syncStatus(rows, 4).text).toBe('1 to the right (1000 B) · 1 to the left (500 B) · 1 to delete · first 4 rows shown');
    expect(syncStatus([rows[4]!], null)).toEqual({ text: 'The two folders are identical.', good: true });
    expect(syncStatus([rows[3]!, rows[4]!], null).text).toBe('Nothing to do: the differences have no action.');
    expect(confirmLines(c, { left: true, right: true })).toContain('Delete 1 item on the right (recycle bin).');
    // A server, an archive or the sandbox has no recycle bin: the question says so.
    expect(confirmLines(c, { left: true, right: false })).toContain('Delete 1 item on the right (permanently).');
    expect(confirmLines(c, { left: true, right: false }).at(-1)).toBe('Newer files on the target side are overwritten when the action says so.');
  });
});

describe('the synchronise runner', () => {
  const work: SyncWork = {
    copy: (src, names, dst, control) => copyItems(src, names, dst, control),
    remove: (vfs, folder, names, control, o) => removeItems(vfs, folder, names, control, o),
  };
  const text = async (fs: MemoryFs, p: Path) => new TextDecoder().decode((await fs.read(p)).bytes);

  it('mirrors the left to the right and skips, with an error, an entry changed since the comparison', async () => {
    const { L, R, left, right } = sides();
    L.writeText(['top', 'new.txt'], 'new', T0);
    L.writeText(['top', 'sub', 'deep.txt'], 'deep', T0);
    L.writeText(['top', 'newer.txt'], 'left wins', T0 + 10_000);
    R.writeText(['top', 'newer.txt'], 'right old', T0);
    R.writeText(['top', 'extra.txt'], 'extra', T0);
    R.writeText(['top', 'touched.txt'], 'extra too', T0);
    L.writeText(['top', 'grown.txt'], 'fresh', T0 + 10_000);
    L.writeText(['top', 'appeared.txt'], 'left', T0);
    const rows = await compareFolders(left, right, opts({ mirror: true }), job(), { windowsNames: false });
    expect(brief(rows)).toEqual([
      'sub leftOnly toRight',
      'appeared.txt leftOnly toRight',
      'extra.txt rightOnly deleteRight',
      'grown.txt leftOnly toRight',
      'new.txt leftOnly toRight',
      'newer.txt leftNewer toRight',
      'touched.txt rightOnly deleteRight',
    ]);
    // After the comparison: a source grows, a target to be deleted is touched, and a file
    // appears where a copy was planned into an empty place.
    L.writeText(['top', 'grown.txt'], 'fresh and longer', T0 + 10_000);
    R.writeText(['top', 'touched.txt'], 'extra too', T0 + 5000);
    R.writeText(['top', 'appeared.txt'], 'somebody else', T0);
    const answer = await runSync(rows, left, right, job(), work);
    expect(answer.cancelled).toBe(false);
    expect(answer.done).toBe(4);
    expect(answer.errors.sort()).toEqual([
      'appeared.txt: Changed since the comparison; skipped.',
      'grown.txt: Changed since the comparison; skipped.',
      'touched.txt: Changed since the comparison; skipped.',
    ]);
    expect(await text(R, ['top', 'sub', 'deep.txt'])).toBe('deep');
    expect(await text(R, ['top', 'newer.txt'])).toBe('left wins');
    expect(await text(R, ['top', 'appeared.txt'])).toBe('somebody else');
    expect(await text(R, ['top', 'touched.txt'])).toBe('extra too');
    expect(await R.stat(['top', 'extra.txt'])).toBeNull();
    expect(await R.stat(['top', 'grown.txt'])).toBeNull();
  });

  it('acts on the rows as confirmed, toLeft and deleteLeft too, and stops on a cancel', async () => {
    const { L, R, left, right } = sides();
    R.writeText(['top', 'back.txt'], 'from right', T0);
    L.writeText(['top', 'gone.txt'], 'left only', T0);
    L.writeText(['top', 'kept.txt'], 'left only', T0);
    const rows = await compareFolders(left, right, opts(), job(), { windowsNames: false });
    rows.find((r) => r.rel[0] === 'gone.txt')!.action = 'deleteLeft';
    rows.find((r) => r.rel[0] === 'kept.txt')!.action = 'none';
    const answer = await runSync(rows, left, right, job(), work);
    expect(answer).toEqual({ done: 2, errors: [], cancelled: false });
    expect(await text(L, ['top', 'back.txt'])).toBe('from right');
    expect(await L.stat(['top', 'gone.txt'])).toBeNull();
    expect(await R.stat(['top', 'kept.txt'])).toBeNull();

    const again = await compareFolders(left, right, opts(), job(), { windowsNames: false });
    const cancelled = await runSync(again, left, right, job(0), work);
    expect(cancelled).toEqual({ done: 0, errors: [], cancelled: true });
  });
});

describe('choosing the two files', () => {
  const f = (name: string) => ({ name, isDir: false, size: 1, mtime: T0 });
  const d = (name: string) => ({ name, isDir: true, size: 0, mtime: T0 });
  const side = (entries: ReturnType<typeof f>[], marked: string[], current?: string) => ({
    entries,
    marked: entries.filter((e) => marked.includes(e.name)),
    current: entries.find((e) => e.name === current),
  });
  const cases: [string, ReturnType<typeof side>, ReturnType<typeof side>, string][] = [
    ['two marked files, a marked folder not counted', side([f('a'), f('b'), d('s')], ['a', 'b', 's']), side([f('x')], [], 'x'), 'a|b|same'],
    ['the one marked file against the other cursor', side([f('a'), f('b')], ['b'], 'a'), side([f('x')], [], 'x'), 'b|x'],
    ['the cursor against the other one marked entry', side([f('a')], [], 'a'), side([f('x'), f('y')], ['y'], 'x'), 'a|y'],
    ['the other cursor on a folder: the file of the same name', side([f('a')], [], 'a'), side([d('s'), f('a')], [], 's'), 'a|a'],
    ['the cursor on a folder', side([d('s')], [], 's'), side([f('x')], [], 'x'), 'Put the cursor on a file, or mark two files.'],
    ['nothing to compare with', side([f('a')], [], 'a'), side([d('s')], [], 's'), 'Put the other cursor on the file to compare with, or mark two files in this panel.'],
  ];
  it.each(cases)('%s', (_w, active, other, want) => {
    const got = pickTwoFiles(active, other);
    expect('notice' in got ? got.notice : `${got.first.name}|${got.second.name}${got.sameFolder ? '|same' : ''}`).toBe(want);
  });
});

const enc = (s: string) => new TextEncoder().encode(s);
const LABELS: [string, string] = ['C:/a', 'D:/b'];
const NO: { ignoreCase: boolean; ignoreSpace: boolean } = { ignoreCase: false, ignoreSpace: false };

describe('compareFiles', () => {
  it('reports line endings, marks and encodings of equal texts', () => {
    const crlf = compareFiles(enc('one\r\ntwo\r\n'), enc('one\ntwo\n'), LABELS, NO);
    expect(crlf).toEqual({ kind: 'message', lines: ['The two files have the same text.', 'Only the line endings differ (CRLF / LF).', '', 'C:/a', 'D:/b'] });
    const bom = compareFiles(enc('\ufeffsame\n'), enc('same\n'), LABELS, NO);
    expect(bom.kind === 'message' && bom.lines[0]).toBe('The two files have the same text.');
    const cp = compareFiles(new Uint8Array([0x63, 0x61, 0x66, 0xe9, 0x0a]), enc('café\n'), LABELS, NO);
    expect(cp.kind === 'message' && cp.lines.slice(0, 2)).toEqual(['The two files have the same text.', 'Encodings: Windows-1252 / UTF-8.']);
    const same = compareFiles(enc('a\n'), enc('a\n'), LABELS, { ignoreCase: true, ignoreSpace: false });
    expect(same.kind === 'message' && same.lines.slice(0, 2)).toEqual(['The two files are identical.', 'Case or white space differences are ignored (Ctrl+Shift+D, then c / w).']);
  });

  it('compares binary files byte by byte', () => {
    const a = new Uint8Array(1000);
    a[0] = 0;
    const b = a.slice();
    for (const i of [10, 11, 500]) b[i] = 1;
    expect(compareFiles(a, b, LABELS, NO)).toEqual({
      kind: 'message',
      lines: ['The two files are different (compared byte by byte).', 'First difference at byte 10 (0xA).', '3 bytes differ.', '', 'C:/a', 'D:/b'],
    });
    const shorter = compareFiles(a, a.subarray(0, 700), LABELS, NO);
    expect(shorter.kind === 'message' && shorter.lines.slice(1, 3)).toEqual(['First difference at byte 700 (0x2BC).', 'Sizes: 1 000 and 700 bytes.']);
    expect(compareFiles(a, a.slice(), LABELS, NO)).toMatchObject({ lines: ['The two files are identical.', '', 'C:/a', 'D:/b'] });
  });

  it('compares a text above the text limit byte by byte', () => {
    const a = new Uint8Array(TEXT_LIMIT + 1024).fill(0x61);
    const b = a.slice();
    b[TEXT_LIMIT + 5] = 0x62;
    const got = compareFiles(a, b, LABELS, NO);
    expect(got.kind === 'message' && got.lines.slice(0, 3)).toEqual([
      'The two files are different (compared byte by byte).',
      `First difference at byte 67 108 869 (0x${(TEXT_LIMIT + 5).toString(16).toUpperCase()}).`,
      '1 byte differs.',
    ]);
  }, HEAVY_MS);

  it('decodes the line-ending census and drops only a last empty line', () => {
    const cases: [string, string[], string][] = [
      ['a\r\nb\r\n', ['a', 'b'], 'CRLF'],
      ['a\nb', ['a', 'b'], 'LF'],
      ['a\rb\r', ['a', 'b'], 'CR'],
      ['a\r\nb\nc\r', ['a', 'b', 'c'], 'mixed'],
      ['one line', ['one line'], 'none'],
      ['a\n\n', ['a', ''], 'LF'],
    ];
    for (const [text, lines, eol] of cases) expect(decodeSide(enc(text)), JSON.stringify(text)).toEqual({ lines, eol, encoding: 'UTF-8' });
  });
});

describe('the fast paths of the line comparison give what the plain ones give', () => {
  it('splits a text with one kind of ending as the pattern over every ending does', () => {
    const texts = ['', 'x', 'a\nb\n', '\n\n', 'a\r\nb\r\n\r\n', 'a\rb', '\r', 'a\r\nb\nc\r', 'a\r\rb\n\r\n', 'é\u2028x\n', 'a\n\rb', '\r\n\n'];
    for (const t of texts) expect(splitLines(t, lineEndings(t)), JSON.stringify(t)).toEqual(t.split(/\r\n|\n|\r/));
  });

  it('finds the kinds of ending a census counts, and splits alike on them', () => {
    const texts = ['', 'x', 'a\nb\n', '\n\n', 'a\r\nb\r\n\r\n', 'a\rb', '\r', '\n', 'a\r\nb\nc\r', 'a\r\rb\n\r\n', 'é\u2028x\n', 'a\n\rb', '\r\n\n', '\r\r\n', 'x\r\n\r', '\n\r\n'];
    for (const t of texts) {
      const n = lineEndings(t);
      const present = { crlf: n.crlf ? 1 : 0, lf: n.lf ? 1 : 0, cr: n.cr ? 1 : 0 };
      expect(endingsPresent(t), JSON.stringify(t)).toEqual(present);
      expect(splitLines(t, endingsPresent(t)), JSON.stringify(t)).toEqual(t.split(/\r\n|\n|\r/));
    }
  });

  it('numbers lines by their text in the order first seen, as a Map would, also where 32-bit hashes collide', () => {
    // "line 69888" and "line 571866" have the same 32-bit hash in the table.
    const rnd = seeded(11);
    const cases: [string, string[], string[], { ignoreCase: boolean; ignoreSpace: boolean }][] = [
      ['hash collision', ['line 69888', 'x', 'line 571866'], ['line 571866', 'line 69888', 'line 69888'], NO],
      ['empty sides', [], [], NO],
      ['repeats and empty lines', ['', 'a', '', 'a', 'b'], ['b', '', 'c'], NO],
      ['options', ['  A  b', 'a b', 'A\tB'], ['a  B', 'ab'], { ignoreCase: true, ignoreSpace: true }],
      ['many lines', Array.from({ length: 5000 }, () => `l${Math.floor(rnd() * 700)}`), Array.from({ length: 3000 }, () => `l${Math.floor(rnd() * 900)}`), NO],
      // the right side mostly follows the left, with repeated lines, edits and a jump back
      ['right follows left', ['a', '', 'b', '', 'c', 'd', 'e', 'f'], ['a', '', 'x', '', 'c', 'd', 'b', '', 'e', 'f', 'y', 'f'], NO],
      ['right follows left under options', ['A', ' b ', 'C'], ['a', 'b', 'c', 'B'], { ignoreCase: true, ignoreSpace: true }],
      ['right longer than left', ['a'], ['a', 'a', 'a', 'b'], NO],
    ];
    for (const [what, a, b, o] of cases) {
      const ids = new Map<string, number>();
      const plain = (lines: string[]) => lines.map((l) => {
        const k = normaliseLine(l, o);
        if (!ids.has(k)) ids.set(k, ids.size);
        return ids.get(k)!;
      });
      const want = { na: plain(a), nb: plain(b), count: ids.size };
      const got = numberLines(a, b, o);
      expect({ na: [...got.na], nb: [...got.nb], count: got.count }, what).toEqual(want);
    }
  });

  it('numbers lines from their bytes as from their decoded text, and tells which numbers both sides have', () => {
    const rnd = seeded(23);
    const ends = ['\n', '\r\n', '\r'];
    const fuzz = (): string => {
      let t = '';
      const n = Math.floor(rnd() * 12);
      for (let i = 0; i < n; i++) t += ['', 'a', 'ab', 'b', 'é', '😀'][Math.floor(rnd() * 6)]! + (i < n - 1 || rnd() < 0.5 ? ends[Math.floor(rnd() * 3)]! : '');
      return t;
    };
    const cp1252 = (bytes: number[]) => new Uint8Array(bytes);
    const cases: [string, Uint8Array, Uint8Array][] = [
      ['hash collision', enc('line 69888\nx\nline 571866\n'), enc('line 571866\nline 69888\nline 69888\n')],
      ['empty sides', enc(''), enc('')],
      ['one side empty', enc('a\nb\n'), enc('')],
      ['only endings', enc('\n\n'), enc('\r\n\r\r\n')],
      ['line endings apart', enc('one\r\ntwo\r\n'), enc('one\ntwo\rthree')],
      ['a mark on one side', enc('\ufeffsame\nnext\n'), enc('same\nnext')],
      ['a mark on both sides and in a line', enc('\ufeffa\n\ufeffa\n'), enc('\ufeffa\n\ufeffa')],
      ['a mark and a difference', enc('\ufeffone\ntwo\n'), enc('\ufeffone\nthree\n')],
      // an ASCII side with a mark against one beyond ASCII: the first is cut from its text
      ['a mark beside characters beyond ASCII', enc('\ufeffone\ntwo\n'), enc('one\nthrée\n')],
      ['Windows-1252 on both sides', cp1252([0x63, 0x61, 0x66, 0xe9, 0x0a, 0x80, 0x0a]), cp1252([0x80, 0x0a, 0x63, 0x61, 0x66, 0xe9])],
      // the bytes of a UTF-8 mark opening a file that is no UTF-8: the first line's own
      ['Windows-1252 after what looks like a mark', cp1252([0xef, 0xbb, 0xbf, 0x61, 0x0a, 0xe9, 0x0a]), cp1252([0xef, 0xbb, 0xbf, 0x61, 0x0a, 0x62, 0xe9, 0x0a])],
      ['characters beyond ASCII', enc('é\n😀\nü\u2028x\n'), enc('😀\né\nü\u2028x\n')],
      // the left line tried first is a start of the right line, or longer than what is left
      ['lines that start alike', enc('ab\nabc\nabc\n'), enc('abc\nab\nabcd\nab')],
      ['a right side that ends inside the left line', enc('abc\nabcdef\n'), enc('abc\nabc')],
      ['a right side that doubles the table', enc('a\nb\nc\n'), enc(Array.from({ length: 10_000 }, (_, i) => `new ${i}`).join('\n') + '\na\n')],
    ];
    for (let k = 0; k < 300; k++) cases.push([`fuzz ${k}`, enc(fuzz()), enc(fuzz())]);
    // The bytes of a leading mark that decoding drops.
    const mark = (x: Uint8Array, t: { encoding: string }) => (t.encoding === 'UTF-8' && x[0] === 0xef && x[1] === 0xbb && x[2] === 0xbf ? 3 : 0);
    const all = (lines: LineList) => Array.from({ length: lines.length }, (_, i) => lines.at(i));
    for (const [what, a, b] of cases) {
      const l = decodeSide(a);
      const r = decodeSide(b);
      expect(l.encoding, what).toBe(r.encoding);
      const got = numberBytes(a, mark(a, l), b, mark(b, r));
      const want = numberLines(l.lines, r.lines, NO);
      expect({ na: [...got.ids.na], nb: [...got.ids.nb], count: got.ids.count }, what).toEqual({ na: [...want.na], nb: [...want.nb], count: want.count });
      const inA = new Set(want.na);
      const both = [...new Set(want.nb)].filter((id) => inA.has(id)).sort((x, y) => x - y);
      expect([...got.ids.both!.keys()].filter((id) => got.ids.both![id]), what).toEqual(both);
      // the comparison gives the rows of the decoded lines, and its sides hold those lines,
      // cut when asked for or split at once
      const c = compareFiles(a, b, LABELS, NO);
      const rows = plainRows(l.lines, r.lines, NO);
      expect(c.kind === 'diff' ? allRows(c.diff) : null, what).toEqual(rows.hunks.length ? rows : null);
      if (c.kind !== 'diff') continue;
      expect([c.left.eol, c.left.encoding, c.right.eol, c.right.encoding], what).toEqual([l.eol, l.encoding, r.eol, r.encoding]);
      expect(all(c.left.lines), what).toEqual(l.lines);
      expect(all(c.right.lines), what).toEqual(r.lines);
      expect([c.left.lines.at(-1), c.left.lines.at(l.lines.length)], what).toEqual([l.lines.at(-1), undefined]);
    }
  });
});

// Rebuilds both inputs from the rows: every line on each side appears once, in order.
function rebuilds(d: Diff, a: string[], b: string[]): void {
  const left = d.rows.filter((r) => r.ln).map((r) => [r.ln, r.left] as const);
  const right = d.rows.filter((r) => r.rn).map((r) => [r.rn, r.right] as const);
  expect(left.map((x) => x[1])).toEqual(a);
  expect(left.map((x) => x[0])).toEqual(a.map((_, i) => i + 1));
  expect(right.map((x) => x[1])).toEqual(b);
  expect(right.map((x) => x[0])).toEqual(b.map((_, i) => i + 1));
}

function seeded(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function pair(seed: number, n: number, vocabulary: number, change: number): [string[], string[]] {
  const rnd = seeded(seed);
  const word = () => `line ${Math.floor(rnd() * vocabulary)}`;
  const a = Array.from({ length: n }, word);
  return [a, edited(a, rnd, word, change)];
}

// The right side of a pair: each left line dropped, replaced or followed by a new one, a third
// of `change` each, else kept.
function edited(a: string[], rnd: () => number, word: () => string, change: number): string[] {
  const b: string[] = [];
  for (const l of a) {
    const r = rnd();
    if (r < change / 3) continue;
    if (r < (2 * change) / 3) b.push(word());
    else if (r < change) b.push(l, word());
    else b.push(l);
  }
  return b;
}

// Lines of mixed case, white space and scripts, edited as \`pair\` edits them; above 1, the right
// side is drawn on its own from the same words.
function variedPair(seed: number, n: number, vocabulary: number, change: number): [string[], string[]] {
  const rnd = seeded(seed);
  const pick = (xs: string[]) => xs[Math.floor(rnd() * xs.length)]!;
  const word = () =>
    `${pick(['', '', ' ', '\t'])}${pick(['line', 'Line', 'LINE', 'ligne é', 'Straße', 'İstanbul', '😀 x', 'a\u00a0b'])} ${Math.floor(rnd() * vocabulary)}${pick(['', '', ' ', '  end', ' END'])}`;
  const a = Array.from({ length: n }, word);
  if (change > 1) return [a, Array.from({ length: n }, word)];
  return [a, edited(a, rnd, word, change)];
}

describe('the rows of a line comparison stay the ones the plain search gave', () => {
  it('gives the very rows, highlights and counts the earlier code gave, options and cut-off included', () => {
    // FNV-1a of the diff as JSON, taken from the implementation before its numbering, matching
    // and highlighting were made faster (same cases, same generator).
    const cases: [number, number, number, number, boolean, boolean, string][] = [
      // seed, lines, vocabulary, share changed, ignoreCase, ignoreSpace, fingerprint
      [1, 300, 20, 0.1, false, false, '5b5ad195'],
      [1, 300, 20, 0.1, true, false, 'c865999e'],
      [1, 300, 20, 0.1, false, true, 'f52b1b12'],
      [1, 300, 20, 0.1, true, true, 'de524afe'],
      [2, 2000, 1e9, 0.05, false, false, '16632e1e'],
      [3, 3000, 50, 0.5, false, false, 'f61eade2'],
      [4, 6000, 1e9, 0.9, false, false, '94db8972'],
      [5, 1500, 3, 0.3, true, true, 'a2744b44'],
      [10, 9000, 400, 2, false, false, '90408d86'],
      [11, 5000, 30, 2, true, true, 'a9b2bac6'],
      [6, 1, 2, 1, false, false, '9ea16c9d'],
      [7, 0, 2, 1, false, false, '18119d06'],
      [8, 20000, 1e9, 0.01, false, false, 'eca58126'],
      [9, 800, 5, 0.2, true, false, 'fe01eee0'],
    ];
    const fingerprint = (d: Diff) => {
      const s = JSON.stringify(d);
      let h = 0x811c9dc5 | 0;
      for (let k = 0; k < s.length; k++) h = Math.imul(h ^ s.charCodeAt(k), 0x01000193);
      return (h >>> 0).toString(16).padStart(8, '0');
    };
    for (const [seed, n, vocabulary, change, ignoreCase, ignoreSpace, want] of cases) {
      const [a, b] = variedPair(seed, n, vocabulary, change);
      expect(fingerprint(lineDiff(a, b, { ignoreCase, ignoreSpace })), `seed ${seed}, ${ignoreCase}, ${ignoreSpace}`).toBe(want);
    }
  }, HEAVY_MS);
});

// The rows of two files made the plain way, all at once: lines numbered by a Map, lines with no
// equal on the other side left out of the search as the comparison does, every row and
// highlight built up front.
function plainRows(a: string[], b: string[], o: typeof NO): Diff {
  const ids = new Map<string, number>();
  const num = (ls: string[]) => ls.map((l) => {
    const k = normaliseLine(l, o);
    if (!ids.has(k)) ids.set(k, ids.size);
    return ids.get(k)!;
  });
  const na = num(a);
  const nb = num(b);
  const sa = new Set(na);
  const sb = new Set(nb);
  const ka = na.flatMap((id, i) => (sb.has(id) ? [i] : []));
  const kb = nb.flatMap((id, j) => (sa.has(id) ? [j] : []));
  const pairs = diffMatches(ka.map((i) => na[i]!), kb.map((j) => nb[j]!), LINE_COST).map(([x, y]) => [ka[x]!, kb[y]!] as const);
  const d: Diff = { rows: [], hunks: [], changed: 0, deleted: 0, inserted: 0 };
  let i = 0;
  let j = 0;
  const gap = (ie: number, je: number) => {
    if (i === ie && j === je) return;
    d.hunks.push(d.rows.length);
    for (; i < ie && j < je; i++, j++, d.changed++) d.rows.push({ kind: 'chg', ln: i + 1, rn: j + 1, left: a[i]!, right: b[j]!, ...intraline(a[i]!, b[j]!, o) });
    for (; i < ie; i++, d.deleted++) d.rows.push({ kind: 'del', ln: i + 1, rn: 0, left: a[i]!, right: '', lhl: [], rhl: [] });
    for (; j < je; j++, d.inserted++) d.rows.push({ kind: 'ins', ln: 0, rn: j + 1, left: '', right: b[j]!, lhl: [], rhl: [] });
  };
  for (const [pi, pj] of pairs) {
    gap(pi, pj);
    d.rows.push({ kind: 'same', ln: pi + 1, rn: pj + 1, left: a[pi]!, right: b[pj]!, lhl: [], rhl: [] });
    i = pi + 1;
    j = pj + 1;
  }
  gap(a.length, b.length);
  return d;
}

describe('the rows of two files, made as they are drawn', () => {
  const numbered = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i));
  const text = (ls: string[], eol = '\n', last = true) => ls.join(eol) + (last && ls.length ? eol : '');
  const base = numbered(3000, (i) => `row ${i}`);
  const cases: [string, string, string][] = [
    // what, left file, right file
    ['empty files', '', ''],
    ['an empty file against lines', '', 'a\nb\n'],
    ['lines against an empty file', 'a\nb', ''],
    ['no ending after the last line', 'a\nb\nc', 'a\nB\nc'],
    ['CRLF on both sides', 'a\r\nb\r\nc\r\n', 'a\r\nx\r\nc\r\nd\r\n'],
    ['CRLF against LF, one line changed', 'a\r\nb\r\nc\r\n', 'a\nb\nC\n'],
    ['all lines equal', text(base), text(base)],
    ['all lines different', text(numbered(500, (i) => `a${i}`)), text(numbered(700, (i) => `b${i}`))],
    ['repeated lines', text(numbered(400, (i) => ['', '}', `x${i % 7}`, '{'][i % 4]!)), text(numbered(380, (i) => ['}', '', `x${i % 5}`, '{', ''][i % 5]!))],
    ['the first line changed', text(base), text(['first', ...base.slice(1)])],
    ['the last line changed', text(base), text([...base.slice(0, -1), 'last'])],
    ['the last line without its ending and changed', text(base, '\n', false), text([...base.slice(0, -1), 'last'], '\n', false)],
    ['long runs kept, dropped, added and changed', text(base), text([...base.slice(0, 900), ...numbered(400, (i) => `new ${i}`), ...base.slice(1300, 2000), ...base.slice(2400, 2990).map((l) => `${l}!`), ...base.slice(2990)])],
    ['one long line and an emptied line', `${'x'.repeat(9000)}\nkeep\n`, `${'x'.repeat(8999)}y\n\nkeep\n`],
  ];
  it('gives, row by row, the rows made all at once, and keeps as many lines as diff --minimal', () => {
    expect(have('diff')).toBe(true);
    const dir = scratch();
    for (const [what, l, r] of cases) {
      const left = decodeSide(enc(l)).lines;
      const right = decodeSide(enc(r)).lines;
      const got = compareFiles(enc(l), enc(r), LABELS, NO);
      const want = plainRows(left, right, NO);
      if (!want.hunks.length) {
        expect(got.kind, what).toBe('message');
        continue;
      }
      expect(got.kind, what).toBe('diff');
      if (got.kind !== 'diff') continue;
      // rows asked for out of order, and again, are the rows made in order
      const d = got.diff;
      const late: DiffRow[] = [];
      for (let i = d.count - 1; i >= 0; i--) late[i] = d.row(i);
      expect(late, what).toEqual(want.rows);
      expect(allRows(d), what).toEqual(want);
      writeFileSync(join(dir, 'a'), text(left));
      writeFileSync(join(dir, 'b'), text(right));
      const out = run('diff', ['--minimal', '--unchanged-line-format==%L', '--old-line-format=-%L', '--new-line-format=+%L', 'a', 'b'], { cwd: dir }).out;
      const kept = out.split('\n').filter((x) => x.startsWith('=')).length;
      expect(want.rows.filter((x) => x.kind === 'same').length, what).toBe(kept);
    }
  }, ORACLE_MS);
});

describe('highlights within a changed line', () => {
  it('marks what one line adds to or drops from the other, in UTF-16 indexes, and what differs elsewhere', () => {
    const NOSPACE = { ignoreCase: false, ignoreSpace: true };
    const CASE = { ignoreCase: true, ignoreSpace: false };
    const cases: [string, string, string, typeof NO, [number, number][], [number, number][]][] = [
      // what, left, right, options, left highlights, right highlights
      ['text added at the end', 'line 5', 'line 5 changed', NO, [], [[6, 14]]],
      ['text dropped in the middle', 'a b c', 'a c', NO, [[2, 4]], []],
      ['added at the start', 'x', 'yx', NO, [], [[0, 1]]],
      ['added blanks are never marked without white space', 'x a b', 'x a b  y', NOSPACE, [], [[7, 8]]],
      ['blanks inside the added text split the mark', 'ab', 'a c d b', NOSPACE, [], [[2, 3], [4, 5]]],
      ['a pair of surrogates counts as one character', '😀a', '😀ab', NO, [], [[3, 4]]],
      ['pairs that share their first half differ whole', '😀', '😁', NO, [[0, 2]], [[0, 2]]],
      ['a changed middle goes to the search', 'the cat sat', 'the hat sat', NO, [[4, 5]], [[4, 5]]],
      ['case is ignored character by character', 'Ab', 'aBc', CASE, [], [[2, 3]]],
    ];
    for (const [what, l, r, o, lhl, rhl] of cases) {
      const row = lineDiff([l], [r], o).rows[0]!;
      expect(row.kind, what).toBe('chg');
      expect([row.lhl, row.rhl], what).toEqual([lhl, rhl]);
    }
  });
});

describe('lineDiff against diff --minimal', () => {
  it(
    'keeps as many lines as diff --minimal below the cost limit, and rows always rebuild both inputs',
    () => {
      if (!have('diff')) return;
      const dir = scratch();
      const cases: [number, number, number, number][] = [
        // seed, lines, vocabulary, share changed
        [1, 60, 5, 0.3],
        [2, 400, 20, 0.1],
        [3, 300, 300, 0.5],
        [4, 2000, 50, 0.05],
        [5, 1, 2, 1],
        [6, 200, 3, 0.9],
        // distinct lines: only one longest common run exists, so the very pairs must agree
        [7, 3000, 1e9, 0.2],
        [8, 500, 1e9, 0.6],
      ];
      for (const [seed, n, vocabulary, change] of cases) {
        const [a, b] = pair(seed, n, vocabulary, change);
        writeFileSync(join(dir, 'a'), a.map((l) => `${l}\n`).join(''));
        writeFileSync(join(dir, 'b'), b.map((l) => `${l}\n`).join(''));
        const out = run('diff', ['--minimal', '--old-line-format=-%L', '--new-line-format=+%L', '--unchanged-line-format==%L', 'a', 'b'], { cwd: dir }).out;
        const kept: string[] = [];
        let i = 0;
        let j = 0;
        for (const l of out.split('\n')) {
          if (l.startsWith('-')) i++;
          else if (l.startsWith('+')) j++;
          else if (l.startsWith('=')) kept.push(`${++i}:${++j}`);
        }
        const d = lineDiff(a, b, NO);
        const same = d.rows.filter((r) => r.kind === 'same').map((r) => `${r.ln}:${r.rn}`);
        expect(same.length, `seed ${seed}`).toBe(kept.length);
        if (vocabulary > n * 1000) expect(same, `seed ${seed}`).toEqual(kept);
        rebuilds(d, a, b);
        for (const r of d.rows) if (r.kind === 'same') expect(r.left).toBe(r.right);
      }
    },
    ORACLE_MS,
  );

  it('stays valid past the cost limit: the matches are equal lines in order and the rows rebuild both inputs', () => {
    const [a] = pair(7, 5000, 1_000_000, 0);
    const [b] = pair(8, 5000, 1_000_000, 0);
    // a few shared lines scattered through two otherwise unrelated inputs
    for (let i = 0; i < 5000; i += 250) b[i] = a[i]!;
    const d = lineDiff(a, b, NO);
    rebuilds(d, a, b);
    const ids = (xs: string[]) => xs.map((x) => Number(x.slice(5)));
    const m = diffMatches(ids(a), ids(b), LINE_COST);
    for (let k = 1; k < m.length; k++) {
      expect(m[k]![0]).toBeGreaterThan(m[k - 1]![0]);
      expect(m[k]![1]).toBeGreaterThan(m[k - 1]![1]);
    }
    for (const [i, j] of m) expect(a[i]).toBe(b[j]);
  }, HEAVY_MS);

  it('pairs changed lines, highlights what differs within them, and honours the options', () => {
    const d = lineDiff(['keep', 'the cat sat', 'gone', 'end'], ['keep', 'the hat sat', 'end', 'new'], NO);
    expect(d.rows.map((r) => r.kind)).toEqual(['same', 'chg', 'del', 'same', 'ins']);
    expect(d.hunks).toEqual([1, 4]);
    expect([d.changed, d.deleted, d.inserted]).toEqual([1, 1, 1]);
    expect(d.rows[1]!.lhl).toEqual([[4, 5]]);
    expect(d.rows[1]!.rhl).toEqual([[4, 5]]);
    expect(lineDiff(['  a   b', 'X'], ['a b', 'x'], { ignoreCase: true, ignoreSpace: true }).hunks).toEqual([]);
    expect(lineDiff(['  a   b'], ['a b'], { ignoreCase: false, ignoreSpace: false }).hunks).toEqual([0]);
    const spaced = lineDiff(['a  b c'], ['a b d'], { ignoreCase: false, ignoreSpace: true }).rows[0]!;
    expect(spaced.lhl).toEqual([[5, 6]]);
    const long = lineDiff(['x'.repeat(5000)], ['y'], NO).rows[0]!;
    expect([long.lhl, long.rhl]).toEqual([[[0, 5000]], [[0, 1]]]);
  });
});

describe('stepping between differences', () => {
  const hunks = [5, 40, 41, 90];
  const cases: [string, number, number, number, number][] = [
    // what, current, reference row, next, previous
    ['nothing current, reference at the top', -1, 0, 0, 0],
    ['current at the reference', 1, 40, 2, 0],
    ['current two rows off the reference', 1, 42, 2, 0],
    ['current far from the reference', 0, 60, 3, 2],
    ['past the last', -1, 200, 3, 3],
  ];
  it.each(cases)('%s', (_w, cur, ref, next, prev) => {
    expect(nextDifference(hunks, cur, ref)).toBe(next);
    expect(previousDifference(hunks, cur, ref)).toBe(prev);
  });
  it('says where it is and what kinds differ', () => {
    const d = lineDiff(['a', 'b', 'c'], ['a', 'B', 'c', 'd'], NO);
    expect(diffStatus(d, -1)).toBe('2 differences · 1 changed, 1 only right');
    expect(diffStatus(d, 1)).toBe('2 / 2 differences · 1 changed, 1 only right');
  });
});
