// The page's own find engine (for locations without a back-end search and for duplicates),
// the road through the locations that have one, and the index route. The file systems, the
// clock and the digest are passed in.
import { isCancel } from '../../bridge/bridge';
import type { FsEntry, Path, Vfs } from '../../vfs/vfs';
import type { FindHitWire } from '../../vfs/drive';
import {
  compileName,
  dateWindow,
  entryAttrs,
  metaTest,
  needsStat,
  ATTR,
  type Criteria,
} from './criteria';
import { compileText } from './textmatch';

export interface FindRoot {
  vfs: Vfs;
  path: Path;
  label: string;
}

// A hit of the page's own engine has the form the back end's criteria search answers, so
// both engines fill one results table.
export type FindHit = FindHitWire;

export interface FindSummary {
  hits: number;
  scanned: number;
  truncated: boolean;
}

export interface FindCallbacks {
  cancelled?: () => boolean;
  onDir?: (dir: string, scanned: number, hits: number) => void;
  onHit?: (hit: FindHit) => void;
  /** A last say on a passing entry before it counts (a file already reached by another root). */
  accept?: (hit: FindHit) => Promise<boolean>;
}

export interface EngineDeps {
  now?: () => number;
  /** SHA-256 of bytes as lower-case hex. */
  sha256?: (bytes: Uint8Array) => Promise<string>;
}

/** The location's own criteria search (the drive's fs_find). */
export type LocationFind = (roots: { path: Path; label: string }[], criteria: Criteria, o: FindCallbacks) => Promise<FindSummary>;

export const HEAD_BYTES = 65_536;
const DIR_EVERY = 16;

export async function webSha256(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as unknown as ArrayBuffer));
  let s = '';
  for (const b of d) s += b.toString(16).padStart(2, '0');
  return s;
}

/** A root's label without trailing separators. */
export function trimLabel(label: string): string {
  return label.replace(/[\\/]+$/, '');
}

export function displayDir(label: string, rel: Path): string {
  const base = trimLabel(label);
  return rel.length ? `${base}\\${rel.join('\\')}` : base;
}

async function readBytes(vfs: Vfs, path: Path): Promise<Uint8Array> {
  const f = await vfs.read(path);
  return f.bytes ?? new Uint8Array(await f.arrayBuffer());
}

/** The page's walk over the roots with every test of the criteria (the engine's rules). */
export async function findEngine(roots: readonly FindRoot[], c: Criteria, cb: FindCallbacks = {}, deps: EngineDeps = {}): Promise<FindSummary> {
  const now = (deps.now ?? Date.now)();
  const nameOk = compileName(c);
  const text = compileText(c.text, c.textOpts);
  const win = dateWindow(c, now);
  const cancelled = cb.cancelled ?? (() => false);
  const held: FindHit[] = [];
  let scanned = 0;
  let hits = 0;
  let truncated = false;

  walk: for (let ri = 0; ri < roots.length; ri++) {
    const root = roots[ri]!;
    const queue: { rel: Path; level: number }[] = [{ rel: [], level: 0 }];
    while (queue.length) {
      const { rel, level } = queue.shift()!;
      scanned++;
      if (scanned % DIR_EVERY === 1) cb.onDir?.(displayDir(root.label, rel), scanned, hits);
      let list: FsEntry[];
      try {
        list = await root.vfs.list([...root.path, ...rel]);
      } catch (e) {
        if (isCancel(e)) {
          truncated = true;
          break walk;
        }
        continue;
      }
      for (const e of list) {
        if (cancelled()) {
          truncated = true;
          break walk;
        }
        const childRel = [...rel, e.name];
        if (e.isDir && !e.link && (c.depth < 0 || level < c.depth)) queue.push({ rel: childRel, level: level + 1 });
        if (!nameOk(e.name)) continue;
        const bits = entryAttrs(e);
        const size = e.isDir ? 0 : e.size;
        if (!metaTest(c, win, { isDir: e.isDir, size, mtime: e.mtime }, bits)) continue;
        if (text) {
          if (e.isDir) {
            if (!text.negate) continue;
          } else {
            if (!text.reads(e.name, e.size)) continue;
            let bytes: Uint8Array;
            try {
              bytes = await readBytes(root.vfs, [...root.path, ...childRel]);
            } catch {
              continue;
            }
            if ((await text.test(e.name, bytes)) !== true) continue;
          }
        }
        const hit: FindHit = { root: ri, path: [...root.path, ...childRel], rel: childRel.join('/'), name: e.name, isDir: e.isDir, size, mtime: e.mtime, attrs: bits };
        if (cb.accept && !(await cb.accept(hit))) continue;
        hits++;
        if (c.dupes) held.push(hit);
        else cb.onHit?.(hit);
      }
    }
  }
  if (!c.dupes) return { hits, scanned, truncated };
  if (truncated) return { hits: 0, scanned, truncated };
  const groups = await duplicateGroups(roots, held, c.dupes, cancelled, deps.sha256 ?? webSha256);
  let n = 0;
  groups.groups.forEach((g, gi) =>
    g.forEach((h) => {
      n++;
      cb.onHit?.({ ...h, group: gi });
    }),
  );
  return { hits: n, scanned, truncated: groups.cut };
}

