import { describe, expect, it } from 'vitest';
import {
  decodeText,
  encodeText,
  headRequest,
  hexDump,
  lineCol,
  looksBinary,
  mediaType,
  TEXT_LIMIT,
  viewerText,
  viewKind,
} from '../../tools/viewer/bytes';
import { pickerRows, pickerStart, programName } from '../../tools/viewer/external';
import { coverArchiveName, moreLine, QV_HEAD, totalRows, walkTotals } from '../../tools/quickview/quickview';
import {
  bestPoster,
  containerHint,
  fnv1a36,
  iconKey,
  iconKind,
  iconPixels,
  ICON_CLASS,
  posterFailure,
  posterName,
  posterSize,
  posterTime,
  safeBase,
  tileKind,
} from '../../panels/thumbs_rules';
import { MemoryFs } from '../../vfs/memory';
import { formatCount } from '../../bridge/kit/format';
import { fileObject } from '../../vfs/vfs';

const bytes = (...parts: (number[] | string)[]): Uint8Array =>
  new Uint8Array(parts.flatMap((p) => (typeof p === 'string' ? [...new TextEncoder().encode(p)] : p)));

describe('looksBinary', () => {
  const withZeroAt = (at: number, len = 9000) => {
    const b = new Uint8Array(len).fill(0x61);
    b[at] = 0;
    return b;
  };
  it.each([
    ['empty file', new Uint8Array(0), false],
    ['plain text', bytes('hello\nworld\r\n\ttabbed\x1b[0m'), false],
    ['zero byte at 8,191', withZeroAt(8191), true],
    ['zero byte at 8,192 is past the window', withZeroAt(8192), false],
    ['11 % control bytes', new Uint8Array(100).map((_, i) => (i < 11 ? 1 : 0x41)), true],
    ['10 % control bytes', new Uint8Array(100).map((_, i) => (i < 10 ? 1 : 0x41)), false],
    ['escape, tab, CR and LF are not control bytes', new Uint8Array(100).fill(27).map((v, i) => (i % 4 ? [9, 10, 13][i % 3]! : v)), false],
    ['byte 7..13 are not counted', new Uint8Array(50).map((_, i) => 7 + (i % 7)), false],
  ])('%s', (_n, b, want) => expect(looksBinary(b)).toBe(want));
});

describe('hexDump', () => {
  it('writes offset, padded bytes and characters', () => {
    const b = bytes('ABCDEFGHIJKLMNOP', [0, 0x7f, 0xff, 0x20]);
    expect(hexDump(b).split('\n')).toEqual([
      '00000000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP',
      `00000010  00 7f ff 20${' '.repeat(47 - 11)}  ... `,
    ]);
  });
  it.each([
    [0, 10, ''],
    [16, 16, '00000000'],
    [40, 16, '... 24 more bytes not shown'],
    [300_000, undefined, `... ${formatCount(37_856)} more bytes not shown`],
  ])('%d bytes with limit %s ends with %j', (n, limit, last) => {
    const text = hexDump(new Uint8Array(n).fill(0x2e), limit);
    const lines = text.split('\n');
    expect(lines[lines.length - 1]!.startsWith(last)).toBe(true);
    const shown = Math.min(n, limit ?? 262_144);
    expect(lines.filter((l) => /^[0-9a-f]{8}  /.test(l)).length).toBe(Math.ceil(shown / 16));
  });
});

describe('the viewer reads 4 MiB and one byte more', () => {
  it.each([
    [0, TEXT_LIMIT],
    [TEXT_LIMIT, TEXT_LIMIT],
    [TEXT_LIMIT + 1, TEXT_LIMIT + 1],
    [50 * TEXT_LIMIT, TEXT_LIMIT + 1],
  ])('a file of %d bytes asks for %d', (size, want) => expect(headRequest(size)).toBe(want));
  it.each([
    [TEXT_LIMIT, false],
    [TEXT_LIMIT + 1, true],
  ])('%d bytes read: note %s', (n, note) => {
    const t = viewerText(new Uint8Array(n).fill(0x61));
    expect(t.endsWith('\n\n... file truncated for viewing ...')).toBe(note);
    expect(t.startsWith('a'.repeat(1000))).toBe(true);
    expect(t.replace(/\n\n\.\.\. file truncated for viewing \.\.\.$/, '').length).toBe(TEXT_LIMIT);
  });
  it('malformed UTF-8 becomes replacement characters', () => expect(viewerText(bytes('a', [0xff], 'b'))).toBe('a\ufffdb'));
});

