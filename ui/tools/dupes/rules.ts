// The duplicate finder without the DOM: collecting candidates below one or two folders,
// grouping them by content, name and size, name or picture likeness, the order of the
// groups, the marking buttons and the one-copy-stays rule. The file systems, the job
// control and the picture decoder are passed in.
import { CancelError, isCancel } from '../../bridge/bridge';
import { extensionOf, formatSize, toHex, wildcardRegex } from '../../bridge/kit/format';
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import type { Path, Vfs } from '../../vfs/vfs';
import { removeItems } from '../../jobs/remove';
import type { JobControl, JobProgress } from '../../jobs/runner';

export type DupeMode = 'content' | 'nameSize' | 'name' | 'similar';
export const DUPE_MODES: readonly DupeMode[] = ['content', 'nameSize', 'name', 'similar'];

export interface DupeOptions {
  by: DupeMode;
  files: string;
  minSize: number;
  showHidden: boolean;
}

export const DUPE_DEFAULTS = { by: 'content' as DupeMode, files: '', minSize: 1 };

export const HEAD_SIZE = 65_536;
export const SIMILAR_BITS = 6;
export const MAX_ROWS = 6000;
export const PICTURE_EXTENSIONS: ReadonlySet<string> = new Set(['jpg', 'jpeg', 'png', 'gif', 'bmp', 'webp', 'tif', 'tiff', 'avif']);

/** A folder searched: a file system, the folder's path on it and the label shown for it. */
export interface DupeRoot {
  vfs: Vfs;
  path: Path;
  label: string;
}

export interface Candidate {
  /** 0: the active panel's folder, 1: the other panel's. */
  root: number;
  vfs: Vfs;
  path: Path;
  rel: string;
  size: number;
  mtime: number;
}

export interface DupeGroup {
  files: Candidate[];
}

/** What the search needs of a job: the cancel test and the progress line. */
export interface DupeControl {
  cancelled(): boolean;
  progress(p: JobProgress): void;
}

type HashingVfs = Vfs & { hash?: (path: Path, cancelled?: () => boolean) => Promise<unknown> };

/** Decodes a picture scaled to width × height, answering its RGBA pixels row by row. */
export type PictureDecoder = (bytes: Uint8Array, width: number, height: number) => Promise<Uint8ClampedArray | Uint8Array>;

function step(file: string, done: number, total: number): JobProgress {
  return { file, done, total, bytesDone: 0, bytesTotal: 0 };
}

function checkCancel(c: DupeControl): void {
  if (c.cancelled()) throw new CancelError();
}

function isHidden(e: { name: string; hidden?: boolean }): boolean {
  return !!e.hidden || e.name.startsWith('.');
}

/**
 * The identity of a root's files: the absolute path where the file system knows one (a
 * back-end drive), so one folder seen through two drive letters or below two nested roots
 * is the same file; else the file system and the path.
 */
async function identityOf(root: DupeRoot): Promise<(rel: string, path: Path) => string> {
  if (typeof root.vfs.absPath === 'function') {
    try {
      const base = (await root.vfs.absPath(root.path)).replace(/\/+$/, '');
      return (rel) => `abs\0${base}/${rel}`;
    } catch {
      // Falls back to the location's own names.
    }
  }
  return (_rel, path) => `loc\0${root.vfs.id}\0${path.join('/')}`;
}

