import { describe, expect, it, vi } from 'vitest';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MemoryFs } from '../../vfs/memory';
import { fileObject, type FsEntry, type Path, type Vfs } from '../../vfs/vfs';
import { CancelError } from '../../bridge/bridge';
import {
  buildCriteria,
  defaultForm,
  restoreForm,
  CriteriaError,
  type Criteria,
  type FindForm,
} from '../../tools/find/criteria';
import { compileText, OFFICE_FILE_LIMIT, TEXT_FILE_LIMIT, officeMarkupText } from '../../tools/find/textmatch';
import { findEngine, indexRoute, runFind, selectedFilter, type FindHit, type FindRoot } from '../../tools/find/engine';
import { FindResults, doneStatus, entryName, parseRoots, sortHits } from '../../tools/find/results';
import { InstantPacer, instantRun } from '../../tools/find/instant';
import { haveProgram, run, scratch } from './oracle';

// The peers run as child processes: on a loaded machine they take more than the default time.
const ORACLE_MS = 60_000;

const DAY = 86_400_000;
const NOW = Date.UTC(2025, 5, 15, 12);

function criteria(over: Partial<FindForm> = {}): Criteria {
  return buildCriteria({ ...defaultForm(''), ...over });
}

async function find(roots: FindRoot[], c: Criteria): Promise<{ rels: string[]; hits: FindHit[]; truncated: boolean; scanned: number }> {
  const hits: FindHit[] = [];
  const r = await findEngine(roots, c, { onHit: (h) => hits.push(h) }, { now: () => NOW });
  return { rels: hits.map((h) => h.rel + (h.isDir ? '/' : '')).sort(), hits, truncated: r.truncated, scanned: r.scanned };
}

/** A memory tree: names ending in "/" are folders; files get a size (bytes of "x") or a text. */
function tree(spec: Record<string, string | number | [string | number, number]>): MemoryFs {
  const m = new MemoryFs();
  for (const [name, v] of Object.entries(spec)) {
    const [body, mtime] = Array.isArray(v) ? v : [v, NOW - DAY];
    m.writeText(name.split('/'), typeof body === 'number' ? 'x'.repeat(body) : body, mtime);
  }
  return m;
}

const root = (vfs: Vfs, label = 'C:/', path: Path = []): FindRoot => ({ vfs, path, label });

describe('the find form and its criteria', () => {
  it('lays a stored form over the defaults, key by key for the switch groups, never taking Search in', () => {
    const f = restoreForm({ name: '*.md', depth: 2, searchIn: 'X:/old', textOpts: { hex: true, bogus: 1 }, attrs: { hidden: true }, sizeValue: 'ten', newerUnit: 'fortnights' }, 'C:/here');
    expect(f.name).toBe('*.md');
    expect(f.depth).toBe(2);
    expect(f.searchIn).toBe('C:/here');
    expect(f.textOpts).toEqual({ ...defaultForm().textOpts, hex: true });
    expect(f.attrs.hidden).toBe(true);
    expect(f.sizeValue).toBe(1);
    expect(f.newerUnit).toBe('days');
    expect(restoreForm('junk', 'C:/')).toEqual(defaultForm('C:/'));
    expect([restoreForm({ depth: 11 }, '').depth, restoreForm({ depth: 2.5 }, '').depth, restoreForm({ depth: 10 }, '').depth]).toEqual([-1, -1, 10]);
  });

  it.each([
    ['text only when ticked', { text: 'abc' }, (c: Criteria) => c.text === ''],
    ['text when ticked', { text: 'abc', textOn: true }, (c: Criteria) => c.text === 'abc'],
    ['no attrs without a ticked switch', { attrsOn: true }, (c: Criteria) => c.attrs === null],
    ['no dupes without a ticked switch', { dupesOn: true, dupeName: false, dupeContents: false }, (c: Criteria) => c.dupes === null],
    ['negative numbers are 0', { sizeOn: true, sizeValue: -4, newerOn: true, newerN: Number.NaN }, (c: Criteria) => c.size!.value === 0 && c.notOlderThan!.n === 0],
    ['a date window needs a filled date', { dateOn: true }, (c: Criteria) => c.dateBetween === null],
    [
      'dates are local whole days, an invalid one open',
      { dateOn: true, from: '2024-02-03', to: '2024-02-30' },
      (c: Criteria) => c.dateBetween!.from === new Date(2024, 1, 3).getTime() && c.dateBetween!.to === 0,
    ],
    ['the to-date ends at 23:59:59.999', { dateOn: true, to: '2024-02-03' }, (c: Criteria) => c.dateBetween!.to === new Date(2024, 1, 3, 23, 59, 59, 999).getTime()],
  ])('%s', (_, over, ok) => {
    expect(ok(criteria(over as Partial<FindForm>))).toBe(true);
  });
});

