// Search results as a location of their own ("Feed to listbox"), the sorting of the results
// list, and the roots of a "Search in:" text.
import type { Backend } from '../../bridge/bridge';
import { translate } from '../../bridge/i18n/i18n';
import { extensionOf } from '../../bridge/kit/format';
import type { FileObject, FsEntry, Path, TransferOptions, Vfs } from '../../vfs/vfs';
import { ATTR, attrLetters } from './criteria';
import type { FindHit, FindRoot } from './engine';

export const MAX_ROOTS = 8;

function randomId(random: () => number): string {
  let s = '';
  for (let i = 0; i < 8; i++) s += Math.floor(random() * 36).toString(36);
  return s;
}

/** The name a hit has in the results location: its rel, after its root's label when there are several roots. */
export function entryName(roots: readonly { label: string }[], h: { root: number; rel: string }): string {
  if (roots.length <= 1) return h.rel;
  const label = roots[h.root]!.label.replace(/[\\/]+$/, '');
  return `${label.endsWith(':') ? label : `${label}:`}${h.rel}`;
}

type Optional = (...args: never[]) => Promise<unknown>;

const FORWARDED = ['readHead', 'readRange', 'du', 'hash', 'absPath', 'fileUrl', 'open', 'run', 'terminal', 'meta'] as const;

export class FindResults implements Vfs {
  readonly id: string;
  readonly label: string;
  readonly native: boolean;
  readonly backend?: Backend;
  readonly branch = true;
  readonly roots: readonly FindRoot[];
  readonly hits: FindHit[];
  entries: FsEntry[];
  private readonly byName = new Map<string, { root: number; path: Path; rel: string }>();
  [extra: string]: unknown;

  constructor(roots: readonly FindRoot[], hits: readonly FindHit[], random: () => number = Math.random) {
    this.id = `find:${randomId(random)}`;
    this.roots = roots;
    this.hits = [...hits];
    this.label = roots.length === 1 ? roots[0]!.vfs.label : translate('Find results');
    this.native = roots.length > 0 && roots.every((r) => r.vfs.native === true);
    if (this.native && roots[0]!.vfs.backend) this.backend = roots[0]!.vfs.backend;
    this.entries = [];
    for (const h of hits) {
      const name = entryName(roots, h);
      if (this.byName.has(name)) continue;
      this.byName.set(name, { root: h.root, path: [...h.path], rel: h.rel });
      this.entries.push({ name, isDir: h.isDir, size: h.isDir ? 0 : h.size, mtime: h.mtime, hidden: (h.attrs & ATTR.hidden) !== 0 });
    }
    for (const op of FORWARDED) {
      if (!roots.some((r) => typeof r.vfs[op] === 'function')) continue;
      this[op] = async (path: Path, ...rest: unknown[]) => {
        const at = this.resolve(path);
        const f = at?.vfs[op];
        if (!at || typeof f !== 'function') throw new Error(translate('File not found'));
        return (f as Optional).call(at.vfs, at.path as never, ...(rest as never[]));
      };
    }
  }

  /** The location and path a path of this view stands for, or null for the top and unknown names. */
  resolve(path: Path): { vfs: Vfs; path: Path; root: number } | null {
    if (path.length === 0) return null;
    const hit = this.byName.get(path[0]!);
    if (hit) return { vfs: this.roots[hit.root]!.vfs, path: [...hit.path, ...path.slice(1)], root: hit.root };
    if (this.roots.length === 1) {
      const r = this.roots[0]!;
      return { vfs: r.vfs, path: [...r.path, ...path.flatMap((p) => p.split('/'))], root: 0 };
    }
    return null;
  }

  private need(path: Path, text: string): { vfs: Vfs; path: Path; root: number } {
    const at = this.resolve(path);
    if (!at) throw new Error(translate(text));
    return at;
  }

  /** The leaf of an entry name: a copy out of the results lands flat. */
  flatName(name: string): string {
    const e = this.byName.get(name);
    if (e) return e.path[e.path.length - 1] ?? name;
    return name.slice(name.lastIndexOf('/') + 1);
  }

  async list(path: Path): Promise<FsEntry[]> {
    if (path.length === 0) return this.entries;
    const at = this.need(path, 'Folder not found');
    return at.vfs.list(at.path);
  }

  async stat(path: Path): Promise<FsEntry | null> {
    if (path.length === 0) return { name: '', isDir: true, size: 0, mtime: 0 };
    const at = this.resolve(path);
    if (!at) return null;
    const s = await at.vfs.stat(at.path);
    return s ? { ...s, name: path[path.length - 1]! } : null;
  }

  read(path: Path): Promise<FileObject> {
    const at = this.resolve(path);
    if (!at) return Promise.reject(new Error(translate('File not found')));
    return at.vfs.read(at.path);
  }

  async write(path: Path, file: FileObject, o?: TransferOptions): Promise<void> {
    const at = this.need(path, 'Folder not found');
    await at.vfs.write(at.path, file, o);
  }

  async mkdir(path: Path): Promise<void> {
    const at = this.need(path, 'Folder not found');
    await at.vfs.mkdir(at.path);
  }

  async remove(path: Path, o?: { trash?: boolean }): Promise<void> {
    const at = this.need(path, 'File not found');
    await at.vfs.remove(at.path, o);
    if (path.length === 1 && this.byName.delete(path[0]!)) this.entries = this.entries.filter((e) => e.name !== path[0]);
  }

