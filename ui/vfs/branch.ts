// The branch view: every file below a folder in one flat list, each named by its path
// relative to the folder. The walk keeps several listings on the bridge at once, and a view
// over a huge tree stops at a fixed count rather than filling the page's memory.
import { CancelError, type Backend } from '../bridge/bridge';
import type { FileObject, FsEntry, Path, TransferOptions, Vfs } from './vfs';

/** Listings in flight at once, and the folders the walk takes in turn. */
export const BRANCH_BATCH = 16;
/** The walk stops after this many files. */
export const BRANCH_LIMIT = 1_000_000;
/** A root listing younger than this answers the walk already made. */
export const BRANCH_FRESH_MS = 1000;
/** Where the file system lists several folders in one message, the listings in each. */
export const BRANCH_GROUP = 8;

/**
 * A file system that can ask for several listings in one message to the back end: a promise
 * for each path, answered with entries of its own that the caller may keep and change.
 */
export interface ListsTogether {
  listMany(paths: Path[]): Promise<FsEntry[]>[];
}

function listsTogether(vfs: Vfs): vfs is Vfs & ListsTogether {
  return typeof vfs['listMany'] === 'function';
}

export interface BranchWalk {
  entries: FsEntry[];
  /** Folders found below the walked one. */
  dirs: number;
  /** The walk stopped at the limit. */
  cut: boolean;
}

export interface WalkOptions {
  showHidden: boolean;
  /** Asked before each batch and each listing; a true answer ends the walk with a cancellation. */
  cancelled?: () => boolean;
  limit?: number;
}

function skipped(e: FsEntry, showHidden: boolean): boolean {
  if (e.name === '.thumb') return true;
  return !showHidden && (e.hidden === true || e.name.startsWith('.'));
}

// A folder of the walk: its listing is asked for as soon as the folder is known, and its
// sub-folders to enter are known once the listing is in.
interface Node {
  rel: string[];
  started: boolean;
  /** The listing, or null when the walk was cancelled before it was asked for. */
  ready: Promise<FsEntry[] | null>;
  settle: (list: FsEntry[] | null) => void;
  kids: Node[];
}

function node(rel: string[]): Node {
  let settle!: (list: FsEntry[] | null) => void;
  const ready = new Promise<FsEntry[] | null>((r) => (settle = r));
  return { rel, started: false, ready, settle, kids: [] };
}

/**
 * Every file below a folder of a file system, 16 listings in flight at a time. The order of
 * the collection is that of a walk in batches of 16 (each batch's sub-folders before the rest
 * of the queue), but a listing is asked for as soon as a slot is free rather than when its
 * batch begins, so the bridge never idles while the slowest listing of a batch comes in.
 */