describe('the find engine', () => {
  const t = () =>
    tree({
      'a.txt': 'hello world',
      'b.TXT': 'HELLO there',
      '.hidden.txt': 'hello',
      'sub/c.txt': 'nothing',
      'sub/deep/d.txt': 'hello again',
      'sub/.hdir/e.txt': 'x',
      'big.bin': 3 * 1024,
      'mid.bin': 2 * 1024,
      'small.bin': 1024,
      'old.txt': ['old', NOW - 400 * DAY],
    });

  it.each<[string, Partial<FindForm>, string[]]>([
    ['depth 0 gives the folder itself only', { name: '*.txt', depth: 0 }, ['.hidden.txt', 'a.txt', 'b.TXT', 'old.txt']],
    ['depth 1 goes one level down', { name: '*.txt', depth: 1 }, ['.hidden.txt', 'a.txt', 'b.TXT', 'old.txt', 'sub/c.txt']],
    ['several patterns, ignoring case', { name: 'c.*; D.TXT' }, ['sub/c.txt', 'sub/deep/d.txt']],
    ['a regular expression is case-sensitive', { name: '^[a-c]\\.txt$', regex: true }, ['a.txt', 'sub/c.txt']],
    ['between 5 and 2 KB in either order, no folders', { sizeOn: true, sizeOp: 'between', sizeValue: 5, size2: 2, sizeUnit: 'kbytes' }, ['big.bin', 'mid.bin']],
    ['= is within half a byte', { sizeOn: true, sizeOp: '=', sizeValue: 1, sizeUnit: 'kbytes' }, ['small.bin']],
    ['hidden files match, hidden folders do not', { attrsOn: true, attrs: { ...defaultForm().attrs, hidden: true } }, ['.hidden.txt']],
    ['directory ticked gives folders only', { attrsOn: true, attrs: { ...defaultForm().attrs, directory: true } }, ['sub/', 'sub/.hdir/', 'sub/deep/']],
    ['older than a year', { olderOn: true, olderN: 1, olderUnit: 'years' }, ['old.txt']],
    ['not older than a week leaves the old file out', { name: '*.txt', newerOn: true, newerN: 1, newerUnit: 'weeks', depth: 0 }, ['.hidden.txt', 'a.txt', 'b.TXT']],
    ['a text ignores case unless asked', { textOn: true, text: 'hello', name: '*.txt' }, ['.hidden.txt', 'a.txt', 'b.TXT', 'sub/deep/d.txt']],
    ['a case-sensitive text', { textOn: true, text: 'HELLO', textOpts: { ...defaultForm().textOpts, caseSensitive: true } }, ['b.TXT']],
    [
      'negate gives folders and the files without the text',
      { textOn: true, text: 'hello', name: '*', depth: 1, textOpts: { ...defaultForm().textOpts, negate: true } },
      ['big.bin', 'mid.bin', 'old.txt', 'small.bin', 'sub/', 'sub/.hdir/', 'sub/c.txt', 'sub/deep/'],
    ],
  ])('%s', async (_, over, want) => {
    expect((await find([root(t())], criteria(over))).rels).toEqual(want);
  });

  it('reports the hit record: root, path, rel, attributes, size 0 for folders', async () => {
    const m = t();
    const { hits } = await find([root(m, 'C:/', ['sub'])], criteria({ name: 'deep;.hdir;d.txt' }));
    const byRel = Object.fromEntries(hits.map((h) => [h.rel, h]));
    expect(byRel['deep']).toMatchObject({ root: 0, path: ['sub', 'deep'], isDir: true, size: 0, attrs: 0x10 });
    expect(byRel['.hdir']).toMatchObject({ attrs: 0x12 });
    expect(byRel['deep/d.txt']).toMatchObject({ path: ['sub', 'deep', 'd.txt'], name: 'd.txt', isDir: false, attrs: 0x20, size: 11 });
  });

  it('walks breadth first and tells every 16th folder with its display path', async () => {
    const spec: Record<string, string> = {};
    for (let i = 0; i < 20; i++) spec[`f${String(i).padStart(2, '0')}/x.txt`] = 'x';
    const dirs: [string, number][] = [];
    await findEngine([root(tree(spec), 'D:\\Data\\')], criteria(), { onDir: (d, s) => dirs.push([d, s]) });
    expect(dirs).toEqual([
      ['D:\\Data', 1],
      ['D:\\Data\\f15', 17],
    ]);
  });

  it('stops at a cancel with what it found, marked truncated', async () => {
    let n = 0;
    const hits: string[] = [];
    const r = await findEngine([root(t())], criteria(), { cancelled: () => ++n > 3, onHit: (h) => hits.push(h.rel) });
    expect(r.truncated).toBe(true);
    expect(hits.length).toBe(3);
  });

  it('skips a folder whose listing fails and a file whose read fails', async () => {
    const m = t();
    const broken: Vfs = Object.assign(Object.create(m) as Vfs, {
      list: (p: Path) => (p[0] === 'sub' ? Promise.reject(new Error('Access denied')) : m.list(p)),
      read: (p: Path) => (p[0] === 'a.txt' ? Promise.reject(new Error('Access denied')) : m.read(p)),
    });
    const { rels } = await find([root(broken)], criteria({ textOn: true, text: 'hello' }));
    expect(rels).toEqual(['.hidden.txt', 'b.TXT']);
  });

  it('does not read files above 8 MiB for a text, even negated', async () => {
    // Only the listing tells the sizes: the files are never read beyond that.
    const m = tree({ 'huge.txt': 'a', 'edge.txt': 'b' });
    const sized: Vfs = Object.assign(Object.create(m) as Vfs, {
      list: async (p: Path) => (await m.list(p)).map((e) => ({ ...e, size: e.name === 'huge.txt' ? TEXT_FILE_LIMIT + 1 : TEXT_FILE_LIMIT })),
    });
    const read = vi.spyOn(m, 'read');
    const { rels } = await find([root(sized)], criteria({ textOn: true, text: 'zzz', textOpts: { ...defaultForm().textOpts, negate: true } }));
    expect(rels).toEqual(['edge.txt']);
    expect(read).toHaveBeenCalledTimes(1);
  });

  it('rejects a bad hexadecimal text and a bad regular expression before any walk', async () => {
    const m = t();
    const list = vi.spyOn(m, 'list');
    const hex = { ...defaultForm().textOpts, hex: true };
    await expect(findEngine([root(m)], criteria({ textOn: true, text: '00 1F 4', textOpts: hex }))).rejects.toThrow(
      'The text is not valid hexadecimal (write pairs of digits, e.g. 00 1F 4A).',
    );
    await expect(findEngine([root(m)], criteria({ textOn: true, text: 'a(', textOpts: { ...defaultForm().textOpts, regex: true } }))).rejects.toThrow(/^Invalid RegEx: /);
    await expect(findEngine([root(m)], criteria({ name: '(', regex: true }))).rejects.toBeInstanceOf(CriteriaError);
    expect(list).not.toHaveBeenCalled();
  });
});

