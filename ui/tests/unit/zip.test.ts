import { describe, expect, it } from 'vitest';
import { readFileSync, writeFileSync, mkdirSync, utimesSync } from 'node:fs';
import { crc32 } from '../../vfs/crc32';
import { safeParts } from '../../vfs/archive_tree';
import {
  collect,
  decodeName,
  dosToMs,
  entryTime,
  memorySource,
  msToDos,
  readDirectory,
  storedByName,
  writeZip,
  zipChunks,
  ZipEditFs,
  ZipLazyFs,
  type RangeSource,
  type ZipInput,
} from '../../vfs/zip';
import { fileObject } from '../../vfs/vfs';
import { have, ORACLE_MS, python, run, scratch } from './oracles';

const enc = new TextEncoder();
const u16 = (b: Uint8Array, o: number) => b[o]! | (b[o + 1]! << 8);
const u32 = (b: Uint8Array, o: number) => (b[o]! | (b[o + 1]! << 8) | (b[o + 2]! << 16) | (b[o + 3]! << 24)) >>> 0;

function text(n: number, seed = 1): Uint8Array {
  const words = ['alpha ', 'beta ', 'gamma ', 'delta\n', 'epsilon '];
  let s = '';
  let x = seed;
  while (s.length < n) {
    x = (x * 1103515245 + 12345) >>> 0;
    s += words[x % words.length];
  }
  return enc.encode(s.slice(0, n));
}

function noise(n: number, seed = 7): Uint8Array {
  const b = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1664525 + 1013904223) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

const file = (name: string, bytes: Uint8Array, mtime = Date.UTC(2024, 4, 6, 7, 8, 10)): ZipInput => ({
  name,
  dir: false,
  mtime,
  size: bytes.length,
  read: async () => bytes,
});

async function zipBytes(entries: ZipInput[]): Promise<Uint8Array> {
  return new Uint8Array(await (await writeZip(entries, { worker: false })).arrayBuffer());
}

