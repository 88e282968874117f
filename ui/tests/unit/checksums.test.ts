import { describe, expect, it } from 'vitest';
import { readFileSync, unlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  Crc32,
  Md5,
  crc32Hex,
  failLine,
  hashWindowText,
  joinCrLf,
  listedPath,
  md5Hex,
  parseChecksumLine,
  parseChecksumText,
  sumLine,
  verifyEntries,
  verifyText,
  type SumKind,
} from '../../tools/checksums/digest';
import { checksumOf } from '../../tools/checksums/sums';
import { PAGE_HASH_LIMIT } from '../../tools/checksums/digest';
import { fileObject, type FileObject, type FsEntry, type Path } from '../../vfs/vfs';
import { haveProgram, run, scratch } from './oracle';

// Bytes that are the same on every run and not a simple pattern.
function bytes(n: number, seed = 1): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed * 2654435761;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

const SIZES = [0, 1, 63, 64, 65_535, 1024 * 1024 + 1];

describe('md5Hex and crc32Hex against md5sum and rhash', () => {
  it('known vectors of RFC 1321 and the empty CRC', () => {
    const t = (s: string) => new TextEncoder().encode(s);
    expect(md5Hex(t(''))).toBe('d41d8cd98f00b204e9800998ecf8427e');
    expect(md5Hex(t('abc'))).toBe('900150983cd24fb0d6963f7d28e17f72');
    expect(md5Hex(t('12345678901234567890123456789012345678901234567890123456789012345678901234567890'))).toBe('57edf4a22be3c955ac49da2e2107b67a');
    expect(crc32Hex(t(''))).toBe('00000000');
    expect(crc32Hex(t('123456789'))).toBe('CBF43926');
  });

  it.each(SIZES)('%i bytes', (n) => {
    if (!haveProgram('md5sum', 'coreutils') || !haveProgram('rhash', 'rhash')) return;
    const data = bytes(n, n + 7);
    expect(md5Hex(data)).toBe(run('md5sum', ['-'], { input: data }).split(' ')[0]);
    const crcLine = run('rhash', ['--crc32', '-'], { input: data }).split('\n').find((l) => l.startsWith('(stdin)'))!;
    expect(crc32Hex(data)).toBe(crcLine.split(' ').pop());
  });

  it('fed in uneven slices, the running sums equal the one-shot ones', () => {
    const data = bytes(200_003, 3);
    const md5 = new Md5();
    const crc = new Crc32();
    for (let at = 0, step = 1; at < data.length; at += step, step = (step * 7 + 3) % 9000) {
      md5.update(data.subarray(at, at + step));
      crc.update(data.subarray(at, at + step));
    }
    expect(md5.hex()).toBe(md5Hex(data));
    expect(crc.hex()).toBe(crc32Hex(data));
  });
});

describe('parseChecksumLine', () => {
  const H = '0123456789abcdef0123456789abcdef';
  it.each<[string, string, SumKind, { name: string; expect: string } | null]>([
    ['md5 text mode', `${H}  file.bin`, 'md5', { name: 'file.bin', expect: H }],
    ['md5 binary mode', `${H} *file.bin`, 'md5', { name: 'file.bin', expect: H }],
    ['md5 upper-case digits', `${H.toUpperCase()} *a.txt`, 'md5', { name: 'a.txt', expect: H }],
    ['md5 name ending in a blank and 8 hex digits', `${H} *disk deadbeef`, 'md5', { name: 'disk deadbeef', expect: H }],
    ['sfv name with blanks', 'my holiday photo.jpg 352441C2', 'crc32', { name: 'my holiday photo.jpg', expect: '352441C2' }],
    ['sfv lower-case digits and a tab', 'a b.txt\t352441c2', 'crc32', { name: 'a b.txt', expect: '352441C2' }],
    ['sfv line in an md5 file falls back', 'a.txt 352441C2', 'md5', { name: 'a.txt', expect: '352441C2' }],
    ['comment ;', '; a.txt: Not found', 'md5', null],
    ['comment #', '# made by hand', 'crc32', null],
    ['blank line', '   ', 'md5', null],
    ['digits alone', 'deadbeef', 'crc32', null],
    ['md5 without a name', `${H}  `, 'md5', null],
    ['traversal name is still parsed (refused when verified)', `${H} *../../etc/passwd`, 'md5', { name: '../../etc/passwd', expect: H }],
  ])('%s', (_, line, kind, want) => {
    expect(parseChecksumLine(line, kind)).toEqual(want);
  });

  it('a text with CR LF lines and comments gives its entries in order', () => {
    const text = `; header\r\n${H} *a\r\n\r\n# x\r\n${H}  b c\r\n`;
    expect(parseChecksumText(text, 'md5')).toEqual([
      { name: 'a', expect: H },
      { name: 'b c', expect: H },
    ]);
  });

  it.each<[string, string[] | null]>([
    ['a.txt', ['a.txt']],
    ['sub/b.txt', ['sub', 'b.txt']],
    ['', null],
    ['/etc/passwd', null],
    ['../x', null],
    ['a/./b', null],
    ['a/../../b', null],
    ['a//b', null],
    ['C:\\x', null],
    ['..\\x', null],
  ])('listedPath(%j)', (name, want) => {
    expect(listedPath(name)).toEqual(want);
  });
});

