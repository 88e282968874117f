// The browser's own file systems: the origin-private storage (the sandbox) and folders the
// user attached through the folder picker, both over the web platform's folder handles;
// the mount list of a page without back end; attaching, forgetting and permissions.
import { CancelError } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import { deleteMount, loadMounts, saveMount, type StoredMount } from '../bridge/settings/settings';
import { MemoryFs } from './memory';
import { fileObject, mountTitle, type FileObject, type FsEntry, type Mount, type MountSources, type MountTable, type Path, type TransferOptions, type Vfs } from './vfs';

// The parts of the web platform's handles this module uses (typed here, as the DOM library
// of the type checker lacks some of them).
interface FileHandleLike {
  kind: 'file';
  name: string;
  getFile(): Promise<File>;
  createWritable(): Promise<WritableLike>;
  move?(dir: DirHandleLike, name: string): Promise<void>;
}
interface WritableLike {
  write(data: Uint8Array | ArrayBuffer): Promise<void>;
  close(): Promise<void>;
  abort(reason?: unknown): Promise<void>;
}
export interface DirHandleLike {
  kind: 'directory';
  name: string;
  entries(): AsyncIterable<[string, FileHandleLike | DirHandleLike]>;
  getDirectoryHandle(name: string, o?: { create?: boolean }): Promise<DirHandleLike>;
  getFileHandle(name: string, o?: { create?: boolean }): Promise<FileHandleLike>;
  removeEntry(name: string, o?: { recursive?: boolean }): Promise<void>;
  isSameEntry?(other: unknown): Promise<boolean>;
  queryPermission?(o: { mode: 'readwrite' }): Promise<string>;
  requestPermission?(o: { mode: 'readwrite' }): Promise<string>;
}

const OPEN_BATCH = 64;
const SLICE = 8 * 1024 * 1024;

export class BrowserFolderFs implements Vfs {
  [extra: string]: unknown;

  constructor(
    readonly id: string,
    readonly label: string,
    readonly root: DirHandleLike,
  ) {}

  private async dir(path: Path, create = false): Promise<DirHandleLike> {
    let d = this.root;
    for (const name of path) d = await d.getDirectoryHandle(name, { create });
    return d;
  }

  async list(path: Path): Promise<FsEntry[]> {
    const d = await this.dir(path);
    const dirs: FsEntry[] = [];
    const files: FileHandleLike[] = [];
    for await (const [name, h] of d.entries()) {
      if (h.kind === 'directory') dirs.push({ name, isDir: true, size: 0, mtime: 0 });
      else files.push(h);
    }
    const out: FsEntry[] = [];
    for (let i = 0; i < files.length; i += OPEN_BATCH) {
      const batch = files.slice(i, i + OPEN_BATCH);
      out.push(
        ...(await Promise.all(
          batch.map(async (h) => {
            try {
              const f = await h.getFile();
              return { name: h.name, isDir: false, size: f.size, mtime: f.lastModified };
            } catch {
              return { name: h.name, isDir: false, size: 0, mtime: 0 };
            }
          }),
        )),
      );
    }
    return [...dirs, ...out];
  }

  async stat(path: Path): Promise<FsEntry | null> {
    if (path.length === 0) return { name: '', isDir: true, size: 0, mtime: 0 };
    let parent: DirHandleLike;
    try {
      parent = await this.dir(path.slice(0, -1));
    } catch {
      return null;
    }
    const name = path[path.length - 1]!;
    try {
      const f = await (await parent.getFileHandle(name)).getFile();
      return { name, isDir: false, size: f.size, mtime: f.lastModified };
    } catch {
      // not a file: perhaps a folder
    }
    try {
      await parent.getDirectoryHandle(name);
      return { name, isDir: true, size: 0, mtime: 0 };
    } catch {
      return null;
    }
  }

  async read(path: Path): Promise<FileObject> {
    const parent = await this.dir(path.slice(0, -1));
    const f = await (await parent.getFileHandle(path[path.length - 1]!)).getFile();
    return fileObject(f.name, new Uint8Array(await f.arrayBuffer()), f.lastModified);
  }

