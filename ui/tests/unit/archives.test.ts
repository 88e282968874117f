import { describe, expect, it, onTestFinished } from 'vitest';
import { setSettingsStore, writeSetting } from '../../bridge/settings/settings';
import { MemoryStore } from './fake';
import { readFileSync, writeFileSync } from 'node:fs';
import { archiveKind, firstVolume, szTime, volumeBaseName, withArchiveLock, openArchiveFs } from '../../vfs/archives';
import { MemoryFs } from '../../vfs/memory';
import { fileObject, type Vfs } from '../../vfs/vfs';
import { packTar, packZip, unpackByCopy, unpackFolderName, tempFolderName } from '../../jobs/pack';
import { combineFiles, crcFileText, parseSize, planCombine, splitFile } from '../../jobs/split';
import { completeName, switchExtension, coverAndLegal, defaultBase } from '../../panels/actions/archives';
import { CancelError } from '../../bridge/bridge';
import type { JobControl, JobProgress } from '../../jobs/runner';
import { have, ORACLE_MS, run, scratch } from './oracles';

const enc = new TextEncoder();
const dec = new TextDecoder();

function control(o: { cancelAfter?: number } = {}): JobControl & { seen: JobProgress[] } {
  const seen: JobProgress[] = [];
  return {
    seen,
    cancelled: () => o.cancelAfter !== undefined && seen.length >= o.cancelAfter,
    progress: (p) => seen.push(p),
    conflict: async () => 'rename',
  };
}

async function memWith(files: Record<string, string | Uint8Array>): Promise<MemoryFs> {
  const m = new MemoryFs('m', 'mem');
  for (const [p, body] of Object.entries(files)) {
    const parts = p.split('/');
    const b = typeof body === 'string' ? enc.encode(body) : body;
    await m.write(parts, fileObject(parts[parts.length - 1]!, b, Date.UTC(2022, 5, 6, 7, 8, 10)));
  }
  return m;
}

describe('archive kinds', () => {
  it.each([
    ['a.vex', false, 'vex'],
    ['photos.v03', false, 'vex'],
    ['photos.V12', false, 'vex'],
    ['photos.v1', false, null],
    ['a.ZIP', false, 'zip'],
    ['book.epub', false, 'zip'],
    ['a.tar', false, null],
    ['a.tar', true, 'tar'],
    ['a.TGZ', true, 'tar'],
    ['notes.gz', true, 'tar'],
    ['a.7z', true, 'sevenzip'],
    ['a.tar.xz', true, 'sevenzip'],
    ['a.7z', false, null],
    ['report.pdf', true, null],
  ])('%s (extra %s) is %s', (name, extra, want) => {
    expect(archiveKind(name, extra)).toBe(want);
  });

  it.each([
    ['photos.v03', 'photos.vex'],
    ['a.b.v99', 'a.b.vex'],
    ['photos.vex', null],
    ['.v01', null],
  ])('volume %s belongs to %s', (name, want) => {
    expect(volumeBaseName(name)).toBe(want);
  });

  it('finds the first volume beside a part, or the self-extracting one', async () => {
    const only = async (names: string[]): Promise<Vfs> => memWith(Object.fromEntries(names.map((n) => [n, 'x'])));
    expect(await firstVolume(await only(['photos.vex', 'photos.v03']), [], 'photos.v03', true)).toBe('photos.vex');
    expect(await firstVolume(await only(['photos.exe', 'photos.v03']), [], 'photos.v03', true)).toBe('photos.exe');
    expect(await firstVolume(await only(['photos.run', 'photos.v03']), [], 'photos.v03', true)).toBe('photos.run');
    expect(await firstVolume(await only(['data.vex', 'data.001']), [], 'data.001', true)).toBe('data.vex');
    expect(await firstVolume(await only(['data.001']), [], 'data.001', true)).toBeNull();
    expect(await firstVolume(await only(['data.vex', 'data.001']), [], 'data.001', false)).toBeNull();
    expect(await firstVolume(await only(['report.pdf']), [], 'report.pdf', true)).toBeNull();
  });

  it.each([
    ['2024-03-04 05:06:07', new Date(2024, 2, 4, 5, 6, 7).getTime()],
    ['', 0],
    ['yesterday', 0],
  ])('7-Zip time %j', (t, want) => {
    expect(szTime(t)).toBe(want);
  });
});

