import { describe, expect, it } from 'vitest';
import { validName } from '../../bridge/kit/names';
import { baseSelection, clampIndex, filterItems, moveHighlight } from '../../bridge/kit/picker';

describe('validName', () => {
  const cases: [string, boolean, string | null][] = [
    ['', false, 'Invalid name.'],
    ['..', false, 'Invalid name.'],
    ['a/b', false, 'Names cannot contain / or \\.'],
    ['a\\b', false, 'Names cannot contain / or \\.'],
    ['a:b', false, null],
    ['con', false, null],
    [' ', false, null],
    ['a:b', true, 'Names cannot contain \\ / : * ? " < > |'],
    ['tab\there', true, 'Names cannot contain \\ / : * ? " < > |'],
    [' ', true, 'Names cannot end with a dot or a space.'],
    ['name.', true, 'Names cannot end with a dot or a space.'],
    ['con', true, '"con" is a name Windows reserves for a device.'],
    ['COM1.txt', true, '"COM1.txt" is a name Windows reserves for a device.'],
    ['lpt²', true, '"lpt²" is a name Windows reserves for a device.'],
    ['console', true, null],
    ['report.pdf', true, null],
  ];
  it.each(cases)('%j (windows rules %s)', (name, win, msg) => expect(validName(name, win)).toBe(msg));
});

describe('picker rules', () => {
  const items = [
    { label: 'Report', hint: 'PDF document', value: 1 },
    { label: 'photo.pdf', value: 2 },
    { label: 'notes', hint: 'text', value: 3 },
  ];
  it('filters on label and hint, ignoring case', () => {
    expect(filterItems(items, ' pdf ').map((i) => i.value)).toEqual([1, 2]);
    expect(filterItems(items, '').map((i) => i.value)).toEqual([1, 2, 3]);
    expect(filterItems(items, 'zzz')).toEqual([]);
  });
  it.each([
    [0, 5, 'pagedown', 4],
    [4, 5, 'pagedown', 4],
    [4, 5, 'down', 0],
    [0, 5, 'up', 4],
    [3, 20, 'pageup', 0],
    [12, 20, 'pageup', 4],
    [7, 20, 'last', 19],
    [7, 20, 'first', 0],
    [0, 0, 'down', 0],
  ] as const)('from %d of %d, %s goes to %d', (cur, n, move, to) => expect(moveHighlight(cur, n, move)).toBe(to));
  it('clamps and selects the base name', () => {
    expect(clampIndex(9, 3)).toBe(2);
    expect(clampIndex(-1, 3)).toBe(0);
    expect(baseSelection('report.final.pdf')).toEqual([0, 12]);
    expect(baseSelection('.bashrc')).toEqual([0, 7]);
    expect(baseSelection('plain')).toEqual([0, 5]);
  });
});
