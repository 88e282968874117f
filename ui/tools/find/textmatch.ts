// The text test of the page's find engine: plain, whole-word, regular-expression and
// hexadecimal needles over the encodings asked for, and the text of Office documents.
import { translate } from '../../bridge/i18n/i18n';
import { extensionOf } from '../../bridge/kit/format';
import { memorySource, readDirectory, extractRecord } from '../../vfs/zip';
import { CriteriaError, hexNeedle, type TextOpts } from './criteria';

/** Files above this are not read for their text (Office documents aside). */
export const TEXT_FILE_LIMIT = 8 * 1024 * 1024;
/** An Office document above this is not opened at all. */
export const OFFICE_FILE_LIMIT = 256 * 1024 * 1024;
/** An entry of an Office document whose text would inflate past this is not read. */
export const OFFICE_ENTRY_LIMIT = 64 * 1024 * 1024;

export const OFFICE_EXTS = new Set(['docx', 'docm', 'xlsx', 'xlsm', 'pptx', 'pptm', 'odt', 'ods', 'odp', 'epub']);

export function isOffice(name: string): boolean {
  return OFFICE_EXTS.has(extensionOf(name));
}

export interface TextTest {
  /** Whether a file of this name and size is read at all. */
  reads(name: string, size: number): boolean;
  /** The test on the file's bytes, negation applied; null when the file is to be skipped. */
  test(name: string, bytes: Uint8Array): Promise<boolean | null>;
  negate: boolean;
}

const WORD = /[\p{L}\p{N}_]/u;

function isWordChar(ch: string | undefined): boolean {
  return ch !== undefined && WORD.test(ch);
}

// The characters on both sides of [start, end) of a text: whole code points, so that a letter
// outside the basic plane counts as a letter.
function bounded(text: string, start: number, end: number): boolean {
  const before = start > 0 ? Array.from(text.slice(Math.max(0, start - 2), start)).pop() : undefined;
  const after = end < text.length ? String.fromCodePoint(text.codePointAt(end)!) : undefined;
  return !isWordChar(before) && !isWordChar(after);
}

function indexOfBytes(hay: Uint8Array, needle: Uint8Array): number {
  if (needle.length === 0) return 0;
  const first = needle[0]!;
  const last = hay.length - needle.length;
  outer: for (let i = hay.indexOf(first); i !== -1 && i <= last; i = hay.indexOf(first, i + 1)) {
    for (let j = 1; j < needle.length; j++) if (hay[i + j] !== needle[j]) continue outer;
    return i;
  }
  return -1;
}

const decoders = {
  utf8: new TextDecoder('utf-8'),
  utf16: new TextDecoder('utf-16le'),
  ansi: new TextDecoder('windows-1252'),
};

/** Office markup as text: tags dropped, a line feed after every closing paragraph or break. */
export function officeMarkupText(xml: string): string {
  let out = '';
  let at = 0;
  while (at < xml.length) {
    const lt = xml.indexOf('<', at);
    if (lt < 0) {
      out += xml.slice(at);
      break;
    }
    out += xml.slice(at, lt);
    const gt = xml.indexOf('>', lt + 1);
    if (gt < 0) break;
    const tag = xml.slice(lt + 1, gt);
    if (/^\/(?:w:p|text:p|a:p|br)\b/.test(tag)) out += '\n';
    at = gt + 1;
  }
  return out;
}

/**
 * The text of every ".xml" and ".rels" entry of an Office document, one at a time; null when
 * the document is no readable ZIP or an entry would inflate past the limit.
 */
export async function officeTexts(bytes: Uint8Array, each: (text: string) => boolean): Promise<boolean | null> {
  if (bytes.length > OFFICE_FILE_LIMIT) return null;
  const src = memorySource(bytes);
  let records;
  try {
    records = await readDirectory(src);
  } catch {
    return false;
  }
  for (const r of records) {
    if (r.isDir || !/\.(?:xml|rels)$/i.test(r.name)) continue;
    if (r.size > OFFICE_ENTRY_LIMIT) return null;
    let data: Uint8Array;
    try {
      data = await extractRecord(src, r);
    } catch {
      continue;
    }
    if (each(officeMarkupText(decoders.utf8.decode(data)))) return true;
  }
  return false;
}

/** Compiles the text test; the hexadecimal and regular-expression faults are CriteriaErrors. */
export function compileText(text: string, o: TextOpts): TextTest | null {
  if (text.trim() === '') return null;
  const cs = o.caseSensitive;
  let hex: Uint8Array | null = null;
  let onText: (s: string) => boolean;
  if (o.hex) {
    hex = hexNeedle(text);
    onText = () => false;
  } else if (o.regex) {
    let re: RegExp;
    try {
      re = new RegExp(text, cs ? 'gu' : 'giu');
    } catch (e) {
      throw new CriteriaError(translate('Invalid RegEx: {msg}', { msg: (e as Error).message }));
    }
    onText = (s) => {
      re.lastIndex = 0;
      if (!o.wholeWords) return re.test(s);
      for (const m of s.matchAll(re)) if (bounded(s, m.index, m.index + m[0].length)) return true;
      return false;
    };
  } else {
    const needle = cs ? text : text.toLowerCase();
    onText = (raw) => {
      const s = cs ? raw : raw.toLowerCase();
      if (!o.wholeWords) return s.includes(needle);
      for (let i = s.indexOf(needle); i !== -1; i = s.indexOf(needle, i + 1)) if (bounded(s, i, i + needle.length)) return true;
      return false;
    };
  }
  const utf8Needle = new TextEncoder().encode(cs ? text : text.toLowerCase());
  const anyEnc = o.ansi || o.ascii || o.utf16 || o.utf8 || o.office;

  const plain = (b: Uint8Array): boolean => {
    if (hex) return indexOfBytes(b, hex) >= 0;
    if (!anyEnc) return onText(decoders.utf8.decode(b)) || onText(decoders.utf16.decode(b));
    if (o.utf8 && onText(decoders.utf8.decode(b))) return true;
    if (o.ansi && onText(decoders.ansi.decode(b))) return true;
    if (o.ascii && !o.regex && utf8Needle.every((x) => x < 128) && indexOfBytes(cs ? b : lowerAscii(b), utf8Needle) >= 0) return true;
    if (o.utf16 && onText(decoders.utf16.decode(b))) return true;
    return false;
  };

  return {
    negate: o.negate,
    reads: (name, size) => (o.office && isOffice(name) ? size <= OFFICE_FILE_LIMIT : size <= TEXT_FILE_LIMIT),
    async test(name, bytes) {
      let hit: boolean;
      if (o.office && isOffice(name)) {
        const r = hex ? false : await officeTexts(bytes, onText);
        if (r === null) return null;
        hit = r;
      } else if (bytes.length > TEXT_FILE_LIMIT) return null;
      else hit = plain(bytes);
      return o.negate ? !hit : hit;
    },
  };
}

function lowerAscii(b: Uint8Array): Uint8Array {
  const out = new Uint8Array(b.length);
  for (let i = 0; i < b.length; i++) {
    const x = b[i]!;
    out[i] = x >= 65 && x <= 90 ? x + 32 : x;
  }
  return out;
}