describe('the archive lock', () => {
  it('runs in order, tells waiters why they wait, and keeps the order past a cancelled waiter', async () => {
    const order: string[] = [];
    const status: string[] = [];
    let releaseFirst!: () => void;
    const first = withArchiveLock({ cancelled: () => false }, async () => {
      order.push('first:start');
      await new Promise<void>((r) => (releaseFirst = r));
      order.push('first:end');
    });
    let cancelSecond = false;
    const second = withArchiveLock({ cancelled: () => cancelSecond, status: (t) => status.push(t) }, async () => {
      order.push('second');
    });
    const third = withArchiveLock({ cancelled: () => false, status: (t) => status.push(t) }, async () => {
      order.push('third');
    });
    await new Promise((r) => setTimeout(r, 20));
    cancelSecond = true;
    await expect(second).rejects.toBeInstanceOf(CancelError);
    expect(order).toEqual(['first:start']);
    releaseFirst();
    await Promise.all([first, third]);
    expect(order).toEqual(['first:start', 'first:end', 'third']);
    expect(status).toEqual(['Waiting for the other .vex operation to finish...', 'Waiting for the other .vex operation to finish...']);
  });
});

describe('pack form rules', () => {
  it.each([
    ['photos.zip', '.tar.gz', 'photos.tar.gz'],
    ['photos.tar.gz', '.zip', 'photos.zip'],
    ['photos.TGZ', '.7z', 'photos.7z'],
    ['photos', '.tar', 'photos.tar'],
    ['photos.tar', '.tar', 'photos.tar'],
    ['my.report', '.vex', 'my.report.vex'],
  ])('%s becomes %s-named: %s', (name, ext, want) => {
    expect(switchExtension(name, ext)).toBe(want);
  });

  it.each([
    [' a ', '.zip', 'a.zip'],
    ['a.JAR', '.zip', 'a.JAR'],
    ['a.cbz', '.zip', 'a.cbz'],
    ['a.TAR.GZ', '.tar.gz', 'a.TAR.GZ'],
    ['a.tar', '.tar.gz', 'a.tar.tar.gz'],
  ])('%j completed for %s is %s', (name, ext, want) => {
    expect(completeName(name, ext)).toBe(want);
  });

  it('proposes names, covers and legal statements', () => {
    expect(defaultBase(['report.pdf'], ['home'])).toBe('report');
    expect(defaultBase(['a', 'b'], ['home', 'me'])).toBe('me');
    expect(defaultBase(['a', 'b'], [])).toBe('archive');
    expect(
      coverAndLegal([
        { name: 'cover.PNG', isDir: true },
        { name: 'Folder.jpg', isDir: false },
        { name: 'LICENSE-MIT.TXT', isDir: false },
        { name: 'terms.md', isDir: false },
      ]),
    ).toEqual({ cover: 'Folder.jpg', legal: 'LICENSE-MIT.TXT' });
  });

  it.each([
    ['backup-1.2.tar.gz', 'backup-1.2'],
    ['x.TBZ2', 'x'],
    ['photos.zip', 'photos'],
    ['.zip', '.zip'],
    ['noext', 'noext'],
  ])('%s unpacks into %s', (name, want) => {
    expect(unpackFolderName(name)).toBe(want);
  });

  it.each([
    ['a/b:c*?"<>|d', 'a_b_c______d'],
    ['...hidden.zip', '_hidden.zip'],
    ['', 'archive'],
  ])('temporary folder of %j is %j', (label, want) => {
    expect(tempFolderName(label)).toBe(want);
  });
});