  async rename(from: Path, to: Path): Promise<boolean> {
    const a = this.need(from, 'File not found');
    const entry = from.length === 1 && to.length === 1 ? this.byName.get(from[0]!) : undefined;
    if (!entry) return a.vfs.rename(a.path, this.need(to, 'Folder not found').path);
    // A top entry is renamed in its own folder: the typed name's leaf replaces the old one.
    const oldName = from[0]!;
    const prefix = oldName.slice(0, oldName.length - entry.rel.length);
    const typed = to[0]!.startsWith(prefix) ? to[0]!.slice(prefix.length) : to[0]!;
    const leaf = typed.slice(typed.lastIndexOf('/') + 1);
    const target = [...a.path.slice(0, -1), leaf];
    const done = await a.vfs.rename(a.path, target);
    const rel = [...entry.rel.split('/').slice(0, -1), leaf].join('/');
    const newName = prefix + rel;
    this.byName.delete(oldName);
    this.byName.set(newName, { root: entry.root, path: target, rel });
    this.entries = this.entries.map((e) => (e.name === oldName ? { ...e, name: newName } : e));
    return done;
  }

  async copyWithin(from: Path, target: Vfs, to: Path, o?: TransferOptions): Promise<boolean> {
    const a = this.need(from, 'File not found');
    if (typeof a.vfs.copyWithin !== 'function') return false;
    if (target instanceof FindResults) {
      const b = target.need(to, 'Folder not found');
      return a.vfs.copyWithin(a.path, b.vfs, b.path, o);
    }
    return a.vfs.copyWithin(a.path, target, to, o);
  }

  async flush(): Promise<void> {
    for (const r of this.roots) {
      const f = r.vfs['flush'];
      if (typeof f === 'function') await (f as () => Promise<void>).call(r.vfs);
    }
  }
}

// --- the results list -------------------------------------------------------------------

export type SortKey = 'name' | 'ext' | 'size' | 'mtime' | 'attrs' | 'path';

const coll = new Intl.Collator();

function keyOf(h: FindHit, k: SortKey): string | number {
  switch (k) {
    case 'name':
      return h.name.toLowerCase();
    case 'ext':
      return h.isDir ? '' : extensionOf(h.name);
    case 'size':
      return h.size;
    case 'mtime':
      return h.mtime;
    case 'attrs':
      return attrLetters(h.attrs);
    default:
      return h.rel.toLowerCase();
  }
}

export function sortHits(hits: readonly FindHit[], key: SortKey, descending: boolean): FindHit[] {
  const keyed = hits.map((h) => ({ h, k: keyOf(h, key), r: h.rel.toLowerCase() }));
  keyed.sort((a, b) => {
    const c = typeof a.k === 'number' && typeof b.k === 'number' ? a.k - b.k : coll.compare(String(a.k), String(b.k));
    return (descending ? -c : c) || coll.compare(a.r, b.r);
  });
  return keyed.map((x) => x.h);
}

// --- roots ----------------------------------------------------------------------------

export interface RootDeps {
  home: FindRoot;
  /** The panel's command-line path, which also stands for the home root. */
  linePath?: string;
  resolve: (item: string) => Promise<{ vfs: Vfs; path: Path }>;
}

/** The roots of a "Search in:" text: ";"-separated, the home root for its own names, at most 8. */
export async function parseRoots(text: string, d: RootDeps): Promise<FindRoot[]> {
  const items = text
    .split(';')
    .map((s) => s.trim())
    .filter((s) => s !== '');
  if (items.length === 0) return [d.home];
  const out: FindRoot[] = [];
  for (const item of items) {
    if (out.length >= MAX_ROOTS) break;
    if (item === d.home.label || (d.linePath !== undefined && item === d.linePath)) {
      if (out.length === 0) out.push(d.home);
      continue;
    }
    const loc = await d.resolve(item);
    out.push({ vfs: loc.vfs, path: [...loc.path], label: item });
  }
  return out;
}

// --- texts ------------------------------------------------------------------------------

export const DRAW_LIMIT = 20_000;
const SEP = '  \u00b7  ';

export function countText(n: number, fmt: (n: number) => string): string {
  return n === 1 ? translate('{n} result', { n: fmt(n) }) : translate('{n} results', { n: fmt(n) });
}

export function doneStatus(
  r: { hits: number; scanned: number; truncated: boolean; engine?: string | null },
  fmt: (n: number) => string,
): string {
  const parts = [countText(r.hits, fmt)];
  if (r.engine) parts.push(translate('from {engine}', { engine: r.engine }));
  else parts.push(translate('{n} folders read', { n: fmt(r.scanned) }));
  if (r.truncated) parts.push(translate('stopped before the end: narrow the search'));
  if (r.hits > DRAW_LIMIT) parts.push(translate('the first {n} are shown', { n: fmt(DRAW_LIMIT) }));
  if (r.hits > 0) parts.push(translate('Feed to listbox puts the results in the panel'));
  return parts.join(SEP);
}

export function searchingStatus(dir: string, hits: number, fmt: (n: number) => string): string {
  return hits === 1
    ? translate('Searching {dir} - {n} result', { dir: dir || '...', n: fmt(hits) })
    : translate('Searching {dir} - {n} results', { dir: dir || '...', n: fmt(hits) });
}

export { SEP as STATUS_SEP };
