import { describe, expect, it } from 'vitest';
import { mkdirSync, readFileSync, writeFileSync, utimesSync } from 'node:fs';
import { gunzip, gzipMember, numField, paxPathRecord, paxRecords, TarFs, tarChunks, writeTar, type TarInput } from '../../vfs/tar';
import { collect, memorySource, type RangeSource } from '../../vfs/zip';
import { fileObject } from '../../vfs/vfs';
import { have, ORACLE_MS, python, run, scratch } from './oracles';

const enc = new TextEncoder();
const dec = new TextDecoder();
const T0 = Date.UTC(2023, 2, 4, 5, 6, 7);
const f = (name: string, body: string | Uint8Array): TarInput => ({
  name,
  dir: false,
  mtime: T0,
  read: async () => (typeof body === 'string' ? enc.encode(body) : body),
});

async function tarBytes(entries: TarInput[]): Promise<Uint8Array> {
  return collect(tarChunks(entries));
}

describe('tar fields', () => {
  it.each([
    ['0000644\0', 0o644],
    ['  755 \0\0', 0o755],
    ['\0\0\0\0\0\0\0\0', 0],
    ['xyz\0\0\0\0\0', 0],
  ])('octal %j', (field, want) => {
    expect(numField(enc.encode(field), 0, 8)).toBe(want);
  });

  it('reads base-256 and refuses what a number cannot hold', () => {
    const b = new Uint8Array(12);
    b[0] = 0x80;
    b[7] = 0x02;
    b[11] = 0x01;
    expect(numField(b, 0, 12)).toBe(2 * 2 ** 32 + 1);
    const huge = new Uint8Array(12).fill(0xff);
    huge[0] = 0x80;
    expect(() => numField(huge, 0, 12)).toThrow('Not a valid tar archive');
  });

  // Bodies around the points where the length gains a digit.
  it.each([7, 8, 95, 96, 97, 98, 99, 100, 994, 995, 996, 997, 998])('pax record with a %i-byte text names its own length', (l) => {
    const name = 'n'.repeat(l - 7);
    const rec = paxPathRecord(name);
    expect(rec.length).toBe(Number(dec.decode(rec).split(' ')[0]));
    expect(paxRecords(rec).get('path')).toBe(name);
  });

  it.each([
    [100, false],
    [101, true],
  ])('a %i-byte name gets a pax header: %s', async (n, pax) => {
    const t = await tarBytes([f('a'.repeat(n - 1) + 'b', 'x')]);
    expect(dec.decode(t.subarray(0, 10)) === 'PaxHeader/').toBe(pax);
    const back = await TarFs.open('t', 't.tar', fileObject('t.tar', t, 0));
    expect((await back.list([]))[0]!.name).toBe('a'.repeat(n - 1) + 'b');
  });

  it('gives a short non-ASCII name a pax header too', async () => {
    const t = await tarBytes([f('ä.txt', 'x')]);
    expect(dec.decode(t.subarray(0, 15))).toBe('PaxHeader/_.txt');
  });
});