describe('packing and unpacking', () => {
  it.skipIf(!have('unzip') || !have('tar') || !have('gzip'))('packs a tree that unzip, tar and gzip accept, and unpacks it back', async () => {
    const dir = scratch();
    const src = await memWith({ 'docs/a.txt': 'alpha '.repeat(500), 'docs/sub/b.png': new Uint8Array(3000).fill(9), 'top.txt': 'top' });
    const out = new MemoryFs('out', 'out');
    const c = control();
    const z = await packZip({ vfs: src, path: [] }, ['docs', 'top.txt'], { vfs: out, path: [] }, 'pack.zip', c);
    expect(z).toEqual({ done: 5, skipped: 0, errors: [], cancelled: false });
    expect(c.seen.at(-1)!.bytesDone).toBe(3000 + 3000 + 3);
    const t = await packTar({ vfs: src, path: [] }, ['docs', 'top.txt'], { vfs: out, path: [] }, 'pack.tar.gz', control(), { gzip: true });
    expect(t.errors).toEqual([]);
    writeFileSync(`${dir}/pack.zip`, (await out.read(['pack.zip'])).bytes);
    writeFileSync(`${dir}/pack.tar.gz`, (await out.read(['pack.tar.gz'])).bytes);
    expect(run('unzip', ['-t', `${dir}/pack.zip`]).status).toBe(0);
    expect(run('gzip', ['-t', `${dir}/pack.tar.gz`]).status).toBe(0);
    expect(run('tar', ['-tzf', `${dir}/pack.tar.gz`]).out.split('\n').filter(Boolean)).toEqual(['docs/', 'docs/a.txt', 'docs/sub/', 'docs/sub/b.png', 'top.txt']);
    // A second pack onto the same name keeps both.
    const again = await packZip({ vfs: src, path: [] }, ['top.txt'], { vfs: out, path: [] }, 'pack.zip', control());
    expect(again.done).toBe(1);
    expect(await out.stat(['pack (1).zip'])).not.toBeNull();

    setSettingsStore(new MemoryStore());
    onTestFinished(() => setSettingsStore(null));
    writeSetting('extraArchives', true);
    const back = new MemoryFs('back', 'back');
    const u = await unpackByCopy({ vfs: out, path: [] }, ['pack.zip', 'pack.tar.gz', 'missing.zip'], { vfs: back, path: [] }, true, control());
    expect(u.errors).toEqual(['missing.zip: Not found']);
    expect(dec.decode((await back.read(['pack', 'docs', 'a.txt'])).bytes)).toBe('alpha '.repeat(500));
    expect(dec.decode((await back.read(['pack', 'top (1).txt'])).bytes)).toBe('top');
  }, ORACLE_MS);

  it('writes an editable archive back through the file system holding it, and nested archives up the chain', async () => {
    const m = new MemoryFs('m', 'mem');
    const inner = new MemoryFs('i', 'inner');
    await packZip({ vfs: await memWith({ 'x.txt': 'x' }), path: [] }, ['x.txt'], { vfs: inner, path: [] }, 'inner.zip', control());
    await packZip({ vfs: inner, path: [] }, ['inner.zip'], { vfs: m, path: [] }, 'outer.zip', control());
    const outer = await openArchiveFs(m, [], 'outer.zip');
    const nested = await openArchiveFs(outer, [], 'inner.zip');
    await nested.write(['y.txt'], fileObject('y.txt', enc.encode('new'), Date.now()));
    await (nested['flush'] as () => Promise<void>)();
    const again = await openArchiveFs(await openArchiveFs(m, [], 'outer.zip'), [], 'inner.zip');
    expect((await again.list([])).map((e) => e.name).sort()).toEqual(['x.txt', 'y.txt']);
    await expect(openArchiveFs(m, [], 'notes.txt')).rejects.toThrow('Not an archive: notes.txt');
  });
});

describe('opening an archive held in memory', () => {
  // A drive-like file system: ranged reads, and a record of what was asked.
  class RangedFs extends MemoryFs {
    asked: string[] = [];
    override async stat(path: string[]) {
      this.asked.push('stat');
      return super.stat(path);
    }
    async readRange(path: string[], offset: number, count: number): Promise<Uint8Array> {
      this.asked.push(`range ${offset} ${count}`);
      return (await super.read(path)).bytes.subarray(offset, offset + count);
    }
  }

  it('fetches it in one read where the listed size allows, and falls back to asking its size', async () => {
    const host = new RangedFs('d', 'drive');
    await packZip({ vfs: await memWith({ 'a.txt': 'alpha '.repeat(50) }), path: [] }, ['a.txt'], { vfs: host, path: [] }, 'z.zip', control());
    const size = (await host.stat(['z.zip']))!.size;
    const cases: [string, number | undefined, string[]][] = [
      ['listed small', size, ['range 0 268435457']],
      ['no listing', undefined, ['stat', `range 0 ${size}`]],
      ['listed too big for memory', 300 * 1024 * 1024, ['stat', `range 0 ${size}`]],
    ];
    for (const [what, sizeHint, asked] of cases) {
      host.asked = [];
      const z = await openArchiveFs(host, [], 'z.zip', sizeHint === undefined ? {} : { sizeHint });
      expect(host.asked, what).toEqual(asked);
      expect((await z.list([])).map((e) => e.name), what).toEqual(['a.txt']);
    }
    host.asked = [];
    await expect(openArchiveFs(host, [], 'gone.zip', { sizeHint: 10 })).rejects.toThrow('Not found');
    expect(host.asked).toEqual(['range 0 268435457', 'stat']);
  });
});

