// The file-system interface the panels, tools and jobs work on, and the mount list.
import { isDesktop, pageBackend, type Backend, type Drive } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';

export type Path = string[];

export interface FsEntry {
  name: string;
  isDir: boolean;
  size: number;
  mtime: number;
  hidden?: boolean;
  link?: boolean;
}

// A file's content handed between file systems.
export interface FileObject {
  name: string;
  lastModified: number;
  size: number;
  bytes: Uint8Array;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
  arrayBuffer(): Promise<ArrayBuffer>;
}

export function fileObject(name: string, bytes: Uint8Array, lastModified: number): FileObject {
  return {
    name,
    lastModified,
    size: bytes.length,
    bytes,
    slice: (a, b) => ({ arrayBuffer: async () => bytes.slice(a, b).buffer }),
    arrayBuffer: async () => bytes.slice().buffer,
  };
}

export interface TransferOptions {
  cancelled?: () => boolean;
  onProgress?: (bytes: number) => void | Promise<void>;
}

// Required operations exist on every file system; optional ones only where it can do
// them, and callers test for their presence.
export interface Vfs {
  readonly id: string;
  readonly label: string;
  readonly native?: boolean;
  readonly remote?: boolean;
  readonly branch?: boolean;
  /** The back end whose commands serve a native file system (a drive, or a view over drives). */
  readonly backend?: Backend;
  list(path: Path): Promise<FsEntry[]>;
  stat(path: Path): Promise<FsEntry | null>;
  read(path: Path): Promise<FileObject>;
  write(path: Path, file: FileObject, o?: TransferOptions): Promise<void>;
  mkdir(path: Path): Promise<void>;
  remove(path: Path, o?: { trash?: boolean }): Promise<void>;
  rename(from: Path, to: Path): Promise<boolean>;

  readHead?(path: Path, count: number): Promise<Uint8Array>;
  readRange?(path: Path, offset: number, count: number): Promise<Uint8Array>;
  writeStream?(path: Path, stream: AsyncIterable<Uint8Array>, o?: TransferOptions & { mtime?: number }): Promise<void>;
  copyWithin?(from: Path, target: Vfs, to: Path, o?: TransferOptions): Promise<boolean>;
  space?(path?: Path): Promise<{ total: number; free: number } | null>;
  du?(path: Path, cancelled?: () => boolean, fresh?: boolean): Promise<{ size: number; files: number; dirs: number }>;
  sizes?(path: Path, names: string[]): Promise<Record<string, { size: number; files: number; dirs: number }>>;
  absPath?(path: Path): Promise<string>;
  open?(path: Path): Promise<void>;
  reveal?(path: Path): Promise<void>;
  run?(path: Path, line: string): Promise<void>;
  terminal?(path: Path, kind: string): Promise<void>;
  [extra: string]: unknown;
}

export interface Mount {
  id: string;
  label: string;
  kind: 'native' | 'sandbox' | 'local';
  letter: string;
  type?: string;
  handle?: unknown;
}

export interface Location {
  vfs: Vfs;
  path: Path;
}

// --- the mount list ---------------------------------------------------------------

type Factory = (m: Mount) => Vfs | null;

// Where the file systems of the mounts come from: the drive and browser file systems are
// handed in by whoever makes the table (kept apart to avoid cycles). A local factory may
// answer null: an attached folder whose permission is not granted yet.
export interface MountSources {
  drive?: Factory;
  sandbox?: Factory;
  local?: Factory;
  browserMounts?: () => Promise<Mount[]>;
}

export function driveMount(d: Drive): Mount {
  return { id: `drv-${d.id}`, label: d.label, kind: 'native', letter: d.id, type: d.kind };
}

export function mountTitle(m: Mount): string {
  return m.label ? `${m.letter}: ${m.label}` : `${m.letter}:`;
}

/**
 * The mounts of one page with the file system made for each, so every panel, tool and job of
 * the page sees the same drive as the same object; another page (or test) makes its own.
 */
export class MountTable {
  private mounts: Mount[] = [];
  private readonly cache = new Map<string, Vfs>();

  constructor(
    private readonly sources: MountSources = {},
    initial: Mount[] = [],
    readonly backend: Backend = pageBackend(),
  ) {
    this.mounts = initial;
  }

  async load(): Promise<Mount[]> {
    if (isDesktop()) {
      const info = await this.backend.loadInfo();
      this.mounts = info.drives.map(driveMount);
    } else if (this.sources.browserMounts) {
      this.mounts = await this.sources.browserMounts();
    } else {
      this.mounts = [{ id: 'sandbox', label: translate('Sandbox'), kind: 'sandbox', letter: 'C' }];
    }
    return this.mounts;
  }

  async refresh(): Promise<Mount[]> {
    if (!isDesktop()) return this.mounts;
    return this.load();
  }

  /** A mount made while the page runs (an attached folder). */
  add(m: Mount): void {
    this.mounts = [...this.mounts, m];
  }

  /** Takes one mount off the list with its cached file system; the others keep theirs. */
  drop(id: string): void {
    this.mounts = this.mounts.filter((m) => m.id !== id);
    this.cache.delete(id);
  }

  list(): Mount[] {
    return this.mounts;
  }

  /** A new list whose file systems are made afresh. */
  replace(list: Mount[]): void {
    this.mounts = list;
    this.cache.clear();
  }

  byLetter(letter: string): Mount | undefined {
    const l = letter.toUpperCase();
    return this.mounts.find((m) => m.letter === l);
  }

  homeLocation(): { mountId: string; path: Path } | null {
    const home = this.backend.info?.home;
    if (!home) return null;
    const id = `drv-${home.drive}`;
    return this.mounts.some((m) => m.id === id) ? { mountId: id, path: [...home.path] } : null;
  }

  start(): Mount | undefined {
    const home = this.homeLocation();
    return (
      (home && this.mounts.find((m) => m.id === home.mountId)) ||
      this.mounts.find((m) => m.kind === 'sandbox') ||
      this.mounts[0]
    );
  }

  vfsFor(m: Mount): Vfs {
    const hit = this.cache.get(m.id);
    if (hit) return hit;
    const s = this.sources;
    const make = m.kind === 'native' ? s.drive : m.kind === 'local' ? s.local : s.sandbox;
    const v = make ? make(m) : null;
    if (!v) throw new Error(translate('That drive is not available any more.'));
    this.cache.set(m.id, v);
    return v;
  }

  resolve(id: string): Vfs | null {
    const m = this.mounts.find((x) => x.id === id);
    if (!m) return null;
    try {
      return this.vfsFor(m);
    } catch {
      return null;
    }
  }

  mountOf(v: Vfs): Mount | undefined {
    return this.mounts.find((m) => this.cache.get(m.id) === v);
  }

  async addShare(unc: string): Promise<Mount | null> {
    if (!isDesktop()) return null;
    const d = (await this.backend.call('fs_add_share', { unc })) as Drive;
    await this.refresh();
    return this.mounts.find((m) => m.id === `drv-${d.id}`) ?? null;
  }
}