export async function walkBranch(vfs: Vfs, base: Path, o: WalkOptions): Promise<BranchWalk> {
  const limit = o.limit ?? BRANCH_LIMIT;
  const entries: FsEntry[] = [];
  let dirs = 0;

  // Folders known but not asked for yet: those the batch in hand waits for go first.
  const wanted: Node[] = [];
  const waiting: Node[] = [];
  let waitingAt = 0;
  let inFlight = 0;
  let stopped = false;
  // Files in listings that came in; past the limit only the batch in hand is asked for, so a
  // cut walk does not list the rest of a huge tree ahead.
  let found = 0;
  const stop = (): void => {
    stopped = true;
    for (const n of wanted) if (!n.started) n.settle(null);
    for (let i = waitingAt; i < waiting.length; i++) if (!waiting[i]!.started) waiting[i]!.settle(null);
    wanted.length = 0;
    waiting.length = 0;
    waitingAt = 0;
  };
  // The next folder to list, or none; a cancel found here stops the walk.
  const take = (): Node | undefined => {
    let n: Node | undefined;
    while (wanted.length && !n) {
      const w = wanted.shift()!;
      if (!w.started) n = w;
    }
    while (!n && waitingAt < waiting.length && found < limit) {
      const w = waiting[waitingAt++]!;
      if (!w.started) n = w;
    }
    if (!n) return undefined;
    if (o.cancelled?.()) {
      n.settle(null);
      stop();
      return undefined;
    }
    n.started = true;
    inFlight++;
    return n;
  };
  const arrived = (at: Node, list: FsEntry[]): void => {
    inFlight--;
    if (stopped) return;
    for (const e of list) {
      if (skipped(e, o.showHidden)) continue;
      if (!e.isDir) found++;
      else if (!e.link) {
        const kid = node([...at.rel, e.name]);
        at.kids.push(kid);
        waiting.push(kid);
      }
    }
    if (waitingAt > 4096 && waitingAt * 2 > waiting.length) {
      waiting.splice(0, waitingAt);
      waitingAt = 0;
    }
    at.settle(list);
  };
  // An unreadable folder counts as empty: one locked folder must not hide the rest.
  const unreadable = (): FsEntry[] => [];
  const pumpOne = (): void => {
    while (!stopped && inFlight < BRANCH_BATCH) {
      const at = take();
      if (!at) return;
      Promise.resolve()
        .then(() => vfs.list([...base, ...at.rel]))
        .catch(unreadable)
        .then((list) => {
          arrived(at, list);
          pump();
        });
    }
  };
  // Listings asked for in groups, each group one message: the answers of a group come in
  // together, so the slots they free are filled once all of them are handled (a microtask
  // later), as one group again rather than one message a slot.
  let pumpQueued = false;
  const pumpSoon = (): void => {
    if (pumpQueued) return;
    pumpQueued = true;
    queueMicrotask(() => {
      pumpQueued = false;
      pump();
    });
  };
  const pumpGroups = (lister: ListsTogether): void => {
    while (!stopped && inFlight < BRANCH_BATCH) {
      const group: Node[] = [];
      while (group.length < BRANCH_GROUP && inFlight < BRANCH_BATCH) {
        const at = take();
        if (!at) break;
        group.push(at);
      }
      if (stopped) {
        for (const at of group) at.settle(null);
        return;
      }
      if (!group.length) return;
      let asked: Promise<FsEntry[]>[];
      try {
        asked = lister.listMany(group.map((at) => [...base, ...at.rel]));
      } catch {
        asked = group.map(() => Promise.reject(new Error('not listed')));
      }
      group.forEach((at, i) => {
        asked[i]!.catch(unreadable).then((list) => {
          arrived(at, list);
          pumpSoon();
        });
      });
    }
  };
  const pump = (): void => (listsTogether(vfs) ? pumpGroups(vfs) : pumpOne());

  // The queue with its head at the end, so taking a batch and putting sub-folders in front
  // cost nothing per folder already queued.
  const queue: Node[] = [node([])];
  // Entries listed together are the walk's own: renamed in place, not copied.
  const own = listsTogether(vfs);
  try {
    while (queue.length) {
      if (o.cancelled?.()) throw new CancelError();
      const batch: Node[] = [];
      while (batch.length < BRANCH_BATCH && queue.length) batch.push(queue.pop()!);
      for (const n of batch) if (!n.started) wanted.push(n);
      pump();
      const next: Node[] = [];
      for (const n of batch) {
        const list = await n.ready;
        if (list === null) throw new CancelError();
        const rel = n.rel;
        const prefix = rel.length ? `${rel.join('/')}/` : '';
        let kid = 0;
        for (const e of list) {
          if (skipped(e, o.showHidden)) continue;
          if (e.isDir) {
            dirs++;
            // A linked folder may lead back up the tree or into another volume.
            if (!e.link) next.push(n.kids[kid++]!);
            continue;
          }
          if (entries.length >= limit) return { entries, dirs, cut: true };
          if (own) {
            e.name = prefix + e.name;
            entries.push(e);
          } else {
            entries.push({ ...e, name: prefix + e.name });
          }
        }
        n.kids = [];
      }
      for (let i = next.length - 1; i >= 0; i--) queue.push(next[i]!);
    }
    return { entries, dirs, cut: false };
  } finally {
    stop();
  }
}