describe('split and combine in the page', () => {
  it.each([
    ['300 MB', 314_572_800],
    ['1.5 GB', 1_610_612_736],
    [' 2,5 m ', 2_621_440],
    ['650000', 650_000],
    ['10kib', 10_240],
    ['1 t', 1024 ** 4],
    ['0.5', null],
    ['-1 MB', null],
    ['12 XB', null],
    ['', null],
  ])('parseSize(%j) is %s', (t, want) => {
    expect(parseSize(t)).toBe(want);
  });

  it.skipIf(!have('split') || !have('cmp'))('splits like split -b with a CR LF CRC file, combines back, and refuses a damaged set', async () => {
    const dir = scratch();
    const data = new Uint8Array(10_000).map((_, i) => (i * 31) % 251);
    writeFileSync(`${dir}/f.bin`, data);
    const src = await memWith({ 'f.bin': data });
    const dst = new MemoryFs('d', 'dst');
    const r = await splitFile({ vfs: src, path: [] }, 'f.bin', { vfs: dst, path: [] }, 4096, control(), false);
    expect(r).toEqual({ parts: ['f.bin.001', 'f.bin.002', 'f.bin.003'], crcFile: 'f.bin.crc' });
    run('split', ['-b', '4096', '-d', '-a', '3', '--numeric-suffixes=1', `${dir}/f.bin`, `${dir}/f.bin.`]);
    for (const p of r.parts) {
      writeFileSync(`${dir}/ours.${p}`, (await dst.read([p])).bytes);
      expect(run('cmp', [`${dir}/ours.${p}`, `${dir}/${p}`]).status).toBe(0);
    }
    const crc = run('sh', ['-c', `gzip -c ${dir}/f.bin | tail -c8 | od -An -tx4 -N4`]).out.trim().toUpperCase().padStart(8, '0');
    expect(dec.decode((await dst.read(['f.bin.crc'])).bytes)).toBe(`filename=f.bin\r\nsize=10000\r\ncrc32=${crc}\r\n`);
    await expect(splitFile({ vfs: src, path: [] }, 'f.bin', { vfs: dst, path: [] }, 4096, control(), false)).rejects.toThrow('EXISTS:f.bin.001');

    const back = new MemoryFs('b', 'back');
    const c = await combineFiles({ vfs: dst, path: [] }, 'f.bin.001', { vfs: back, path: [] }, control(), false);
    expect(c).toMatchObject({ name: 'f.bin', size: 10_000, checked: true });
    expect((await back.read(['f.bin'])).bytes).toEqual(data);

    const bad = (await dst.read(['f.bin.002'])).bytes.slice();
    bad[5]! ^= 1;
    await dst.write(['f.bin.002'], fileObject('f.bin.002', bad, 0));
    const none = new MemoryFs('n', 'none');
    await expect(combineFiles({ vfs: dst, path: [] }, 'f.bin.001', { vfs: none, path: [] }, control(), false)).rejects.toThrow('CRC_BAD');
    expect(await none.list([])).toEqual([]);
    await dst.remove(['f.bin.003']);
    await expect(planCombine({ vfs: dst, path: [] }, 'f.bin.001')).rejects.toThrow('PARTS_MISSING:10000:8192');
  }, ORACLE_MS);

  it('makes one empty part of an empty file, two of twice the part size, and removes its parts after a cancel', async () => {
    const src = await memWith({ 'e': new Uint8Array(0), 'two': new Uint8Array(200) });
    const dst = new MemoryFs('d', 'dst');
    expect((await splitFile({ vfs: src, path: [] }, 'e', { vfs: dst, path: [] }, 100, control(), false)).parts).toEqual(['e.001']);
    expect((await dst.read(['e.001'])).bytes.length).toBe(0);
    expect(dec.decode((await dst.read(['e.crc'])).bytes)).toBe(crcFileText('e', 0, 0));
    expect((await splitFile({ vfs: src, path: [] }, 'two', { vfs: dst, path: [] }, 100, control(), false)).parts).toHaveLength(2);
    const other = new MemoryFs('o', 'o');
    await expect(splitFile({ vfs: src, path: [] }, 'two', { vfs: other, path: [] }, 10, control({ cancelAfter: 3 }), false)).rejects.toBeInstanceOf(CancelError);
    expect(await other.list([])).toEqual([]);
  });

  it('reads a CRC file with lax lines and ignores bad keys', async () => {
    const dst = await memWith({
      'v.001': 'abc',
      'v.crc': 'junk\nFILENAME = real.name \r\nsize=3\ncrc32=zz\nfilename=../x\n',
    });
    expect(await planCombine({ vfs: dst, path: [] }, 'v.001')).toEqual({ name: 'real.name', parts: ['v.001'], size: 3, checked: false });
    void readFileSync;
  });
});

