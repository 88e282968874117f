// Comparing two folders and carrying out the chosen actions, without the DOM: the file
// systems, the job control and the copy and removal routines are handed in.
import { CancelError, errorText, isCancel } from '../../bridge/bridge';
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import { formatSize, wildcardRegex } from '../../bridge/kit/format';
import type { FsEntry, Path, Vfs } from '../../vfs/vfs';
import type { JobControl, JobProgress, JobResult } from '../../jobs/runner';
import { backendHash } from '../checksums/sums';

export const DATE_TOLERANCE_MS = 2000;
export const CONTENT_SLICE = 4 * 1024 * 1024;
export const MAX_DRAWN_ROWS = 5000;
/** Content checks (a hash on each side, or two reads) in flight at once, across folders. */
export const CONTENT_PARALLEL = 6;
/**
 * Folders whose two listings are asked ahead of the walk, at once. In the desktop application
 * the back end lists several folders side by side: eight folders (sixteen calls) walked 50
 * folders of 1,000 files a fifth sooner than four; sixteen gained nothing more.
 */
export const LIST_AHEAD = 8;

export interface SyncOptions {
  subdirs: boolean;
  byContent: boolean;
  ignoreDate: boolean;
  mirror: boolean;
  files: string;
}

export const SYNC_DEFAULTS: Readonly<SyncOptions> = { subdirs: true, byContent: false, ignoreDate: false, mirror: false, files: '' };

export type SyncState = 'leftOnly' | 'rightOnly' | 'leftNewer' | 'rightNewer' | 'differ' | 'same';
export type SyncAction = 'toRight' | 'toLeft' | 'deleteLeft' | 'deleteRight' | 'none';
export type ShowGroup = 'toRight' | 'toLeft' | 'differ' | 'same';

export const SHOW_DEFAULTS: readonly ShowGroup[] = ['toRight', 'toLeft', 'differ'];

export interface SyncRow {
  rel: string[];
  isDir: boolean;
  left: FsEntry | null;
  right: FsEntry | null;
  state: SyncState;
  action: SyncAction;
}

export interface Side {
  vfs: Vfs;
  path: Path;
}

export interface CompareJob {
  cancelled(): boolean;
  progress(p: JobProgress): void;
}

type HashVfs = Vfs & { hash?: (path: Path, cancelled?: () => boolean) => Promise<unknown>; flush?: () => Promise<void> };

export interface CompareEnv {
  /** Names are matched without case (the Windows rules). */
  windowsNames: boolean;
}

const collator = new Intl.Collator();

/** The action a fresh row starts with. */
export function defaultAction(state: SyncState, mirror: boolean, mixed: boolean): SyncAction {
  if (mixed) return 'none';
  switch (state) {
    case 'leftOnly':
    case 'leftNewer':
      return 'toRight';
    case 'rightOnly':
      return mirror ? 'deleteRight' : 'toLeft';
    case 'rightNewer':
      return mirror ? 'toRight' : 'toLeft';
    case 'differ':
      return mirror ? 'toRight' : 'none';
    default:
      return 'none';
  }
}

/** The actions a row may take, in the order a click cycles through them. */
export function allowedActions(row: Pick<SyncRow, 'left' | 'right'>): SyncAction[] {
  if (row.left && row.right) return row.left.isDir === row.right.isDir ? ['toRight', 'toLeft', 'none'] : ['none'];
  if (row.left) return ['toRight', 'deleteLeft', 'none'];
  return ['toLeft', 'deleteRight', 'none'];
}

/** The next allowed action after the current one. */
export function nextAction(row: SyncRow): SyncAction {
  const list = allowedActions(row);
  return list[(list.indexOf(row.action) + 1) % list.length]!;
}

/** The Show group a row belongs to. */
export function showGroup(row: Pick<SyncRow, 'action' | 'state'>): ShowGroup {
  if (row.action === 'toRight' || row.action === 'deleteRight') return 'toRight';
  if (row.action === 'toLeft' || row.action === 'deleteLeft') return 'toLeft';
  return row.state === 'same' ? 'same' : 'differ';
}

export const ACTION_SIGNS: Record<SyncAction, string> = { toRight: '→', toLeft: '←', deleteLeft: '×', deleteRight: '×', none: '' };

/** The middle column's sign. */
export function middleSign(row: Pick<SyncRow, 'action' | 'state'>): string {
  if (row.action !== 'none') return ACTION_SIGNS[row.action];
  return row.state === 'same' ? '=' : '≠';
}

