// Split and combine: the back end does it between two drives; anywhere else the page does it
// with the same part names, CRC file and messages, reading by ranges where it can.
import { CancelError } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import { crc32 } from '../vfs/crc32';
import { fileObject, type Location, type Path, type Vfs } from '../vfs/vfs';
import type { JobControl, JobProgress } from './runner';

export const MAX_PARTS = 9999;
/** What the page reads whole where it has no ranged reads. */
export const WHOLE_LIMIT = 268_435_456;

export const SIZE_PRESETS: readonly [string, number][] = [
  ['1.44 MB (floppy)', 1_457_664],
  ['10 MB', 10_485_760],
  ['25 MB (e-mail)', 26_214_400],
  ['100 MB', 104_857_600],
  ['650 MB (CD)', 681_574_400],
  ['700 MB (CD)', 734_003_200],
  ['1 GB', 1_073_741_824],
  ['2 GB', 2_147_483_648],
  ['4 GB - 1 byte (FAT32)', 4_294_967_295],
  ['4.7 GB (DVD)', 4_700_372_992],
  ['8.5 GB (DVD DL)', 8_543_666_176],
  ['25 GB (Blu-ray)', 25_025_314_816],
];

/** "300 MB", "1.5 GB", "2,5 m" or a byte count; nothing for anything else or below 1. */
export function parseSize(text: string): number | null {
  const m = /^\s*(\d+(?:[.,]\d+)?)\s*([kmgt])?(?:b|ib)?\s*$/i.exec(text);
  if (!m) return null;
  const places = m[2] ? 'kmgt'.indexOf(m[2].toLowerCase()) + 1 : 0;
  const v = Math.floor(Number(m[1]!.replace(',', '.')) * 1024 ** places);
  return Number.isFinite(v) && v >= 1 ? v : null;
}

export function partCount(size: number, part: number): number {
  return Math.max(1, Math.ceil(size / part));
}

export function partName(name: string, n: number): string {
  return `${name}.${String(n).padStart(n >= 1000 ? 4 : 3, '0')}`;
}

export const tooManyPartsText = () => translate('That would make more than 9999 parts: choose a bigger part size.');
const tooBigHereText = (name: string) =>
  translate('"{name}" is too big to split or combine here: copy it to a drive first.', { name });
const firstPartText = () => translate('Put the cursor on the first part of a split file (name.001).');

export function crcFileText(name: string, size: number, crc: number): string {
  return `filename=${name}\r\nsize=${size}\r\ncrc32=${crc.toString(16).toUpperCase().padStart(8, '0')}\r\n`;
}

export interface CrcInfo {
  filename?: string;
  size?: number;
  crc?: number;
}

export function parseCrcFile(text: string): CrcInfo {
  const out: CrcInfo = {};
  for (const raw of text.split('\n')) {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    const eq = line.indexOf('=');
    if (eq < 0) continue;
    const key = line.slice(0, eq).trim().toLowerCase();
    const value = line.slice(eq + 1).trim();
    if (key === 'filename' && value && !/[\\/:]/.test(value) && value !== '.' && value !== '..') out.filename = value;
    else if (key === 'size' && /^\d+$/.test(value)) out.size = Number(value);
    else if (key === 'crc32' && /^[0-9a-f]{1,8}$/i.test(value)) out.crc = parseInt(value, 16);
  }
  return out;
}

interface SplitDrive {
  splitTo?(path: Path, target: Vfs, to: Path, part: number, o: object): Promise<{ parts: string[]; crcFile: string } | null>;
  combinePlan?(path: Path): Promise<CombinePlan>;
  combineTo?(path: Path, target: Vfs, to: Path, o: object): Promise<CombinePlan | null>;
  flush?(): Promise<void>;
}

export interface CombinePlan {
  name: string;
  parts: string[];
  size: number;
  checked: boolean;
  crc?: number;
}

const flush = (v: Vfs) => (v as Vfs & SplitDrive).flush?.();

// The bytes of a file piece by piece: ranged reads where offered, else the whole file once
// (refused above 256 MiB, which the page would have to hold at once).
async function reader(vfs: Vfs, path: Path, size: number): Promise<(at: number, len: number) => Promise<Uint8Array>> {
  if (typeof vfs.readRange === 'function') {
    const r = vfs.readRange.bind(vfs);
    return (at, len) => r(path, at, len);
  }
  if (size > WHOLE_LIMIT) throw new Error(tooBigHereText(path[path.length - 1] ?? ''));
  const whole = (await vfs.read(path)).bytes;
  return async (at, len) => whole.subarray(at, at + len);
}