describe('kinds and object URL types', () => {
  it.each([
    ['a.PNG', 'image', 'image/png'],
    ['a.svg', 'image', 'image/svg+xml'],
    ['song.flac', 'sound', 'audio/flac'],
    ['clip.webm', 'video', 'video/webm'],
    ['doc.pdf', 'pdf', 'application/pdf'],
    ['notes.txt', 'text', 'application/octet-stream'],
    ['.png', 'text', 'application/octet-stream'],
    ['noext', 'text', 'application/octet-stream'],
  ])('%s is %s, typed %s', (name, kind, type) => {
    expect(viewKind(name)).toBe(kind);
    expect(mediaType(name)).toBe(type);
  });
});

describe('Ln/Col', () => {
  it.each([
    ['', 1, 1],
    ['abc', 1, 4],
    ['abc\n', 2, 1],
    ['a\nbc\n\tx', 3, 3],
  ])('%j -> Ln %d, Col %d', (before, line, col) => expect(lineCol(before)).toEqual({ line, col }));
});

describe("the editor's bytes go back as they came", () => {
  const win1252 = new Uint8Array([0x43, 0x61, 0x66, 0xe9, 0x20, 0x80, 0x0d, 0x0a, 0x9f, 0x81, 0xff, 0x0d, 0x0a]);
  it.each([
    ['LF', bytes('one\ntwo\n'), 'utf-8', false, '\n', false],
    ['CR LF', bytes('one\r\ntwo\r\n'), 'utf-8', false, '\r\n', false],
    ['CR', bytes('one\rtwo\r'), 'utf-8', false, '\r', false],
    ['UTF-8 mark', bytes([0xef, 0xbb, 0xbf], 'größe\r\nx'), 'utf-8', true, '\r\n', false],
    ['UTF-16 LE mark', new Uint8Array([0xff, 0xfe, 0x61, 0, 0x0d, 0, 0x0a, 0, 0x3d, 0xd8, 0x00, 0xde]), 'utf-16le', true, '\r\n', false],
    ['UTF-16 BE mark', new Uint8Array([0xfe, 0xff, 0, 0x61, 0, 0x0a, 0, 0x62]), 'utf-16be', true, '\n', false],
    ['empty', new Uint8Array(0), 'utf-8', false, '\n', false],
  ])('%s', (_n, input, encoding, bom, eol, mixed) => {
    const d = decodeText(input);
    expect(d.invalid).toBe(false);
    expect(d.form).toEqual({ encoding, bom, eol, mixed });
    expect(d.text.includes('\r')).toBe(false);
    expect(encodeText(d.text, d.form)).toEqual(input);
  });
  it('text changed in the editor keeps the ending and the mark', () => {
    const d = decodeText(bytes([0xef, 0xbb, 0xbf], 'a\r\nb'));
    expect(encodeText(`${d.text}\nc`, d.form)).toEqual(bytes([0xef, 0xbb, 0xbf], 'a\r\nb\r\nc'));
  });
  it('bytes that are not UTF-8 are flagged, and as Windows-1252 go back unchanged', () => {
    expect(decodeText(win1252).invalid).toBe(true);
    const d = decodeText(win1252, true);
    expect(d.form.encoding).toBe('windows-1252');
    expect(d.text).toBe('Café €\nŸ\u0081ÿ\n');
    expect(encodeText(d.text, d.form)).toEqual(win1252);
  });
  it('a character Windows-1252 cannot hold fails the save instead of writing a question mark', () => {
    const d = decodeText(win1252, true);
    expect(() => encodeText(`${d.text}✓`, d.form)).toThrow(/Windows-1252/);
  });
  it('mixed endings are found and saved with the one chosen', () => {
    const d = decodeText(bytes('a\r\nb\nc\r\nd'));
    expect(d.form.mixed).toBe(true);
    expect(d.form.eol).toBe('\r\n');
    expect(encodeText(d.text, { ...d.form, eol: '\n' })).toEqual(bytes('a\nb\nc\nd'));
    expect(decodeText(bytes('a\rb\nc\r')).form).toMatchObject({ mixed: true, eol: '\r' });
  });
});