type Optional = (...args: never[]) => Promise<unknown>;

/** The file system of a branch view over one folder of a base file system. */
export class BranchFs implements Vfs {
  readonly id: string;
  readonly label: string;
  readonly native?: boolean;
  readonly backend?: Backend;
  readonly branch = true;
  [extra: string]: unknown;
  private seed: { entries: FsEntry[]; at: number } | null;

  constructor(
    readonly base: Vfs,
    readonly folder: Path,
    walk: BranchWalk,
    private readonly showHidden: () => boolean,
    private readonly now: () => number = Date.now,
  ) {
    this.id = `branch:${base.id}:${folder.join('/')}`;
    this.label = base.label;
    if (base.native !== undefined) this.native = base.native;
    if (base.backend) this.backend = base.backend;
    this.seed = { entries: walk.entries, at: now() };
    for (const op of ['readHead', 'readRange', 'du', 'absPath', 'fileUrl', 'open', 'run', 'terminal', 'fileIcons', 'reveal', 'hash', 'meta', 'attrs', 'setAttrs']) {
      const f = base[op];
      if (typeof f === 'function') this[op] = (path: Path, ...rest: unknown[]) => (f as Optional).call(base, this.real(path) as never, ...(rest as never[]));
    }
    if (typeof base.sizes === 'function') this['sizes'] = (path: Path, names: string[]) => base.sizes!(this.real(path), names);
    if (typeof base.space === 'function') this['space'] = (path: Path = []) => base.space!(this.real(path));
  }

  /** The base's path of a path of this view; the items of a path may hold "/". */
  real(path: Path): Path {
    return [...this.folder, ...path.flatMap((p) => p.split('/'))];
  }

  /** The leaf of a branch name: a copy out of the view lands flat. */
  flatName(name: string): string {
    return name.slice(name.lastIndexOf('/') + 1);
  }

  private drop(): void {
    this.seed = null;
  }

  async list(path: Path): Promise<FsEntry[]> {
    if (path.length) return this.base.list(this.real(path));
    if (this.seed && this.now() - this.seed.at < BRANCH_FRESH_MS) return this.seed.entries;
    const w = await walkBranch(this.base, this.folder, { showHidden: this.showHidden() });
    this.seed = { entries: w.entries, at: this.now() };
    return w.entries;
  }

  async stat(path: Path): Promise<FsEntry | null> {
    if (!path.length) return { name: '', isDir: true, size: 0, mtime: 0 };
    const s = await this.base.stat(this.real(path));
    return s ? { ...s, name: path[path.length - 1]! } : null;
  }

  read(path: Path): Promise<FileObject> {
    return this.base.read(this.real(path));
  }

  async write(path: Path, file: FileObject, o?: TransferOptions): Promise<void> {
    this.drop();
    await this.base.write(this.real(path), file, o);
  }

  async mkdir(path: Path): Promise<void> {
    this.drop();
    await this.base.mkdir(this.real(path));
  }

  async remove(path: Path, o?: { trash?: boolean }): Promise<void> {
    this.drop();
    await this.base.remove(this.real(path), o);
  }

  async rename(from: Path, to: Path): Promise<boolean> {
    this.drop();
    return this.base.rename(this.real(from), this.real(to));
  }

  async copyWithin(from: Path, target: Vfs, to: Path, o?: TransferOptions): Promise<boolean> {
    if (typeof this.base.copyWithin !== 'function') return false;
    const t = target instanceof BranchFs ? target : null;
    if (t) t.drop();
    return this.base.copyWithin(this.real(from), t ? t.base : target, t ? t.real(to) : to, o);
  }
}