describe('the text test', () => {
  const enc = (s: string) => new TextEncoder().encode(s);
  const utf16 = (s: string) => {
    const b = new Uint8Array(s.length * 2);
    for (let i = 0; i < s.length; i++) {
      b[2 * i] = s.charCodeAt(i) & 0xff;
      b[2 * i + 1] = s.charCodeAt(i) >> 8;
    }
    return b;
  };
  const o = (over: Partial<Criteria['textOpts']> = {}) => ({ ...defaultForm().textOpts, ...over });
  it.each<[string, string, Partial<Criteria['textOpts']>, Uint8Array, boolean]>([
    ['hex with blanks', '00 1F 4A', { hex: true }, new Uint8Array([9, 0, 0x1f, 0x4a, 1]), true],
    ['hex without blanks, lower case', '001f4a', { hex: true }, new Uint8Array([9, 0, 0x1f, 0x4a, 1]), true],
    ['hex with commas and dashes', '00,1f-4a', { hex: true }, new Uint8Array([0, 0x1f, 0x4b]), false],
    ['UTF-16 found without an encoding ticked', 'Grüße', {}, utf16('xx grüße xx'), true],
    ['UTF-16 not found with only UTF8 ticked', 'grüße', { utf8: true }, utf16('xx grüße xx'), false],
    ['Windows-1252 with ANSI ticked', 'café', { ansi: true }, new Uint8Array([0x63, 0x61, 0x66, 0xe9]), true],
    ['ASCII as raw bytes, case folded', 'ABC', { ascii: true }, new Uint8Array([0xff, 0x61, 0x62, 0x63]), true],
    ['ASCII refuses a needle beyond 127', 'é', { ascii: true }, enc('é'), false],
    ['whole words refuses a part of a word', 'cat', { wholeWords: true }, enc('concatenate'), false],
    ['whole words takes a word between signs', 'cat', { wholeWords: true }, enc('a (cat).'), true],
    ['whole words sees letters beyond ASCII', 'cat', { wholeWords: true }, enc('écat'), false],
    ['a regular expression, case folded', 'h.l+o', { regex: true }, enc('HELLO'), true],
    ['a regular expression as whole words', 'ca.', { regex: true, wholeWords: true }, enc('scat cab'), true],
    ['Office alone matches no plain file', 'hello', { office: true }, enc('hello'), false],
  ])('%s', async (_, text, opts, bytes, want) => {
    expect(await compileText(text, o(opts))!.test('f.bin', bytes)).toBe(want);
  });

  it('keeps an empty text as no test at all', () => {
    expect(compileText('   ', o())).toBeNull();
  });

  it('takes Office markup apart at paragraphs and breaks', () => {
    expect(officeMarkupText('<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p><w:p><w:t>next</w:t></w:p>a<br/>b')).toBe('Hello\nnext\nab');
    expect(officeMarkupText('<text:p>one</text:p><a:p>two</a:p>')).toBe('one\ntwo\n');
  });

  it('reads an Office document up to 256 MiB and no further', () => {
    const t = compileText('x', o({ office: true }))!;
    expect(t.reads('a.docx', OFFICE_FILE_LIMIT)).toBe(true);
    expect(t.reads('a.docx', OFFICE_FILE_LIMIT + 1)).toBe(false);
    expect(t.reads('a.txt', TEXT_FILE_LIMIT + 1)).toBe(false);
  });
});

describe('Office documents made by Python zipfile', () => {
  it('finds text across runs, misses what is only in the markup, and refuses an entry inflating past 64 MiB', async () => {
    if (!haveProgram('/usr/bin/python3', 'python3')) return;
    const dir = scratch();
    run('/usr/bin/python3', [
      '-c',
      `
import zipfile, sys
d = sys.argv[1]
def doc(name, body, extra=None):
    with zipfile.ZipFile(d + '/' + name, 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('[Content_Types].xml', '<Types/>')
        if extra: z.writestr(extra[0], extra[1])
        z.writestr('word/document.xml', body)
doc('report.docx', '<w:document><w:body><w:p><w:r><w:t>Quarterly </w:t></w:r><w:r><w:t>Rev</w:t></w:r><w:r><w:t>enue</w:t></w:r></w:p></w:body></w:document>')
doc('sheet.xlsx', '<sst><si><t>budget 2025</t></si></sst>')
doc('markup.odt', '<office:text><text:p text:style-name="revenue">plain</text:p></office:text>')
doc('huge.docx', '<w:p>revenue</w:p>', ('word/a-huge.xml', ' ' * (65 * 1024 * 1024)))
open(d + '/broken.docx', 'wb').write(b'PK not really')
`,
      dir,
    ]);
    const local = new LocalFs(dir);
    const opts = { ...defaultForm().textOpts, office: true };
    const rels = async (text: string, extra: Partial<Criteria['textOpts']> = {}) =>
      (await find([root(local)], criteria({ textOn: true, text, textOpts: { ...opts, ...extra } }))).rels;
    expect(await rels('quarterly revenue')).toEqual(['report.docx']);
    expect(await rels('BUDGET')).toEqual(['sheet.xlsx']);
    // The huge entry comes first in the directory: the document is skipped rather than inflated.
    expect(await rels('revenue', { wholeWords: true })).toEqual(['report.docx']);
    expect(await rels('plain')).toEqual(['markup.odt']);
  }, ORACLE_MS);
});

/** The local disk in a test: list, stat and read through Node. */
class LocalFs implements Vfs {
  readonly id = 'local-test';
  readonly label = 'L:';
  [extra: string]: unknown;
  constructor(readonly base: string) {}
  private at(p: Path): string {
    return join(this.base, ...p);
  }
  async list(p: Path): Promise<FsEntry[]> {
    return readdirSync(this.at(p)).map((name) => {
      const s = statSync(join(this.at(p), name));
      return { name, isDir: s.isDirectory(), size: s.isDirectory() ? 0 : s.size, mtime: Math.floor(s.mtimeMs) };
    });
  }
  async stat(p: Path): Promise<FsEntry | null> {
    const s = statSync(this.at(p));
    return { name: p[p.length - 1] ?? '', isDir: s.isDirectory(), size: s.size, mtime: s.mtimeMs };
  }
  async read(p: Path) {
    return fileObject(p[p.length - 1] ?? '', readFileSync(this.at(p)), 0);
  }
  write = () => Promise.reject(new Error('read-only'));
  mkdir = () => Promise.reject(new Error('read-only'));
  remove = () => Promise.reject(new Error('read-only'));
  rename = () => Promise.reject(new Error('read-only'));
}