describe('external editor helpers', () => {
  it.each([
    ['/usr/bin/gedit', 'gedit'],
    ['C:\\Tools\\Zembra\\Zembra.exe', 'Zembra.exe'],
    ['nano', 'nano'],
    ['', ''],
  ])('programName(%j) = %j', (p, n) => expect(programName(p)).toBe(n));
  const drives = [
    { letter: 'C', title: 'C: root' },
    { letter: 'D', title: 'D: data' },
  ];
  it.each([
    ['"d:\\Tools\\ed.exe"', { letter: 'D', dir: ['Tools'], file: 'ed.exe' }],
    ['C:/usr/bin/gedit', { letter: 'C', dir: ['usr', 'bin'], file: 'gedit' }],
    ['/usr/bin/gedit', { letter: 'C', dir: null, file: null }],
    ['', { letter: 'C', dir: null, file: null }],
  ])('pickerStart(%j)', (t, want) => expect(pickerStart(t, drives)).toEqual(want));
  it('lists visible folders first, .app bundles as programs, programs or all files', () => {
    const e = (name: string, isDir = false, hidden = false) => ({ name, isDir, size: 0, mtime: 0, hidden });
    const list = [e('z.exe'), e('b', true), e('.git', true, true), e('Tool.app', true), e('readme.txt'), e('a', true), e('RUN.BAT')];
    expect(pickerRows(list, false, false).map((r) => `${r.dir ? 'd' : 'p'}:${r.name}`)).toEqual(['d:a', 'd:b', 'p:RUN.BAT', 'p:Tool.app', 'p:z.exe']);
    expect(pickerRows(list, true, false).map((r) => r.name)).toEqual(['a', 'b', 'readme.txt', 'RUN.BAT', 'Tool.app', 'z.exe']);
  });
});

describe('quick view', () => {
  it.each([
    ['a.vex', 'a.vex'],
    ['a.V01', 'a.vex'],
    ['a.v1', null],
    ['a.zip', null],
  ])('cover of %s comes from %s', (n, want) => expect(coverArchiveName(n)).toBe(want));
  it.each([
    [300 * 1024, QV_HEAD, 'First 256 KB shown — F3 or Alt+F3 opens the whole file.'],
    [QV_HEAD, QV_HEAD, null],
    [10, 10, null],
  ])('a file of %d bytes with a head of %d', (size, head, want) => expect(moreLine(size, head)).toBe(want));
  it('totals rows, partial ones with " +"', () => {
    expect(totalRows({ size: 2048, files: 1, dirs: 2, partial: true })).toEqual([
      ['Size', `2.00 KB  (${formatCount(2048)} B) +`],
      ['Files', '1 file +'],
      ['Folders', '2 folders +'],
    ]);
  });
  it('walks a folder without measuring, and stops past the entry limit', async () => {
    const fs = new MemoryFs('m', 'm');
    await fs.mkdir(['top', 'sub', 'deep']);
    await fs.write(['top', 'a.txt'], fileObject('a.txt', new Uint8Array(5), 1));
    await fs.write(['top', 'sub', 'b.txt'], fileObject('b.txt', new Uint8Array(7), 1));
    await fs.write(['top', 'sub', 'deep', 'c.txt'], fileObject('c.txt', new Uint8Array(11), 1));
    expect(await walkTotals(fs, ['top'], () => false)).toEqual({ size: 23, files: 3, dirs: 2, partial: false });
    expect((await walkTotals(fs, ['top'], () => false, 1)).partial).toBe(true);
    let n = 0;
    expect((await walkTotals(fs, ['top'], () => ++n > 1)).partial).toBe(true);
  });
});

