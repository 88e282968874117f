import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import { faceRequests, loadFaces, SUBSET_SAMPLES, type FaceLoader } from '../../skins/faces';

const text = (path: string) => new TextDecoder().decode(readFileSync(path));

// The @font-face blocks of a CSS text by their "/* name */" comment, as the font packages and
// skins/fonts.css both write them.
function blocks(css: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const m of css.matchAll(/\/\* ([a-z0-9-]+) \*\/\s*(@font-face \{[^}]*\})/g)) out.set(m[1]!, m[2]!);
  return out;
}
const range = (rule: string) => /unicode-range:\s*([^;]+);/.exec(rule)?.[1]?.trim() ?? null;

describe('the web fonts by script subset', () => {
  const ours = blocks(text('skins/fonts.css'));

  it('declares every face with the unicode-range its font package gives that subset', () => {
    expect(ours.size).toBe(207);
    const wrong: string[] = [];
    for (const [name, rule] of ours) {
      const mine = range(rule);
      if (!mine) {
        wrong.push(`${name}: no unicode-range`);
        continue;
      }
      // The package's own CSS of all subsets (a weight's file, or the variable font's) is the oracle.
      const pkg = /url\(\.\.\/node_modules\/(@fontsource(?:-variable)?\/[a-z0-9-]+)\/files\//.exec(rule)?.[1];
      const weight = /-(\d+|wght)-normal$/.exec(name)?.[1];
      expect(pkg, name).toBeTruthy();
      const theirs = blocks(text(`node_modules/${pkg}/${weight === 'wght' ? 'wght' : weight}.css`)).get(name);
      if (!theirs) wrong.push(`${name}: not in ${pkg}`);
      else if (range(theirs) !== mine) wrong.push(`${name}: ${mine} against ${range(theirs)}`);
    }
    expect(wrong).toEqual([]);
  });

  it('the load samples a character of every face, so that no subset stays to load', () => {
    const inRange = (cp: number, r: string) =>
      r.split(',').some((part) => {
        const [a, b] = part.trim().replace(/^U\+/i, '').split('-');
        return cp >= parseInt(a!, 16) && cp <= parseInt(b ?? a!, 16);
      });
    const points = [...SUBSET_SAMPLES].map((c) => c.codePointAt(0)!);
    const missed = [...ours].filter(([, rule]) => !points.some((cp) => inRange(cp, range(rule)!))).map(([name]) => name);
    expect(missed).toEqual([]);
  });
});

describe('loading the skin faces before the first layout', () => {
  afterEach(() => vi.useRealTimers());

  it('asks for the interface stack at the page weights and the monospace stack', () => {
    expect(faceRequests(" 'Inter', system-ui, sans-serif ", "'JetBrains Mono', monospace")).toEqual([
      "400 14px 'Inter', system-ui, sans-serif",
      "600 14px 'Inter', system-ui, sans-serif",
      "400 14px 'JetBrains Mono', monospace",
    ]);
    expect(faceRequests('', '')).toEqual([]);
  });

  // Each case: how each load ends; when the wait settles (ms), with a limit of 250 ms.
  const cases: [string, ('ok' | 'fail' | 'never' | number)[], number][] = [
    ['all faces come at once', ['ok', 'ok'], 0],
    ['the wait lasts as long as the slowest face', [30, 'ok', 120], 120],
    ['a face that fails does not fail the start', ['fail', 40], 40],
    ['a face that never comes costs the limit and no more', ['never', 'ok'], 250],
    ['nothing to load', [], 0],
  ];
  it.each(cases)('%s', async (_name, ends, settles) => {
    vi.useFakeTimers();
    const asked: string[] = [];
    const texts: (string | undefined)[] = [];
    const loader: FaceLoader = {
      load(font, sample) {
        texts.push(sample);
        const end = ends[asked.push(font) - 1]!;
        if (end === 'ok') return Promise.resolve([]);
        if (end === 'fail') return Promise.reject(new Error('network'));
        if (end === 'never') return new Promise(() => {});
        return new Promise((r) => setTimeout(r, end));
      },
    };
    let done = -1;
    const t0 = Date.now();
    void loadFaces(loader, ends.map((_, i) => `f${i}`), 250).then(() => (done = Date.now() - t0));
    await vi.advanceTimersByTimeAsync(settles === 0 ? 0 : settles - 1);
    if (settles > 0) expect(done).toBe(-1);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(settles);
    expect(asked).toEqual(ends.map((_, i) => `f${i}`));
    expect(texts.every((t) => t === SUBSET_SAMPLES)).toBe(true);
  });
});