describe('own-format and 7-Zip archives through the back end', () => {
  it('approves the legal statement, asks the password again after a wrong one, and builds the tree', async () => {
    const { fakeBackend } = await import('./fake');
    const { VexArchiveFs } = await import('../../vfs/archives');
    const { DriveFs } = await import('../../vfs/drive');
    let tries = 0;
    const t = fakeBackend((c) => {
      if (c.command === 'vex_legal') return 'Be nice.';
      if (c.command === 'vex_cover') throw 'no cover';
      if (c.command === 'vex_encrypted') return true;
      if (c.command === 'vex_index') {
        if ((c.args as { password?: string }).password !== 'right-one') throw 'VEX_PASSWORD:Wrong password';
        tries++;
        return { entries: [{ name: 'a/b/c.txt', isDir: false, size: 5, mtime: 7 }, { name: 'a', isDir: true, size: 0, mtime: 9 }] };
      }
      if (c.command === 'vex_read') return new Uint8Array([1, 2, 3, 4, 5]);
      return null;
    });
    const asked: [string, boolean][] = [];
    const legal: [string, string, string | null][] = [];
    const answers = ['wrong-one', 'right-one'];
    const fs = await VexArchiveFs.open(new DriveFs('C', t.backend), ['x', 'p.vex'], {
      password: async (n, again) => (asked.push([n, again]), answers.shift() ?? null),
      legal: async (n, text, cover) => (legal.push([n, text, cover]), true),
    });
    expect(legal).toEqual([['p.vex', 'Be nice.', null]]);
    expect(asked).toEqual([
      ['p.vex', false],
      ['p.vex', true],
    ]);
    expect(tries).toBe(1);
    expect(t.named('vex_accept_legal')[0]!.args).toEqual({ drive: 'C', path: ['x', 'p.vex'], text: 'Be nice.' });
    expect(await fs.list([])).toEqual([{ name: 'a', isDir: true, size: 0, mtime: 9 }]);
    expect(await fs.list(['a', 'b'])).toEqual([{ name: 'c.txt', isDir: false, size: 5, mtime: 7 }]);
    expect((await fs.read(['a', 'b', 'c.txt'])).bytes.length).toBe(5);
    expect(t.named('vex_read')[0]!.args).toMatchObject({ name: 'a/b/c.txt', limit: 5, password: 'right-one' });
    expect(fs.namesBelow(['a'], ['b'])).toEqual(['a/b', 'a/b/c.txt']);
    expect(fs.totals()).toEqual({ files: 1, bytes: 5 });
    await expect(fs.write()).rejects.toThrow(/read-only here/);
  });

  it('ends an opening as a cancel when the statement is not approved', async () => {
    const { fakeBackend } = await import('./fake');
    const { VexArchiveFs } = await import('../../vfs/archives');
    const { DriveFs } = await import('../../vfs/drive');
    const t = fakeBackend((c) => (c.command === 'vex_legal' ? 'Terms' : c.command === 'vex_cover' ? 'data:image/png;base64,AA==' : null));
    await expect(VexArchiveFs.open(new DriveFs('C', t.backend), ['p.vex'], { password: async () => null, legal: async () => false })).rejects.toBeInstanceOf(CancelError);
    expect(t.named('vex_index')).toHaveLength(0);
    expect(t.named('vex_accept_legal')).toHaveLength(0);
  });

  it('lists a 7-Zip archive with safe names and asks for a password when it says so', async () => {
    const { fakeBackend } = await import('./fake');
    const { SevenZipFs } = await import('../../vfs/archives');
    const { DriveFs } = await import('../../vfs/drive');
    const t = fakeBackend((c) => {
      if (c.command === 'sz_find') return '/usr/bin/7zz';
      if (c.command === 'sz_list') {
        if (!(c.args as { password?: string }).password) throw 'This archive is password-protected.';
        return [
          { path: 'dir\\file.txt', isDir: false, size: 3, modified: '2024-01-02 03:04:05', encrypted: true },
          { path: '../evil', isDir: false, size: 1, modified: '', encrypted: false },
        ];
      }
      return new Uint8Array([7, 7, 7]);
    });
    const fs = await SevenZipFs.open(new DriveFs('D', t.backend), ['a.7z'], { password: async () => 'pw' });
    expect((await fs.list([])).map((e) => e.name)).toEqual(['dir']);
    expect(await fs.stat(['dir', 'file.txt'])).toMatchObject({ size: 3, mtime: new Date(2024, 0, 2, 3, 4, 5).getTime() });
    expect((await fs.read(['dir', 'file.txt'])).bytes).toEqual(new Uint8Array([7, 7, 7]));
  });
});