async function listOrEmpty(vfs: Vfs, path: Path): Promise<FsEntry[]> {
  try {
    return await vfs.list(path);
  } catch {
    return [];
  }
}

async function sameContent(left: Side, right: Side, rel: string[], rightName: string, job: CompareJob): Promise<boolean> {
  const L = left.vfs as HashVfs;
  const R = right.vfs as HashVfs;
  const lp = [...left.path, ...rel];
  // Without case rules the two names may differ in case.
  const rp = [...right.path, ...rel.slice(0, -1), rightName];
  const cancelled = () => job.cancelled();
  if (typeof L.hash === 'function' && typeof R.hash === 'function') {
    const [a, b] = await Promise.all([L.hash(lp, cancelled), R.hash(rp, cancelled)]);
    const x = backendHash(a).sha256;
    const y = backendHash(b).sha256;
    if (!x || !y) throw new Error(translate('No checksum came back for {name}.', { name: rel.join('/') }));
    return x === y;
  }
  const [fa, fb] = await Promise.all([L.read(lp), R.read(rp)]);
  if (fa.size !== fb.size) return false;
  for (let at = 0; at < fa.size; at += CONTENT_SLICE) {
    if (job.cancelled()) throw new CancelError();
    const end = Math.min(fa.size, at + CONTENT_SLICE);
    const [x, y] = await Promise.all([fa.slice(at, end).arrayBuffer(), fb.slice(at, end).arrayBuffer()]);
    const u = new Uint8Array(x);
    const v = new Uint8Array(y);
    if (u.length !== v.length) return false;
    for (let i = 0; i < u.length; i++) if (u[i] !== v[i]) return false;
  }
  return true;
}

interface Pair {
  l: FsEntry | null;
  r: FsEntry | null;
  /** The sub-folder's own listings and checks, asked ahead of the walk. */
  sub?: Promise<Prepared>;
}

interface Prepared {
  pairs: Pair[];
  equal: Map<string, boolean>;
}

/** How much work runs at once: 1 and 1 ask one folder (both sides) and one check (both sides) at a time. */
export interface CompareTuning {
  ahead: number;
  content: number;
}

export const COMPARE_TUNING: Readonly<CompareTuning> = { ahead: LIST_AHEAD, content: CONTENT_PARALLEL };

// A fixed number of tasks at once; waiting tasks start in the order of their keys (compared
// element by element, then first come first served), so that the folder the walk needs next
// is listed first. The waiting tasks are a binary heap: a folder of many files queues many.
class Limiter {
  private running = 0;
  private seq = 0;
  private readonly heap: { key: number[]; seq: number; start: () => void }[] = [];

  constructor(
    private readonly size: number,
    private readonly stopped: () => boolean,
  ) {}

  run<T>(key: number[], task: () => Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const start = () => {
        if (this.stopped()) {
          reject(new CancelError());
          return;
        }
        this.running++;
        task()
          .then(resolve, reject)
          .finally(() => {
            this.running--;
            this.pump();
          });
      };
      this.push({ key, seq: this.seq++, start });
      this.pump();
    });
  }

  private pump(): void {
    while (this.running < this.size && this.heap.length) this.pop().start();
  }

  private less(i: number, j: number): boolean {
    const a = this.heap[i]!;
    const b = this.heap[j]!;
    const n = Math.min(a.key.length, b.key.length);
    for (let k = 0; k < n; k++) if (a.key[k] !== b.key[k]) return a.key[k]! < b.key[k]!;
    if (a.key.length !== b.key.length) return a.key.length < b.key.length;
    return a.seq < b.seq;
  }

  private swap(i: number, j: number): void {
    const h = this.heap;
    [h[i], h[j]] = [h[j]!, h[i]!];
  }

  private push(item: (typeof this.heap)[number]): void {
    this.heap.push(item);
    for (let i = this.heap.length - 1; i > 0; ) {
      const up = (i - 1) >> 1;
      if (!this.less(i, up)) break;
      this.swap(i, up);
      i = up;
    }
  }

  private pop(): (typeof this.heap)[number] {
    const h = this.heap;
    const top = h[0]!;
    const last = h.pop()!;
    if (h.length) {
      h[0] = last;
      for (let i = 0; ; ) {
        const l = 2 * i + 1;
        const r = l + 1;
        let m = i;
        if (l < h.length && this.less(l, m)) m = l;
        if (r < h.length && this.less(r, m)) m = r;
        if (m === i) break;
        this.swap(i, m);
        i = m;
      }
    }
    return top;
  }
}

const nameOf = (p: Pair): string => (p.l ?? p.r)!.name;

