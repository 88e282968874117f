import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  IMAGE_DEFAULTS,
  canvasSize,
  exifDateMs,
  exifTakenDate,
  foreignClashes,
  isPicture,
  normaliseImageOptions,
  outputName,
  outputType,
  planTargets,
  scaledSize,
  type ImageToolOptions,
} from '../../tools/images/logic';
import { haveProgram, run, scratch } from './oracle';

const opts = (o: Partial<ImageToolOptions> = {}) => ({ ...IMAGE_DEFAULTS, ...o });

describe('output type and name', () => {
  it.each<[ImageToolOptions['format'], string, string | null]>([
    ['keep', 'a.jpg', 'image/jpeg'],
    ['keep', 'a.JPEG', 'image/jpeg'],
    ['keep', 'a.png', 'image/png'],
    ['keep', 'a.webp', 'image/webp'],
    ['keep', 'a.gif', null],
    ['keep', 'a.tiff', null],
    ['jpeg', 'a.png', 'image/jpeg'],
    ['webp', 'a.gif', 'image/webp'],
    ['png', 'a.jpg', 'image/png'],
  ])('outputType(%s, %s) is %s', (format, name, want) => {
    expect(outputType(format, name)).toBe(want);
  });

  it.each<[string, Partial<ImageToolOptions>, string]>([
    ['photo.jpg', {}, 'photo-web.jpg'],
    ['photo.jpg', { format: 'webp' }, 'photo-web.webp'],
    ['photo.jpeg', {}, 'photo-web.jpg'],
    ['anim.gif', {}, 'anim-web.png'],
    ['scan.bmp', {}, 'scan-web.png'],
    ['scan.tif', { suffix: '' }, 'scan.png'],
    ['pic.avif', {}, 'pic-web.png'],
    ['photo.jpg', { suffix: '' }, 'photo.jpg'],
    ['photo.jpg', { suffix: '', format: 'png' }, 'photo.png'],
    ['.hidden.png', {}, '.hidden-web.png'],
    ['.png', {}, '.png-web.png'],
    ['a.b.c.png', { suffix: '_s' }, 'a.b.c_s.png'],
  ])('outputName(%s, %j) is %s', (name, o, want) => {
    expect(outputName(name, opts(o))).toBe(want);
  });

  it('picture names', () => {
    expect(['a.JPG', 'b.tiff', 'c.avif'].every(isPicture)).toBe(true);
    expect(['a.txt', 'jpg', 'sub/a.jpg'].some(isPicture)).toBe(false);
  });
});

describe('the plan of target names', () => {
  it('two pictures aiming at one name get free names', () => {
    const plan = planTargets(['shot.gif', 'shot.bmp', 'shot.tif'], opts(), new Set(['shot.gif', 'shot.bmp', 'shot.tif']), 'replace');
    expect(plan.map((p) => p.target)).toEqual(['shot-web.png', 'shot-web (1).png', 'shot-web (2).png']);
  });

  it('a file that is none of the sources: replaced, kept beside, or the picture skipped', () => {
    const existing = new Set(['a.jpg', 'a-web.jpg', 'a-web (1).jpg', 'b.jpg']);
    expect(foreignClashes(['a.jpg', 'b.jpg'], opts(), existing)).toEqual(['a-web.jpg']);
    expect(planTargets(['a.jpg', 'b.jpg'], opts(), existing, 'replace').map((p) => p.target)).toEqual(['a-web.jpg', 'b-web.jpg']);
    expect(planTargets(['a.jpg', 'b.jpg'], opts(), existing, 'keep').map((p) => p.target)).toEqual(['a-web (2).jpg', 'b-web.jpg']);
    expect(planTargets(['a.jpg', 'b.jpg'], opts(), existing, 'skip').map((p) => p.target)).toEqual([null, 'b-web.jpg']);
  });

  it('the original is replaced only with an empty suffix and the format kept; another source is never written over', () => {
    const plan = planTargets(['a.png', 'a.gif', 'c.jpg'], opts({ suffix: '' }), new Set(['a.png', 'a.gif', 'c.jpg']), 'replace');
    expect(plan).toEqual([
      { source: 'a.png', target: 'a.png', replacesSource: true },
      { source: 'a.gif', target: 'a (1).png', replacesSource: false },
      { source: 'c.jpg', target: 'c.jpg', replacesSource: true },
    ]);
    const webp = planTargets(['c.jpg'], opts({ suffix: '', format: 'webp' }), new Set(['c.jpg']), 'replace');
    expect(webp).toEqual([{ source: 'c.jpg', target: 'c.webp', replacesSource: false }]);
  });
});

describe('size, rotation and options', () => {
  it.each([
    [4000, 3000, 1600, 0, 1600, 1200],
    [4000, 3000, 1600, 90, 1200, 1600],
    [3000, 4000, 1600, 270, 1600, 1200],
    [800, 600, 1600, 0, 800, 600],
    [800, 600, 0, 180, 800, 600],
    [10000, 3, 100, 0, 100, 1],
  ])('%i×%i at most %i turned %i° is %i×%i', (w, h, max, rot, cw, ch) => {
    const s = scaledSize(w, h, max);
    expect(canvasSize(s.w, s.h, rot)).toEqual({ w: cw, h: ch });
  });

  it.each<[Record<string, unknown>, Partial<ImageToolOptions>]>([
    [{ quality: 0 }, { quality: 85 }],
    [{ quality: '' }, { quality: 85 }],
    [{ quality: 150 }, { quality: 100 }],
    [{ quality: -3 }, { quality: 1 }],
    [{ quality: 72.6 }, { quality: 73 }],
    [{ maxSide: -5 }, { maxSide: 0 }],
    [{ maxSide: '' }, { maxSide: 0 }],
    [{ maxSide: 1599.5 }, { maxSide: 1600 }],
    [{ rotate: '90' }, { rotate: 90 }],
    [{ rotate: 45 }, { rotate: 0 }],
    [{ format: 'tiff' }, { format: 'keep' }],
    [{ suffix: '' }, { suffix: '' }],
    [{ flipH: 'yes' }, { flipH: false }],
  ])('normalise %j', (input, want) => {
    expect(normaliseImageOptions({ ...IMAGE_DEFAULTS, ...input })).toMatchObject(want);
  });
});