describe('poster names', () => {
  it('FNV-1a over UTF-16 units', () => {
    // Reference values of 32-bit FNV-1a: "" is the offset basis, "a" is 0xe40c292c.
    expect(fnv1a36('')).toBe((2166136261).toString(36));
    expect(fnv1a36('a')).toBe((0xe40c292c).toString(36));
    expect(fnv1a36('foobar')).toBe((0xbf9cf968).toString(36));
  });
  it.each([
    ['photo.jpg', 'photo.jpg'],
    ['a:b?c*.png', 'a_b_c_.png'],
    ['tab\there', 'tab_here'],
  ])('safe base of %j is %j', (n, s) => expect(safeBase(n)).toBe(s));
  it('an 80-character .jpeg name keeps 50 characters, the hash and the extension', () => {
    const name = `${'x'.repeat(75)}.jpeg`;
    expect(name.length).toBe(80);
    const s = safeBase(name);
    expect(s).toBe(`${'x'.repeat(50)}-${fnv1a36(name)}.jpeg`);
  });
  it('a long name with a long extension is cut without keeping it', () => {
    const name = `${'y'.repeat(70)}.verylongext`;
    expect(safeBase(name)).toBe(`${'y'.repeat(55)}-${fnv1a36(name)}`);
  });
  it('the full poster name', () => {
    expect(posterName({ name: 'photo.jpg', mtime: 1700000000000.7, size: 524288 }, 192)).toBe('photo.jpg.1700000000000.524288.192.1.jpg');
    expect(posterName({ name: 'p.png', mtime: -5, size: 0 }, 128.4)).toBe('p.png.0.0.128.1.jpg');
  });
  it.each([
    [64, 128],
    [96, 192],
    [144, 256],
    [192, 256],
    [30, 96],
  ])('tile %d -> poster %d', (w, px) => expect(posterSize(w)).toBe(px));
  const e = { name: 'p.jpg', mtime: 100, size: 50 };
  it.each([
    ['the exact name', ['p.jpg.100.50.192.1.jpg', 'p.jpg.100.50.256.1.jpg'], 192, 'p.jpg.100.50.192.1.jpg'],
    ['the smallest big enough', ['p.jpg.100.50.128.1.jpg', 'p.jpg.100.50.256.1.jpg', 'p.jpg.100.50.512.1.jpg'], 192, 'p.jpg.100.50.256.1.jpg'],
    ['else the largest', ['p.jpg.100.50.96.1.jpg', 'p.jpg.100.50.128.1.jpg'], 192, 'p.jpg.100.50.128.1.jpg'],
    ['same time and size first', ['p.jpg.99.50.256.1.jpg', 'p.jpg.100.50.128.1.jpg'], 192, 'p.jpg.100.50.128.1.jpg'],
    ['others, newer first', ['p.jpg.90.1.256.1.jpg', 'p.jpg.95.1.256.1.jpg'], 192, 'p.jpg.95.1.256.1.jpg'],
    ['another version only by the loose form', ['p.jpg.100.50.192.2.jpg'], 192, 'p.jpg.100.50.192.2.jpg'],
    ['other names never', ['q.jpg.100.50.192.1.jpg', 'p.jpg.x.jpg'], 192, null],
  ])('best match: %s', (_n, names, px, want) => expect(bestPoster(names, e, px)).toBe(want));
  it.each([
    [10, 2.5],
    [0.4, 0.1],
    [NaN, 0],
    [0, 0],
    [Infinity, 0],
    [1, 0.25],
  ])('poster time of %d s is %d s', (d, t) => expect(posterTime(d)).toBeCloseTo(t, 9));
});

describe('container hints', () => {
  const ts = new Uint8Array(512);
  ts[0] = 71;
  ts[188] = 71;
  const m2ts = new Uint8Array(512);
  m2ts[4] = 71;
  m2ts[196] = 71;
  const ascii = (s: string) => new Uint8Array(512).map((_, i) => (i < s.length ? s.charCodeAt(i) : 0));
  it.each([
    ['MPEG-TS', ts, /^MPEG-TS stream/],
    ['MPEG-TS with time codes', m2ts, /^MPEG-TS stream/],
    ['short MPEG-TS head', ts.subarray(0, 188), /^$/],
    ['Matroska', new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 1]), /^A Matroska file/],
    ['ASF', new Uint8Array([0x30, 0x26, 0xb2, 0x75]), /^A Windows Media file/],
    ['AVI', ascii('RIFF\0\0\0\0AVI LIST'), /^An AVI file/],
    ['Flash', ascii('FLV\x01'), /^A Flash video/],
    ['MP4', ascii('\0\0\0\x18ftypisom'), /^$/],
    ['empty', new Uint8Array(0), /^$/],
  ])('%s', (_n, head, want) => expect(containerHint(head)).toMatch(want));
  it('the failure text joins its non-empty parts', () => {
    expect(posterFailure('', 'the video did not start decoding', '')).toBe(
      'No thumbnail — the video did not start decoding — The video could not be decoded.',
    );
    expect(posterFailure('no picture', '', 'A Flash video: the built-in player cannot read that container.')).toBe(
      'No thumbnail — no picture — A Flash video: the built-in player cannot read that container.',
    );
  });
});