// The pairs of one folder as a stable sort puts them: folders first (as the left entry says
// when there is one), then by name in the collator's order.
function walkOrder(pairs: Pair[]): Pair[] {
  const dirs: Pair[] = [];
  const files: Pair[] = [];
  for (const p of pairs) ((p.l ?? p.r)!.isDir ? dirs : files).push(p);
  return [...byName(dirs), ...byName(files)];
}

// A sort by the collator asks it about each pair of names many times over, and in a folder of
// thousands that was most of the comparison's own time. Names in the order of their lower-cased
// code units (a native sort, without a comparator) are nearly always in the collator's order
// already, which one look at each neighbour proves: when every name is strictly before the
// next, that is the only order a sort could give. Otherwise the names are sorted by the
// collator from there, ties going by the order the pairs came in: what their stable sort gives.
function byName(pairs: Pair[]): Pair[] {
  if (pairs.length < 2) return pairs;
  const compare = collator.compare;
  const keyed = new Map<string, Pair>();
  for (const p of pairs) keyed.set(nameOf(p).toLowerCase(), p);
  // Names alike without case share a key: they take the plain sort.
  if (keyed.size !== pairs.length) return pairs.sort((p, q) => compare(nameOf(p), nameOf(q)));
  const out = [...keyed.keys()].sort().map((k) => keyed.get(k)!);
  let ordered = true;
  for (let i = 1; i < out.length && ordered; i++) ordered = compare(nameOf(out[i - 1]!), nameOf(out[i]!)) < 0;
  if (ordered) return out;
  const first = new Map<Pair, number>();
  pairs.forEach((p, i) => first.set(p, i));
  return out.sort((p, q) => compare(nameOf(p), nameOf(q)) || first.get(p)! - first.get(q)!);
}

/**
 * The rows of two folders compared, with sub-folders when asked; listing failures count as
 * empty folders. The rows and the progress follow the folders depth first, one after the
 * other; only the listings and the content checks are asked ahead, a few at once, because
 * each is a round trip that would otherwise wait for the one before it.
 */
export async function compareFolders(
  left: Side,
  right: Side,
  o: SyncOptions,
  job: CompareJob,
  env: CompareEnv,
  tuning: CompareTuning = COMPARE_TUNING,
): Promise<SyncRow[]> {
  const rows: SyncRow[] = [];
  const pattern = o.files.trim() ? wildcardRegex(o.files) : null;
  const key = env.windowsNames ? (n: string) => n.toLocaleLowerCase() : (n: string) => n;
  let ended = false;
  const stopped = () => ended || job.cancelled();
  const listing = new Limiter(Math.max(1, tuning.ahead), stopped);
  const checking = new Limiter(Math.max(1, tuning.content), stopped);

  const entered = (l: FsEntry | null, r: FsEntry | null): boolean => {
    const a = (l ?? r)!;
    if (l?.isDir && r?.isDir) return o.subdirs;
    return a.isDir && (!l || !r) && o.subdirs && pattern !== null;
  };

  // Lists one folder on both sides, sorts the union of the names, asks ahead for the folders
  // below it that the walk will enter, and compares the contents of its candidates.
  const prepare = (rel: string[], order: number[]): Promise<Prepared> =>
    listing
      .run(order, () => Promise.all([listOrEmpty(left.vfs, [...left.path, ...rel]), listOrEmpty(right.vfs, [...right.path, ...rel])]))
      .then(async ([ls, rs]) => {
        const byKey = new Map<string, Pair>();
        for (const e of ls) byKey.set(key(e.name), { l: e, r: null });
        for (const e of rs) {
          const k = key(e.name);
          const hit = byKey.get(k);
          if (hit && !hit.r) hit.r = e;
          else if (!hit) byKey.set(k, { l: null, r: e });
        }
        const pairs = walkOrder([...byKey.values()]);
        pairs.forEach((p, i) => {
          if (!entered(p.l, p.r)) return;
          p.sub = prepare([...rel, (p.l ?? p.r)!.name], [...order, i]);
          // The walk takes the outcome when it gets there; a failure left behind it is no error.
          p.sub.catch(() => {});
        });
        const equal = new Map<string, boolean>();
        if (o.byContent) {
          const candidates = pairs.filter(({ l, r }) => l && r && !l.isDir && !r.isDir && l.size === r.size && (!pattern || pattern.test(l.name)));
          await Promise.all(
            candidates.map(({ l, r }) =>
              checking.run([], async () => {
                equal.set(l!.name, await sameContent(left, right, [...rel, l!.name], r!.name, job));
              }),
            ),
          );
        }
        return { pairs, equal };
      });

  let visited = 0;
  const visit = async (rel: string[], ready: Promise<Prepared>): Promise<void> => {
    if (job.cancelled()) throw new CancelError();
    job.progress({ file: rel.length ? rel.join('/') : '.', done: visited, total: 0, bytesDone: 0, bytesTotal: 0 });
    visited++;
    const { pairs, equal } = await ready;
    for (const { l, r, sub } of pairs) {
      const a = (l ?? r)!;
      const path = [...rel, a.name];
      if (sub) {
        await visit(path, sub);
        continue;
      }
      if (l?.isDir && r?.isDir) continue;
      const one = !l || !r;
      if (a.isDir && one && !o.subdirs) continue;
      if (!a.isDir && pattern && !pattern.test(a.name)) continue;
      const mixed = !one && l!.isDir !== r!.isDir;
      let state: SyncState;
      if (!r) state = 'leftOnly';
      else if (!l) state = 'rightOnly';
      else if (mixed) state = 'differ';
      else {
        const d = l.mtime - r.mtime;
        const near = o.ignoreDate || Math.abs(d) <= DATE_TOLERANCE_MS;
        const newer: SyncState = d > 0 ? 'leftNewer' : 'rightNewer';
        if (l.size !== r.size) state = near ? 'differ' : newer;
        else if (o.byContent) state = equal.get(l.name) ? 'same' : near ? 'differ' : newer;
        else state = near ? 'same' : newer;
      }
      rows.push({ rel: path, isDir: a.isDir, left: l, right: r, state, action: defaultAction(state, o.mirror, mixed) });
    }
  };
  try {
    const root = prepare([], []);
    root.catch(() => {});
    await visit([], root);
  } finally {
    ended = true;
  }
  return rows;
}