// --- EXIF ----------------------------------------------------------------------------------

function jpegWithTiff(tiff: number[]): Uint8Array {
  const exif = [0x45, 0x78, 0x69, 0x66, 0, 0, ...tiff];
  const len = exif.length + 2;
  return new Uint8Array([0xff, 0xd8, 0xff, 0xe1, len >> 8, len & 0xff, ...exif, 0xff, 0xd9]);
}

const le16 = (v: number) => [v & 0xff, v >> 8];
const le32 = (v: number) => [v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, v >>> 24];

describe('exifTakenDate against exiftool', () => {
  const CASES: [string, string[]][] = [
    ['DateTimeOriginal only, little-endian', ['-ExifByteOrder=Little-endian', '-DateTimeOriginal=2021:03:04 05:06:07']],
    ['DateTimeOriginal only, big-endian', ['-ExifByteOrder=Big-endian', '-DateTimeOriginal=2019:12:31 23:59:58']],
    ['DateTime only', ['-ExifByteOrder=Little-endian', '-ModifyDate=2020:02:29 12:00:01']],
    ['both: the original wins', ['-ExifByteOrder=Big-endian', '-ModifyDate=2001:01:01 01:01:01', '-DateTimeOriginal=2002:02:02 02:02:02']],
  ];

  it.each(CASES)('%s', (_, args) => {
    if (!haveProgram('convert', 'imagemagick') || !haveProgram('exiftool', 'libimage-exiftool-perl')) return;
    const dir = scratch();
    const f = join(dir, 'p.jpg');
    run('convert', ['-size', '64x48', 'gradient:red-blue', f]);
    // One exiftool start writes the dates, then reads them back as it sees them.
    const read = run('exiftool', ['-q', '-overwrite_original', ...args, f, '-execute', '-s3', '-f', '-DateTimeOriginal', '-ModifyDate', f]);
    const [original, modify] = read.trim().split('\n') as [string, string];
    const bytes = new Uint8Array(readFileSync(f));
    const want = exifDateMs(original) ?? exifDateMs(modify);
    expect(want).not.toBeNull();
    expect(exifTakenDate(bytes)).toBe(want);
    // Every cut of the file gives a date it holds or none, and never throws (a cut through
    // the Exif IFD falls back to the date of IFD0).
    const held = [want, exifDateMs(modify)];
    for (let n = 0; n < Math.min(bytes.length, 600); n++) {
      const got = exifTakenDate(bytes.subarray(0, n));
      expect(got === null || held.includes(got)).toBe(true);
    }
    // Two peer programs start per case; a loaded machine needs more than the default time.
  }, 30_000);

  it('a JPEG without EXIF, and data that is no JPEG, give none', () => {
    expect(exifTakenDate(new Uint8Array([0xff, 0xd8, 0xff, 0xd9, 0, 0, 0, 0, 0, 0, 0, 0]))).toBeNull();
    expect(exifTakenDate(new TextEncoder().encode('not a picture at all'))).toBeNull();
  });

  it('self-pointing and looping IFDs, huge counts and offsets past the end give none', () => {
    const date = [...new TextEncoder().encode('2021:03:04 05:06:07'), 0];
    // IFD0 at 8 whose Exif pointer is IFD0 itself.
    const selfPointing = jpegWithTiff([0x49, 0x49, 42, 0, ...le32(8), ...le16(1), ...le16(34665), ...le16(4), ...le32(1), ...le32(8), ...le32(0)]);
    expect(exifTakenDate(selfPointing)).toBeNull();
    // An entry count far beyond the data.
    expect(exifTakenDate(jpegWithTiff([0x49, 0x49, 42, 0, ...le32(8), ...le16(0xffff), 0, 0]))).toBeNull();
    // A date whose offset runs past the block.
    const past = jpegWithTiff([0x49, 0x49, 42, 0, ...le32(8), ...le16(1), ...le16(306), ...le16(2), ...le32(20), ...le32(4000), ...le32(0)]);
    expect(exifTakenDate(past)).toBeNull();
    // The same date inside the block is read.
    const inside = jpegWithTiff([0x49, 0x49, 42, 0, ...le32(8), ...le16(1), ...le16(306), ...le16(2), ...le32(20), ...le32(26), ...le32(0), ...date]);
    expect(exifTakenDate(inside)).toBe(new Date(2021, 2, 4, 5, 6, 7).getTime());
    // A segment length below 2 ends the scan.
    expect(exifTakenDate(new Uint8Array([0xff, 0xd8, 0xff, 0xe0, 0, 1, 0, 0, 0, 0, 0, 0, 0]))).toBeNull();
  });

  it.each([
    ['2024:05:17 14:30:00', new Date(2024, 4, 17, 14, 30, 0).getTime()],
    ['2024:05:17T14:30:00', new Date(2024, 4, 17, 14, 30, 0).getTime()],
    ['2024:13:17 14:30:00', null],
    ['2024:05:00 14:30:00', null],
    ['0000:00:00 00:00:00', null],
    ['    :  :     :  :  ', null],
  ])('the date text %j', (text, want) => {
    expect(exifDateMs(text)).toBe(want);
  });
});