// The page's checksum of a file in a scratch folder, as the verification asks for it.
function diskSum(dir: string) {
  return async (parts: string[], kind: SumKind) => {
    const data = new Uint8Array(readFileSync(join(dir, ...parts)));
    return kind === 'md5' ? md5Hex(data) : crc32Hex(data);
  };
}

function deps(dir: string) {
  return {
    checksum: diskSum(dir),
    cancelled: () => false,
    progress: () => {},
    isCancel: () => false,
    errorText: (e: unknown) => ((e as { code?: string }).code === 'ENOENT' ? 'Not found' : String(e)),
    invalidName: 'Invalid name',
  };
}

describe('checksum files against md5sum -c and rhash -c', () => {
  const FILES: [string, number][] = [
    ['empty.bin', 0],
    ['one byte', 1],
    ['holiday photo 2024.jpg', 70_001],
    ['ends in hex 0badf00d', 64],
  ];

  function fill(dir: string): void {
    FILES.forEach(([n, size], i) => writeFileSync(join(dir, n), bytes(size, i + 11)));
  }

  it.each<SumKind>(['md5', 'crc32'])('a %s list the page writes passes the peers', (kind) => {
    if (!haveProgram('md5sum', 'coreutils') || !haveProgram('rhash', 'rhash')) return;
    const dir = scratch();
    fill(dir);
    const lines = FILES.map(([n]) => {
      const data = new Uint8Array(readFileSync(join(dir, n)));
      return sumLine(kind, n, kind === 'md5' ? md5Hex(data) : crc32Hex(data));
    });
    const list = kind === 'md5' ? 'all.md5' : 'all.sfv';
    writeFileSync(join(dir, list), joinCrLf(lines));
    if (kind === 'md5') expect(run('md5sum', ['--strict', '-c', list], { cwd: dir })).toMatch(/: OK/);
    const out = run('rhash', ['--skip-ok', '-c', list], { cwd: dir });
    expect(out).toMatch(/Everything OK/);
  }, 20_000);

  it('lists made by md5sum, md5sum -b and rhash --sfv verify in the page; a gone, a changed and a hostile name are reported', async () => {
    if (!haveProgram('md5sum', 'coreutils') || !haveProgram('rhash', 'rhash')) return;
    const dir = scratch();
    fill(dir);
    const names = FILES.map(([n]) => n);
    const made: [string, SumKind][] = [
      [run('md5sum', names, { cwd: dir }), 'md5'],
      [run('md5sum', ['-b', ...names], { cwd: dir }), 'md5'],
      [run('rhash', ['--sfv', ...names], { cwd: dir }), 'crc32'],
    ];
    for (const [text, kind] of made) {
      const entries = parseChecksumText(text, kind);
      expect(entries.map((e) => e.name)).toEqual(names);
      const r = await verifyEntries(entries, kind, deps(dir));
      expect(r).toEqual({ ok: names, different: [], missing: [], stopped: false });
    }
    const md5List = made[1]![0] + '0123456789abcdef0123456789abcdef *../outside.txt\n';
    writeFileSync(join(dir, 'one byte'), 'changed');
    unlinkSync(join(dir, 'empty.bin'));
    const r = await verifyEntries(parseChecksumText(md5List, 'md5'), 'md5', deps(dir));
    expect(r.ok).toEqual(['holiday photo 2024.jpg', 'ends in hex 0badf00d']);
    expect(r.different).toEqual(['one byte']);
    expect(r.missing).toEqual(['empty.bin — Not found', '../outside.txt — Invalid name']);
  }, 20_000);

  it('a failure line of a list the page made is skipped and the rest verifies; a stop keeps what was checked', async () => {
    const dir = scratch();
    fill(dir);
    const a = md5Hex(new Uint8Array(readFileSync(join(dir, 'one byte'))));
    const text = joinCrLf([failLine('locked.bin', 'Access denied'), sumLine('md5', 'one byte', a), sumLine('md5', 'empty.bin', md5Hex(new Uint8Array()))]);
    const entries = parseChecksumText(text, 'md5');
    expect(entries.map((e) => e.name)).toEqual(['one byte', 'empty.bin']);
    let calls = 0;
    const r = await verifyEntries(entries, 'md5', { ...deps(dir), cancelled: () => calls++ > 0 });
    expect(r).toEqual({ ok: ['one byte'], different: [], missing: [], stopped: true });
    expect(verifyText(r, { ok: 'OK:', different: 'Different:', missing: 'Missing:', none: 'none' })).toBe('OK:\n  one byte\n\nDifferent:\nnone\n\nMissing:\nnone');
  });
});

