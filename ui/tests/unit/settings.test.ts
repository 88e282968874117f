import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import {
  SETTING_DEFAULTS,
  cleanCollections,
  cleanFolderViews,
  cleanWorkspaces,
  pushHistory,
  readAutoRefreshSecs,
  readDefault,
  readRecord,
  readSetting,
  readVexLevel,
  readWipePasses,
  readZoom,
  resetSettings,
  setSettingsStore,
  Settings,
  writeSetting,
} from '../../bridge/settings/settings';
import { MemoryStore } from './fake';

let store: MemoryStore;
beforeEach(() => {
  store = new MemoryStore();
  setSettingsStore(store);
});
afterEach(() => setSettingsStore(null));

const raw = (key: string, text: string) => store.map.set('tarnwickbole.' + key, text);

describe('settings store', () => {
  it('stores JSON under the prefix and reads it back', () => {
    writeSetting('showHidden', true);
    writeSetting('split.size', '104857600');
    expect(store.map.get('tarnwickbole.showHidden')).toBe('true');
    expect(store.map.get('tarnwickbole.split.size')).toBe('"104857600"');
    expect(readSetting('showHidden', false)).toBe(true);
  });

  it.each([
    ['absent', null, 'def'],
    ['not JSON', '{oops', 'def'],
    ['JSON null', 'null', null],
    ['a number', '3', 3],
  ])('%s reads as expected', (_n, text, expected) => {
    if (text !== null) raw('k', text);
    expect(readSetting('k', 'def')).toBe(expected);
  });

  it('a broken store reads defaults and ignores writes', () => {
    store.broken = true;
    expect(readSetting('zoom', 1)).toBe(1);
    expect(() => writeSetting('zoom', 2)).not.toThrow();
  });

  it('reset removes only our keys', () => {
    writeSetting('lang', 'de');
    writeSetting('session', null);
    store.map.set('other.key', '1');
    resetSettings();
    expect([...store.map.keys()]).toEqual(['other.key']);
  });

  it('a stored session of null stays null', () => {
    raw('session', 'null');
    expect(readDefault('session')).toBeNull();
    expect(readDefault('panels')).toEqual({});
  });
});

describe('settings over their own stores', () => {
  it('two instances side by side read, write and reset only their own store', () => {
    const a = new MemoryStore();
    const b = new MemoryStore();
    const sa = new Settings(() => a);
    const sb = new Settings(() => b);
    sa.write('lang', 'de');
    sb.write('lang', 'ja');
    sa.write('zoom', 2);
    expect([sa.read('lang', ''), sb.read('lang', ''), sb.read('zoom', 1)]).toEqual(['de', 'ja', 1]);
    expect(readZoom(sa)).toBe(2);
    sb.remove('lang');
    expect([sa.read('lang', ''), sb.read('lang', '')]).toEqual(['de', '']);
    b.map.set('other.key', '1');
    sb.write('skin', 'nord');
    sb.reset();
    expect([...b.map.keys()]).toEqual(['other.key']);
    expect([...a.map.keys()]).toEqual(['tarnwickbole.lang', 'tarnwickbole.zoom']);
    // Neither touched the page's own settings.
    expect(store.map.size).toBe(0);
  });
});

describe('cleaned and clamped keys', () => {
  it.each([
    ['10', 3],
    ['0', 1],
    ['"2"', 1],
    ['0.1', 0.25],
    ['1.5', 1.5],
  ])('zoom stored as %s reads %d', (text, v) => {
    raw('zoom', text);
    expect(readZoom()).toBe(v);
  });

  it.each([
    ['-5', 0],
    ['"x"', 0],
    ['30', 30],
  ])('autoRefreshSecs %s reads %d', (text, v) => {
    raw('autoRefreshSecs', text);
    expect(readAutoRefreshSecs()).toBe(v);
  });
  it('autoRefreshSecs default is 2', () => expect(readAutoRefreshSecs()).toBe(2));

  it.each([
    ['9', 7],
    ['0', 1],
    ['3', 3],
  ])('wipePasses %s gives %d', (text, v) => {
    raw('wipePasses', text);
    expect(readWipePasses()).toBe(v);
  });

  it.each([
    ['"9"', '5'],
    ['"0"', '0'],
    ['3', '5'],
  ])('vexLevel %s preselects %s', (text, v) => {
    raw('vexLevel', text);
    expect(readVexLevel()).toBe(v);
  });

  it('records lay stored values over defaults', () => {
    raw('syncLast', '{"mirror":true}');
    expect(readRecord('syncLast', { subdirs: true, mirror: false })).toEqual({ subdirs: true, mirror: true });
    raw('syncLast', '[1]');
    expect(readRecord('syncLast', { subdirs: true })).toEqual({ subdirs: true });
  });

  it('folder views drop malformed rules', () => {
    expect(
      cleanFolderViews([
        { pattern: '*/Photos', view: 'thumbs' },
        { pattern: '', view: 'list' },
        { pattern: 'x' },
        { pattern: 'y', view: 'grid', sort: 'size', asc: 'no' },
        { pattern: 'z', asc: false },
        'junk',
      ]),
    ).toEqual([
      { pattern: '*/Photos', view: 'thumbs' },
      { pattern: 'y', sort: 'size' },
      { pattern: 'z', asc: false },
    ]);
  });

  it('collections and workspaces are cleaned', () => {
    expect(
      cleanCollections([
        { name: '  Work ', items: [{ mount: 'C', path: ['a', 1, 'b'] }, { mount: 'C', path: [] }, { mount: 2, path: ['x'] }] },
        { name: '  ', items: [] },
      ]),
    ).toEqual([{ name: 'Work', items: [{ mount: 'C', path: ['a', 'b'] }] }]);
    expect(
      cleanWorkspaces([
        { name: 'old', at: 1, layout: {} },
        { name: 'new', at: 5, layout: {} },
        { name: 'none', at: 'x', layout: {} },
        { name: 'bad', at: 9, layout: 3 },
      ]).map((w) => [w.name, w.at]),
    ).toEqual([
      ['new', 5],
      ['old', 1],
      ['none', 0],
    ]);
  });

  it('histories put the newest first without repeats', () => {
    expect(pushHistory(['b', 'a', 'c'], 'a')).toEqual(['a', 'b', 'c']);
    expect(pushHistory(['a'], '')).toEqual(['a']);
    expect(pushHistory(Array.from({ length: 20 }, (_, i) => String(i)), 'new')).toHaveLength(20);
  });

  it('every key has a default', () => {
    expect(Object.keys(SETTING_DEFAULTS)).toHaveLength(45);
    expect(readDefault('skin')).toBe('brelvax');
    expect(readDefault('syncShow')).toEqual(['toRight', 'toLeft', 'differ']);
  });
});