/** What the rows will do, for the status line and the confirmation. */
export interface PlanCounts {
  toRight: number;
  toRightBytes: number;
  toLeft: number;
  toLeftBytes: number;
  deleteLeft: number;
  deleteRight: number;
  actions: number;
}

export function planCounts(rows: readonly SyncRow[]): PlanCounts {
  const c: PlanCounts = { toRight: 0, toRightBytes: 0, toLeft: 0, toLeftBytes: 0, deleteLeft: 0, deleteRight: 0, actions: 0 };
  for (const r of rows) {
    if (r.action === 'none') continue;
    c.actions++;
    if (r.action === 'toRight') {
      c.toRight++;
      if (r.left && !r.left.isDir) c.toRightBytes += r.left.size;
    } else if (r.action === 'toLeft') {
      c.toLeft++;
      if (r.right && !r.right.isDir) c.toLeftBytes += r.right.size;
    } else if (r.action === 'deleteLeft') c.deleteLeft++;
    else c.deleteRight++;
  }
  return c;
}

/** Where the deleted items go on each side: a recycle bin only on the back end's drives. */
export interface BinSides {
  left: boolean;
  right: boolean;
}

export function hasRecycleBin(vfs: Vfs): boolean {
  return vfs.native === true;
}

/** The status line of the synchronise dialog after a comparison; cut is the number of rows drawn when the list was cut short. */
export function syncStatus(rows: readonly SyncRow[], cut: number | null): { text: string; good: boolean } {
  const c = planCounts(rows);
  if (!rows.length || (c.actions === 0 && rows.every((r) => r.state === 'same'))) return { text: translate('The two folders are identical.'), good: true };
  const parts: string[] = [];
  if (c.toRight) parts.push(translate('{n} to the right ({size})', { n: c.toRight, size: formatSize(c.toRightBytes) }));
  if (c.toLeft) parts.push(translate('{n} to the left ({size})', { n: c.toLeft, size: formatSize(c.toLeftBytes) }));
  if (c.deleteLeft + c.deleteRight) parts.push(translate('{n} to delete', { n: c.deleteLeft + c.deleteRight }));
  if (!parts.length) return { text: translate('Nothing to do: the differences have no action.'), good: false };
  if (cut !== null) parts.push(translate('first {n} rows shown', { n: cut }));
  return { text: parts.join(' · '), good: false };
}

