// The rules of tile pictures without the DOM: poster file names in ".thumb", choosing a poster
// already on disk, the poster size and time, the container hints of videos that will not play,
// and the kinds of entries.
import { extensionOf } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';

export const THUMB_DIR = '.thumb';
export const POSTER_VERSION = 1;
export const POSTER_QUALITY = 0.82;
export const PICTURE_POSTER_MAX = 25_165_824;
export const VIDEO_READ_MAX = 67_108_864;

const TILE_IMAGE = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'avif', 'ico', 'svg', 'tif', 'tiff']);
const TILE_VIDEO = new Set(['mp4', 'webm', 'mov', 'mkv', 'avi', 'wmv', 'm4v', 'flv', 'mpg', 'mpeg', '3gp']);

export type TileKind = 'image' | 'video' | 'icon';

export function tileKind(e: { name: string; isDir: boolean; up?: boolean }): TileKind {
  if (e.isDir || e.up || e.name.includes('/')) return 'icon';
  const ext = extensionOf(e.name);
  if (TILE_IMAGE.has(ext)) return 'image';
  if (TILE_VIDEO.has(ext)) return 'video';
  return 'icon';
}

/** 32-bit FNV-1a over UTF-16 code units, in base 36. */
export function fnv1a36(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(36);
}

const UNSAFE = /[<>:"/\\|?*\u0000-\u001f]/g;

export function safeBase(name: string): string {
  const s = name.replace(UNSAFE, '_');
  if (s.length <= 64) return s;
  const dot = s.lastIndexOf('.');
  const ext = dot > 0 && s.length - dot <= 8 ? s.slice(dot) : '';
  return `${s.slice(0, 64 - ext.length - 9)}-${fnv1a36(name)}${ext}`;
}

export function posterName(e: { name: string; mtime: number; size: number }, px: number): string {
  const t = Math.max(0, Math.floor(e.mtime || 0));
  const s = Math.max(0, Math.floor(e.size || 0));
  return `${safeBase(e.name)}.${t}.${s}.${Math.round(px)}.${POSTER_VERSION}.jpg`;
}

/** The poster size in pixels for a tile width. */
export function posterSize(tileW: number): number {
  return Math.min(256, Math.max(96, 2 * tileW));
}

/** The best poster name of a ".thumb" listing for an entry, or null. */
export function bestPoster(names: readonly string[], e: { name: string; mtime: number; size: number }, px: number): string | null {
  const wanted = posterName(e, px);
  if (names.includes(wanted)) return wanted;
  const base = safeBase(e.name);
  const t = Math.max(0, Math.floor(e.mtime || 0));
  const s = Math.max(0, Math.floor(e.size || 0));
  const found: { name: string; time: number; size: number; px: number }[] = [];
  for (const n of names) {
    if (!n.startsWith(`${base}.`)) continue;
    const m = /^\.(\d+)\.(\d+)\.(\d+)\.(\d+)\.jpg$/.exec(n.slice(base.length));
    if (!m || m[4] !== '1') continue;
    found.push({ name: n, time: Number(m[1]), size: Number(m[2]), px: Number(m[3]) });
  }
  if (found.length) {
    const same = found.filter((f) => f.time === t && f.size === s);
    const pool = same.length ? same : found;
    const bigEnough = pool.filter((f) => f.px >= px).sort((a, b) => a.px - b.px || b.time - a.time);
    if (bigEnough.length) return bigEnough[0]!.name;
    return [...pool].sort((a, b) => b.px - a.px || b.time - a.time)[0]!.name;
  }
  for (const n of names) if (n.startsWith(`${base}.`) && /^\.\d+(\.\d+)*\.jpg$/.test(n.slice(base.length))) return n;
  return null;
}

/** The time of the poster frame of a video of a duration in seconds. */
export function posterTime(duration: number): number {
  if (!Number.isFinite(duration) || duration <= 0) return 0;
  return Math.min(duration * 0.25, Math.max(0.1, duration - 0.5));
}

/** The second try when the poster time cannot be reached. */
export function fallbackTime(duration: number): number {
  return Math.min(10, Math.max(0.1, duration * 0.05));
}

/** What the first bytes of a video say about why it does not play; '' when nothing. */
export function containerHint(head: Uint8Array): string {
  const at = (o: number, s: string) => [...s].every((c, i) => head[o + i] === c.charCodeAt(0));
  if ((head.length >= 189 && head[0] === 71 && head[188] === 71) || (head.length >= 197 && head[4] === 71 && head[196] === 71))
    return translate('MPEG-TS stream (a live feed) saved as .mp4: the built-in player cannot read that container.');
  if (head[0] === 0x1a && head[1] === 0x45 && head[2] === 0xdf && head[3] === 0xa3)
    return translate('A Matroska file under another name: rename it .mkv to play it here.');
  if (head[0] === 0x30 && head[1] === 0x26 && head[2] === 0xb2 && head[3] === 0x75)
    return translate('A Windows Media file: this computer has no decoder for its codec (the Media Feature Pack installs it).');
  if (at(0, 'RIFF') && at(8, 'AVI ')) return translate('An AVI file under another name: rename it .avi to play it here.');
  if (at(0, 'FLV')) return translate('A Flash video: the built-in player cannot read that container.');
  return '';
}

/** The reason shown on a video tile whose poster failed. */
export function posterFailure(systemWhy: string, grabWhy: string, hint: string): string {
  return [translate('No thumbnail'), systemWhy, grabWhy, hint || translate('The video could not be decoded.')].filter((s) => s).join(' — ');
}

// --- icons -------------------------------------------------------------------------

export type IconKind =
  | 'up'
  | 'dir'
  | 'dirLink'
  | 'fileLink'
  | 'archive'
  | 'image'
  | 'video'
  | 'audio'
  | 'pdf'
  | 'document'
  | 'sheet'
  | 'slides'
  | 'program'
  | 'code'
  | 'text'
  | 'file';

const KIND_EXTS: [IconKind, string[]][] = [
  ['archive', ['zip', 'jar', 'cbz', 'epub', 'apk', 'xpi', 'war', 'vex', 'rar', '7z', 'tar', 'gz', 'bz2', 'xz', 'zst', 'iso', 'cab']],
  ['image', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'avif', 'ico', 'tif', 'tiff', 'heic', 'psd']],
  ['video', ['mp4', 'webm', 'mkv', 'mov', 'avi', 'wmv', 'm4v', 'flv', 'mpg', 'mpeg', '3gp']],
  ['audio', ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'opus', 'wma', 'mid', 'aiff']],
  ['pdf', ['pdf']],
  ['document', ['doc', 'docx', 'docm', 'rtf', 'odt', 'pages', 'wpd']],
  ['sheet', ['xls', 'xlsx', 'xlsm', 'ods', 'numbers', 'csv']],
  ['slides', ['ppt', 'pptx', 'pptm', 'odp', 'key']],
  ['program', ['exe', 'dll', 'sys', 'bin', 'msi', 'so', 'dylib', 'ocx', 'com', 'jar', 'whl', 'deb', 'rpm', 'apk']],
  [
    'code',
    ['js', 'ts', 'tsx', 'jsx', 'json', 'html', 'css', 'scss', 'py', 'rb', 'go', 'rs', 'c', 'h', 'cpp', 'hpp', 'java', 'kt', 'sh', 'bat', 'ps1', 'php', 'sql', 'xml', 'yml', 'yaml', 'toml', 'md', 'ini', 'cfg', 'log', 'csv', 'tsv', 'vue', 'svelte', 'lua'],
  ],
  ['text', ['txt', 'log', 'nfo', 'lst', 'me', 'readme']],
];
const KIND_OF = new Map<string, IconKind>();
for (const [k, exts] of KIND_EXTS) for (const x of exts) if (!KIND_OF.has(x)) KIND_OF.set(x, k);

