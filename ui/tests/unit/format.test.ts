import { describe, expect, it } from 'vitest';
import {
  baseName,
  extensionOf,
  formatCount,
  formatDate,
  formatDuration,
  formatPercent,
  formatSize,
  instantQuery,
  nameFilter,
  parseDateText,
  toHex,
  wildcardRegex,
} from '../../bridge/kit/format';

describe('formats', () => {
  it.each([
    [0, '0 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.00 KB'],
    [1536, '1.50 KB'],
    [10240, '10.0 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.00 MB'],
    [123456789, '118 MB'],
    [1024 ** 4, '1.00 TB'],
    [1024 ** 5, '1024 TB'],
  ])('formatSize(%d) = %s', (n, s) => expect(formatSize(n)).toBe(s));

  it.each([
    [1234567, '1 234 567'],
    [12, '12'],
    [1234.5, '1 234.5'],
  ])('formatCount(%d) = %s', (n, s) => expect(formatCount(n)).toBe(s));

  // Whole numbers are grouped without the number formatter: the same text as the formatter's
  // at every length, sign and edge, and what it alone handles still goes to it.
  it('formatCount writes what the en-US formatter writes', () => {
    const intl = new Intl.NumberFormat('en-US', { maximumFractionDigits: 20 });
    const cases = [0, -0, 1, -1, 7, 99, 100, 999, 1000, -1000, 9999, 10000, 65535, 99999, 100000, 123456, 999999, 1000000];
    for (let d = 1; d <= 16; d++) cases.push(10 ** d - 1, 10 ** d, -(10 ** d) + 1, -(10 ** d));
    cases.push(Number.MAX_SAFE_INTEGER, -Number.MAX_SAFE_INTEGER, 2 ** 53, 2 ** 64, 1e21, 0.5, -0.25, 1234.5678, 1e-7, NaN, Infinity, -Infinity);
    for (let i = 0; i < 2000; i++) cases.push(Math.floor((Math.random() - 0.5) * 2 ** (1 + (i % 53))));
    for (const n of cases) expect(formatCount(n, false), String(n)).toBe(intl.format(n).replace(/,/g, ' '));
  });

  it.each([
    [75, '1:15'],
    [3725, '1:02:05'],
    [0, '0:00'],
    [59.6, '1:00'],
  ])('formatDuration(%d) = %s', (n, s) => expect(formatDuration(n)).toBe(s));

  it.each([
    [0, '0%'],
    [0.004, '<1%'],
    [0.29, '29%'],
    [0.999, '99%'],
    [1, '100%'],
  ])('formatPercent(%d) = %s', (n, s) => expect(formatPercent(n)).toBe(s));

  it('formatDate', () => {
    expect(formatDate(0)).toBe('');
    expect(formatDate(undefined)).toBe('');
    expect(formatDate(new Date(2024, 4, 17, 14, 30, 59).getTime())).toBe('2024-05-17  14:30');
    expect(formatDate(new Date(1960, 0, 2, 3, 4).getTime())).toBe('1960-01-02  03:04');
  });

  it('toHex', () => expect(toHex(new Uint8Array([0, 15, 255]))).toBe('000fff'));
});

describe('names', () => {
  it.each([
    ['Photo.JPG', 'jpg', 'Photo'],
    ['.bashrc', '', '.bashrc'],
    ['archive.tar.gz', 'gz', 'archive.tar'],
    ['README', '', 'README'],
    ['.gitignore', '', '.gitignore'],
    ['ends.', '', 'ends'],
  ])('%s', (name, ext, base) => {
    expect(extensionOf(name)).toBe(ext);
    expect(baseName(name)).toBe(base);
  });

  const wild: [string, string, boolean][] = [
    ['', 'anything.at.all', true],
    ['*.TXT', 'notes.txt', true],
    ['*.jpg *.png', 'a.png', true],
    ['*.jpg;*.png', 'a.gif', false],
    ['a?c', 'abc', true],
    ['a?c', 'abbc', false],
    ['(x).txt', '(x).txt', true],
    ['a+b', 'aab', false],
  ];
  it.each(wild)('wildcardRegex(%j) on %s', (p, n, ok) => expect(wildcardRegex(p).test(n)).toBe(ok));

  const filt: [string, string, boolean][] = [
    ['rep', 'Report.pdf', true],
    ['rep', 'prep.txt', true],
    ['rep*', 'prep.txt', false],
    ['rep*', 'Report.pdf', true],
    [';', 'x', true],
    ['a;b', 'xbx', true],
    ['a;b', 'xyz', false],
    ['', 'x', true],
  ];
  it.each(filt)('nameFilter(%j) on %s', (p, n, ok) => expect(nameFilter(p)(n)).toBe(ok));

  it('instantQuery', () => {
    expect(instantQuery('  ')).toBeNull();
    expect(instantQuery('red big balloon')).toEqual({ pattern: '*balloon*', words: ['red', 'big', 'balloon'] });
    expect(instantQuery('*.md')).toEqual({ pattern: '*.md', words: [] });
    expect(instantQuery('ab cd')).toEqual({ pattern: '*ab*', words: ['ab', 'cd'] });
  });

  it('parseDateText', () => {
    const now = new Date(2024, 5, 10, 12, 0, 0).getTime();
    expect(parseDateText('', now)).toBeNull();
    expect(parseDateText('2024-02-30', now)).toBe(new Date(2024, 2, 1).getTime());
    expect(parseDateText('2024-5-7 9:05', now)).toBe(new Date(2024, 4, 7, 9, 5).getTime());
    expect(parseDateText('2024-05-07T09:05:30', now)).toBe(new Date(2024, 4, 7, 9, 5, 30).getTime());
    expect(parseDateText('25:00', now)).toBe(new Date(2024, 5, 11, 1, 0).getTime());
    expect(parseDateText('7:30', now)).toBe(new Date(2024, 5, 10, 7, 30).getTime());
    expect(parseDateText('yesterday', now)).toBeNull();
  });
});
