import { describe, expect, it } from 'vitest';
import { normalizeKey } from '../../bridge/kit/keys';
import { COMMAND_COUNT, commandSpecs, functionKeyBar } from '../../panels/commands';
import { paletteItems } from '../../panels/actions/window';

describe('command table', () => {
  it('has 149 entries and the environment decides a few', () => {
    expect(COMMAND_COUNT).toBe(149);
    const linuxDesktop = commandSpecs({ desktop: true, windows: false });
    const ids = linuxDesktop.map((c) => c.id);
    expect(ids).not.toContain('upload');
    expect(ids).not.toContain('sys.cmd');
    expect(ids).toContain('sys.rootShell');
    expect(linuxDesktop.find((c) => c.id === 'sys.terminal')!.keys).toEqual(['Ctrl+Shift+T', 'F11']);
    const winBrowser = commandSpecs({ desktop: false, windows: true }).map((c) => c.id);
    expect(winBrowser).toContain('upload');
    expect(winBrowser).toContain('sys.ps');
    expect(winBrowser).not.toContain('sys.rootShell');
    expect(commandSpecs({ desktop: false, windows: true }).find((c) => c.id === 'sys.terminal')!.keys).toEqual(['Ctrl+Shift+T']);
  });

  it.each([
    [{ desktop: true, windows: false }],
    [{ desktop: false, windows: true }],
  ])('no two entries share a default key (%j)', (env) => {
    const seen = new Map<string, string>();
    for (const c of commandSpecs(env))
      for (const k of c.keys) {
        const n = normalizeKey(k);
        expect(seen.get(n), `${n} of ${c.id}`).toBeUndefined();
        seen.set(n, c.id);
      }
    expect(seen.get('Ctrl++')).toBe('zoom.in');
    expect(seen.get('Ctrl+\\')).toBe('nav.root');
  });
});

import { Zoom, zoomIn, zoomOut } from '../../panels/zoom';
import { Settings } from '../../bridge/settings/settings';
import { MemoryStore } from './fake';

describe('zoom steps', () => {
  it.each([
    [1, 1.1, 0.9],
    [3, 3, 2.5],
    [0.25, 0.33, 0.25],
    [1.05, 1.1, 1],
    [0.334, 0.5, 0.33],
  ])('from %d in %d out %d', (f, inn, out) => {
    expect(zoomIn(f)).toBe(inn);
    expect(zoomOut(f)).toBe(out);
  });

  it('two pages zoom apart: each shows, tells, measures and stores only its own factor', async () => {
    const seen: string[] = [];
    const stores = { a: new MemoryStore(), b: new MemoryStore() };
    const page = (tag: 'a' | 'b') => {
      const z = new Zoom(
        new Settings(() => stores[tag]),
        async (f) => void seen.push(`${tag} shows ${f}`),
        () => seen.push(`${tag} relayout`),
      );
      z.onChange((f) => seen.push(`${tag} told ${f}`));
      return z;
    };
    const a = page('a');
    const b = page('b');
    await a.set(zoomIn(a.current()));
    expect([a.current(), b.current()]).toEqual([1.1, 1]);
    await b.set(0.5, false);
    expect([a.current(), b.current()]).toEqual([1.1, 0.5]);
    expect(seen).toEqual(['a shows 1.1', 'a told 1.1', 'a relayout', 'b shows 0.5', 'b told 0.5', 'b relayout']);
    expect([...stores.a.map]).toEqual([['tarnwickbole.zoom', '1.1']]);
    expect(stores.b.map.size).toBe(0);
    // The next start of each page comes back at its own stored factor.
    const again = new Zoom(new Settings(() => stores.a), async () => {}, () => {});
    await again.restore();
    expect(again.current()).toBe(1.1);
  });
});

describe('function-key bar', () => {
  it.each([
    [false, ['F11', 'Terminal', 'sys.terminal'], ['F12', 'Root shell', 'sys.rootShell']],
    [true, ['F11', 'CMD', 'sys.cmd'], ['F12', 'PwShell', 'sys.ps']],
  ])('under a Windows user agent %s', (windows, f11, f12) => {
    const bar = functionKeyBar(windows);
    expect(bar.map((b) => b[0])).toEqual(['F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12']);
    expect(bar.slice(0, 10).map((b) => b[1])).toEqual(['Help', 'Rename', 'Edit', 'Ext. edit', 'Copy', 'Move', 'New folder', 'Delete', 'Menu', 'Skins']);
    expect(bar[10]).toEqual(f11);
    expect(bar[11]).toEqual(f12);
    // every button runs a command this environment's table holds
    const ids = new Set(commandSpecs({ desktop: true, windows }).map((c) => c.id));
    for (const [, , id] of bar) expect(ids.has(id)).toBe(true);
  });
});

describe('command titles', () => {
  const titles = new Map(commandSpecs({ desktop: true, windows: false }).map((c) => [c.id, c.title]));
  it.each([
    ['copy', 'Copy to other panel'],
    ['copySame', 'Copy in same folder (rename)'],
    ['file.reveal', 'Show in Explorer / Finder'],
    ['open.default', 'Open with its program'],
    ['panel.mirror', 'Show this folder in the other panel'],
    ['view.branch', 'Branch view: all files of the sub-folders'],
    ['sys.rootShell', 'Open a root shell here (sudo)'],
    ['config.explorer', 'Explorer menu'],
    ['keymap.edit', 'Edit keyboard shortcuts'],
    ['app.palette', 'Command palette...'],
    ['palette', 'Command palette'],
    ['app.quit', 'Quit'],
    ['config.refresh', 'Refresh the panels every 2 seconds (change)...'],
    ['zoom.reset', 'Reset zoom (100%)'],
  ])('%s is "%s"', (id, title) => {
    expect(titles.get(id)).toBe(title);
  });
});

describe('command palettes', () => {
  const commands = [
    { id: 'copy', title: 'Copy to other panel', menu: 'Files' },
    { id: 'nav.open', title: 'Open', menu: null },
    { id: 'tab.lock', title: 'Lock tab', menu: 'Show' },
    { id: 'lonely', title: 'No keys, no menu', menu: null },
  ];
  const keys: Record<string, string[]> = { copy: ['F5', 'Ctrl+Shift+C', 'Alt+C'], 'nav.open': ['Enter'] };
  const keysFor = (id: string) => keys[id] ?? [];
  const hot = [{ mount: 'drv-C', path: ['home', 'u'], label: 'C:/home/u' }];
  it.each([
    [
      true,
      [
        ['Copy to other panel', 'Files  ·  F5', 'copy'],
        ['Open', 'Enter', 'nav.open'],
        ['Lock tab', 'Show', 'tab.lock'],
        ['No keys, no menu', '', 'lonely'],
        ['C:/home/u', 'folder', 'hot:0'],
      ],
    ],
    [
      false,
      [
        ['Copy to other panel', 'F5 / Ctrl+Shift+C', 'copy'],
        ['Open', 'Enter', 'nav.open'],
        ['Lock tab', 'tab.lock', 'tab.lock'],
        ['No keys, no menu', 'lonely', 'lonely'],
      ],
    ],
  ])('with menus %s', (withMenus, want) => {
    expect(paletteItems(commands, keysFor, withMenus, hot).map((i) => [i.label, i.hint, i.value])).toEqual(want);
  });
});