describe('GNU find and grep as oracles on a generated tree', () => {
  // A seeded tree: nested folders, mixed-case names, hidden entries, texts with and without the word.
  function generate(dir: string): void {
    let seed = 7;
    const rnd = (n: number) => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return seed % n;
    };
    const words = ['alpha', 'Beta', 'gamma', 'needle', 'NEEDLE', 'needles', 'delta'];
    const exts = ['txt', 'TXT', 'md', 'log', 'bin'];
    const folders = [''];
    for (let i = 0; i < 25; i++) {
      const parent = folders[rnd(folders.length)]!;
      const name = `${rnd(3) === 0 ? '.' : ''}d${i}`;
      const p = parent ? `${parent}/${name}` : name;
      mkdirSync(join(dir, p), { recursive: true });
      folders.push(p);
    }
    for (let i = 0; i < 160; i++) {
      const folder = folders[rnd(folders.length)]!;
      const name = `${rnd(5) === 0 ? '.' : ''}f${i}.${exts[rnd(exts.length)]}`;
      const body = Array.from({ length: 1 + rnd(40) }, () => words[rnd(words.length)]).join(rnd(2) ? ' ' : '\n');
      writeFileSync(join(dir, folder, name), body.repeat(1 + rnd(60)));
    }
  }
  const lines = (s: string, dir: string) =>
    s
      .split('\n')
      .filter(Boolean)
      .map((l) => l.slice(dir.length + 1))
      .sort();

  it('finds the same names, depths and sizes as find', async () => {
    if (!haveProgram('find', 'findutils')) return;
    const dir = scratch();
    generate(dir);
    const local = new LocalFs(dir);
    const cases: [Partial<FindForm>, string[]][] = [
      [{ name: '*.txt' }, ['-iname', '*.txt']],
      [{ name: '*.md;*.log', depth: 1 }, ['-mindepth', '1', '-maxdepth', '2', '(', '-iname', '*.md', '-o', '-iname', '*.log', ')']],
      [{ name: 'f1*' }, ['-iname', 'f1*']],
      [{ sizeOn: true, sizeOp: '>', sizeValue: 2, sizeUnit: 'kbytes' }, ['-type', 'f', '-size', '+2048c']],
      [{ sizeOn: true, sizeOp: '<=', sizeValue: 100, sizeUnit: 'bytes' }, ['-type', 'f', '-size', '-101c']],
      [{ attrsOn: true, attrs: { ...defaultForm().attrs, directory: true, hidden: true } }, ['-type', 'd', '-name', '.*']],
    ];
    for (const [over, args] of cases) {
      const want = lines(run('find', [dir, '-mindepth', '1', ...args]).toString(), dir);
      const got = (await find([root(local)], criteria(over))).hits.map((h) => h.rel).sort();
      expect(got, JSON.stringify(over)).toEqual(want);
    }
  }, ORACLE_MS);

  it('finds the same files by text as grep -rl', async () => {
    if (!haveProgram('grep', 'grep')) return;
    const dir = scratch();
    generate(dir);
    const local = new LocalFs(dir);
    const cases: [Partial<FindForm['textOpts']>, string, string[], string?][] = [
      [{}, 'needle', ['-F', '-i']],
      [{ caseSensitive: true }, 'NEEDLE', ['-F']],
      [{ wholeWords: true }, 'needle', ['-F', '-i', '-w']],
      [{ negate: true }, 'gamma', ['-F', '-i', '-L']],
      [{ regex: true }, 'al(ph|f)a|DEL+TA', ['-E', '-i']],
      [{ regex: true, caseSensitive: true }, 'ne+dles|B[a-z]ta', ['-E']],
    ];
    for (const [opts, text, args, pattern] of cases) {
      const r = run('sh', ['-c', 'grep -rl "$@" || true', 'sh', ...args, '--', pattern ?? text, dir]);
      const want = lines(r.toString(), dir);
      const got = (await find([root(local)], criteria({ textOn: true, text, textOpts: { ...defaultForm().textOpts, ...opts } }))).hits
        .filter((h) => !h.isDir)
        .map((h) => h.rel)
        .sort();
      expect(got, JSON.stringify(opts)).toEqual(want);
    }
  }, ORACLE_MS);
});

describe('duplicates', () => {
  it('groups equal contents whatever the names, biggest waste first, each group by rel', async () => {
    const m = tree({ 'a/one.txt': 'same text', 'b/two.txt': 'same text', 'c.txt': 'same text', 'd.txt': 'same tex!', 'big1': 'x'.repeat(500), 'z/big2': 'x'.repeat(500), 'e.txt': 'other' });
    const hits: FindHit[] = [];
    const r = await findEngine([root(m)], criteria({ dupesOn: true, dupeName: false, dupeContents: true }), { onHit: (h) => hits.push(h) });
    expect(hits.map((h) => [h.group, h.rel])).toEqual([
      [0, 'big1'],
      [0, 'z/big2'],
      [1, 'a/one.txt'],
      [1, 'b/two.txt'],
      [1, 'c.txt'],
    ]);
    expect(r.hits).toBe(5);
  });

  it('by name only needs no reading, and a cancelled walk reports no groups', async () => {
    const m = tree({ 'a/x.txt': '1', 'b/X.TXT': '22', 'y.txt': '3' });
    const read = vi.spyOn(m, 'read');
    const hits: FindHit[] = [];
    await findEngine([root(m)], criteria({ dupesOn: true, dupeName: true, dupeContents: false }), { onHit: (h) => hits.push(h) });
    expect(hits.map((h) => h.rel)).toEqual(['a/x.txt', 'b/X.TXT']);
    expect(read).not.toHaveBeenCalled();
    const cut: FindHit[] = [];
    let n = 0;
    const r = await findEngine([root(m)], criteria({ dupesOn: true }), { cancelled: () => ++n > 2, onHit: (h) => cut.push(h) });
    expect([cut.length, r.truncated]).toEqual([0, true]);
  });
});

/** A drive-like file system over a memory tree mounted at an absolute path. */
function mounted(m: MemoryFs, id: string, abs: string): Vfs {
  return Object.assign(Object.create(m) as Vfs, { id, label: `${id}:`, native: true, absPath: async (p: Path) => [abs, ...p].join('/') });
}