describe('what the page writes', () => {
  it.skipIf(!have('tar') || !have('bsdtar') || !have(python) || !have('gzip'))('is read alike by GNU tar, bsdtar and python tarfile, and gzip -t passes it', async () => {
    const dir = scratch();
    const long = 'deep/' + 'very long folder name '.repeat(7) + '/file.txt';
    const entries: TarInput[] = [
      { name: 'deep', dir: true, mtime: T0 },
      f('deep/plain.txt', 'plain\n'),
      f(long, 'long\n'),
      f('deep/grüße.txt', 'umlaut\n'),
      f('deep/empty', ''),
      f('deep/block', new Uint8Array(512).fill(65)),
    ];
    const t = new Uint8Array(await (await writeTar(entries)).arrayBuffer());
    expect(t.length % 512).toBe(0);
    writeFileSync(`${dir}/a.tar`, t);
    const gnu = run('tar', ['-tvf', `${dir}/a.tar`]);
    expect(gnu.status, gnu.err).toBe(0);
    expect(gnu.out).toContain('2023-03-04 05:06');
    expect(gnu.out).toMatch(/^drwxr-xr-x 0\/0\s+0 /m);
    expect(run('bsdtar', ['-tf', `${dir}/a.tar`]).out.trim().split('\n')).toEqual(['deep/', 'deep/plain.txt', long, 'deep/grüße.txt', 'deep/empty', 'deep/block']);
    const py = run(python, ['-c', 'import tarfile,sys\nfor m in tarfile.open(sys.argv[1]): print(m.name, m.size, m.mode)', `${dir}/a.tar`]);
    expect(py.status, py.err).toBe(0);
    expect(py.out).toContain(`${long} 5 420`);
    expect(py.out).toContain('deep/grüße.txt 7 420');
    writeFileSync(`${dir}/a.tar.gz`, await gzipMember(t, 1_700_000_000));
    const gz = run('gzip', ['-t', `${dir}/a.tar.gz`]);
    expect(gz.status, gz.err).toBe(0);
    expect(run('gzip', ['-dc', `${dir}/a.tar.gz`]).bytes).toEqual(t);
  }, ORACLE_MS);
});