  async write(path: Path, file: FileObject, o: TransferOptions = {}): Promise<void> {
    const parent = await this.dir(path.slice(0, -1), true);
    const h = await parent.getFileHandle(path[path.length - 1]!, { create: true });
    const w = await h.createWritable();
    try {
      for (let at = 0; at < file.size || (at === 0 && file.size === 0); at += SLICE) {
        if (o.cancelled?.()) throw new CancelError();
        const end = Math.min(file.size, at + SLICE);
        if (end > at) await w.write(new Uint8Array(await file.slice(at, end).arrayBuffer()));
        await o.onProgress?.(end - at);
        if (file.size === 0) break;
      }
      await w.close();
    } catch (e) {
      // the platform commits a stream only on close: the file keeps its earlier content
      await w.abort().catch(() => {});
      throw e;
    }
  }

  async mkdir(path: Path): Promise<void> {
    await this.dir(path, true);
  }

  async remove(path: Path): Promise<void> {
    const parent = await this.dir(path.slice(0, -1));
    await parent.removeEntry(path[path.length - 1]!, { recursive: true });
  }

  /** Files only: a folder, or a platform without moving, answers false (the caller copies). */
  async rename(from: Path, to: Path): Promise<boolean> {
    try {
      const src = await this.dir(from.slice(0, -1));
      const h = await src.getFileHandle(from[from.length - 1]!);
      if (typeof h.move !== 'function') return false;
      const dst = await this.dir(to.slice(0, -1), true);
      await h.move(dst, to[to.length - 1]!);
      return true;
    } catch {
      return false;
    }
  }
}

// --- the browser's mount list --------------------------------------------------------

const SANDBOX_LETTERS = ['C', 'S', 'R', 'Q', 'P', 'O', 'N', 'M'];
const LOCAL_LETTERS = 'DEFGHIJKLMNOPQRSTUVWXYZ'.split('');

interface StorageLike {
  getDirectory?(): Promise<unknown>;
}

/** The origin-private root, listed once as a check; null when either step fails. */
export async function openSandboxRoot(storage: StorageLike | undefined = globalThis.navigator?.storage as StorageLike | undefined): Promise<DirHandleLike | null> {
  try {
    if (!storage?.getDirectory) return null;
    const root = (await storage.getDirectory()) as DirHandleLike;
    for await (const _ of root.entries()) break;
    return root;
  } catch {
    return null;
  }
}

/** Letters of the attached folders made unique within D to Z; the repaired ones are stored again. */
export function repairLetters(stored: readonly StoredMount[]): { mounts: StoredMount[]; changed: StoredMount[] } {
  const used = new Set<string>();
  const kept = stored.map((m) => {
    const l = typeof m.letter === 'string' ? m.letter.toUpperCase() : '';
    if (!LOCAL_LETTERS.includes(l) || used.has(l)) return null;
    used.add(l);
    return l;
  });
  const mounts: StoredMount[] = [];
  const changed: StoredMount[] = [];
  stored.forEach((m, i) => {
    let letter = kept[i] ?? null;
    if (letter === null) {
      letter = LOCAL_LETTERS.find((l) => !used.has(l)) ?? '';
      if (letter) used.add(letter);
    }
    const out = { ...m, letter };
    if (letter !== m.letter) changed.push(out);
    mounts.push(out);
  });
  return { mounts, changed };
}

export function sandboxLetter(taken: ReadonlySet<string>): string {
  return SANDBOX_LETTERS.find((l) => !taken.has(l)) ?? '';
}

async function permissionOf(h: DirHandleLike): Promise<string> {
  try {
    return h.queryPermission ? await h.queryPermission({ mode: 'readwrite' }) : 'granted';
  } catch {
    return 'denied';
  }
}

type PickerHost = { showDirectoryPicker?(o: { id: string; mode: 'readwrite' }): Promise<unknown> };

export function canAttachFolders(desktop: boolean, host: PickerHost = globalThis as PickerHost): boolean {
  return !desktop && typeof host.showDirectoryPicker === 'function';
}

/** The id for a folder's name: "local-" + name, "+" appended while it is taken. */
export function attachId(name: string, taken: ReadonlySet<string>): string {
  let id = `local-${name}`;
  while (taken.has(id)) id += '+';
  return id;
}

/**
 * What a page without back end knows of its own drives: the private storage it opened (or
 * the warning that it could not) and the attached folders whose permission it holds. One
 * per page, beside that page's mount table, which it feeds through `sources`.
 */
export class BrowserDrives {
  private warning = '';
  private sandboxRoot: DirHandleLike | null = null;
  // Attached folders whose permission was granted when the list was made, by mount id.
  private readonly granted = new Set<string>();