/** Every file below the roots that the options let through, each file once. */
export async function collectCandidates(roots: readonly DupeRoot[], o: DupeOptions, c: DupeControl): Promise<Candidate[]> {
  const names = wildcardRegex(o.files.trim());
  const out: Candidate[] = [];
  const seen = new Set<string>();
  let folders = 0;
  for (const [ri, root] of roots.entries()) {
    const identity = await identityOf(root);
    const walk = async (rel: string[]): Promise<void> => {
      checkCancel(c);
      if (folders++ % 8 === 0) c.progress(step(rel.length ? `${root.label}/${rel.join('/')}` : root.label, out.length, 0));
      let entries;
      try {
        entries = await root.vfs.list([...root.path, ...rel]);
      } catch (e) {
        if (isCancel(e)) throw e;
        return;
      }
      for (const e of entries) {
        if (e.name === '.thumb') continue;
        if (!o.showHidden && isHidden(e)) continue;
        if (e.isDir) {
          if (!e.link) await walk([...rel, e.name]);
          continue;
        }
        // A link to a file is not a copy of it: offering it would let the original go.
        if (e.link) continue;
        if (e.size < o.minSize || !names.test(e.name)) continue;
        const r = [...rel, e.name];
        const path = [...root.path, ...r];
        const relText = r.join('/');
        const id = identity(relText, path);
        if (seen.has(id)) continue;
        seen.add(id);
        out.push({ root: ri, vfs: root.vfs, path, rel: relText, size: e.size, mtime: e.mtime });
      }
    };
    await walk([]);
  }
  return out;
}

function nameOf(f: Candidate): string {
  return f.path[f.path.length - 1] ?? '';
}

const collator = new Intl.Collator(undefined);

function byRootAndRel(a: Candidate, b: Candidate): number {
  return a.root - b.root || collator.compare(a.rel, b.rel);
}

/** The space deleting every copy but one frees. */
export function groupSaving(g: DupeGroup): number {
  return (g.files[0]?.size ?? 0) * (g.files.length - 1);
}

function keyGroups<K>(files: readonly Candidate[], key: (f: Candidate) => K): Candidate[][] {
  const m = new Map<K, Candidate[]>();
  for (const f of files) {
    const k = key(f);
    const list = m.get(k);
    if (list) list.push(f);
    else m.set(k, [f]);
  }
  return [...m.values()].filter((l) => l.length >= 2);
}

async function sha256Hex(bytes: Uint8Array): Promise<string> {
  return toHex(await crypto.subtle.digest('SHA-256', bytes as Uint8Array<ArrayBuffer>));
}

async function headHash(f: Candidate): Promise<string> {
  const bytes =
    typeof f.vfs.readHead === 'function'
      ? await f.vfs.readHead(f.path, HEAD_SIZE)
      : new Uint8Array(await (await f.vfs.read(f.path)).slice(0, HEAD_SIZE).arrayBuffer());
  return sha256Hex(bytes.length > HEAD_SIZE ? bytes.subarray(0, HEAD_SIZE) : bytes);
}

async function fullHash(f: Candidate, c: DupeControl): Promise<string> {
  const v = f.vfs as HashingVfs;
  if (typeof v.hash === 'function') {
    const h = (await v.hash(f.path, () => c.cancelled())) as { sha256?: unknown } | null;
    if (typeof h?.sha256 !== 'string' || h.sha256 === '') throw new Error('no hash');
    return h.sha256.toLowerCase();
  }
  return sha256Hex(new Uint8Array(await (await f.vfs.read(f.path)).arrayBuffer()));
}

/** Hashes asked at once: each is a round trip (a read or the back end's hash) that would otherwise wait for the one before it. */
export const HASH_PARALLEL = 6;