describe('runFind', () => {
  const absPath = async (r: FindRoot) => (typeof r.vfs.absPath === 'function' ? r.vfs.absPath(r.path) : null);

  it('counts a file once when roots nest or one folder is seen through two drive letters', async () => {
    const m = tree({ 'p/a.txt': 'x', 'p/q/b.txt': 'x', 'c.txt': 'x' });
    const c = mounted(m, 'C', '/data');
    const d = mounted(m, 'D', '/data');
    const roots = [root(c, 'C:/'), root(c, 'C:/p', ['p']), root(d, 'D:/')];
    for (const dupes of [false, true]) {
      const hits: FindHit[] = [];
      const r = await runFind(roots, criteria({ name: '*.txt', dupesOn: dupes, dupeName: false, dupeSize: true, dupeContents: false }), { absPath, onHit: (h) => hits.push(h) });
      expect(hits.map((h) => `${h.root}:${h.rel}`).sort(), `dupes ${dupes}`).toEqual(['0:c.txt', '0:p/a.txt', '0:p/q/b.txt']);
      expect(r.hits).toBe(3);
    }
  });

  it('uses the location\u2019s own search where it has one and numbers the roots', async () => {
    const m = tree({ 'a.txt': 'x' });
    const own = vi.fn(async (_roots: unknown, _c: Criteria, o: { onHit?: (h: FindHit) => void; onDir?: (d: string, s: number, n: number) => void }) => {
      o.onDir?.('X:', 1, 0);
      o.onHit?.({ root: 0, path: ['z'], rel: 'z', name: 'z', isDir: false, size: 1, mtime: 1, attrs: 0x20 });
      return { hits: 1, scanned: 5, truncated: true };
    });
    const withFind = Object.assign(Object.create(m) as Vfs, { id: 'X', find: own });
    const hits: FindHit[] = [];
    const r = await runFind([root(m), root(withFind, 'X:')], criteria(), { onHit: (h) => hits.push(h) });
    expect(own).toHaveBeenCalledWith([{ path: [], label: 'X:' }], expect.anything(), expect.anything());
    expect(hits.map((h) => `${h.root}:${h.rel}`)).toEqual(['0:a.txt', '1:z']);
    expect(r).toEqual({ hits: 2, scanned: 6, truncated: true });
  });

  it('keeps, for "only selected", the marked entries and what lies below a marked folder', () => {
    const m = new MemoryFs('mem');
    const keep = selectedFilter(new Set(['mem|top/pick', 'mem|top/file.txt']), [root(m)]);
    const h = (path: string[]) => ({ root: 0, path, rel: '', name: '', isDir: false, size: 0, mtime: 0, attrs: 0 });
    expect([h(['top', 'pick']), h(['top', 'pick', 'in', 'x']), h(['top', 'file.txt']), h(['top', 'picker']), h(['top'])].map(keep)).toEqual([true, true, true, false, false]);
  });
});

describe('the index route', () => {
  it('drops hits below the depth, stats for conditions, and says there is no index on a failure', async () => {
    const m = tree({ 'a/x.txt': 10, 'a/b/y.txt': 5000, 'z.txt': 20 });
    const answer = { engine: 'locate', truncated: false, hits: [{ path: ['a'], isDir: true }, { path: ['a', 'x.txt'], isDir: false }, { path: ['a', 'b', 'y.txt'], isDir: false }, { path: ['a', 'gone.txt'], isDir: false }] };
    const idx = Object.assign(Object.create(m) as Vfs, { indexEngine: async () => 'locate', indexSearch: vi.fn(async () => answer) });
    const hits: FindHit[] = [];
    const r = await indexRoute(root(idx, 'C:/', ['a']), criteria({ name: '', depth: 0 }), { onHit: (h) => hits.push(h) });
    expect(idx['indexSearch']).toHaveBeenCalledWith(['a'], '*', null, 20000, expect.any(Function));
    expect(r!.engine).toBe('locate');
    expect(hits.map((h) => h.rel)).toEqual(['x.txt', 'gone.txt']);
    hits.length = 0;
    await indexRoute(root(idx, 'C:/', ['a']), criteria({ sizeOn: true, sizeOp: '>', sizeValue: 100, sizeUnit: 'bytes' }), { onHit: (h) => hits.push(h) });
    expect(hits.map((h) => [h.rel, h.size])).toEqual([['b/y.txt', 5000]]);
    const failing = Object.assign(Object.create(m) as Vfs, { indexEngine: async () => 'locate', indexSearch: async () => Promise.reject(new Error('NO_INDEX:locate: this folder is not indexed')) });
    expect(await indexRoute(root(failing), criteria())).toBeNull();
    const cancelled = Object.assign(Object.create(m) as Vfs, { indexEngine: async () => 'locate', indexSearch: async () => Promise.reject(new CancelError()) });
    await expect(indexRoute(root(cancelled), criteria())).rejects.toBeInstanceOf(CancelError);
    expect(await indexRoute(root(Object.assign(Object.create(m) as Vfs, { indexEngine: async () => null, indexSearch: async () => answer })), criteria())).toBeNull();
  });
});

const hit = (root: number, rel: string, over: Partial<FindHit> = {}): FindHit => ({
  root,
  path: ['base', ...rel.split('/')],
  rel,
  name: rel.slice(rel.lastIndexOf('/') + 1),
  isDir: false,
  size: 1,
  mtime: 1,
  attrs: 0x20,
  ...over,
});

