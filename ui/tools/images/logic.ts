// The batch-image rules without the DOM: the options, the output names and types, the size
// and rotation maths, the plan of target names, and the date a JPEG's EXIF data gives.
import { numberedName } from '../../jobs/copy_engine';

export interface ImageToolOptions {
  maxSide: number;
  format: 'keep' | 'jpeg' | 'png' | 'webp';
  quality: number;
  rotate: 0 | 90 | 180 | 270;
  flipH: boolean;
  exifDate: boolean;
  suffix: string;
}

export const IMAGE_DEFAULTS: ImageToolOptions = { maxSide: 0, format: 'keep', quality: 85, rotate: 0, flipH: false, exifDate: true, suffix: '-web' };

export const PICTURE_EXTS = ['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'tif', 'tiff', 'avif'];

function extOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function isPicture(name: string): boolean {
  return !name.includes('/') && PICTURE_EXTS.includes(extOf(name));
}

const num = (v: unknown): number | null => {
  if (v === '' || v === null || v === undefined) return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
};

/** The form's answers (or a stored object) as options. */
export function normaliseImageOptions(v: Record<string, unknown>): ImageToolOptions {
  const side = num(v['maxSide']);
  const q = num(v['quality']);
  const quality = q === null || Math.round(q) === 0 ? 85 : Math.min(100, Math.max(1, Math.round(q)));
  const r = Number(v['rotate']);
  const format = ['keep', 'jpeg', 'png', 'webp'].includes(String(v['format'])) ? (String(v['format']) as ImageToolOptions['format']) : 'keep';
  return {
    maxSide: side === null ? 0 : Math.max(0, Math.round(side)),
    format,
    quality,
    rotate: r === 90 || r === 180 || r === 270 ? r : 0,
    flipH: v['flipH'] === true,
    exifDate: v['exifDate'] === true,
    suffix: typeof v['suffix'] === 'string' ? v['suffix'] : IMAGE_DEFAULTS.suffix,
  };
}

const TYPE_OF_FORMAT = { jpeg: 'image/jpeg', png: 'image/png', webp: 'image/webp' } as const;
const TYPE_OF_EXT: Record<string, string> = { jpg: 'image/jpeg', jpeg: 'image/jpeg', png: 'image/png', webp: 'image/webp' };

export function outputType(format: ImageToolOptions['format'], name: string): string | null {
  if (format !== 'keep') return TYPE_OF_FORMAT[format];
  return TYPE_OF_EXT[extOf(name)] ?? null;
}

export function outputName(name: string, o: Pick<ImageToolOptions, 'format' | 'suffix'>): string {
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const t = outputType(o.format, name);
  const ext = t === 'image/jpeg' ? 'jpg' : t === 'image/webp' ? 'webp' : 'png';
  return `${stem}${o.suffix}.${ext}`;
}

export function scaledSize(w: number, h: number, maxSide: number): { w: number; h: number } {
  const longest = Math.max(w, h);
  if (maxSide <= 0 || longest <= maxSide) return { w, h };
  const k = maxSide / longest;
  return { w: Math.max(1, Math.round(w * k)), h: Math.max(1, Math.round(h * k)) };
}

export function canvasSize(w: number, h: number, rotate: number): { w: number; h: number } {
  return rotate === 90 || rotate === 270 ? { w: h, h: w } : { w, h };
}

export type ExistingChoice = 'replace' | 'keep' | 'skip';

export interface PlannedPicture {
  source: string;
  /** The name written; null when the picture is skipped. */
  target: string | null;
  /** The target is the source itself (an empty suffix, the format kept). */
  replacesSource: boolean;
}

/** The files of the folder that a batch would overwrite and that are none of its sources. */
export function foreignClashes(sources: readonly string[], o: Pick<ImageToolOptions, 'format' | 'suffix'>, existing: ReadonlySet<string>): string[] {
  const src = new Set(sources);
  return [...new Set(sources.map((s) => outputName(s, o)))].filter((t) => existing.has(t) && !src.has(t));
}

/**
 * The target of every picture. Two pictures never share a name: a later one takes the
 * first free numbered name. A file that is none of the sources is replaced, kept (the
 * picture takes a free name) or the picture is skipped, by the one answer for the batch.
 */
export function planTargets(
  sources: readonly string[],
  o: Pick<ImageToolOptions, 'format' | 'suffix'>,
  existing: ReadonlySet<string>,
  onExisting: ExistingChoice,
): PlannedPicture[] {
  const src = new Set(sources);
  const taken = new Set<string>();
  const free = (n: string) => !taken.has(n) && !src.has(n) && !existing.has(n);
  const out: PlannedPicture[] = [];
  for (const s of sources) {
    const want = outputName(s, o);
    if (want === s) {
      taken.add(want);
      out.push({ source: s, target: want, replacesSource: true });
      continue;
    }
    const foreign = existing.has(want) && !src.has(want);
    if (foreign && onExisting === 'skip') {
      out.push({ source: s, target: null, replacesSource: false });
      continue;
    }
    let target = want;
    // Another source of that name, or a name already given out, is never written over.
    if (!(free(want) || (foreign && onExisting === 'replace' && !taken.has(want)))) {
      target = '';
      for (let k = 1; k < 100_000 && !target; k++) if (free(numberedName(want, k))) target = numberedName(want, k);
      if (!target) {
        out.push({ source: s, target: null, replacesSource: false });
        continue;
      }
    }
    taken.add(target);
    out.push({ source: s, target, replacesSource: false });
  }
  return out;
}

// --- EXIF --------------------------------------------------------------------------------

const DATE_TEXT = /^(\d{4}):(\d{2}):(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/;

/** A date text of EXIF as local time in milliseconds. */
export function exifDateMs(text: string): number | null {
  const m = DATE_TEXT.exec(text);
  if (!m) return null;
  const [y, mo, d, h, mi, s] = m.slice(1).map(Number) as [number, number, number, number, number, number];
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return null;
  return new Date(y, mo - 1, d, h, mi, s, 0).getTime();
}

/**
 * The date a JPEG's EXIF data says the photo was taken, or null. Every offset and count is
 * checked against the data, and each IFD is read once at most, so a cut or hostile file
 * gives no date rather than a hang or a read past its end.
 */
export function exifTakenDate(b: Uint8Array): number | null {
  if (b.length < 12 || b[0] !== 0xff || b[1] !== 0xd8) return null;
  let at = 2;
  let tiff = -1;
  let tiffEnd = 0;
  while (at + 4 <= b.length) {
    if (b[at] !== 0xff) return null;
    const marker = b[at + 1]!;
    const len = (b[at + 2]! << 8) | b[at + 3]!;
    if (len < 2) return null;
    const data = at + 4;
    const end = Math.min(b.length, data + len - 2);
    if (marker === 0xe1 && end - data >= 6 && b[data] === 0x45 && b[data + 1] === 0x78 && b[data + 2] === 0x69 && b[data + 3] === 0x66) {
      tiff = data + 6;
      tiffEnd = end;
      break;
    }
    if (marker === 0xda || marker === 0xd9) return null;
    at = data + len - 2;
  }
  if (tiff < 0 || tiffEnd - tiff < 8) return null;
  const little = b[tiff] === 0x49 && b[tiff + 1] === 0x49;
  if (!little && !(b[tiff] === 0x4d && b[tiff + 1] === 0x4d)) return null;
  const size = tiffEnd - tiff;
  const u16 = (o: number) => (o + 2 > size ? -1 : little ? b[tiff + o]! | (b[tiff + o + 1]! << 8) : (b[tiff + o]! << 8) | b[tiff + o + 1]!);
  const u32 = (o: number) => {
    if (o + 4 > size) return -1;
    const p = tiff + o;
    return little
      ? (b[p]! | (b[p + 1]! << 8) | (b[p + 2]! << 16)) + b[p + 3]! * 0x1000000
      : b[p]! * 0x1000000 + ((b[p + 1]! << 16) | (b[p + 2]! << 8) | b[p + 3]!);
  };
  const seen = new Set<number>();
  const readIfd = (off: number): Map<number, { type: number; count: number; value: number }> | null => {
    if (off < 8 || off >= size || seen.has(off)) return null;
    seen.add(off);
    const n = u16(off);
    if (n < 0) return null;
    const out = new Map<number, { type: number; count: number; value: number }>();
    for (let i = 0; i < n; i++) {
      const e = off + 2 + i * 12;
      if (e + 12 > size) break;
      const tag = u16(e);
      if (!out.has(tag)) out.set(tag, { type: u16(e + 2), count: u32(e + 4), value: u32(e + 8) });
    }
    return out;
  };
  const text = (ent: { count: number; value: number } | undefined): string => {
    if (!ent || ent.count <= 4 || ent.value < 0 || ent.value + ent.count > size) return '';
    let s = '';
    for (let i = 0; i < ent.count; i++) s += String.fromCharCode(b[tiff + ent.value + i]!);
    return s.replace(/\0+$/, '');
  };
  const ifd0 = readIfd(u32(4));
  if (!ifd0) return null;
  const ptr = ifd0.get(34665);
  if (ptr) {
    const exif = readIfd(ptr.value);
    const taken = exif ? exifDateMs(text(exif.get(36867))) : null;
    if (taken !== null) return taken;
  }
  return exifDateMs(text(ifd0.get(306)));
}
