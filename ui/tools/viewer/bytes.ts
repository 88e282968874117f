// The rules of looking at file bytes, without the DOM: the binary test, the hex dump, which
// kind of file a name is, how much of it the viewer reads, and the text codec of the editor,
// which gives back exactly the bytes it was given when nothing was changed.
import { extensionOf } from '../../bridge/kit/format';
import { formatCount } from '../../bridge/kit/format';
import { translate } from '../../bridge/i18n/i18n';

export const TEXT_LIMIT = 4 * 1024 * 1024;
export const HEX_LIMIT = 256 * 1024;
export const BINARY_WINDOW = 8192;

export const PICTURE_EXTS = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg', 'bmp', 'avif', 'ico', 'tif', 'tiff']);
export const SOUND_EXTS = new Set(['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac', 'opus']);
export const VIDEO_EXTS = new Set(['mp4', 'webm', 'mov', 'mkv']);

export type ViewKind = 'image' | 'sound' | 'video' | 'pdf' | 'text';

export function viewKind(name: string): ViewKind {
  const ext = extensionOf(name);
  if (PICTURE_EXTS.has(ext)) return 'image';
  if (SOUND_EXTS.has(ext)) return 'sound';
  if (VIDEO_EXTS.has(ext)) return 'video';
  if (ext === 'pdf') return 'pdf';
  return 'text';
}

// An object URL must never be typed by sniffing: the type comes from the name alone.
const MIME: Record<string, string> = {
  png: 'image/png',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  gif: 'image/gif',
  webp: 'image/webp',
  svg: 'image/svg+xml',
  bmp: 'image/bmp',
  avif: 'image/avif',
  ico: 'image/x-icon',
  tif: 'image/tiff',
  tiff: 'image/tiff',
  mp3: 'audio/mpeg',
  wav: 'audio/wav',
  ogg: 'audio/ogg',
  flac: 'audio/flac',
  m4a: 'audio/mp4',
  aac: 'audio/aac',
  opus: 'audio/ogg',
  mp4: 'video/mp4',
  webm: 'video/webm',
  mov: 'video/quicktime',
  mkv: 'video/x-matroska',
  pdf: 'application/pdf',
};

export function mediaType(name: string): string {
  return MIME[extensionOf(name)] ?? 'application/octet-stream';
}

export function looksBinary(bytes: Uint8Array): boolean {
  const n = Math.min(bytes.length, BINARY_WINDOW);
  let control = 0;
  for (let i = 0; i < n; i++) {
    const b = bytes[i]!;
    if (b === 0) return true;
    if (b < 7 || (b >= 14 && b <= 31 && b !== 27)) control++;
  }
  return n > 0 && control > n * 0.1;
}

function hex2(b: number): string {
  return b.toString(16).padStart(2, '0');
}

export function hexDump(bytes: Uint8Array, limit: number = HEX_LIMIT): string {
  const n = Math.min(bytes.length, limit);
  const lines: string[] = [];
  for (let at = 0; at < n; at += 16) {
    const end = Math.min(at + 16, n);
    let hex = '';
    let chars = '';
    for (let i = at; i < end; i++) {
      const b = bytes[i]!;
      hex += (i > at ? ' ' : '') + hex2(b);
      chars += b >= 32 && b <= 126 ? String.fromCharCode(b) : '.';
    }
    lines.push(`${at.toString(16).padStart(8, '0')}  ${hex.padEnd(47, ' ')}  ${chars}`);
  }
  if (bytes.length > limit)
    lines.push(translate('... {n} more bytes not shown', { n: formatCount(bytes.length - limit) }));
  return lines.join('\n');
}

/** How many bytes the viewer asks of a file of this size: one more than it shows tells that it was cut. */
export function headRequest(size: number): number {
  return size > TEXT_LIMIT ? TEXT_LIMIT + 1 : TEXT_LIMIT;
}

/** The viewer's text of the bytes read: the first 4 MiB, and the note when there were more. */
export function viewerText(bytes: Uint8Array): string {
  const cut = bytes.length > TEXT_LIMIT;
  const text = new TextDecoder('utf-8').decode(cut ? bytes.subarray(0, TEXT_LIMIT) : bytes);
  return cut ? `${text}\n\n${translate('... file truncated for viewing ...')}` : text;
}

/** Line and column of the caret, from the text before it. */
export function lineCol(before: string): { line: number; col: number } {
  let line = 1;
  let last = -1;
  for (let i = 0; i < before.length; i++)
    if (before.charCodeAt(i) === 10) {
      line++;
      last = i;
    }
  return { line, col: before.length - last };
}

// --- the editor's codec ---------------------------------------------------------------

export type Eol = '\r\n' | '\n' | '\r';
export type Encoding = 'utf-8' | 'utf-16le' | 'utf-16be' | 'windows-1252';

/** What a file's bytes were, so that saving writes them back the same way. */
export interface TextForm {
  encoding: Encoding;
  bom: boolean;
  eol: Eol;
  /** More than one kind of line ending was found. */
  mixed: boolean;
}

export interface DecodedText {
  /** The text with every line ending as a line feed, the way a text area holds it. */
  text: string;
  form: TextForm;
  /** The bytes are not valid in the encoding found (UTF-8 without a mark). */
  invalid: boolean;
}