describe('FindResults', () => {
  it.each<[string, string[], [number, string][], string[]]>([
    ['one root: the rel', ['C:\\Photos\\'], [[0, 'a/b.jpg']], ['a/b.jpg']],
    ['two roots: the label, ":" and rel', ['C:\\Photos\\', 'D:/'], [[0, 'a.jpg'], [1, 'x/a.jpg']], ['C:\\Photos:a.jpg', 'D:x/a.jpg']],
    ['a label that ends with ":" gets none more', ['E:', 'F:'], [[0, 'n'], [1, 'n']], ['E:n', 'F:n']],
    ['a name seen twice is listed once', ['C:', 'C:'], [[0, 'same'], [1, 'same'], [0, 'same']], ['C:same']],
  ])('%s', (_, labels, hits, want) => {
    const m = new MemoryFs();
    const roots = labels.map((l) => root(m, l, ['base']));
    expect(new FindResults(roots, hits.map(([r, rel]) => hit(r, rel))).entries.map((e) => e.name)).toEqual(want);
    expect(entryName(roots, hit(hits[0]![0], hits[0]![1]))).toBe(want[0]);
  });

  it('has an id of "find:" and 8 base-36 characters, the label of its only root, and is native only over drives', () => {
    const m = new MemoryFs('mem', 'Mem');
    const r = new FindResults([root(m)], [], () => 0.99999);
    expect(r.id).toMatch(/^find:[0-9a-z]{8}$/);
    expect(r.id).toBe('find:zzzzzzzz');
    expect(r.label).toBe('Mem');
    expect(r.native).toBe(false);
    const d = mounted(m, 'C', '/x');
    expect(new FindResults([root(d), root(d)], []).label).toBe('Find results');
    expect(new FindResults([root(d)], []).native).toBe(true);
  });

  it('maps every operation to the hit\u2019s own location, and keeps its entries in step', async () => {
    const a = tree({ 'base/sub/one.txt': 'one', 'base/two/inner.txt': 'in' });
    const b = tree({ 'base/x/one.txt': 'other' });
    const roots = [root(a, 'A:'), root(b, 'B:')];
    const r = new FindResults(roots, [hit(0, 'sub/one.txt'), hit(0, 'two', { isDir: true }), hit(1, 'x/one.txt')]);
    expect(await r.stat([])).toMatchObject({ name: '', isDir: true });
    expect(new TextDecoder().decode((await r.read(['B:x/one.txt'])).bytes)).toBe('other');
    expect((await r.list(['A:two'])).map((e) => e.name)).toEqual(['inner.txt']);
    expect(new TextDecoder().decode((await r.read(['A:two', 'inner.txt'])).bytes)).toBe('in');
    await expect(r.read(['nope'])).rejects.toThrow('File not found');
    await expect(r.mkdir(['nope', 'x'])).rejects.toThrow('Folder not found');
    await expect(r.write(['nope', 'x'], fileObject('x', new Uint8Array(1), 1))).rejects.toThrow('Folder not found');
    await r.rename(['A:sub/one.txt'], ['A:sub/uno.txt']);
    expect(await a.stat(['base', 'sub', 'uno.txt'])).not.toBeNull();
    expect(r.entries.map((e) => e.name)).toEqual(['A:sub/uno.txt', 'A:two', 'B:x/one.txt']);
    expect(new TextDecoder().decode((await r.read(['A:sub/uno.txt'])).bytes)).toBe('one');
    await r.remove(['B:x/one.txt']);
    expect(await b.stat(['base', 'x', 'one.txt'])).toBeNull();
    expect(r.entries.map((e) => e.name)).toEqual(['A:sub/uno.txt', 'A:two']);
    expect(r.flatName('A:sub/uno.txt')).toBe('uno.txt');
  });

  it('takes a path below its only root when the name is no entry, and copies between results locations', async () => {
    const a = tree({ 'base/k/f.txt': 'f' });
    const single = new FindResults([root(a, 'A:', ['base'])], []);
    expect((await single.list(['k'])).map((e) => e.name)).toEqual(['f.txt']);
    const calls: unknown[] = [];
    const copying = Object.assign(Object.create(a) as Vfs, { copyWithin: async (...args: unknown[]) => (calls.push(args), true) });
    const from = new FindResults([root(copying, 'A:', ['base'])], [hit(0, 'k/f.txt')]);
    const to = new FindResults([root(copying, 'A:', ['base'])], [hit(0, 'k', { isDir: true })]);
    expect(await from.copyWithin(['k/f.txt'], to, ['k', 'g.txt'])).toBe(true);
    expect(calls).toEqual([[['base', 'k', 'f.txt'], copying, ['base', 'k', 'g.txt'], undefined]]);
    expect(typeof from['absPath']).toBe('undefined');
  });
});

describe('the results list and the roots', () => {
  it('sorts by each column, texts in locale order, ties by rel, a second click reversing', () => {
    const hs = [hit(0, 'b/Zeta.TXT', { size: 5, mtime: 3 }), hit(0, 'a/alpha.md', { size: 50, mtime: 1 }), hit(0, 'c/beta', { isDir: true, size: 0, mtime: 2, attrs: 0x10 }), hit(0, 'a/zeta.txt', { size: 5, mtime: 2 })];
    const by = (k: Parameters<typeof sortHits>[1], d = false) => sortHits(hs, k, d).map((h) => h.rel);
    expect(by('path')).toEqual(['a/alpha.md', 'a/zeta.txt', 'b/Zeta.TXT', 'c/beta']);
    expect(by('name')).toEqual(['a/alpha.md', 'c/beta', 'a/zeta.txt', 'b/Zeta.TXT']);
    expect(by('size')).toEqual(['c/beta', 'a/zeta.txt', 'b/Zeta.TXT', 'a/alpha.md']);
    expect(by('size', true)).toEqual(['a/alpha.md', 'a/zeta.txt', 'b/Zeta.TXT', 'c/beta']);
    expect(by('ext')).toEqual(['c/beta', 'a/alpha.md', 'a/zeta.txt', 'b/Zeta.TXT']);
    expect(by('attrs')).toEqual(['a/alpha.md', 'a/zeta.txt', 'b/Zeta.TXT', 'c/beta']);
  });

  it('reads ";"-separated roots: the home root for its own label, at most 8, a resolving error stops', async () => {
    const m = new MemoryFs();
    const home = root(m, 'C:/home');
    const resolve = vi.fn(async (item: string) => {
      if (item === 'bad') throw new Error('The system cannot find the path specified.');
      return { vfs: m, path: [item] };
    });
    expect(await parseRoots('  ', { home, resolve })).toEqual([home]);
    expect((await parseRoots('C:/home; x ;C:/home;y', { home, resolve })).map((r) => r.label)).toEqual(['C:/home', 'x', 'y']);
    expect((await parseRoots('x;C:/home', { home, resolve })).map((r) => r.label)).toEqual(['x']);
    expect((await parseRoots('1;2;3;4;5;6;7;8;9', { home, resolve })).map((r) => r.label)).toEqual(['1', '2', '3', '4', '5', '6', '7', '8']);
    await expect(parseRoots('x;bad', { home, resolve })).rejects.toThrow('cannot find the path');
  });

  it('joins the status parts', () => {
    const f = (n: number) => String(n);
    expect(doneStatus({ hits: 1, scanned: 3, truncated: false }, f)).toBe('1 result  ·  3 folders read  ·  Feed to listbox puts the results in the panel');
    expect(doneStatus({ hits: 0, scanned: 3, truncated: true }, f)).toBe('0 results  ·  3 folders read  ·  stopped before the end: narrow the search');
    expect(doneStatus({ hits: 20001, scanned: 0, truncated: false, engine: 'locate' }, f)).toBe(
      '20001 results  ·  from locate  ·  the first 20000 are shown  ·  Feed to listbox puts the results in the panel',
    );
  });
});