describe('tile and icon kinds', () => {
  const f = (name: string, o: { isDir?: boolean; up?: boolean; link?: boolean } = {}) => ({ name, isDir: false, mtime: 5, size: 9, ...o });
  it.each([
    [f('a.TIFF'), 'image'],
    [f('a.3gp'), 'video'],
    [f('a.txt'), 'icon'],
    [f('pics', { isDir: true }), 'icon'],
    [f('sub/a.png'), 'icon'],
  ])('tile of %o is %s', (e, k) => expect(tileKind(e)).toBe(k));
  it.each([
    [f('..', { isDir: true, up: true }), 'up', 'i-up'],
    [f('d', { isDir: true }), 'dir', 'i-dir'],
    [f('d', { isDir: true, link: true }), 'dirLink', 'i-dir i-link'],
    [f('x.txt', { link: true }), 'fileLink', 'i-file i-link'],
    [f('a.jar'), 'archive', 'i-arc'],
    [f('a.apk'), 'archive', 'i-arc'],
    [f('a.csv'), 'sheet', 'i-sheet'],
    [f('a.log'), 'code', 'i-code'],
    [f('a.nfo'), 'text', 'i-text'],
    [f('a.exe'), 'program', 'i-exe'],
    [f('a.HEIC'), 'image', 'i-img'],
    [f('a.wma'), 'audio', 'i-audio'],
    [f('a.unknown'), 'file', 'i-file'],
  ])('%o is %s', (e, kind, cls) => {
    expect(iconKind(e)).toBe(kind);
    expect(ICON_CLASS[iconKind(e)]).toBe(cls);
  });
  it.each([
    [16, 1, 16],
    [16, 1.5, 32],
    [16, 2, 32],
    [42, 1, 48],
  ])('icon of %d px at ratio %d asks %d', (d, r, px) => expect(iconPixels(d, r)).toBe(px));
  it.each([
    [f('app.EXE'), { key: 'f|32|drv-C|home|app.EXE|5|9', item: 'app.EXE' }],
    [f('a.txt'), { key: 'e|32|.txt', item: '.txt' }],
    [f('README'), { key: 'e|32|.', item: '.' }],
    [f('d', { isDir: true }), null],
    [f('l.txt', { link: true }), null],
  ])('icon key of %o', (e, want) => expect(iconKey(e, 32, 'drv-C|home')).toEqual(want));
});

describe('system icons', () => {
  it('asks once per extension and size, 64 items a call, and never again', async () => {
    const { flushIcons, resetSystemIcons, systemIcon } = await import('../../panels/system_icons');
    resetSystemIcons();
    const calls: { items: string[]; px: number }[] = [];
    const vfs = {
      id: 'drv-C',
      fileIcons: async (_p: string[], items: string[], px: number) => {
        calls.push({ items, px });
        return items.map(() => null);
      },
    } as unknown as import('../../vfs/vfs').Vfs;
    const entries = [
      ...Array.from({ length: 100 }, (_, i) => ({ name: `f${i}.e${i}`, isDir: false, mtime: 1, size: 2 })),
      { name: 'a.txt', isDir: false, mtime: 1, size: 2 },
      { name: 'b.TXT', isDir: false, mtime: 1, size: 2 },
      { name: 'tool.exe', isDir: false, mtime: 1, size: 2 },
      { name: 'dir', isDir: true, mtime: 1, size: 0 },
    ];
    const draw = () => entries.map((e) => systemIcon(vfs, ['home'], e, 16, 1));
    const first = draw();
    expect(first.every((r) => r.url !== '')).toBe(true);
    expect(first.at(-1)).toEqual({ url: null, key: null });
    draw(); // drawn again before the answers: nothing asked twice
    const answered: string[] = [];
    await flushIcons((k) => answered.push(k));
    const asked = calls.flatMap((c) => c.items);
    expect(asked.length).toBe(102);
    expect(new Set(asked).size).toBe(102);
    expect(asked.filter((x) => x === '.txt').length).toBe(1);
    expect(asked).toContain('tool.exe');
    expect(calls.every((c) => c.items.length <= 64 && c.px === 16)).toBe(true);
    expect(calls.length).toBe(2);
    expect(answered.length).toBe(102);
    // Every answer was "none": the built-in icons stay, and nothing is asked again.
    expect(draw().slice(0, -1).every((r) => r.url === null)).toBe(true);
    await flushIcons(() => {});
    expect(calls.length).toBe(2);
    resetSystemIcons();
  });
});