export function lineEndings(text: string): { crlf: number; lf: number; cr: number } {
  let crlf = 0;
  let lf = 0;
  let cr = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 13) {
      if (text.charCodeAt(i + 1) === 10) {
        crlf++;
        i++;
      } else cr++;
    } else if (c === 10) lf++;
  }
  return { crlf, lf, cr };
}

const LONE_CR = /\r(?!\n)/;
const LONE_LF = /(?<!\r)\n/;

/**
 * Which kinds of line ending a text holds, 1 for present: what a census of the endings says
 * about them, found by native searches instead of a loop over every character.
 */
export function endingsPresent(text: string): { crlf: number; lf: number; cr: number } {
  if (!text.includes('\r')) return { crlf: 0, lf: text.includes('\n') ? 1 : 0, cr: 0 };
  return { crlf: text.includes('\r\n') ? 1 : 0, lf: LONE_LF.test(text) ? 1 : 0, cr: LONE_CR.test(text) ? 1 : 0 };
}

/** The ending most lines use; line feed for a text of one line. */
function mainEol(n: { crlf: number; lf: number; cr: number }): Eol {
  if (n.crlf >= n.lf && n.crlf >= n.cr && n.crlf > 0) return '\r\n';
  if (n.cr > n.lf) return '\r';
  return '\n';
}

let cp1252Table: string[] | null = null;
let cp1252Back: Map<string, number> | null = null;

// Windows-1252 as the web defines it: 0x80..0x9F are the printer's extras, the five bytes
// it leaves open stand for the C1 control of the same number, so every byte round-trips.
const CP1252_HIGH = '€\u0081‚ƒ„…†‡ˆ‰Š‹Œ\u008dŽ\u008f\u0090‘’“”•–—˜™š›œ\u009džŸ';

function cp1252(): { table: string[]; back: Map<string, number> } {
  if (!cp1252Table || !cp1252Back) {
    cp1252Table = Array.from({ length: 256 }, (_, i) => (i >= 0x80 && i < 0xa0 ? CP1252_HIGH[i - 0x80]! : String.fromCharCode(i)));
    cp1252Back = new Map(cp1252Table.map((c, i) => [c, i]));
  }
  return { table: cp1252Table, back: cp1252Back };
}

export function decodeText(bytes: Uint8Array, asLegacy = false): DecodedText {
  let encoding: Encoding = 'utf-8';
  let bom = false;
  let body = bytes;
  if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
    bom = true;
    body = bytes.subarray(3);
  } else if (bytes[0] === 0xff && bytes[1] === 0xfe) {
    encoding = 'utf-16le';
    bom = true;
    body = bytes.subarray(2);
  } else if (bytes[0] === 0xfe && bytes[1] === 0xff) {
    encoding = 'utf-16be';
    bom = true;
    body = bytes.subarray(2);
  }
  let raw: string;
  let invalid = false;
  if (encoding === 'utf-8' && asLegacy && !bom) {
    encoding = 'windows-1252';
    const { table } = cp1252();
    raw = Array.from(body, (b) => table[b]!).join('');
  } else {
    try {
      raw = new TextDecoder(encoding, { fatal: true, ignoreBOM: true }).decode(body);
    } catch {
      invalid = true;
      raw = new TextDecoder(encoding, { ignoreBOM: true }).decode(body);
    }
  }
  const n = lineEndings(raw);
  const kinds = (n.crlf > 0 ? 1 : 0) + (n.lf > 0 ? 1 : 0) + (n.cr > 0 ? 1 : 0);
  return {
    text: raw.replace(/\r\n?/g, '\n'),
    form: { encoding, bom, eol: mainEol(n), mixed: kinds > 1 },
    invalid,
  };
}

export class EncodeError extends Error {}

/** The bytes of an edited text in the form the file had. */
export function encodeText(text: string, form: TextForm): Uint8Array {
  const raw = form.eol === '\n' ? text : text.replace(/\n/g, form.eol);
  if (form.encoding === 'utf-8') {
    const body = new TextEncoder().encode(raw);
    if (!form.bom) return body;
    const out = new Uint8Array(body.length + 3);
    out.set([0xef, 0xbb, 0xbf]);
    out.set(body, 3);
    return out;
  }
  if (form.encoding === 'windows-1252') {
    const { back } = cp1252();
    const out = new Uint8Array(raw.length);
    let i = 0;
    for (const ch of raw) {
      const b = back.get(ch);
      if (b === undefined) throw new EncodeError(translate('"{ch}" cannot be written in Windows-1252.', { ch }));
      out[i++] = b;
    }
    return out.subarray(0, i);
  }
  const le = form.encoding === 'utf-16le';
  const start = form.bom ? 2 : 0;
  const out = new Uint8Array(start + raw.length * 2);
  if (form.bom) out.set(le ? [0xff, 0xfe] : [0xfe, 0xff]);
  for (let i = 0; i < raw.length; i++) {
    const c = raw.charCodeAt(i);
    out[start + i * 2] = le ? c & 0xff : c >> 8;
    out[start + i * 2 + 1] = le ? c >> 8 : c & 0xff;
  }
  return out;
}