describe('instant search', () => {
  const t = () => tree({ 'red/big balloon.txt': 'x', 'red/small.txt': 'x', 'Balloon Red.md': 'x', 'blue.md': 'x' });

  it('walks depth first when there is no index, keeping names with every word', async () => {
    const r = await instantRun('red balloon', { vfs: t(), path: [], engine: null, cancelled: () => false });
    expect(r!.hits.map((h) => [h.name, h.folder])).toEqual([['Balloon Red.md', '.']]);
    const p = await instantRun('*.md', { vfs: t(), path: [], engine: null, cancelled: () => false });
    expect(p!.hits.map((h) => h.name).sort()).toEqual(['Balloon Red.md', 'blue.md']);
    expect(await instantRun('  ', { vfs: t(), path: [], engine: null, cancelled: () => false })).toBeNull();
  });

  it('asks the index for the longest word and falls back to the walk after NO_INDEX', async () => {
    const m = t();
    const ask = vi.fn(async () => ({ engine: 'locate', truncated: true, hits: [{ path: ['red', 'big balloon.txt'], isDir: false }, { path: ['x', 'balloon.txt'], isDir: false }] }));
    const v = Object.assign(Object.create(m) as Vfs, { indexSearch: ask });
    const r = await instantRun('big balloon', { vfs: v, path: [], engine: 'locate', cancelled: () => false });
    expect(ask).toHaveBeenCalledWith([], '*balloon*', null, 500, expect.any(Function));
    expect(r).toMatchObject({ engine: 'locate', truncated: true });
    expect(r!.hits.map((h) => [h.name, h.folder])).toEqual([['big balloon.txt', 'red']]);

    const gone = Object.assign(Object.create(m) as Vfs, { indexSearch: vi.fn(async () => Promise.reject(new Error('NO_INDEX:locate: this folder is not indexed'))) });
    const state = { vfs: gone, path: [], engine: 'locate' as string | null, cancelled: () => false };
    const w = await instantRun('small', state);
    expect(state.engine).toBeNull();
    expect(w!.hits.map((h) => h.name)).toEqual(['small.txt']);
    const other = Object.assign(Object.create(m) as Vfs, { indexSearch: async () => Promise.reject(new Error('locate broke')) });
    await expect(instantRun('x', { vfs: other, path: [], engine: 'locate', cancelled: () => false })).rejects.toThrow('locate broke');
  });

  it('keeps 500 hits and marks more as truncated, through the location\u2019s own search too', async () => {
    const many = Array.from({ length: 600 }, (_, i) => ({ path: ['d', `n${i}`], isDir: false }));
    const v = Object.assign(Object.create(new MemoryFs()) as Vfs, { search: vi.fn(async () => many) });
    const r = await instantRun('n*', { vfs: v, path: [], engine: null, cancelled: () => false });
    expect([r!.hits.length, r!.truncated]).toEqual([500, true]);
    expect(v['search']).toHaveBeenCalledWith([], 'n*', null, expect.anything());
  });

  it('paces the inputs: the pending one is replaced, the running one cancelled, only the newest shown', async () => {
    vi.useFakeTimers();
    try {
      const started: { typed: string; cancelled: () => boolean; done: (v: string) => void }[] = [];
      const shown: unknown[] = [];
      const pacer = new InstantPacer(
        { set: (f, ms) => setTimeout(f, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
        () => 300,
        (typed, cancelled) => new Promise<string>((done) => started.push({ typed, cancelled, done })),
        (a) => shown.push(a.ok ? a.value : a.error),
      );
      pacer.input('a');
      vi.advanceTimersByTime(200);
      pacer.input('ab');
      vi.advanceTimersByTime(299);
      expect(started).toHaveLength(0);
      vi.advanceTimersByTime(1);
      expect(started.map((s) => s.typed)).toEqual(['ab']);
      pacer.input('abc');
      vi.advanceTimersByTime(300);
      expect(started[0]!.cancelled()).toBe(true);
      expect(started[1]!.cancelled()).toBe(false);
      started[1]!.done('new');
      started[0]!.done('old');
      await vi.runAllTimersAsync();
      expect(shown).toEqual(['new']);
      pacer.close();
      expect(started[1]!.cancelled()).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the back end\u2019s fs_find as a second engine', () => {
  // qvcall runs one command through the real router; its channel messages come on standard error.
  const qvcall = `${process.env['QV_BUILD_DIR'] ?? '../build'}/qvcall`;
  // Every case in one run of qvcall (one request a line), each with a channel of its own.
  function backEnd(dir: string, cases: Criteria[]): string[][] {
    const path = dir.split('/').filter(Boolean);
    const lines = cases.map((c, i) => JSON.stringify({ id: i, cmd: 'fs_find', args: { roots: [{ drive: 'C', path, label: 'C:' }], criteria: c, op: i + 1, progress: `__CHANNEL__:${i}` } }));
    const out = run('sh', ['-c', 'QV_NO_PATH_LAUNCHER=1 "$0" - 2>&1 >/dev/null', qvcall], { input: new TextEncoder().encode(lines.join('\n') + '\n') });
    const hits: string[][] = cases.map(() => []);
    for (const l of out.split('\n')) {
      if (!l.startsWith('{"channel":')) continue;
      const m = JSON.parse(l) as { channel: number; message: { kind: string; hit?: FindHit } };
      if (m.message.kind === 'hit') hits[m.channel]!.push(`${m.message.hit!.group ?? ''}|${m.message.hit!.rel}`);
    }
    return hits.map((h) => h.sort());
  }

  it('gives the same hits as the page\u2019s engine over the same folder', async () => {
    if (!haveProgram(qvcall, 'the build (cmake --build build --target qvcall)')) return;
    const dir = scratch();
    mkdirSync(join(dir, 'deep/er/est'), { recursive: true });
    mkdirSync(join(dir, '.hid'), { recursive: true });
    const files: Record<string, string | Uint8Array> = {
      'a.txt': 'The Needle is here',
      'deep/b.TXT': 'needles and pins',
      'deep/er/c.md': 'no match, just hay',
      'deep/er/est/d.log': 'a needle deep down',
      '.hid/e.txt': 'NEEDLE',
      'u16.txt': new Uint8Array([0x6e, 0, 0x65, 0, 0x65, 0, 0x64, 0, 0x6c, 0, 0x65, 0]),
      'bin.dat': new Uint8Array([0, 0x1f, 0x4a, 0xff, 7]),
      'copy1.bin': 'x'.repeat(70_000),
      'deep/copy2.bin': 'x'.repeat(70_000),
      'deep/er/near.bin': 'x'.repeat(69_999) + 'y',
    };
    for (const [name, body] of Object.entries(files)) writeFileSync(join(dir, name), body);
    const local = new LocalFs(dir);
    const opts = defaultForm().textOpts;
    const cases: Partial<FindForm>[] = [
      { name: '*.txt;*.md' },
      { name: '*', depth: 1 },
      { name: '^[a-d]\\.', regex: true },
      { sizeOn: true, sizeOp: 'between', sizeValue: 1, size2: 100, sizeUnit: 'kbytes' },
      { attrsOn: true, attrs: { ...defaultForm().attrs, archive: true } },
      { attrsOn: true, attrs: { ...defaultForm().attrs, directory: true } },
      { textOn: true, text: 'needle' },
      { textOn: true, text: 'needle', textOpts: { ...opts, wholeWords: true } },
      { textOn: true, text: 'NEEDLE', textOpts: { ...opts, caseSensitive: true } },
      { textOn: true, text: 'needle', textOpts: { ...opts, negate: true } },
      { textOn: true, text: '1f 4A', textOpts: { ...opts, hex: true } },
      { textOn: true, text: 'nee+dle', textOpts: { ...opts, regex: true, utf8: true } },
      { dupesOn: true, dupeName: false, dupeContents: true },
    ];
    const all = cases.map((over) => criteria(over));
    const back = backEnd(dir, all);
    for (let i = 0; i < all.length; i++) {
      const { hits } = await find([root(local)], all[i]!);
      const page = hits.map((h) => `${h.group ?? ''}|${h.rel}`).sort();
      expect(page, JSON.stringify(cases[i])).toEqual(back[i]);
      expect(page.length, JSON.stringify(cases[i])).toBeGreaterThan(0);
    }
  }, ORACLE_MS);
});

describe('the drive\u2019s search commands', () => {
  it('sends fs_find with the drive in each root, and passes hits and folders from its channel', async () => {
    const { DriveFs } = await import('../../vfs/drive');
    const { deliverToChannel } = await import('../../bridge/channel');
    const { fakeBackend } = await import('./fake');
    const t = fakeBackend((c) => {
      if (c.command !== 'fs_find') return null;
      const id = Number((c.args as { progress: string }).progress.split(':')[1]);
      deliverToChannel(id, { index: 0, message: { kind: 'dir', dir: 'D:\\x', scanned: 1, hits: 0 } });
      deliverToChannel(id, { index: 1, message: { kind: 'hit', hit: { path: ['x', 'a'], rel: 'a', name: 'a', isDir: 0, size: 1, mtime: 2, attrs: 32, root: 0 }, hits: 1 } });
      deliverToChannel(id, { index: 2, message: { kind: 'done', scanned: 1, hits: 1, truncated: false } });
      return { hits: 1, scanned: 1, truncated: false };
    });
    const dirs: unknown[] = [];
    const hits: unknown[] = [];
    const r = await new DriveFs('D', t.backend).find([{ path: ['x'], label: 'D:\\x' }], criteria(), { onDir: (...a) => dirs.push(a), onHit: (h) => hits.push(h) });
    const args = t.named('fs_find')[0]!.args as Record<string, unknown>;
    expect(args['roots']).toEqual([{ drive: 'D', path: ['x'], label: 'D:\\x' }]);
    expect('drive' in args || 'path' in args).toBe(false);
    expect(args['criteria']).toEqual(JSON.parse(JSON.stringify(criteria())));
    expect(dirs).toEqual([['D:\\x', 1, 0]]);
    expect(hits).toEqual([{ path: ['x', 'a'], rel: 'a', name: 'a', isDir: false, size: 1, mtime: 2, attrs: 32, root: 0 }]);
    expect(r).toEqual({ hits: 1, scanned: 1, truncated: false });
  });

  it('asks index_engine once for every drive, a failure meaning none, and sends no needle when there is none', async () => {
    const { DriveFs } = await import('../../vfs/drive');
    const { fakeBackend } = await import('./fake');
    let release!: (v: unknown) => void;
    const t = fakeBackend((c) => (c.command === 'index_engine' ? new Promise((r) => (release = r)) : { engine: 'locate', hits: [], truncated: false, stale: 0 }));
    const both = Promise.all([new DriveFs('C', t.backend).indexEngine(), new DriveFs('D', t.backend).indexEngine()]);
    release('locate');
    expect(await both).toEqual(['locate', 'locate']);
    expect(t.named('index_engine')).toHaveLength(1);
    await new DriveFs('C', t.backend).indexSearch(['home'], '*a*', null, 500);
    await new DriveFs('C', t.backend).search(['home'], '*a*', null);
    const strip = (a: unknown) => {
      const { op: _op, progress: _p, ...rest } = a as Record<string, unknown>;
      return rest;
    };
    expect(strip(t.named('index_search')[0]!.args)).toEqual({ drive: 'C', path: ['home'], pattern: '*a*', max: 500 });
    expect(strip(t.named('fs_search')[0]!.args)).toEqual({ drive: 'C', path: ['home'], pattern: '*a*' });
    // Another page's back end asks again; a failure there means no engine.
    const broken = fakeBackend(() => Promise.reject(new Error('broken')));
    expect(await new DriveFs('C', broken.backend).indexEngine()).toBeNull();
  });
});