function split<T>(list: readonly T[], key: (x: T) => string | null): T[][] {
  const m = new Map<string, T[]>();
  for (const x of list) {
    const k = key(x);
    if (k === null) continue;
    const g = m.get(k);
    if (g) g.push(x);
    else m.set(k, [x]);
  }
  return [...m.values()].filter((g) => g.length > 1);
}

async function duplicateGroups(
  roots: readonly FindRoot[],
  hits: readonly FindHit[],
  d: NonNullable<Criteria['dupes']>,
  cancelled: () => boolean,
  sha256: (b: Uint8Array) => Promise<string>,
): Promise<{ groups: FindHit[][]; cut: boolean }> {
  let groups = split(
    hits.filter((h) => !h.isDir),
    (h) => `${d.name ? h.name.toLowerCase() : ''}|${d.size ? h.size : ''}`,
  );
  let cut = false;
  if (d.contents) {
    const heads = new Map<FindHit, string>();
    for (const g of groups)
      for (const h of g) {
        if (cancelled()) return { groups: [], cut: true };
        const vfs = roots[h.root]!.vfs;
        try {
          const b = typeof vfs.readHead === 'function' ? await vfs.readHead(h.path, HEAD_BYTES) : (await readBytes(vfs, h.path)).subarray(0, HEAD_BYTES);
          heads.set(h, `${h.size}|${await sha256(b)}`);
        } catch (e) {
          if (isCancel(e)) return { groups: [], cut: true };
        }
      }
    const byHead = groups.flatMap((g) => split(g, (h) => heads.get(h) ?? null));
    const done: FindHit[][] = [];
    outer: for (const g of byHead) {
      const full = new Map<FindHit, string>();
      for (const h of g) {
        if (cancelled()) {
          cut = true;
          break outer;
        }
        const vfs = roots[h.root]!.vfs;
        try {
          const hash = vfs['hash'];
          if (h.size > HEAD_BYTES && typeof hash === 'function') {
            const r = (await (hash as (p: Path, c: () => boolean) => Promise<{ sha256: string }>).call(vfs, h.path, cancelled)) as { sha256: string };
            full.set(h, r.sha256);
          } else full.set(h, await sha256(await readBytes(vfs, h.path)));
        } catch (e) {
          if (isCancel(e)) {
            cut = true;
            break outer;
          }
        }
      }
      done.push(...split(g, (h) => full.get(h) ?? null));
    }
    groups = done;
  }
  const coll = new Intl.Collator(undefined, { sensitivity: 'base' });
  for (const g of groups) g.sort((a, b) => a.root - b.root || coll.compare(a.rel.toLowerCase(), b.rel.toLowerCase()));
  groups.sort((a, b) => b[0]!.size * (b.length - 1) - a[0]!.size * (a.length - 1) || coll.compare(a[0]!.rel.toLowerCase(), b[0]!.rel.toLowerCase()));
  return { groups, cut };
}

function locationFind(vfs: Vfs): LocationFind | null {
  const f = vfs['find'];
  return typeof f === 'function' ? (f as LocationFind).bind(vfs) : null;
}

/** Whether a hit's path lies below (or is) a marked entry; keys are the location id, "|" and the path joined with "/". */
export function selectedFilter(marked: ReadonlySet<string>, roots: readonly FindRoot[]): (h: FindHit) => boolean {
  return (h) => {
    const id = roots[h.root]!.vfs.id;
    for (let n = h.path.length; n > 0; n--) if (marked.has(`${id}|${h.path.slice(0, n).join('/')}`)) return true;
    return false;
  };
}

export interface RunFindOptions extends FindCallbacks {
  deps?: EngineDeps;
  /** The local absolute path of a root's folder on a back-end drive, for counting each file once. */
  absPath?: (root: FindRoot) => Promise<string | null>;
}

/**
 * The criteria over every root: the location's own search where it has one, else the page's
 * engine; with duplicates the page's engine over all roots together. A file reached twice (a
 * root inside another, or one folder under two drive letters) is reported once.
 */
