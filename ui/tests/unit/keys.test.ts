import { describe, expect, it } from 'vitest';
import { KeyMap, keyName, normalizeKey, type KeyEventLike } from '../../bridge/kit/keys';

const ev = (key: string, code = '', mods: Partial<KeyEventLike> = {}, altGraph = false): KeyEventLike => ({
  key,
  code,
  ...mods,
  getModifierState: (k) => k === 'AltGraph' && altGraph,
});

describe('keyName', () => {
  const cases: [string, KeyEventLike, string][] = [
    ['Shift+F5', ev('F5', 'F5', { shiftKey: true }), 'Shift+F5'],
    ['Shift+5 types %', ev('%', 'Digit5', { shiftKey: true }), '%'],
    ['Ctrl+Shift+5', ev('%', 'Digit5', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+5'],
    ['Shift+a', ev('A', 'KeyA', { shiftKey: true }), 'A'],
    ['Ctrl+S on another layout', ev('ы', 'KeyS', { ctrlKey: true }), 'Ctrl+S'],
    ['Alt+1', ev('1', 'Digit1', { altKey: true }), 'Alt+1'],
    ['Meta counts as Ctrl', ev('c', 'KeyC', { metaKey: true }), 'Ctrl+C'],
    ['keypad plus', ev('+', 'NumpadAdd'), 'Num+'],
    ['Ctrl keypad plus', ev('+', 'NumpadAdd', { ctrlKey: true }), 'Ctrl+Num+'],
    ['space', ev(' ', 'Space'), 'Space'],
    ['escape', ev('Escape', 'Escape'), 'Esc'],
    ['arrow', ev('ArrowDown', 'ArrowDown', { ctrlKey: true }), 'Ctrl+Down'],
    ['named key keeps its name', ev('PageDown', 'PageDown'), 'PageDown'],
    ['modifier alone', ev('Shift', 'ShiftLeft', { shiftKey: true }), ''],
    ['dead key', ev('Dead', 'Quote'), ''],
    ['AltGr character stays plain', ev('@', 'KeyQ', { ctrlKey: true, altKey: true }, true), '@'],
    ['Ctrl+=', ev('=', 'Equal', { ctrlKey: true }), 'Ctrl+='],
    ['é', ev('é', 'Digit2'), 'é'],
    ['Ctrl+Alt+Shift+Enter', ev('Enter', 'Enter', { ctrlKey: true, altKey: true, shiftKey: true }), 'Ctrl+Alt+Shift+Enter'],
  ];
  it.each(cases)('%s', (_n, e, name) => expect(keyName(e)).toBe(name));
});

describe('normalizeKey', () => {
  it.each([
    ['ctrl+shift+f5', 'Ctrl+Shift+F5'],
    ['Shift+Ctrl+F5', 'Ctrl+Shift+F5'],
    ['CMD+shift+F5', 'Ctrl+Shift+F5'],
    ['alt+pgdn', 'Alt+PageDown'],
    ['Ctrl++', 'Ctrl++'],
    ['ctrl+num+', 'Ctrl+Num+'],
    ['num-', 'Num-'],
    ['escape', 'Esc'],
    ['del', 'Delete'],
    ['ins', 'Insert'],
    ['return', 'Enter'],
    ['ctrl + a', 'Ctrl+A'],
    ['hyper+x', 'X'],
    ['MediaPlay', 'MediaPlay'],
    ['f12', 'F12'],
  ])('%s gives %s', (t, n) => expect(normalizeKey(t)).toBe(n));
});

describe('KeyMap', () => {
  const defaults = { refresh: ['Ctrl+R', 'F5x'], copy: ['F5'], view: ['F3'], x: [] as string[] };
  it('an override takes its keys from every other command', () => {
    const km = new KeyMap(defaults, { x: ['f5'] });
    expect(km.keysFor('copy')).toEqual([]);
    expect(km.commandFor('F5')).toBe('x');
    expect(km.keysFor('x')).toEqual(['F5']);
    expect(km.keysFor('view')).toEqual(['F3']);
  });
  it('overrides of unknown commands change nothing', () => {
    const km = new KeyMap(defaults, { nope: ['F3'] });
    expect(km.commandFor('F3')).toBe('view');
    expect(km.all()).toEqual({ refresh: ['Ctrl+R', 'F5x'], copy: ['F5'], view: ['F3'], x: [] });
    expect(km.keysFor('unknown')).toEqual([]);
  });
  it('a key bound twice belongs to the later command', () => {
    const km = new KeyMap({ a: ['F2'], b: ['f2'] });
    expect(km.commandFor('F2')).toBe('b');
  });
});
