import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import {
  mountainProfile,
  profileArea,
  ridgeProfile,
  round1,
  scatterDots,
  sceneUrl,
  seededRandom,
  skinScenes,
  snowCaps,
  starPath,
  treeRow,
} from '../../skins/scenes';

const nums = (s: string) => [...s.matchAll(/-?\d+(?:\.\d+)?/g)].map((m) => Number(m[0]));
const attrs = (s: string, tag: string) =>
  [...s.matchAll(new RegExp(`<${tag} ([^>]*)/>`, 'g'))].map((m) =>
    Object.fromEntries([...m[1]!.matchAll(/([a-z-]+)="([^"]*)"/g)].map((a) => [a[1]!, a[2]!])),
  );

describe('seededRandom and round1', () => {
  it('draws the known numbers, and seed 0 as seed 1', () => {
    const a = seededRandom(1);
    expect([a(), a(), a()]).toEqual([0.23645552527159452, 0.3692706737201661, 0.5042420323006809]);
    const b = seededRandom(0);
    expect([b(), b(), b()]).toEqual([0.23645552527159452, 0.3692706737201661, 0.5042420323006809]);
    const big = seededRandom(2 ** 32 + 5);
    const five = seededRandom(5);
    expect(big()).toBe(five());
  });

  it.each([
    [1.25, 1.3],
    [1.24, 1.2],
    [-1.25, -1.2],
    [-1.26, -1.3],
    [7, 7],
    [0.04, 0],
  ])('round1(%s) = %s', (v, want) => {
    expect(round1(v)).toBe(want);
  });
});

describe('drawing helpers', () => {
  it('scatterDots draws x, y, radius and opacity in that order, inside the box', () => {
    const out = scatterDots(50, 7, 100, 200, 300, 260, 1, 3, '#fff', 0.5);
    const dots = attrs(out, 'circle');
    expect(dots).toHaveLength(50);
    const rnd = seededRandom(7);
    const first = { x: 100 + rnd() * 200, y: 200 + rnd() * 60, r: 1 + rnd() * 2, op: round1(0.5 * (0.45 + rnd() * 0.55) * 10) / 10 };
    expect(dots[0]).toEqual({ cx: String(round1(first.x)), cy: String(round1(first.y)), r: String(round1(first.r)), fill: '#fff', opacity: String(first.op) });
    for (const d of dots) {
      expect(Number(d['cx'])).toBeGreaterThanOrEqual(100);
      expect(Number(d['cy'])).toBeLessThanOrEqual(260);
      expect(Number(d['r'])).toBeGreaterThanOrEqual(1);
      expect(Number(d['opacity'])).toBeGreaterThanOrEqual(0.2);
      expect(Number(d['opacity'])).toBeLessThanOrEqual(0.5);
    }
  });

  it('starPath: ten points from the top, outer and inner radius in turn', () => {
    const d = /d="([^"]+)"/.exec(starPath(100, 100, 50, '#fff'))![1]!;
    expect(d.endsWith(' Z')).toBe(true);
    const v = nums(d);
    expect(v).toHaveLength(20);
    expect(v.slice(0, 2)).toEqual([100, 50]);
    for (let k = 0; k < 10; k++) expect(Math.hypot(v[2 * k]! - 100, v[2 * k + 1]! - 100)).toBeCloseTo(k % 2 ? 20 : 50, 0);
    expect(starPath(0, 0, 10, '#fff', 0.4)).toContain('opacity="0.4"');
  });

  it.each([
    [1, 500, 100, 3, 70],
    [9, 300, 40, 1, 10],
  ])('ridgeProfile seed %s stays between base - amplitude and base', (seed, base, amp, waves, samples) => {
    const ys = ridgeProfile(seed, base, amp, waves, samples);
    expect(ys).toHaveLength(samples);
    for (const y of ys) {
      expect(y).toBeLessThanOrEqual(base);
      expect(y).toBeGreaterThanOrEqual(base - amp);
    }
    expect(ridgeProfile(seed, base, amp, waves, samples)).toEqual(ys);
  });

  it('mountainProfile: ends from the redrawn end heights, everything within the range, jitter seeded', () => {
    const ys = mountainProfile(3, 600, 200, 6);
    expect(ys).toHaveLength(120);
    for (const end of [ys[0]!, ys.at(-1)!]) {
      expect(end).toBeLessThanOrEqual(600 - 200 * 0.15);
      expect(end).toBeGreaterThanOrEqual(600 - 200 * 0.35);
    }
    for (const y of ys) expect(y).toBeGreaterThanOrEqual(400);
    const j = mountainProfile(3, 600, 200, 6, 120, 10);
    expect(j).toEqual(mountainProfile(3, 600, 200, 6, 120, 10));
    expect(j).not.toEqual(ys);
    // Two control points at the same place: no division by zero.
    expect(mountainProfile(1, 100, 50, 2, 5).every(Number.isFinite)).toBe(true);
  });

  it('profileArea closes along the bottom', () => {
    expect(profileArea([10, 20, 30], 100, 50)).toBe('M0 10 L50 20 L100 30 L100 50 L0 50 Z');
  });

  // 101 samples over 1200 units: one sample every 12.
  const flat = (over: Record<number, number>) => Array.from({ length: 101 }, (_, i) => over[i] ?? 500);
  it.each([
    ['a one-sample peak is too narrow', flat({ 50: 300 }), 400, 0],
    ['a peak with its neighbours above the line', flat({ 49: 380, 50: 300, 51: 390 }), 400, 1],
    ['a peak below the line', flat({ 49: 450, 50: 420, 51: 450 }), 400, 0],
    ['two peaks', flat({ 9: 390, 10: 300, 11: 390, 79: 380, 80: 350, 81: 395 }), 400, 2],
    ['a plateau counts once, at its right end', flat({ 30: 300, 31: 300, 32: 300 }), 400, 1],
  ])('snowCaps: %s', (_what, ys, line, caps) => {
    const out = snowCaps(ys, line);
    const paths = [...out.matchAll(/<path d="([^"]+)"/g)].map((m) => nums(m[1]!));
    expect(paths).toHaveLength(caps * 2);
    for (let i = 0; i < paths.length; i += 2) {
      const cap = paths[i]!;
      expect(cap[4]! - cap[0]!).toBeGreaterThanOrEqual(12);
      expect(cap[1]).toBe(line);
      expect(cap[5]).toBe(line);
    }
  });

  it('treeRow: one triangle per tree standing on the profile', () => {
    const ys = Array.from({ length: 61 }, (_, i) => 600 + i);
    const trees = [...treeRow(ys, 10, 40, '#000').matchAll(/d="([^"]+)"/g)].map((m) => nums(m[1]!));
    expect(trees).toHaveLength(10);
    trees.forEach((t, k) => {
      const ground = ys[Math.round(((k + 0.5) / 10) * 60)]!;
      expect(t[1]).toBe(round1(ground + 2));
      expect(t[5]).toBe(round1(ground + 2));
      const h = ground - t[3]!;
      expect(h).toBeGreaterThanOrEqual(28 - 0.1);
      expect(h).toBeLessThanOrEqual(52 + 0.1);
    });
  });
});