describe('the Checksums window', () => {
  it('of an empty file: the standard empty digests, CRC-32 as eight zeros, BLAKE3 only when given', () => {
    const empty = new Uint8Array();
    const set = { md5: md5Hex(empty), sha1: 'da39a3ee5e6b4b0d3255bfef95601890afd80709', sha256: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855', crc32: crc32Hex(empty) };
    expect(hashWindowText('e', set).split('\n')).toEqual([
      'e',
      '',
      'MD5     d41d8cd98f00b204e9800998ecf8427e',
      'SHA-1   da39a3ee5e6b4b0d3255bfef95601890afd80709',
      'SHA-256 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855',
      'CRC-32  00000000',
    ]);
    expect(hashWindowText('e', { ...set, blake3: 'af13' }).split('\n')[5]).toBe('BLAKE3  af13');
  });
});

describe('checksumOf off the drives', () => {
  const data = bytes(20 * 1024 * 1024 + 5, 9);
  const base = {
    id: 'x',
    label: 'x',
    list: async () => [],
    stat: async (): Promise<FsEntry | null> => ({ name: 'f', isDir: false, size: data.length, mtime: 0 }),
    write: async () => {},
    mkdir: async () => {},
    remove: async () => {},
    rename: async () => false,
  };

  it('ranged slices where the file system reads them: the file is never read whole', async () => {
    const slices: number[] = [];
    const vfs = {
      ...base,
      read: async (): Promise<FileObject> => {
        throw new Error('read whole');
      },
      readRange: async (_: Path, at: number, n: number) => {
        slices.push(n);
        return data.subarray(at, at + n);
      },
    };
    expect(await checksumOf(vfs, ['f'], 'md5', () => false)).toBe(md5Hex(data));
    expect(await checksumOf(vfs, ['f'], 'crc32', () => false)).toBe(crc32Hex(data));
    expect(Math.max(...slices)).toBe(8 * 1024 * 1024);
  }, 60_000);

  it('without ranged reads a file above 1 GiB is refused unread; a gone file is Not found; a cancel stops', async () => {
    let reads = 0;
    const big = {
      ...base,
      stat: async () => ({ name: 'f', isDir: false, size: PAGE_HASH_LIMIT + 1, mtime: 0 }),
      read: async (): Promise<FileObject> => {
        reads++;
        return fileObject('f', new Uint8Array(), 0);
      },
    };
    await expect(checksumOf(big, ['f'], 'md5', () => false)).rejects.toThrow('File is too large to hash in the browser.');
    expect(reads).toBe(0);
    await expect(checksumOf({ ...big, stat: async () => null }, ['f'], 'md5', () => false)).rejects.toThrow('Not found');
    const ranged = { ...base, read: big.read, readRange: async (_: Path, at: number, n: number) => data.subarray(at, at + n) };
    await expect(checksumOf(ranged, ['f'], 'md5', () => true)).rejects.toThrow('Cancelled');
  });

  it('a file system with its own hash answers its md5 or crc32 field', async () => {
    const vfs = { ...base, read: base.write as never, hash: async () => ({ md5: 'aa', crc32: 'BB', sha256: 'cc', sha1: 'dd', blake3: 'ee', size: 1 }) };
    expect(await checksumOf(vfs, ['f'], 'md5', () => false)).toBe('aa');
    expect(await checksumOf(vfs, ['f'], 'crc32', () => false)).toBe('BB');
  });
});