describe('DOS times', () => {
  it.each([
    // date, time, local y-m-d h:m:s
    [(44 << 9) | (5 << 5) | 6, (7 << 11) | (8 << 5) | 5, [2024, 5, 6, 7, 8, 10]],
    [0, 0, [1980, 1, 1, 0, 0, 0]],
    [(119 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, [2099, 12, 31, 23, 59, 58]],
  ])('date %i time %i', (date, time, want) => {
    const t = new Date(dosToMs(date, time));
    expect([t.getFullYear(), t.getMonth() + 1, t.getDate(), t.getHours(), t.getMinutes(), t.getSeconds()]).toEqual(want);
    if (date) expect(msToDos(t.getTime())).toEqual({ date, time });
  });

  it.each([
    [Date.UTC(1980, 0, 2), true],
    [Date.UTC(1980, 0, 1, 23, 59), false],
    [Date.UTC(2099, 11, 30), true],
    [Date.UTC(2099, 11, 30, 0, 0, 1), false],
    [0, false],
  ])('%i is written as itself: %s', (t, kept) => {
    expect(entryTime(t, 42) === t).toBe(kept);
  });
});

describe('names', () => {
  it.each([
    ['a/b.txt', false, ['a', 'b.txt']],
    ['./a//b/', false, ['a', 'b']],
    ['a/../b', false, null],
    ['..', false, null],
    ['./', false, null],
    ['a\\..\\b', false, ['a\\..\\b']],
    ['a\\..\\b', true, null],
    ['C:\\x\\y.txt', true, ['x', 'y.txt']],
    ['C:/x', false, ['C:', 'x']],
  ])('%s (loose %s)', (name, loose, want) => {
    expect(safeParts(name, loose)).toEqual(want);
  });

  it.each([
    [[0x61, 0x2f, 0x62], 'a/b'],
    [[0xc3, 0xa4, 0x2e, 0x74], 'ä.t'],
    [[0x81, 0x94, 0x2e, 0x74], 'üö.t'],
    [[0xe4], 'Σ'],
  ])('decodes %j as %s', (bytes, want) => {
    expect(decodeName(new Uint8Array(bytes))).toBe(want);
  });

  it.each([
    ['photo.JPG', 1000, true],
    ['notes.txt', 1000, false],
    ['notes.txt', 63, true],
    ['notes.txt', 64, false],
    ['archive.tar.gz', 9999, true],
    ['noext', 9999, false],
  ])('%s of %i bytes stored: %s', (name, size, want) => {
    expect(storedByName(name, size)).toBe(want);
  });
});

describe('writeZip records', () => {
  it('lays out local header, data descriptor, directory and end record', async () => {
    const data = text(1000);
    const z = await zipBytes([{ name: 'd', dir: true, mtime: 0, size: 0 }, file('d/ä.txt', data)]);
    expect(u32(z, 0)).toBe(0x04034b50);
    expect(u16(z, 4)).toBe(20);
    expect(u16(z, 6)).toBe(0x0008);
    expect(u16(z, 8)).toBe(0);
    expect(u32(z, 14)).toBe(0);
    expect(new TextDecoder().decode(z.subarray(30, 32))).toBe('d/');
    // folder: no data, an empty descriptor
    expect(u32(z, 32)).toBe(0x08074b50);
    const second = 48;
    expect(u32(z, second)).toBe(0x04034b50);
    expect(u16(z, second + 6)).toBe(0x0808);
    expect(u16(z, second + 8)).toBe(8);
    expect(u32(z, second + 14) + u32(z, second + 18) + u32(z, second + 22)).toBe(0);
    const end = z.length - 22;
    expect(u32(z, end)).toBe(0x06054b50);
    expect(u16(z, end + 8)).toBe(2);
    expect(u16(z, end + 10)).toBe(2);
    const dirOff = u32(z, end + 16);
    expect(u32(z, dirOff)).toBe(0x02014b50);
    expect(u16(z, dirOff + 4)).toBe(20);
    const dd = dirOff - 16;
    expect(u32(z, dd)).toBe(0x08074b50);
    expect(u32(z, dd + 4)).toBe(crc32(data));
    expect(u32(z, dd + 12)).toBe(1000);
    const recs = await readDirectory(memorySource(z));
    expect(recs.map((r) => [r.name, r.method, r.size, r.isDir])).toEqual([
      ['d/', 0, 0, true],
      ['d/ä.txt', 8, 1000, false],
    ]);
  });

  it('refuses what its fields cannot hold, before reading a byte', async () => {
    let read = false;
    const big: ZipInput = { name: 'big', dir: false, mtime: 0, size: 2 ** 32, read: async () => ((read = true), new Uint8Array(0)) };
    await expect(collect(zipChunks([big]))).rejects.toThrow(/4 GiB/);
    const many = Array.from({ length: 65_536 }, (_, i): ZipInput => ({ name: `f${i}`, dir: true, mtime: 0, size: 0 }));
    await expect(collect(zipChunks(many))).rejects.toThrow(/65,535/);
    expect(read).toBe(false);
  });

  it.skipIf(!have('unzip') || !have('7zz') || !have(python))('is accepted by unzip, zipinfo, 7-Zip and python zipfile', async () => {
    const dir = scratch();
    const z = await zipBytes([
      { name: 'docs', dir: true, mtime: Date.UTC(2020, 1, 3, 4, 5, 6), size: 0 },
      file('docs/readme.txt', text(300_000)),
      file('docs/pic.png', noise(5000)),
      file('docs/empty.txt', new Uint8Array(0)),
      file('docs/tiny', enc.encode('hi')),
      file('ünïcødé/long ' + 'x'.repeat(150) + '.bin', noise(1_200_000)),
    ]);
    const p = `${dir}/out.zip`;
    writeFileSync(p, z);
    const t = run('unzip', ['-t', p]);
    expect(t.status, t.out + t.err).toBe(0);
    expect(t.out).toContain('No errors detected');
    const v = run('zipinfo', ['-v', p]);
    expect(v.out).toContain('extended local header:                          yes');
    expect(v.out).toMatch(/compression method:\s+none \(stored\)/);
    expect(v.out).toMatch(/compression method:\s+deflated/);
    expect(v.out).toContain('file last modified on (DOS date/time):          2024 May 6 07:08:10');
    expect(run('7zz', ['t', p]).out).toContain('Everything is Ok');
    const py = run(python, [
      '-c',
      'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint("\\n".join(f"{i.filename}|{i.compress_type}|{i.file_size}" for i in z.infolist()))',
      p,
    ]);
    expect(py.status, py.err).toBe(0);
    expect(py.out.trim().split('\n')).toEqual([
      'docs/|0|0',
      'docs/readme.txt|8|300000',
      'docs/pic.png|0|5000',
      'docs/empty.txt|0|0',
      'docs/tiny|0|2',
      `ünïcødé/long ${'x'.repeat(150)}.bin|8|1200000`,
    ]);
  }, ORACLE_MS);
});

describe('reading archives others made', () => {
  it.skipIf(!have('zip') || !have(python))('lists zip -r with its times, python force_zip64 with a 65,535-byte comment, and skips ".." names', async () => {
    const dir = scratch();
    mkdirSync(`${dir}/src/sub`, { recursive: true });
    writeFileSync(`${dir}/src/sub/a.txt`, text(5000));
    utimesSync(`${dir}/src/sub/a.txt`, 1_600_000_000, 1_600_000_000);
    expect(run('zip', ['-qr', '../z.zip', 'sub'], { cwd: `${dir}/src` }).status).toBe(0);
    const fs1 = await ZipLazyFs.open('t', 'z.zip', memorySource(readFileSync(`${dir}/z.zip`)));
    const a = await fs1.stat(['sub', 'a.txt']);
    expect(a?.size).toBe(5000);
    expect(Math.abs(a!.mtime - 1_600_000_000_000)).toBeLessThanOrEqual(2000);
    expect(await (await fs1.read(['sub', 'a.txt'])).bytes).toEqual(text(5000));

    const py = run(python, [
      '-c',
      [
        'import zipfile,sys',
        'z=zipfile.ZipFile(sys.argv[1],"w",zipfile.ZIP_DEFLATED)',
        'z.comment=b"c"*65535',
        'z.writestr("ok/inside.txt", b"hello "*1000)',
        'z.writestr("../evil.txt", b"x")',
        'z.writestr("ok/../../evil2.txt", b"x")',
        'with z.open("big.bin","w",force_zip64=True) as f: f.write(b"q"*70000)',
        'z.close()',
      ].join('\n'),
      `${dir}/p.zip`,
    ]);
    expect(py.status, py.err).toBe(0);
    const bytes = readFileSync(`${dir}/p.zip`);
    for (const fs of [
      await ZipLazyFs.open('t', 'p.zip', memorySource(bytes)),
      await ZipEditFs.open('t', 'p.zip', fileObject('p.zip', bytes, 0), async () => {}),
    ]) {
      expect((await fs.list([])).map((e) => e.name).sort()).toEqual(['big.bin', 'ok']);
      expect((await fs.read(['big.bin'])).bytes).toEqual(new Uint8Array(70000).fill(0x71));
      expect(new TextDecoder().decode((await fs.read(['ok', 'inside.txt'])).bytes)).toBe('hello '.repeat(1000));
    }
  }, ORACLE_MS);

  it.skipIf(!have('zip'))('lists encrypted entries but neither reads them nor lets the archive change', async () => {
    const dir = scratch();
    writeFileSync(`${dir}/s.txt`, text(2000));
    expect(run('zip', ['-q', '-P', 'secret99', `${dir}/e.zip`, 's.txt'], { cwd: dir }).status).toBe(0);
    const bytes = readFileSync(`${dir}/e.zip`);
    const lazy = await ZipLazyFs.open('t', 'e.zip', memorySource(bytes));
    expect((await lazy.list([])).map((e) => e.name)).toEqual(['s.txt']);
    await expect(lazy.read(['s.txt'])).rejects.toThrow('Cannot extract entry');
    const edit = await ZipEditFs.open('t', 'e.zip', fileObject('e.zip', bytes, 0), async () => {});
    await expect(edit.read(['s.txt'])).rejects.toThrow('Cannot extract entry');
    await expect(edit.write(['n.txt'], fileObject('n.txt', enc.encode('x'), 0))).rejects.toThrow(/read-only/);
  }, ORACLE_MS);

  it('refuses an entry whose bytes do not match its CRC-32, stored or deflated', async () => {
    for (const name of ['a.png', 'a.txt']) {
      const z = await zipBytes([file(name, name.endsWith('png') ? noise(4000) : text(4000))]);
      z[30 + name.length + 100]! ^= 0xff;
      const fs = await ZipLazyFs.open('t', 'x.zip', memorySource(z));
      await expect(fs.read([name])).rejects.toThrow('Cannot extract entry');
      const chunks = async () => {
        for await (const _ of fs.readStream([name])) void _;
      };
      await expect(chunks()).rejects.toThrow('Cannot extract entry');
    }
  });

  it('indexes a 5 GiB ZIP64 archive from its tail and directory windows alone', async () => {
    // A sparse archive: one entry of 4.5 GiB whose directory lies past 4 GiB.
    const size = 5 * 2 ** 30;
    const segs: [number, Uint8Array][] = [];
    const name = enc.encode('huge.bin');
    const local = new Uint8Array(30 + name.length);
    new DataView(local.buffer).setUint32(0, 0x04034b50, true);
    local.set(name, 30);
    segs.push([0, local]);
    const dirAt = size - 200;
    const rec = new Uint8Array(46 + name.length + 28);
    const rv = new DataView(rec.buffer);
    rv.setUint32(0, 0x02014b50, true);
    rv.setUint16(10, 0, true);
    rv.setUint32(20, 0xffffffff, true);
    rv.setUint32(24, 0xffffffff, true);
    rv.setUint16(28, name.length, true);
    rv.setUint16(30, 28, true);
    rv.setUint32(42, 0xffffffff, true);
    rec.set(name, 46);
    const x = 46 + name.length;
    rv.setUint16(x, 1, true);
    rv.setUint16(x + 2, 24, true);
    rv.setBigUint64(x + 4, 4_831_838_208n, true);
    rv.setBigUint64(x + 12, 4_831_838_208n, true);
    rv.setBigUint64(x + 20, 0n, true);
    segs.push([dirAt, rec]);
    const z64At = dirAt + rec.length;
    const z64 = new Uint8Array(56 + 20 + 22);
    const zv = new DataView(z64.buffer);
    zv.setUint32(0, 0x06064b50, true);
    zv.setBigUint64(32, 1n, true);
    zv.setBigUint64(40, BigInt(rec.length), true);
    zv.setBigUint64(48, BigInt(dirAt), true);
    zv.setUint32(56, 0x07064b50, true);
    zv.setBigUint64(64, BigInt(z64At), true);
    zv.setUint32(76, 0x06054b50, true);
    zv.setUint16(86, 0xffff, true);
    zv.setUint32(88, 0xffffffff, true);
    zv.setUint32(92, 0xffffffff, true);
    const end = z64At + z64.length;
    segs.push([z64At, z64]);
    const reads: [number, number][] = [];
    const src: RangeSource = {
      size: end,
      read: async (o, l) => {
        reads.push([o, l]);
        const out = new Uint8Array(Math.max(0, Math.min(l, end - o)));
        for (const [at, b] of segs) {
          const from = Math.max(o, at);
          const to = Math.min(o + out.length, at + b.length);
          if (from < to) out.set(b.subarray(from - at, to - at), from - o);
        }
        return out;
      },
    };
    const fs = await ZipLazyFs.open('t', 'huge.zip', src);
    expect(await fs.list([])).toEqual([{ name: 'huge.bin', isDir: false, size: 4_831_838_208, mtime: expect.any(Number) }]);
    expect(reads.every(([, l]) => l <= 1024 * 1024 + 65_577)).toBe(true);
  });
});

describe('ZipEditFs', () => {
  it.skipIf(!have('zip') || !have('unzip') || !have(python))('changes in memory and writes back once, unchanged entries raw with their Unix modes', async () => {
    const dir = scratch();
    mkdirSync(`${dir}/src/tools`, { recursive: true });
    writeFileSync(`${dir}/src/tools/run.sh`, '#!/bin/sh\necho hi\n'.repeat(20));
    run('chmod', ['755', `${dir}/src/tools/run.sh`]);
    writeFileSync(`${dir}/src/keep.txt`, text(3000));
    expect(run('zip', ['-qr', '../a.zip', '.'], { cwd: `${dir}/src` }).status).toBe(0);
    const before = readFileSync(`${dir}/a.zip`);
    const writes: Uint8Array[] = [];
    const fs = await ZipEditFs.open('t', 'a.zip', fileObject('a.zip', before, 0), async (b) => {
      writes.push(b);
    });
    await fs.write(['notes', 'n.txt'], fileObject('n.txt', text(10_000, 3), Date.UTC(2021, 0, 2)));
    await fs.write(['pic.png'], fileObject('pic.png', noise(10_000), Date.UTC(2021, 0, 2)));
    await fs.write(['old.txt'], fileObject('old.txt', text(100), 86_400_000));
    await fs.mkdir(['empty']);
    expect(await fs.rename(['tools'], ['bin', 'tools'])).toBe(true);
    expect(await fs.rename(['keep.txt'], ['pic.png'])).toBe(false);
    await fs.remove(['nothing']);
    expect(writes).toHaveLength(0);
    const t0 = Date.now();
    await fs.flush();
    expect(writes).toHaveLength(1);
    await fs.flush();
    expect(writes).toHaveLength(1);
    const p = `${dir}/b.zip`;
    writeFileSync(p, writes[0]!);
    const t = run('unzip', ['-t', p]);
    expect(t.status, t.out).toBe(0);
    const py = run(python, [
      '-c',
      'import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nfor i in z.infolist(): print(f"{i.filename}|{i.compress_type}|{oct(i.external_attr>>16)}|{i.date_time[0]}")',
      p,
    ]);
    const lines = py.out.trim().split('\n');
    expect(lines).toContain('bin/tools/run.sh|8|0o100755|' + new Date().getFullYear());
    expect(lines.some((l) => l.startsWith('keep.txt|8|0o100644'))).toBe(true);
    expect(lines).toContain('notes/n.txt|8|0o0|2021');
    expect(lines).toContain('pic.png|0|0o0|2021');
    expect(lines.find((l) => l.startsWith('old.txt|'))).toBe(`old.txt|8|0o0|${new Date(t0).getFullYear()}`);
    expect(lines).toContain('empty/|0|0o0|' + new Date().getFullYear());
    // The sorted order puts every folder before what it holds.
    expect(lines.map((l) => l.split('|')[0])).toEqual([...lines.map((l) => l.split('|')[0])].sort());
    expect((await fs.read(['bin', 'tools', 'run.sh'])).bytes.length).toBe(18 * 20);
  }, ORACLE_MS);
});


describe('the writer with either coder, and the reader in one piece or in windows', () => {
  // Big arrays compared element by element in the matcher would take most of the case's time.
  const same = (a: Uint8Array, b: Uint8Array) => a.length === b.length && a.every((v, i) => v === b[i]);
  // Folders, the 64-byte edge, a multi-piece text, incompressible bytes, a stored picture,
  // an empty file and a name that is not ASCII.
  const long = text(2.5 * 1024 * 1024 + 17, 3);
  const rough = noise(1_300_000, 11);
  const inputs = (): ZipInput[] => [
    { name: 'top', dir: true, mtime: Date.UTC(2021, 2, 3, 4, 5, 6), size: 0 },
    file('top/63.txt', text(63)),
    file('top/64.txt', text(64), Date.UTC(1975, 0, 1)),
    file('top/piece.txt', long),
    file('top/noise.bin', rough),
    file('top/pic.JPG', noise(70_000, 5)),
    file('top/empty.log', new Uint8Array(0)),
    file('grüße/ß.md', text(200_000, 9), Date.UTC(2099, 11, 30)),
  ];
  const listing = [
    'import zipfile,sys,zlib',
    'z=zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'for i in z.infolist(): print(i.filename, i.date_time, i.CRC, zlib.crc32(z.read(i)), i.file_size, i.compress_type, i.flag_bits, i.header_offset, sep="|")',
  ].join('\n');

  it.skipIf(!have('unzip') || !have(python))('writes the same names, times, CRCs, sizes and methods with the platform and the script coder', async () => {
    const dir = scratch();
    const now = Date.UTC(2026, 5, 7, 8, 9, 10);
    const seen: string[][] = [];
    for (const platform of [true, false]) {
      const files: number[] = [];
      let fed = 0;
      const z = await collect(zipChunks(inputs(), { worker: false, platform, now, onFile: (_e, i) => files.push(i), onBytes: (n) => (fed += n) }));
      expect(files).toEqual([0, 1, 2, 3, 4, 5, 6, 7]);
      expect(fed).toBe(inputs().reduce((s, e) => s + e.size, 0));
      const p = `${dir}/${platform ? 'platform' : 'script'}.zip`;
      writeFileSync(p, z);
      const t = run('unzip', ['-tq', p]);
      expect(t.status, t.out + t.err).toBe(0);
      const py = run(python, ['-c', listing, p]);
      expect(py.status, py.err).toBe(0);
      const rows = py.out.trim().split('\n').map((l) => l.split('|'));
      for (const r of rows) expect(r[2], r[0]).toBe(r[3]);
      // The compressed bytes may differ between the coders, and with them the offsets.
      seen.push(rows.map((r) => r.slice(0, 7).join('|')));
      const back = await ZipLazyFs.open('t', 'z', memorySource(z));
      expect(same((await back.read(['top', 'piece.txt'])).bytes, long)).toBe(true);
      expect(same((await back.read(['top', 'noise.bin'])).bytes, rough)).toBe(true);
    }
    expect(seen[0]).toEqual(seen[1]);
    expect(seen[0]!.map((r) => r.split('|').slice(0, 2).join(' '))).toEqual([
      'top/ (2021, 3, 3, 4, 5, 6)',
      'top/63.txt (2024, 5, 6, 7, 8, 10)',
      'top/64.txt (2026, 6, 7, 8, 9, 10)',
      'top/piece.txt (2024, 5, 6, 7, 8, 10)',
      'top/noise.bin (2024, 5, 6, 7, 8, 10)',
      'top/pic.JPG (2024, 5, 6, 7, 8, 10)',
      'top/empty.log (2024, 5, 6, 7, 8, 10)',
      'grüße/ß.md (2099, 12, 30, 0, 0, 0)',
    ]);
  }, ORACLE_MS);

  it('writes in entry order while later entries are read first, and fails at the entry whose read failed', async () => {
    const slow = (name: string, bytes: Uint8Array, ms: number): ZipInput => ({
      ...file(name, bytes),
      read: () => new Promise((r) => setTimeout(() => r(bytes), ms)),
    });
    const order = [slow('a.txt', text(300_000, 1), 60), slow('b.txt', text(300_000, 2), 0), slow('c.txt', text(300_000, 3), 20)];
    const z = await collect(zipChunks(order, { worker: false, platform: true }));
    const back = await ZipLazyFs.open('t', 'z', memorySource(z));
    expect((await back.list([])).map((e) => e.name)).toEqual(['a.txt', 'b.txt', 'c.txt']);
    for (const [i, n] of ['a.txt', 'b.txt', 'c.txt'].entries()) expect(same((await back.read([n])).bytes, text(300_000, i + 1)), n).toBe(true);

    const written: number[] = [];
    const broken: ZipInput = { ...file('bad.txt', text(10)), read: async () => Promise.reject(new Error('gone')) };
    const gen = zipChunks([slow('first.txt', text(200_000), 40), broken, file('after.txt', text(100))], { worker: false, platform: true, onFile: (_e, i) => written.push(i) });
    await expect(collect(gen)).rejects.toThrow('gone');
    expect(written).toEqual([0, 1]);

    let cancel = false;
    const stop = zipChunks([{ ...file('x.txt', long), read: async () => ((cancel = true), long) }], {
      worker: false,
      platform: true,
      cancelled: () => cancel,
    });
    await expect(collect(stop)).rejects.toThrow(/Cancel/);
  });

  it('continues a CRC-32 across pieces of any length and alignment as zlib computes it', async () => {
    const data = noise(4096 + 13, 21);
    const cuts = [0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 1000, 4096 + 13];
    let py: string[] = [];
    if (have(python)) {
      const r = run(python, ['-c', 'import sys,zlib\nd=sys.stdin.buffer.read()\nfor n in [int(a) for a in sys.argv[1:]]: print(zlib.crc32(d[:n]))', ...cuts.map(String)], { input: data });
      py = r.out.trim().split('\n');
    }
    for (const [k, n] of cuts.entries()) {
      const whole = crc32(data.subarray(0, n));
      if (py.length) expect(String(whole), `${n} bytes`).toBe(py[k]);
      for (const split of [1, 5, 8, Math.floor(n / 2)])
        if (split < n) expect(crc32(data.subarray(split, n), crc32(data.subarray(0, split))), `${n} split at ${split}`).toBe(whole);
      // A view that starts at an odd offset of its buffer.
      expect(crc32(new Uint8Array(data.buffer, 1, Math.max(0, n - 1)))).toBe(crc32(data.slice(1, Math.max(1, n))));
    }
  });

  it.skipIf(!have('zip') || !have(python))('reads the directory in one piece and in small windows alike, as python zipfile lists it', async () => {
    const dir = scratch();
    // A name in code page 437 (not UTF-8), comments and extra fields between the records.
    const py = run(python, [
      '-c',
      [
        'import zipfile,sys',
        'z=zipfile.ZipFile(sys.argv[1],"w",zipfile.ZIP_DEFLATED)',
        'for i in range(300):',
        '  zi=zipfile.ZipInfo(f"d{i%7}/f{i}.txt" if i%50 else f"ü/{i}.txt",(2000+i%20,1+i%12,1+i%28,i%24,i%60,2*(i%30)))',
        '  zi.comment=b"c"*(i%5); zi.extra=b"\\xfe\\xca\\x02\\x00ab" if i%3==0 else b""',
        '  z.writestr(zi,b"x"*i)',
        'legacy=zipfile.ZipInfo("caf\\u00e9.txt",(2010,1,2,3,4,6)); z.writestr(legacy,b"old")',
        'z.close()',
        'import struct',
        'b=bytearray(open(sys.argv[1],"rb").read()); n="caf\\u00e9.txt".encode("utf-8"); m="caf\\u00e9.txt".encode("cp437")',
        'assert len(n)==len(m)+1',
      ].join('\n'),
      `${dir}/m.zip`,
    ]);
    expect(py.status, py.err).toBe(0);
    const bytes = readFileSync(`${dir}/m.zip`);
    const want = run(python, ['-c', 'import zipfile,sys\nfor i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename,i.CRC,i.file_size,i.compress_size,i.header_offset,i.date_time,sep="|")', `${dir}/m.zip`]);
    const whole = await readDirectory(memorySource(bytes));
    expect(whole).toHaveLength(301);
    const row = (r: Awaited<ReturnType<typeof readDirectory>>[number]) => {
      const t = new Date(dosToMs(r.date, r.time));
      const when = `(${t.getFullYear()}, ${t.getMonth() + 1}, ${t.getDate()}, ${t.getHours()}, ${t.getMinutes()}, ${t.getSeconds()})`;
      return [r.name, r.crc, r.size, r.csize, r.hoff, when].join('|');
    };
    expect(whole.map(row)).toEqual(want.out.trim().split('\n'));
    for (const window of [1, 50, 4096]) expect(await readDirectory(memorySource(bytes), { window })).toEqual(whole);
  }, ORACLE_MS);
});