// Splits every group by a hash of its files; a file whose hash fails is left out. The files
// are hashed a few at once, started and reported in list order, and grouped in that order
// once all have answered, so the groups are those of one hash after the other.
async function splitBy(
  groups: Candidate[][],
  labels: readonly string[],
  c: DupeControl,
  hash: (f: Candidate) => Promise<string>,
  parallel: number,
): Promise<Candidate[][]> {
  const files = groups.flat();
  const hashes: (string | undefined)[] = new Array<string | undefined>(files.length);
  let next = 0;
  let failure: unknown = null;
  const worker = async () => {
    while (next < files.length && failure === null) {
      const i = next++;
      const f = files[i]!;
      try {
        checkCancel(c);
        c.progress(step(`${labels[f.root] ?? ''}/${f.rel}`, i, files.length));
        hashes[i] = await hash(f);
      } catch (e) {
        if (isCancel(e) || c.cancelled()) failure ??= isCancel(e) ? e : new CancelError();
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(parallel, files.length)) }, worker));
  if (failure !== null) throw failure;
  const out: Candidate[][] = [];
  let at = 0;
  for (const g of groups) {
    const by = new Map<string, Candidate[]>();
    for (const f of g) {
      const h = hashes[at++];
      if (h === undefined) continue;
      const list = by.get(h);
      if (list) list.push(f);
      else by.set(h, [f]);
    }
    for (const list of by.values()) if (list.length >= 2) out.push(list);
  }
  return out;
}

function sortGroups(groups: Candidate[][], similar: boolean): DupeGroup[] {
  const out = groups.map((files) => ({ files: [...files].sort(byRootAndRel) }));
  out.sort((a, b) => {
    const d = similar ? b.files.length - a.files.length : groupSaving(b) - groupSaving(a);
    return d || collator.compare(a.files[0]!.rel, b.files[0]!.rel);
  });
  return out;
}

// --- similar pictures --------------------------------------------------------------

/** The 64-bit difference hash of a 9 × 8 RGBA picture, as 16 hex digits. */
export function greyDifferenceHash(rgba: Uint8ClampedArray | Uint8Array): string {
  const grey = (i: number) => (77 * rgba[i * 4]! + 150 * rgba[i * 4 + 1]! + 29 * rgba[i * 4 + 2]!) >> 8;
  let hex = '';
  for (let y = 0; y < 8; y++) {
    let hi = 0;
    let lo = 0;
    for (let x = 0; x < 8; x++) {
      const bit = grey(y * 9 + x) > grey(y * 9 + x + 1) ? 1 : 0;
      if (x < 4) hi = (hi << 1) | bit;
      else lo = (lo << 1) | bit;
    }
    hex += hi.toString(16) + lo.toString(16);
  }
  return hex;
}

export async function pictureHash(vfs: Vfs, path: Path, cancelled: () => boolean, decode: PictureDecoder | null): Promise<string> {
  const bytes = new Uint8Array(await (await vfs.read(path)).arrayBuffer());
  if (cancelled()) throw new CancelError();
  if (!decode) throw new Error(translate('This build cannot decode pictures.'));
  return greyDifferenceHash(await decode(bytes, 9, 8));
}

/** Differing bits of two hashes; 64 when their lengths differ. */
export function hashDistance(a: string, b: string): number {
  if (a.length !== b.length) return 64;
  let n = 0;
  for (let i = 0; i < a.length; i++) {
    let x = parseInt(a[i]!, 16) ^ parseInt(b[i]!, 16);
    while (x) {
      n += x & 1;
      x >>= 1;
    }
  }
  return n;
}

/** The indices of hashes that lie within the distance of each other, chained, as sets of two or more. */
export function similarSets(hashes: readonly string[], limit = SIMILAR_BITS): number[][] {
  const parent = hashes.map((_, i) => i);
  const find = (x: number): number => {
    while (parent[x] !== x) {
      parent[x] = parent[parent[x]!]!;
      x = parent[x]!;
    }
    return x;
  };
  for (let i = 0; i < hashes.length; i++)
    for (let j = i + 1; j < hashes.length; j++)
      if (hashDistance(hashes[i]!, hashes[j]!) <= limit) {
        const a = find(i);
        const b = find(j);
        if (a !== b) parent[b] = a;
      }
  const sets = new Map<number, number[]>();
  for (let i = 0; i < hashes.length; i++) {
    const r = find(i);
    const s = sets.get(r);
    if (s) s.push(i);
    else sets.set(r, [i]);
  }
  return [...sets.values()].filter((s) => s.length >= 2);
}

// --- the search --------------------------------------------------------------------

