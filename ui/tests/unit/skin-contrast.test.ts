// Every built-in skin readable: WCAG contrast of the text colours on what they lie on, a
// translucent colour first laid over its ground. The three skins whose colours are given
// keep them; their pairs below the line are listed, not failed.
import { describe, expect, it } from 'vitest';
import { composite, contrast, parseColor, type Rgba } from '../../skins/color';
import { builtinSkins, GIVEN_SKINS, type Skin } from '../../skins/skin_data';

interface Pair {
  fg: string;
  on: string;
  min: number;
}

const PAIRS: Pair[] = [
  { fg: 'fg', on: 'bg', min: 4.5 },
  { fg: 'fg', on: 'panel', min: 4.5 },
  { fg: 'fg', on: 'panel-alt', min: 4.5 },
  { fg: 'fg', on: 'dialog', min: 4.5 },
  { fg: 'fg-dim', on: 'panel', min: 4.5 },
  { fg: 'dir', on: 'panel', min: 4.5 },
  { fg: 'marked', on: 'panel', min: 4.5 },
  { fg: 'cursor-fg', on: 'cursor', min: 4.5 },
  { fg: 'accent-fg', on: 'accent', min: 3 },
];

// What each colour lies on when it is not opaque.
const GROUND: Record<string, string> = { panel: 'bg', 'panel-alt': 'panel', dialog: 'bg', cursor: 'panel', accent: 'panel' };

function solid(skin: Skin, name: string): Rgba {
  const c = parseColor(skin.vars[name]!);
  if (!c) throw new Error(`${skin.id}: ${name} "${skin.vars[name]}" is not a plain colour`);
  if (c.a >= 1) return c;
  const ground = GROUND[name];
  return composite(c, ground ? solid(skin, ground) : { r: 0, g: 0, b: 0, a: 1 });
}

function below(skin: Skin): string[] {
  const out: string[] = [];
  for (const p of PAIRS) {
    const ratio = contrast(solid(skin, p.fg), solid(skin, p.on));
    if (ratio < p.min) out.push(`${skin.id}: ${p.fg} on ${p.on} ${ratio.toFixed(2)} < ${p.min}`);
  }
  return out;
}

describe('skin contrast', () => {
  it('composites a translucent colour over its ground', () => {
    const c = composite(parseColor('rgba(30,155,255,.30)')!, parseColor('#08142F')!);
    expect([Math.round(c.r), Math.round(c.g), Math.round(c.b)]).toEqual([15, 61, 109]);
    expect(contrast(parseColor('#ffffff')!, parseColor('#000000')!)).toBeCloseTo(21, 5);
  });

  it.each(builtinSkins.filter((s) => !GIVEN_SKINS.includes(s.id)).map((s) => [s.id, s] as const))('%s is readable', (_id, skin) => {
    expect(below(skin)).toEqual([]);
  });

  it('lists the pairs of the given skins below the line', () => {
    const listed = builtinSkins.filter((s) => GIVEN_SKINS.includes(s.id)).flatMap(below);
    console.log(listed.length ? `given skins below the line:\n  ${listed.join('\n  ')}` : 'given skins: every pair above the line');
    expect(Array.isArray(listed)).toBe(true);
  });
});