export async function runFind(roots: readonly FindRoot[], c: Criteria, o: RunFindOptions = {}): Promise<FindSummary> {
  const cancelled = o.cancelled ?? (() => false);
  const seen = new Set<string>();
  const rootAbs = new Map<number, string | null>();
  const absOf = async (ri: number): Promise<string | null> => {
    if (!o.absPath) return null;
    if (!rootAbs.has(ri)) rootAbs.set(ri, await o.absPath(roots[ri]!).catch(() => null));
    return rootAbs.get(ri)!;
  };
  // The hit's own absolute path: its root's path and the components below it.
  const keyOf = async (h: FindHit): Promise<string | null> => {
    const base = await absOf(h.root);
    if (base === null) return null;
    const below = h.path.slice(roots[h.root]!.path.length);
    return [base.replace(/\/+$/, ''), ...below].join('/');
  };
  const fresh = async (h: FindHit): Promise<boolean> => {
    const k = await keyOf(h);
    if (k === null) return true;
    if (seen.has(k)) return false;
    seen.add(k);
    return true;
  };

  if (c.dupes) return findEngine(roots, c, { ...o, accept: fresh }, o.deps);

  const sum: FindSummary = { hits: 0, scanned: 0, truncated: false };
  for (let ri = 0; ri < roots.length; ri++) {
    if (cancelled()) {
      sum.truncated = true;
      break;
    }
    const root = roots[ri]!;
    const own = locationFind(root.vfs);
    let pending: Promise<void> = Promise.resolve();
    const before = sum.hits;
    const onHit = (h: FindHit) => {
      const hit = { ...h, root: ri };
      // The deduplication may ask the back end once per root; the order of hits stays.
      pending = pending.then(async () => {
        if (await fresh(hit)) {
          sum.hits++;
          o.onHit?.(hit);
        }
      });
    };
    const cbs: FindCallbacks = { cancelled, onHit, ...(o.onDir ? { onDir: (d: string, s: number, n: number) => o.onDir!(d, sum.scanned + s, before + n) } : {}) };
    const r = own
      ? await own([{ path: root.path, label: root.label }], c, cbs)
      : await findEngine([root], c, { ...cbs, onHit: (h) => {
              sum.hits++;
              o.onHit?.({ ...h, root: ri });
            }, accept: (h) => fresh({ ...h, root: ri }) }, o.deps);
    await pending;
    sum.scanned += r.scanned;
    if (r.truncated) sum.truncated = true;
  }
  return sum;
}

// --- the index route -----------------------------------------------------------------

export interface IndexAnswer {
  engine: string;
  hits: { path: Path; isDir: boolean }[];
  truncated: boolean;
}

export const INDEX_MAX = 20_000;

/**
 * The find dialog's index route over one root: null when there is no index (the walk runs
 * instead); else the engine's name, with the hits passed through depth and the conditions.
 */
export async function indexRoute(root: FindRoot, c: Criteria, o: FindCallbacks = {}, deps: EngineDeps = {}): Promise<{ engine: string; summary: FindSummary } | null> {
  const v = root.vfs as Vfs & {
    indexEngine?: () => Promise<string | null>;
    indexSearch?: (path: Path, pattern: string, needle: string | null, max: number, cancelled?: () => boolean) => Promise<IndexAnswer>;
  };
  if (typeof v.indexEngine !== 'function' || typeof v.indexSearch !== 'function') return null;
  const engine = await v.indexEngine().catch(() => null);
  if (!engine) return null;
  const cancelled = o.cancelled ?? (() => false);
  let answer: IndexAnswer;
  try {
    answer = await v.indexSearch(root.path, c.name.trim() || '*', null, INDEX_MAX, cancelled);
  } catch (e) {
    if (isCancel(e)) throw e;
    return null;
  }
  const win = dateWindow(c, (deps.now ?? Date.now)());
  const stat = needsStat(c);
  let hits = 0;
  let truncated = answer.truncated;
  for (const h of answer.hits) {
    if (cancelled()) {
      truncated = true;
      break;
    }
    const below = h.path.slice(root.path.length);
    if (below.length === 0) continue;
    if (c.depth >= 0 && below.length - 1 > c.depth) continue;
    const name = below[below.length - 1]!;
    let size = 0;
    let mtime = 0;
    let bits = h.isDir ? ATTR.directory : ATTR.archive;
    if (stat) {
      const st = await root.vfs.stat(h.path).catch(() => null);
      if (!st) continue;
      size = st.isDir ? 0 : st.size;
      mtime = st.mtime;
      if (!metaTest(c, win, { isDir: h.isDir, size, mtime }, entryAttrs({ name, isDir: h.isDir, ...(st.hidden ? { hidden: true } : {}) }))) continue;
      bits = h.isDir ? ATTR.directory : ATTR.archive;
    }
    hits++;
    o.onHit?.({ root: 0, path: [...h.path], rel: below.join('/'), name, isDir: h.isDir, size, mtime, attrs: bits });
  }
  return { engine: answer.engine || engine, summary: { hits, scanned: 0, truncated } };
}