export async function findDuplicates(
  roots: readonly DupeRoot[],
  o: DupeOptions,
  c: DupeControl,
  decode: PictureDecoder | null = null,
  parallel = HASH_PARALLEL,
): Promise<DupeGroup[]> {
  const files = await collectCandidates(roots, o, c);
  const labels = roots.map((r) => r.label);
  if (o.by === 'similar') {
    const pictures = files.filter((f) => PICTURE_EXTENSIONS.has(extensionOf(nameOf(f))));
    const hashed: Candidate[] = [];
    const hashes: string[] = [];
    for (const [i, f] of pictures.entries()) {
      checkCancel(c);
      c.progress(step(`${labels[f.root] ?? ''}/${f.rel}`, i, pictures.length));
      try {
        const h = await pictureHash(f.vfs, f.path, () => c.cancelled(), decode);
        if (h.length !== 16) continue;
        hashed.push(f);
        hashes.push(h);
      } catch (e) {
        if (isCancel(e)) throw e;
      }
    }
    return sortGroups(
      similarSets(hashes).map((s) => s.map((i) => hashed[i]!)),
      true,
    );
  }
  if (o.by === 'name') return sortGroups(keyGroups(files, (f) => nameOf(f).toLowerCase()), false);
  if (o.by === 'nameSize') return sortGroups(keyGroups(files, (f) => `${nameOf(f).toLowerCase()}|${f.size}`), false);
  let groups = keyGroups(files, (f) => f.size);
  groups = await splitBy(groups, labels, c, headHash, parallel);
  const small = groups.filter((g) => g[0]!.size <= HEAD_SIZE);
  const large = groups.filter((g) => g[0]!.size > HEAD_SIZE);
  const whole = large.length ? await splitBy(large, labels, c, (f) => fullHash(f, c), parallel) : [];
  return sortGroups([...small, ...whole], false);
}

// --- marking and deleting ----------------------------------------------------------

export type KeepRule = 'oldest' | 'newest' | 'first';

/** The marks a button sets: every file of each group but the one kept. */
export function markCopies(groups: readonly DupeGroup[], keep: KeepRule): Set<Candidate> {
  const marks = new Set<Candidate>();
  for (const g of groups) {
    let kept = 0;
    for (let i = 1; i < g.files.length; i++) {
      const t = g.files[i]!.mtime;
      const best = g.files[kept]!.mtime;
      if ((keep === 'oldest' && t < best) || (keep === 'newest' && t > best)) kept = i;
    }
    g.files.forEach((f, i) => {
      if (i !== kept) marks.add(f);
    });
  }
  return marks;
}

/** The groups whose every copy is marked: deleting would keep none of them. */
export function fullyMarked(groups: readonly DupeGroup[], marks: ReadonlySet<Candidate>): DupeGroup[] {
  return groups.filter((g) => g.files.length > 0 && g.files.every((f) => marks.has(f)));
}

/** The marked files in the order of the table. */
export function markedFiles(groups: readonly DupeGroup[], marks: ReadonlySet<Candidate>): Candidate[] {
  return groups.flatMap((g) => g.files.filter((f) => marks.has(f)));
}

/** The groups and marks once the deleted files are gone; a group left with one file goes too. */
export function dropDeleted(
  groups: readonly DupeGroup[],
  marks: ReadonlySet<Candidate>,
  deleted: ReadonlySet<Candidate>,
): { groups: DupeGroup[]; marks: Set<Candidate> } {
  const left = groups.map((g) => ({ files: g.files.filter((f) => !deleted.has(f)) })).filter((g) => g.files.length >= 2);
  const kept = new Set(left.flatMap((g) => g.files));
  return { groups: left, marks: new Set([...marks].filter((f) => kept.has(f))) };
}

export interface DupeTotals {
  groups: number;
  freeable: number;
  marked: number;
  markedSize: number;
  rows: number;
}

