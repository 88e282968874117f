import { describe, expect, it } from 'vitest';
import { normalizeKey } from '../../bridge/kit/keys';
import { COMMAND_COUNT, commandSpecs, functionKeyBar } from '../../panels/commands';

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

import { zoomIn, zoomOut } from '../../panels/zoom';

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