export async function splitFile(
  src: Location,
  name: string,
  dst: Location,
  part: number,
  control: JobControl,
  overwrite: boolean,
): Promise<{ parts: string[]; crcFile: string }> {
  const from = [...src.path, name];
  const st = await src.vfs.stat(from);
  if (!st || st.isDir) throw new Error(translate('Choose a file to split.'));
  if (!(part >= 1)) throw new Error(translate('The part size must be more than 0 bytes.'));
  const p: JobProgress = { file: name, done: 0, total: 1, bytesDone: 0, bytesTotal: st.size };
  const onProgress = (n: number) => {
    p.bytesDone += n;
    control.progress({ ...p });
  };
  const S = src.vfs as Vfs & SplitDrive;
  if (S.splitTo) {
    const r = await S.splitTo(from, dst.vfs, dst.path, part, { overwrite, cancelled: () => control.cancelled(), onProgress });
    if (r) return r;
  }
  const count = partCount(st.size, part);
  if (count > MAX_PARTS) throw new Error(tooManyPartsText());
  const names = Array.from({ length: count }, (_, i) => partName(name, i + 1));
  const crcFile = `${name}.crc`;
  if (!overwrite)
    for (const n of [...names, crcFile]) if (await dst.vfs.stat([...dst.path, n])) throw new Error(`EXISTS:${n}`);
  // Each part is held whole before it is written: a part above the limit is refused.
  if (Math.min(part, st.size) > WHOLE_LIMIT) throw new Error(tooBigHereText(name));
  const read = await reader(src.vfs, from, st.size);
  const written: string[] = [];
  let crc = 0;
  try {
    for (let i = 0; i < count; i++) {
      if (control.cancelled()) throw new CancelError();
      const bytes = await read(i * part, Math.min(part, st.size - i * part));
      crc = crc32(bytes, crc);
      written.push(names[i]!);
      await dst.vfs.write([...dst.path, names[i]!], fileObject(names[i]!, bytes, Date.now()), { cancelled: () => control.cancelled() });
      onProgress(bytes.length);
    }
    written.push(crcFile);
    await dst.vfs.write([...dst.path, crcFile], fileObject(crcFile, new TextEncoder().encode(crcFileText(name, st.size, crc)), Date.now()));
    await flush(dst.vfs);
  } catch (e) {
    for (const n of written) await dst.vfs.remove([...dst.path, n]).catch(() => {});
    await flush(dst.vfs)?.catch(() => {});
    throw e;
  }
  return { parts: names, crcFile };
}

export async function planCombine(src: Location, name: string): Promise<CombinePlan> {
  const S = src.vfs as Vfs & SplitDrive;
  if (S.combinePlan) return S.combinePlan([...src.path, name]);
  const m = /^(.*)\.\d{3,}$/.exec(name);
  if (!m || !m[1]) throw new Error(firstPartText());
  const base = m[1];
  const parts: string[] = [];
  let size = 0;
  for (let n = 1; n <= MAX_PARTS; n++) {
    const pn = partName(base, n);
    const st = await src.vfs.stat([...src.path, pn]);
    if (!st || st.isDir) break;
    parts.push(pn);
    size += st.size;
  }
  if (!parts.length) throw new Error(translate('{name} was not found.', { name: partName(base, 1) }));
  let info: CrcInfo = {};
  try {
    if (await src.vfs.stat([...src.path, `${base}.crc`]))
      info = parseCrcFile(new TextDecoder().decode((await src.vfs.read([...src.path, `${base}.crc`])).bytes));
  } catch {
    info = {};
  }
  if (info.size !== undefined && info.size !== size) throw new Error(`PARTS_MISSING:${info.size}:${size}`);
  return { name: info.filename ?? base, parts, size, checked: info.crc !== undefined, ...(info.crc !== undefined ? { crc: info.crc } : {}) };
}

export async function combineFiles(
  src: Location,
  name: string,
  dst: Location,
  control: JobControl,
  overwrite: boolean,
): Promise<{ name: string; parts: string[]; size: number; checked: boolean }> {
  const S = src.vfs as Vfs & SplitDrive;
  const plan = await planCombine(src, name);
  const p: JobProgress = { file: plan.name, done: 0, total: 1, bytesDone: 0, bytesTotal: plan.size };
  const onProgress = (n: number) => {
    p.bytesDone += n;
    control.progress({ ...p });
  };
  if (S.combineTo) {
    const r = await S.combineTo([...src.path, name], dst.vfs, dst.path, { overwrite, cancelled: () => control.cancelled(), onProgress });
    if (r) return r;
  }
  if (!overwrite && (await dst.vfs.stat([...dst.path, plan.name]))) throw new Error(`EXISTS:${plan.name}`);
  if (plan.size > WHOLE_LIMIT)
    throw new Error(tooBigHereText(plan.name));
  // Every part is read and checked before a byte is written, so a bad set writes nothing.
  let crc = 0;
  const pieces: Uint8Array[] = [];
  for (const part of plan.parts) {
    if (control.cancelled()) throw new CancelError();
    const st = await src.vfs.stat([...src.path, part]);
    const read = await reader(src.vfs, [...src.path, part], st?.size ?? 0);
    const bytes = await read(0, st?.size ?? 0);
    crc = crc32(bytes, crc);
    pieces.push(bytes);
    onProgress(bytes.length);
  }
  if (plan.checked && plan.crc !== undefined && crc !== plan.crc) throw new Error('CRC_BAD');
  const out = new Uint8Array(plan.size);
  let at = 0;
  for (const b of pieces) {
    out.set(b, at);
    at += b.length;
  }
  await dst.vfs.write([...dst.path, plan.name], fileObject(plan.name, out, Date.now()), { cancelled: () => control.cancelled() });
  await flush(dst.vfs);
  return { name: plan.name, parts: plan.parts, size: plan.size, checked: plan.checked };
}