export function iconKind(e: { name: string; isDir: boolean; up?: boolean; link?: boolean }): IconKind {
  if (e.up) return 'up';
  if (e.isDir) return e.link ? 'dirLink' : 'dir';
  if (e.link) return 'fileLink';
  return KIND_OF.get(extensionOf(e.name)) ?? 'file';
}

export const ICON_CLASS: Record<IconKind, string> = {
  dir: 'i-dir',
  dirLink: 'i-dir i-link',
  up: 'i-up',
  archive: 'i-arc',
  image: 'i-img',
  video: 'i-media',
  audio: 'i-audio',
  pdf: 'i-pdf',
  document: 'i-doc',
  sheet: 'i-sheet',
  slides: 'i-slides',
  program: 'i-exe',
  code: 'i-code',
  text: 'i-text', // lint-allow-text: a class name
  fileLink: 'i-file i-link',
  file: 'i-file',
};

const OWN_ICON = new Set(['exe', 'ico', 'lnk', 'url', 'cur', 'ani', 'scr', 'cpl', 'msc', 'appref-ms', 'website']);

/** The system-icon pixel size for a drawing size and device pixel ratio. */
export function iconPixels(drawn: number, dpr: number): 16 | 32 | 48 {
  const px = Math.ceil(drawn * dpr);
  return px <= 16 ? 16 : px <= 32 ? 32 : 48;
}

/** The cache key of a system icon and the item to ask for; null where no system icon is asked. */
export function iconKey(
  e: { name: string; isDir: boolean; up?: boolean; link?: boolean; mtime: number; size: number },
  px: number,
  folderKey: string,
): { key: string; item: string } | null {
  if (e.isDir || e.up || e.link) return null;
  const ext = extensionOf(e.name);
  if (OWN_ICON.has(ext)) return { key: `f|${px}|${folderKey}|${e.name}|${e.mtime}|${e.size}`, item: e.name };
  return { key: `e|${px}|.${ext}`, item: `.${ext}` };
}