const decode = (url: string) => {
  const m = /^url\("data:image\/svg\+xml,([^"]*)"\)$/.exec(url);
  expect(m, url.slice(0, 60)).not.toBeNull();
  return decodeURIComponent(m![1]!);
};

// Recorded from a drawing a person looked at; a change to a scene shows up here.
const GOLDEN: Record<string, string> = {
  moon: 'b43eb3c1f3d286904a0b785d163bb49aa0d11e49e1f062fadbe146f2c5b016e2',
  america: 'eb7733b1345d20e1eec8dcea98cdd367e6e1ec9146a6e6505864761c2d82c1d3',
  pattaya: 'bdc572cfc5959d1cb3a58735250c72c6b0cf9263290a160f1776bc3027532a0b',
  burgers: '84be46c62e834a15772695877981ca6209c58f47c608706eac2654df359be03f',
  sushi: '36b9cf6fc20ffac6f374f015e8c672f047683148358e1179d3b3001d68644b56',
  amiga: 'ff42b0024d2e95f3e184185ea272883cad143d57d787bf45665f51de9b0f891e',
  msx: '8a57bde99273e3c3a4b01fd1ae280b30d9e179ccd3af4c1f737d77d486d32b52',
  colecovision: 'b3d8aa8cd99c071235808675d35ed2115a988b6e481c314a34d1b23c6ab70eb0',
  'zx-spectrum': '15affd36656423da5ea48cfd05feb2cccec6ef0eee4ae77bf0c3979af54aa682',
  catlife: 'fa1fdf392c252d6ddef0d1b8c8e34063064076b7fca880e3060b468667bd3aae',
  doglife: '39e8d76c97e4cf04fff6903aedc17e5ac11303188b0a40181da98e26de1fdb67',
  mario: '6880d7b2db05994c515931c0a8d419e57a8cf11a9d2f6e01269c69a0e43e881f',
  cs: '160b26f192b5078282654694bc2644a1749dd2a4a641f41b4947663c02d0fe79',
  chess: '40abc98394d63b504491e4722c8cd0116e8f6efad10544706c40009e0a9542db',
  rockies: 'af86d702db241be94d2a79baf481ae932ff269c4c25078758e385c93e2f4f4cc',
  lightning: 'd8cc343c4bf7446bb26597de83fe442daa54b7bfe0b813730a28a745398b2183',
};

