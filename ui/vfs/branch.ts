// The branch view: every file below a folder in one flat list, each named by its path
// relative to the folder. The walk lists folders in batches so the bridge carries several
// listings at once, and a view over a huge tree stops at a fixed count rather than filling
// the page's memory.
import { CancelError } from '../bridge/bridge';
import type { FileObject, FsEntry, Path, TransferOptions, Vfs } from './vfs';

/** Folders whose listings are asked for together. */
export const BRANCH_BATCH = 16;
/** The walk stops after this many files. */
export const BRANCH_LIMIT = 1_000_000;
/** A root listing younger than this answers the walk already made. */
export const BRANCH_FRESH_MS = 1000;

export interface BranchWalk {
  entries: FsEntry[];
  /** Folders found below the walked one. */
  dirs: number;
  /** The walk stopped at the limit. */
  cut: boolean;
}

export interface WalkOptions {
  showHidden: boolean;
  /** Asked before each batch; a true answer ends the walk with a cancellation. */
  cancelled?: () => boolean;
  limit?: number;
}

function skipped(e: FsEntry, showHidden: boolean): boolean {
  if (e.name === '.thumb') return true;
  return !showHidden && (e.hidden === true || e.name.startsWith('.'));
}

/** Every file below a folder of a file system, breadth first, 16 listings in flight at a time. */
export async function walkBranch(vfs: Vfs, base: Path, o: WalkOptions): Promise<BranchWalk> {
  const limit = o.limit ?? BRANCH_LIMIT;
  const entries: FsEntry[] = [];
  let dirs = 0;
  let queue: string[][] = [[]];
  while (queue.length) {
    if (o.cancelled?.()) throw new CancelError();
    const batch = queue.slice(0, BRANCH_BATCH);
    queue = queue.slice(BRANCH_BATCH);
    // An unreadable folder counts as empty: one locked folder must not hide the rest.
    const lists = await Promise.all(batch.map((rel) => vfs.list([...base, ...rel]).catch(() => [] as FsEntry[])));
    const next: string[][] = [];
    for (let b = 0; b < batch.length; b++) {
      const rel = batch[b]!;
      for (const e of lists[b]!) {
        if (skipped(e, o.showHidden)) continue;
        if (e.isDir) {
          dirs++;
          // A linked folder may lead back up the tree or into another volume.
          if (!e.link) next.push([...rel, e.name]);
          continue;
        }
        if (entries.length >= limit) return { entries, dirs, cut: true };
        entries.push({ ...e, name: rel.length ? `${rel.join('/')}/${e.name}` : e.name });
      }
    }
    queue = next.concat(queue);
  }
  return { entries, dirs, cut: false };
}

type Optional = (...args: never[]) => Promise<unknown>;

/** The file system of a branch view over one folder of a base file system. */
export class BranchFs implements Vfs {
  readonly id: string;
  readonly label: string;
  readonly native?: boolean;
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
