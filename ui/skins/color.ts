// Colour arithmetic for the skins: parsing the plain colours the skins are written in,
// mixing, compositing a translucent colour over what it lies on, and the WCAG contrast
// ratio that keeps every skin readable.

export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

/** "#rgb", "#rrggbb", "#rrggbbaa", "rgb(…)" or "rgba(…)"; null for anything else. */
export function parseColor(text: string): Rgba | null {
  const t = text.trim().toLowerCase();
  let m = /^#([0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/.exec(t);
  if (m) {
    let h = m[1]!;
    if (h.length === 3) h = [...h].map((c) => c + c).join('');
    const n = (i: number) => parseInt(h.slice(i, i + 2), 16);
    return { r: n(0), g: n(2), b: n(4), a: h.length === 8 ? n(6) / 255 : 1 };
  }
  m = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(t);
  if (m) return { r: Number(m[1]), g: Number(m[2]), b: Number(m[3]), a: m[4] === undefined ? 1 : Number(m[4]) };
  if (t === 'transparent') return { r: 0, g: 0, b: 0, a: 0 };
  return null;
}

function hex2(n: number): string {
  return Math.round(Math.min(255, Math.max(0, n))).toString(16).padStart(2, '0');
}

export function toHex(c: Rgba): string {
  return `#${hex2(c.r)}${hex2(c.g)}${hex2(c.b)}`;
}

export function rgba(hex: string, alpha: number): string {
  const c = parseColor(hex)!;
  return `rgba(${c.r},${c.g},${c.b},${String(alpha).replace(/^0\./, '.')})`;
}

/** `top` laid over the opaque `under`. */
export function composite(top: Rgba, under: Rgba): Rgba {
  const a = top.a;
  return { r: top.r * a + under.r * (1 - a), g: top.g * a + under.g * (1 - a), b: top.b * a + under.b * (1 - a), a: 1 };
}

/** The colour a share `t` of the way from a to b (both opaque). */
export function mix(a: string, b: string, t: number): string {
  const x = parseColor(a)!;
  const y = parseColor(b)!;
  return toHex({ r: x.r + (y.r - x.r) * t, g: x.g + (y.g - x.g) * t, b: x.b + (y.b - x.b) * t, a: 1 });
}

function channel(v: number): number {
  const s = v / 255;
  return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function luminance(c: Rgba): number {
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

export function contrast(a: Rgba, b: Rgba): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

/**
 * `fg` moved towards white or black (whichever side of `bg` it lies on, or the one that
 * gives more room) until it reaches the ratio `min` on `bg`.
 */
export function readable(fg: string, bg: string, min: number): string {
  const b = parseColor(bg)!;
  let c = parseColor(fg)!;
  if (contrast(c, b) >= min) return toHex(c);
  const toWhite = contrast({ r: 255, g: 255, b: 255, a: 1 }, b) >= contrast({ r: 0, g: 0, b: 0, a: 1 }, b);
  const end = toWhite ? 255 : 0;
  for (let i = 1; i <= 40 && contrast(c, b) < min; i++) {
    const t = 0.06;
    c = { r: c.r + (end - c.r) * t, g: c.g + (end - c.g) * t, b: c.b + (end - c.b) * t, a: 1 };
  }
  return toHex(c);
}