describe('reading archives others made', () => {
  it.skipIf(!have('tar'))('opens GNU tar in ustar, pax and gnu form with long and non-ASCII names, links and times', async () => {
    const dir = scratch();
    const long = 'x'.repeat(120);
    mkdirSync(`${dir}/src/sub`, { recursive: true });
    writeFileSync(`${dir}/src/sub/${long}.txt`, 'long name\n');
    writeFileSync(`${dir}/src/sub/ünï.txt`, 'unicode\n');
    writeFileSync(`${dir}/src/target.txt`, 'target\n');
    utimesSync(`${dir}/src/target.txt`, 1_500_000_000, 1_500_000_000);
    run('ln', [`${dir}/src/target.txt`, `${dir}/src/hard.txt`]);
    run('ln', ['-s', 'target.txt', `${dir}/src/soft.txt`]);
    for (const format of ['ustar', 'pax', 'gnu']) {
      const names = format === 'ustar' ? ['target.txt', 'hard.txt', 'soft.txt', 'sub/ünï.txt'] : ['target.txt', 'hard.txt', 'soft.txt', 'sub'];
      const r = run('tar', [`--format=${format}`, '-cf', `${dir}/${format}.tar`, '-C', `${dir}/src`, ...names]);
      expect(r.status, r.err).toBe(0);
      const fs = await TarFs.open('t', 'a.tar', fileObject('a.tar', readFileSync(`${dir}/${format}.tar`), 0));
      expect(dec.decode((await fs.read(['target.txt'])).bytes)).toBe('target\n');
      expect((await fs.stat(['target.txt']))!.mtime).toBe(1_500_000_000_000);
      expect(dec.decode((await fs.read(['hard.txt'])).bytes)).toBe('target\n');
      expect(await fs.stat(['soft.txt'])).toMatchObject({ isDir: false, size: 0 });
      await expect(fs.read(['soft.txt'])).rejects.toThrow('is a link: skipped');
      expect(dec.decode((await fs.read(['sub', 'ünï.txt'])).bytes)).toBe('unicode\n');
      if (format !== 'ustar') expect(dec.decode((await fs.read(['sub', `${long}.txt`])).bytes)).toBe('long name\n');
    }
  }, ORACLE_MS);

  it.skipIf(!have('gzip'))('reads every member of concatenated GZIP files, and a GZIP without TAR as one file', async () => {
    const dir = scratch();
    writeFileSync(`${dir}/a`, 'first part, ');
    writeFileSync(`${dir}/b`, 'second part');
    const a = run('gzip', ['-c', `${dir}/a`]).bytes;
    const b = run('gzip', ['-c', `${dir}/b`]).bytes;
    const both = new Uint8Array([...a, ...b]);
    expect(dec.decode(await gunzip(both))).toBe('first part, second part');
    const fs = await TarFs.open('t', 'notes.txt.GZ', fileObject('notes.txt.GZ', both, 1234));
    expect(await fs.list([])).toEqual([{ name: 'notes.txt', isDir: false, size: 23, mtime: 1234 }]);
    const bad = both.slice();
    bad[bad.length - 6]! ^= 1;
    await expect(gunzip(bad)).rejects.toThrow('Not a valid gzip file');
    const wrongFirst = both.slice();
    wrongFirst[a.length - 8]! ^= 1;
    await expect(gunzip(wrongFirst)).rejects.toThrow('Not a valid gzip file');
    await expect(gunzip(await gzipMember(new Uint8Array(5000), 0), 4000)).rejects.toThrow(/larger than 1 GiB/);
  }, ORACLE_MS);

  it('refuses bad checksums and impossible pax sizes, and drops ".." names', async () => {
    const good = await tarBytes([f('a.txt', 'hello'), f('../evil.txt', 'x'), f('b/../../evil2', 'y')]);
    const fs = await TarFs.open('t', 't.tar', fileObject('t.tar', good, 0));
    expect((await fs.list([])).map((e) => e.name)).toEqual(['a.txt']);
    const bad = good.slice();
    bad[0] = 0x41;
    await expect(TarFs.open('t', 't.tar', fileObject('t.tar', bad, 0))).rejects.toThrow('Not a valid tar archive');
    for (const size of ['-5', '1.5', '999999']) {
      const rec = enc.encode(`${9 + size.length} size=${size}\n`);
      const blocks = await tarBytes([f('a.txt', 'hello')]);
      // A pax header carrying only the size, put in front of the entry.
      const h = new Uint8Array(512);
      h.set(enc.encode('PaxHeader/a'), 0);
      h.set(enc.encode('0000644\0'), 100);
      h.set(enc.encode(rec.length.toString(8).padStart(11, '0') + '\0'), 124);
      h[156] = 0x78;
      h.set(enc.encode('ustar\u000000'), 257);
      h.fill(32, 148, 156);
      let sum = 0;
      for (const x of h) sum += x;
      h.set(enc.encode(sum.toString(8).padStart(6, '0') + '\0 '), 148);
      const body = new Uint8Array(512);
      body.set(rec);
      const whole = new Uint8Array([...h, ...body, ...blocks]);
      await expect(TarFs.open('t', 't.tar', fileObject('t.tar', whole, 0))).rejects.toThrow('Not a valid tar archive');
    }
  });

  it('lists a plain TAR lazily without reading the data of big entries', async () => {
    const big = new Uint8Array(3 * 1024 * 1024).fill(7);
    const t = await tarBytes([f('small.txt', 'small'), f('big.bin', big), f('after.txt', 'after')]);
    const inner = memorySource(t);
    const reads: [number, number][] = [];
    const src: RangeSource = { size: t.length, read: (o, l) => (reads.push([o, l]), inner.read(o, l)) };
    const fs = await TarFs.openLazy('t', 'x.tar', src);
    expect((await fs.list([])).map((e) => [e.name, e.size])).toEqual([
      ['small.txt', 5],
      ['big.bin', big.length],
      ['after.txt', 5],
    ]);
    expect(reads.reduce((s, [, l]) => s + l, 0)).toBeLessThan(600_000);
    expect(dec.decode((await fs.read(['after.txt'])).bytes)).toBe('after');
    let n = 0;
    for await (const c of fs.readStream(['big.bin'])) n += c.length;
    expect(n).toBe(big.length);
    await expect(TarFs.openLazy('t', 'x.tar.gz', memorySource(await gzipMember(t, 0)))).rejects.toThrow('Not a valid tar archive');
  });
});