  constructor(private readonly storage: () => StorageLike | undefined = () => globalThis.navigator?.storage as StorageLike | undefined) {}

  storageWarning(): string {
    return this.warning;
  }

  /** The factories and the mount list a page's mount table takes from the browser. */
  sources(): MountSources {
    return {
      sandbox: (m) => this.makeSandboxFs(m),
      local: (m) => this.makeLocalFs(m),
      browserMounts: () => this.loadMounts(),
    };
  }

  /** The mount list of a page without back end: the sandbox, then the attached folders. */
  async loadMounts(): Promise<Mount[]> {
    if (!this.sandboxRoot && !this.warning) {
      this.sandboxRoot = await openSandboxRoot(this.storage());
      if (!this.sandboxRoot) this.warning = translate('Browser storage (OPFS) is unavailable here; using temporary memory storage.');
    }
    const { mounts: stored, changed } = repairLetters(
      (await loadMounts()).filter((m) => m && typeof m.id === 'string' && m.kind === 'local'),
    );
    for (const m of changed) await saveMount(m);
    this.granted.clear();
    for (const m of stored) if ((await permissionOf(m.handle as DirHandleLike)) === 'granted') this.granted.add(m.id);
    const locals: Mount[] = stored.map((m) => ({ id: m.id, label: m.label, kind: 'local', letter: m.letter, handle: m.handle }));
    const sandbox: Mount = {
      id: 'sandbox',
      label: translate('Sandbox'),
      kind: 'sandbox',
      letter: sandboxLetter(new Set(locals.map((m) => m.letter))),
    };
    return [sandbox, ...locals];
  }

  /** The sandbox's file system: the private storage, or memory with the warning set. */
  makeSandboxFs(m: Mount): Vfs {
    if (this.sandboxRoot) return new BrowserFolderFs('sandbox', mountTitle(m), this.sandboxRoot);
    return new MemoryFs('sandbox', `${mountTitle(m)} (${translate('memory')})`);
  }

  /** An attached folder without asking: only when its permission is already there. */
  makeLocalFs(m: Mount): Vfs | null {
    if (!this.granted.has(m.id)) return null;
    return new BrowserFolderFs(m.id, mountTitle(m), m.handle as DirHandleLike);
  }

  /** A user's action opens an attached folder: ask the browser for access where it is missing. */
  async requestFolderAccess(m: Mount): Promise<void> {
    const h = m.handle as DirHandleLike;
    let state = await permissionOf(h);
    if (state !== 'granted' && h.requestPermission) {
      try {
        state = await h.requestPermission({ mode: 'readwrite' });
      } catch {
        state = 'denied';
      }
    }
    if (state !== 'granted') throw new Error(translate('Permission to the folder was denied.'));
    this.granted.add(m.id);
  }

  /** The folder picker's folder as a new mount of the table (or the one that holds it already); null on cancel. */
  async attachFolder(table: MountTable, host: PickerHost = globalThis as PickerHost): Promise<Mount | null> {
    let h: DirHandleLike;
    try {
      h = (await host.showDirectoryPicker!({ id: 'tarnwickbole', mode: 'readwrite' })) as DirHandleLike;
    } catch (e) {
      if (e instanceof Error && e.name === 'AbortError') return null;
      if (typeof DOMException !== 'undefined' && e instanceof DOMException && e.name === 'AbortError') return null;
      throw e;
    }
    const list = table.list();
    for (const m of list) {
      if (m.kind !== 'local' || !m.handle) continue;
      try {
        if (await h.isSameEntry?.(m.handle)) return m;
      } catch {
        // not comparable: another folder
      }
    }
    const taken = new Set(list.map((m) => m.letter));
    const m: Mount = {
      id: attachId(h.name, new Set(list.map((x) => x.id))),
      label: h.name,
      kind: 'local',
      letter: LOCAL_LETTERS.find((l) => !taken.has(l)) ?? '',
      handle: h,
    };
    this.granted.add(m.id);
    table.add(m);
    await saveMount({ id: m.id, label: m.label, kind: 'local', letter: m.letter, handle: h });
    return m;
  }

  /** Takes an attached folder off the table; the folder itself is not touched. */
  async forgetFolder(table: MountTable, id: string): Promise<void> {
    const m = table.list().find((x) => x.id === id);
    if (!m || m.kind !== 'local') return;
    this.granted.delete(id);
    table.drop(id);
    await deleteMount(id);
  }
}