describe('the scenes', () => {
  const ids = ['moon', 'america', 'pattaya', 'burgers', 'sushi', 'amiga', 'msx', 'colecovision', 'zx-spectrum', 'catlife', 'doglife', 'mario', 'cs', 'chess', 'rockies', 'lightning'];

  // It starts a real program, which takes a while beside the other test files.
  it('sixteen, each one SVG element of 1200 × 800 that an XML parser reads', () => {
    expect(Object.keys(skinScenes)).toEqual(ids);
    const python = '/usr/bin/python3';
    if (!existsSync(python)) {
      if (process.env['CI'] === 'true') throw new Error('python3 is missing: install the Debian package python3');
      return;
    }
    const texts = ids.map((id) => decode(skinScenes[id]!));
    const check = `
import json, sys, xml.etree.ElementTree as ET
for text in json.load(sys.stdin):
    root = ET.fromstring(text)
    print(root.tag, root.get("width"), root.get("height"), root.get("viewBox"))
`;
    const r = spawnSync(python, ['-c', check], { input: JSON.stringify(texts), encoding: 'utf8' });
    expect(r.stderr).toBe('');
    expect(r.stdout.trim().split('\n')).toEqual(ids.map(() => '{http://www.w3.org/2000/svg}svg 1200 800 0 0 1200 800'));
  }, 60_000);

  it('sceneUrl wraps content in one url() with the size and view box', () => {
    const text = decode(sceneUrl('<rect/>', 40, 30));
    expect(text).toBe('<svg xmlns="http://www.w3.org/2000/svg" width="40" height="30" viewBox="0 0 40 30"><rect/></svg>');
  });

  it('every coordinate is written with at most one decimal', () => {
    for (const id of ids) {
      const text = decode(skinScenes[id]!);
      const coords = [...text.matchAll(/ (?:cx|cy|r|x|y|x1|y1|x2|y2|width|height|rx|ry|d)="([^"]*)"/g)].map((m) => m[1]!);
      expect(coords.length, id).toBeGreaterThan(5);
      for (const c of coords) expect(c, id).not.toMatch(/\d\.\d{2,}/);
    }
  });

  it("loading the skins draws no scene; a skin's scene is drawn when first read, once", async () => {
    vi.resetModules();
    performance.clearMeasures('qv-scene');
    const drawn = () => performance.getEntriesByName('qv-scene').map((e) => (e as PerformanceMeasure).detail as string);
    const { builtinSkins } = await import('../../skins/skin_data');
    const scenes = await import('../../skins/scenes');
    expect(drawn()).toEqual([]);
    const byId = (id: string) => builtinSkins.find((s) => s.id === id)!;
    const rockies = byId('rockies');
    const bg = rockies.vars['app-bg']!;
    expect(bg.startsWith(`${scenes.skinScenes['rockies']} center / cover no-repeat, linear-gradient(180deg, `)).toBe(true);
    expect({ ...rockies.vars }['app-bg']).toBe(bg);
    expect(byId('moon').vars['bg']).toBeTruthy();
    expect(drawn()).toEqual(['rockies']);
    // A value set later replaces the scene's layers like any other variable.
    rockies.vars['app-bg'] = 'none';
    expect(rockies.vars['app-bg']).toBe('none');
    expect(Object.values(scenes.skinScenes)).toHaveLength(16);
    expect(drawn().sort()).toEqual([...ids].sort());
  });

  it('the same texts on every load, and the recorded ones', async () => {
    const sha = async (t: string) =>
      [...new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(t)))].map((b) => b.toString(16).padStart(2, '0')).join('');
    const hashes = Object.fromEntries(await Promise.all(ids.map(async (id) => [id, await sha(skinScenes[id]!)] as const)));
    vi.resetModules();
    const again = await import('../../skins/scenes');
    expect(again.skinScenes).not.toBe(skinScenes);
    expect(again.skinScenes).toEqual(skinScenes);
    expect(hashes).toEqual(GOLDEN);
  });
});