/** The lines of the question before a synchronisation. */
export function confirmLines(c: PlanCounts, bins: BinSides): string[] {
  const out: string[] = [];
  if (c.toRight) out.push(translatePlural('Copy {n} item to the right ({size}).', 'Copy {n} items to the right ({size}).', c.toRight, { size: formatSize(c.toRightBytes) }));
  if (c.toLeft) out.push(translatePlural('Copy {n} item to the left ({size}).', 'Copy {n} items to the left ({size}).', c.toLeft, { size: formatSize(c.toLeftBytes) }));
  if (c.deleteRight)
    out.push(
      bins.right
        ? translatePlural('Delete {n} item on the right (recycle bin).', 'Delete {n} items on the right (recycle bin).', c.deleteRight)
        : translatePlural('Delete {n} item on the right (permanently).', 'Delete {n} items on the right (permanently).', c.deleteRight),
    );
  if (c.deleteLeft)
    out.push(
      bins.left
        ? translatePlural('Delete {n} item on the left (recycle bin).', 'Delete {n} items on the left (recycle bin).', c.deleteLeft)
        : translatePlural('Delete {n} item on the left (permanently).', 'Delete {n} items on the left (permanently).', c.deleteLeft),
    );
  out.push(translate('Newer files on the target side are overwritten when the action says so.'));
  return out;
}

/** The routines that do the work, handed in so that any copy and removal engine can serve. */
export interface SyncWork {
  copy(src: Side, names: readonly string[], dst: Side, control: JobControl): Promise<JobResult>;
  remove(vfs: Vfs, folder: Path, names: readonly string[], control: JobControl, o: { trash?: boolean }): Promise<JobResult>;
}

export interface SyncAnswer {
  done: number;
  errors: string[];
  cancelled: boolean;
}

// Whether an entry is still what the comparison saw: a change since would make the
// confirmed action act on something the user never saw.
function unchanged(seen: FsEntry | null, now: FsEntry | null): boolean {
  if (!seen || !now) return !seen && !now;
  if (seen.isDir !== now.isDir) return false;
  return seen.isDir || (seen.size === now.size && seen.mtime === now.mtime);
}

/**
 * Carries out the rows' actions in list order. An entry whose size or date changed since the
 * comparison (or that appeared or went away) is skipped with an error.
 */
export async function runSync(rows: readonly SyncRow[], left: Side, right: Side, control: JobControl, work: SyncWork): Promise<SyncAnswer> {
  const todo = rows.filter((r) => r.action !== 'none');
  const answer: SyncAnswer = { done: 0, errors: [], cancelled: false };
  const quiet: JobControl = {
    cancelled: () => control.cancelled(),
    progress: () => {},
    conflict: async () => 'overwriteAll',
  };
  for (const [i, row] of todo.entries()) {
    if (control.cancelled()) {
      answer.cancelled = true;
      break;
    }
    const rel = row.rel.join('/');
    control.progress({ file: rel, done: i, total: todo.length, bytesDone: 0, bytesTotal: 0 });
    const parent = row.rel.slice(0, -1);
    const lp = { vfs: left.vfs, path: [...left.path, ...parent] };
    const rp = { vfs: right.vfs, path: [...right.path, ...parent] };
    try {
      const [lNow, rNow] = await Promise.all([
        left.vfs.stat([...lp.path, (row.left ?? row.right)!.name]).catch(() => null),
        right.vfs.stat([...rp.path, (row.right ?? row.left)!.name]).catch(() => null),
      ]);
      if (!unchanged(row.left, lNow) || !unchanged(row.right, rNow)) {
        answer.errors.push(`${rel}: ${translate('Changed since the comparison; skipped.')}`);
        continue;
      }
      let r: JobResult;
      if (row.action === 'toRight') r = await work.copy(lp, [row.left!.name], rp, quiet);
      else if (row.action === 'toLeft') r = await work.copy(rp, [row.right!.name], lp, quiet);
      else if (row.action === 'deleteLeft') r = await work.remove(left.vfs, lp.path, [row.left!.name], quiet, { trash: hasRecycleBin(left.vfs) });
      else r = await work.remove(right.vfs, rp.path, [row.right!.name], quiet, { trash: hasRecycleBin(right.vfs) });
      for (const e of r.errors) answer.errors.push(`${rel}: ${e}`);
      if (r.cancelled) {
        answer.cancelled = true;
        break;
      }
      if (!r.errors.length) answer.done++;
    } catch (e) {
      if (isCancel(e)) {
        answer.cancelled = true;
        break;
      }
      answer.errors.push(`${rel}: ${errorText(e)}`);
    }
  }
  for (const v of left.vfs === right.vfs ? [left.vfs] : [left.vfs, right.vfs]) {
    try {
      await (v as HashVfs).flush?.();
    } catch (e) {
      answer.errors.push(errorText(e));
    }
  }
  return answer;
}