export function dupeTotals(groups: readonly DupeGroup[], marks: ReadonlySet<Candidate>): DupeTotals {
  let freeable = 0;
  let rows = 0;
  let marked = 0;
  let markedSize = 0;
  for (const g of groups) {
    freeable += groupSaving(g);
    rows += 1 + g.files.length;
    for (const f of g.files)
      if (marks.has(f)) {
        marked++;
        markedSize += f.size;
      }
  }
  return { groups: groups.length, freeable, marked, markedSize, rows };
}

export type DupeRow = { group: DupeGroup; file: null } | { group: DupeGroup; file: Candidate };

/** The rows the table draws: a header per group, then its files, at most `max` in all. */
export function tableRows(groups: readonly DupeGroup[], max = MAX_ROWS): DupeRow[] {
  const rows: DupeRow[] = [];
  for (const group of groups) {
    if (rows.length >= max) break;
    rows.push({ group, file: null });
    for (const file of group.files) {
      if (rows.length >= max) break;
      rows.push({ group, file });
    }
  }
  return rows;
}

/** A file's name in the table: with its root's label when two folders are searched. */
export function shownName(f: Candidate, labels: readonly string[]): string {
  return labels.length > 1 ? `${labels[f.root] ?? ''}/${f.rel}` : f.rel;
}

/** The minimum size the form's kilobytes mean for a mode: empty files are never content duplicates. */
export function minSizeOf(kb: number, by: DupeMode): number {
  const bytes = Math.max(0, Math.round((Number.isFinite(kb) ? kb : 0) * 1024));
  return bytes === 0 && by === 'content' ? 1 : bytes;
}

/**
 * The question before deleting: the count and size, and where the files go. One marked
 * file without a recycle bin makes it "permanently", though the others still go to the bin.
 */
export function deleteQuestion(files: readonly Candidate[], usesTrash: (vfs: Vfs) => boolean): string[] {
  const size = files.reduce((n, f) => n + f.size, 0);
  return [
    translatePlural('Delete {n} file ({size})?', 'Delete {n} files ({size})?', files.length, { size: formatSize(size) }),
    files.every((f) => usesTrash(f.vfs))
      ? translate('Items go to the recycle bin (Shift+Delete deletes permanently).')
      : translate('Items are deleted permanently.'),
  ];
}

export interface DeleteOutcome {
  deleted: Set<Candidate>;
  errors: string[];
  cancelled: boolean;
}

/**
 * The job body of "Delete marked": each file removed from its own folder, to the recycle
 * bin where its file system has one, until cancelled.
 */
export async function deleteFiles(files: readonly Candidate[], usesTrash: (vfs: Vfs) => boolean, c: JobControl): Promise<DeleteOutcome> {
  const out: DeleteOutcome = { deleted: new Set(), errors: [], cancelled: false };
  for (const [i, f] of files.entries()) {
    await c.wait?.();
    if (c.cancelled()) {
      out.cancelled = true;
      break;
    }
    const folder = f.path.slice(0, -1);
    const name = nameOf(f);
    const where = f.rel.includes('/') ? f.rel.slice(0, f.rel.lastIndexOf('/') + 1) : '';
    const one: JobControl = {
      cancelled: () => c.cancelled(),
      progress: (p) => c.progress({ ...p, file: p.file || f.rel, done: i, total: files.length }),
      ...(c.wait ? { wait: () => c.wait!() } : {}),
      ...(c.paused ? { paused: () => c.paused!() } : {}),
      ...(c.busy ? { busy: (on: boolean) => c.busy!(on) } : {}),
    };
    const r = await removeItems(f.vfs, folder, [name], one, { trash: usesTrash(f.vfs) });
    if (r.done > 0) out.deleted.add(f);
    out.errors.push(...r.errors.map((e) => where + e));
    if (r.cancelled) {
      out.cancelled = true;
      break;
    }
  }
  return out;
}
