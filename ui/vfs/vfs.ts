// The file-system interface the panels, tools and jobs work on, and the mount list.
import { appInfo, isDesktop, loadAppInfo, callBackend, type Drive } from '../bridge/bridge';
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

let mounts: Mount[] = [];
const cache = new Map<string, Vfs>();

type Factory = (m: Mount) => Vfs | null;
let makeDrive: Factory | null = null;
let makeSandbox: Factory | null = null;
let makeLocal: Factory | null = null;
let browserMounts: (() => Promise<Mount[]>) | null = null;

// The drive and browser file systems register themselves (kept apart to avoid cycles). A
// local factory may answer null: an attached folder whose permission is not granted yet.
export function registerFactories(f: {
  drive?: Factory;
  sandbox?: Factory;
  local?: Factory;
  browserMounts?: () => Promise<Mount[]>;
}): void {
  if (f.drive) makeDrive = f.drive;
  if (f.sandbox) makeSandbox = f.sandbox;
  if (f.local) makeLocal = f.local;
  if (f.browserMounts) browserMounts = f.browserMounts;
}

export function driveMount(d: Drive): Mount {
  return { id: `drv-${d.id}`, label: d.label, kind: 'native', letter: d.id, type: d.kind };
}

export async function loadMountList(): Promise<Mount[]> {
  if (isDesktop()) {
    const info = await loadAppInfo();
    mounts = info.drives.map(driveMount);
  } else if (browserMounts) {
    mounts = await browserMounts();
  } else {
    mounts = [{ id: 'sandbox', label: translate('Sandbox'), kind: 'sandbox', letter: 'C' }];
  }
  return mounts;
}

export async function refreshMounts(): Promise<Mount[]> {
  if (!isDesktop()) return mounts;
  return loadMountList();
}

/** A mount made while the page runs (an attached folder). */
export function addMount(m: Mount): void {
  mounts = [...mounts, m];
}

/** Takes one mount off the list with its cached file system; the others keep theirs. */
export function dropMount(id: string): void {
  mounts = mounts.filter((m) => m.id !== id);
  cache.delete(id);
}

export function mountList(): Mount[] {
  return mounts;
}

export function setMountList(list: Mount[]): void {
  mounts = list;
  cache.clear();
}

export function mountByLetter(letter: string): Mount | undefined {
  const l = letter.toUpperCase();
  return mounts.find((m) => m.letter === l);
}

export function mountTitle(m: Mount): string {
  return m.label ? `${m.letter}: ${m.label}` : `${m.letter}:`;
}

export function homeLocation(): { mountId: string; path: Path } | null {
  const home = appInfo()?.home;
  if (!home) return null;
  const id = `drv-${home.drive}`;
  return mounts.some((m) => m.id === id) ? { mountId: id, path: [...home.path] } : null;
}

export function startMount(): Mount | undefined {
  const home = homeLocation();
  return (
    (home && mounts.find((m) => m.id === home.mountId)) || mounts.find((m) => m.kind === 'sandbox') || mounts[0]
  );
}

export function vfsForMount(m: Mount): Vfs {
  const hit = cache.get(m.id);
  if (hit) return hit;
  const make = m.kind === 'native' ? makeDrive : m.kind === 'local' ? makeLocal : makeSandbox;
  const v = make ? make(m) : null;
  if (!v) throw new Error(translate('That drive is not available any more.'));
  cache.set(m.id, v);
  return v;
}

export function resolveMount(id: string): Vfs | null {
  const m = mounts.find((x) => x.id === id);
  if (!m) return null;
  try {
    return vfsForMount(m);
  } catch {
    return null;
  }
}

export function mountOfVfs(v: Vfs): Mount | undefined {
  return mounts.find((m) => cache.get(m.id) === v);
}

export async function addShare(unc: string): Promise<Mount | null> {
  if (!isDesktop()) return null;
  const d = (await callBackend('fs_add_share', { unc })) as Drive;
  await refreshMounts();
  return mounts.find((m) => m.id === `drv-${d.id}`) ?? null;
}
