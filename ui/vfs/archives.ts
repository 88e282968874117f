// Archive locations: which names are archives and of which kind, opening each kind as a
// file system, the own-format archives through the back end (password, legal statement,
// progress, one operation at a time) and the 7-Zip formats through the external program.
import { CancelError, type Backend } from '../bridge/bridge';
import { formatSize } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import { readSetting } from '../bridge/settings/settings';
import { ArchiveTree, safeParts, type TreeNode } from './archive_tree';
import { TarFs, isGzip } from './tar';
import { EDIT_LIMIT, ZipEditFs, ZipLazyFs, vfsSource } from './zip';
import { fileObject, type FileObject, type FsEntry, type Path, type Vfs } from './vfs';

export type ArchiveKind = 'vex' | 'zip' | 'tar' | 'sevenzip';

const ZIP_EXT = new Set(['zip', 'jar', 'cbz', 'epub', 'apk', 'xpi', 'war']);
const SEVEN_EXT = new Set(
  '7z rar iso cab xz txz bz2 tbz tbz2 lzma arj lzh lha wim cpio rpm deb dmg vhd vhdx squashfs msi zst'.split(' '),
);
export const SEVEN_ZIP_SITE = 'https://www.7-zip.org';

export function extraArchivesOn(): boolean {
  return readSetting<unknown>('extraArchives', false) === true;
}

const extOf = (name: string) => {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
};

/** The ".vex" name of a volume name (base.v01 ...), or null. */
export function volumeBaseName(name: string): string | null {
  const m = /^(.+)\.[vV](\d\d)$/.exec(name);
  return m ? `${m[1]}.vex` : null;
}

export function archiveKind(name: string, extra = extraArchivesOn()): ArchiveKind | null {
  const ext = extOf(name);
  if (ext === 'vex' || volumeBaseName(name)) return 'vex';
  if (ZIP_EXT.has(ext)) return 'zip';
  if (extra) {
    if (/\.(tar|tgz|gz)$/i.test(name)) return 'tar';
    if (SEVEN_EXT.has(ext)) return 'sevenzip';
  }
  return null;
}

/**
 * The own-format archive a name in a drive folder opens: a volume's ".vex", a numbered part's
 * ".vex" when that exists, and in place of a missing ".vex" its self-extracting ".exe" or ".run".
 */
export async function firstVolume(host: Vfs, folder: Path, name: string, onDrive: boolean): Promise<string | null> {
  const exists = async (n: string) => (await host.stat([...folder, n]).catch(() => null)) !== null;
  let vex = volumeBaseName(name) ?? (extOf(name) === 'vex' ? name : null);
  if (!vex && onDrive) {
    const m = /^(.+)\.\d{3,}$/.exec(name);
    if (m && (await exists(`${m[1]}.vex`))) vex = `${m[1]}.vex`;
  }
  if (!vex) return null;
  if (onDrive && !(await exists(vex))) {
    const stem = vex.slice(0, -4);
    for (const alt of [`${stem}.exe`, `${stem}.run`]) if (await exists(alt)) return alt;
  }
  return vex;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

// --- one own-format operation at a time ---------------------------------------------------

let chainTail: Promise<void> = Promise.resolve();
let inLine = 0;
export const LOCK_POLL_MS = 150;

export interface LockControl {
  cancelled(): boolean;
  status?(text: string): void;
}

/** Runs an own-format operation after every one queued before it; a cancel while waiting leaves the line in order. */
export async function withArchiveLock<T>(c: LockControl, action: () => Promise<T>): Promise<T> {
  const before = chainTail;
  let release!: () => void;
  chainTail = new Promise<void>((r) => (release = r));
  if (inLine > 0) c.status?.(translate('Waiting for the other .vex operation to finish...'));
  inLine++;
  let ran = false;
  try {
    let settled = false;
    void before.then(() => (settled = true));
    while (!settled) {
      if (c.cancelled()) throw new CancelError();
      await Promise.race([before, sleep(LOCK_POLL_MS)]);
    }
    if (c.cancelled()) throw new CancelError();
    ran = true;
    return await action();
  } finally {
    inLine--;
    if (ran) release();
    else void before.then(release);
  }
}

// --- the own format -------------------------------------------------------------------------

export interface ArchiveAsk {
  /** The password of an archive; `again` after a wrong one; null when the user declines. */
  password(name: string, again: boolean): Promise<string | null>;
  /** Shows a legal statement (with the cover as a data address or null); true when approved. */
  legal?(name: string, text: string, cover: string | null): Promise<boolean>;
}

// The archives here are read and written by the back end of the drive that holds them.
interface DriveLike extends Vfs {
  drive: string;
  backend: Backend;
}

export const vexReadOnlyText = () => translate('.vex archives are read-only here: extract with F5 or Alt+F9, create new ones with Alt+F5.');
const isPasswordError = (e: unknown) => e instanceof Error && e.message.startsWith('VEX_PASSWORD:');
const leaf = (p: Path) => p[p.length - 1] ?? '';

async function approveLegal(b: Backend, drive: string, path: Path, ask: ArchiveAsk): Promise<void> {
  const text = (await b.checked('vex_legal', { drive, path })) as string | null;
  if (text === null || text === undefined) return;
  let cover: string | null = null;
  try {
    cover = (await b.checked('vex_cover', { drive, path })) as string | null;
  } catch {
    cover = null;
  }
  if (!ask.legal || !(await ask.legal(leaf(path), text, cover))) throw new CancelError();
  await b.checked('vex_accept_legal', { drive, path, text });
}

async function firstPassword(b: Backend, drive: string, path: Path, ask: ArchiveAsk): Promise<string | null> {
  if (!((await b.checked('vex_encrypted', { drive, path })) as boolean)) return null;
  const pw = await ask.password(leaf(path), false);
  if (pw === null) throw new CancelError();
  return pw;
}

const withPw = (args: Record<string, unknown>, pw: string | null) => (pw === null ? args : { ...args, password: pw });

// Asks vex_cancel every 150 ms while the cancel test says so and the call runs.
async function cancelWatch<T>(b: Backend, cancelled: (() => boolean) | undefined, work: Promise<T>): Promise<T> {
  if (!cancelled) return work;
  const t = setInterval(() => {
    if (cancelled()) b.call('vex_cancel', {}).catch(() => {});
  }, LOCK_POLL_MS);
  try {
    return await work;
  } finally {
    clearInterval(t);
  }
}

export interface VexProgress {
  done: number;
  total: number;
  phase: number;
  filesDone: number;
  filesTotal: number;
}

async function pollProgress<T>(b: Backend, every: number, on: ((p: VexProgress) => void) | undefined, work: Promise<T>): Promise<T> {
  if (!on) return work;
  const t = setInterval(() => {
    b.call('vex_progress', {}).then(
      (p) => on(p as VexProgress),
      () => {},
    );
  }, every);
  try {
    return await work;
  } finally {
    clearInterval(t);
  }
}

interface VexNode {
  isDir: boolean;
  size: number;
  mtime: number;
  kids?: Map<string, VexNode>;
}

export interface IndexEntry {
  name: string;
  isDir: boolean;
  size: number;
  mtime: number;
}

export class VexArchiveFs implements Vfs {
  readonly id: string;
  readonly label: string;
  private root: VexNode = { isDir: true, size: 0, mtime: 0, kids: new Map() };
  [extra: string]: unknown;

  private constructor(
    readonly host: DriveLike,
    readonly arcPath: Path,
    readonly password: string | null,
    readonly entries: IndexEntry[],
  ) {
    this.id = `vex:${host.drive}:${arcPath.join('/')}`;
    this.label = leaf(arcPath);
    for (const e of entries) {
      const parts = e.name.split('/').filter(Boolean);
      if (!parts.length) continue;
      let n = this.root;
      for (const p of parts.slice(0, -1)) {
        let k = n.kids!.get(p);
        if (!k || !k.isDir) {
          k = { isDir: true, size: 0, mtime: 0, kids: k?.kids ?? new Map() };
          n.kids!.set(p, k);
        }
        n = k;
      }
      const last = parts[parts.length - 1]!;
      const old = n.kids!.get(last);
      n.kids!.set(last, { isDir: e.isDir, size: e.isDir ? 0 : e.size, mtime: e.mtime, ...(e.isDir ? { kids: old?.kids ?? new Map() } : {}) });
    }
  }

  static async open(
    host: Vfs,
    arcPath: Path,
    ask: ArchiveAsk,
    o: { lock?: LockControl; progress?: (share: number | null) => void } = {},
  ): Promise<VexArchiveFs> {
    const d = host as DriveLike;
    const args = { drive: d.drive, path: arcPath };
    const b = d.backend;
    await approveLegal(b, d.drive, arcPath, ask);
    let pw = await firstPassword(b, d.drive, arcPath, ask);
    for (;;) {
      try {
        const run = () =>
          pollProgress(
            b,
            120,
            o.progress ? (p) => o.progress!(p.total ? p.done / p.total : null) : undefined,
            b.checked('vex_index', withPw(args, pw)) as Promise<{ entries: IndexEntry[] }>,
          );
        const answer = o.lock ? await withArchiveLock(o.lock, () => cancelWatch(b, () => o.lock!.cancelled(), run())) : await run();
        return new VexArchiveFs(d, arcPath, pw, answer.entries);
      } catch (e) {
        if (!isPasswordError(e)) throw e;
        o.progress?.(null);
        pw = await ask.password(leaf(arcPath), true);
        if (pw === null) throw new CancelError();
      }
    }
  }

  private nodeAt(path: Path): VexNode | null {
    let n: VexNode | undefined = this.root;
    for (const p of path) {
      n = n?.kids?.get(p);
      if (!n) return null;
    }
    return n;
  }

  async list(path: Path): Promise<FsEntry[]> {
    const n = this.nodeAt(path);
    if (!n?.isDir) throw new Error(translate('Folder not found in archive'));
    return [...n.kids!].map(([name, k]) => ({ name, isDir: k.isDir, size: k.size, mtime: k.mtime }));
  }

  async stat(path: Path): Promise<FsEntry | null> {
    const n = this.nodeAt(path);
    return n ? { name: leaf(path), isDir: n.isDir, size: n.size, mtime: n.mtime } : null;
  }

  private args(): Record<string, unknown> {
    return withPw({ drive: this.host.drive, path: this.arcPath }, this.password);
  }

  async read(path: Path): Promise<FileObject> {
    const n = this.nodeAt(path);
    if (!n || n.isDir) throw new Error(translate('File not found in archive'));
    const bytes = toBytes(await this.host.backend.checked('vex_read', { ...this.args(), name: path.join('/'), limit: n.size }));
    return fileObject(leaf(path), bytes, n.mtime || Date.now());
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    return toBytes(await this.host.backend.checked('vex_read', { ...this.args(), name: path.join('/'), limit: count }));
  }

  /** Every entry path at and below the named items of a folder. */
  namesBelow(folder: Path, names: readonly string[]): string[] {
    const out: string[] = [];
    const walk = (p: Path, n: VexNode) => {
      out.push(p.join('/'));
      if (n.isDir) for (const [k, v] of n.kids!) walk([...p, k], v);
    };
    for (const name of names) {
      const p = [...folder, ...name.split('/')];
      const n = this.nodeAt(p);
      if (n) walk(p, n);
    }
    return out;
  }

  async extractTo(folder: Path, names: readonly string[] | null, target: Vfs, to: Path, mode: string, cancelled?: () => boolean): Promise<void> {
    const t = target as DriveLike;
    const strip = names && folder.length ? folder.join('/') + '/' : '';
    const b = this.host.backend;
    await cancelWatch(
      b,
      cancelled,
      b.checked('vex_extract', {
        ...this.args(),
        dd: t.drive,
        dp: to,
        ...(names ? { names: this.namesBelow(folder, names) } : {}),
        strip,
        overwrite: mode,
      }),
    );
  }

  totals(): { files: number; bytes: number } {
    let files = 0;
    let bytes = 0;
    for (const e of this.entries)
      if (!e.isDir) {
        files++;
        bytes += e.size;
      }
    return { files, bytes };
  }

  async write(): Promise<void> {
    throw new Error(vexReadOnlyText());
  }
  async mkdir(): Promise<void> {
    throw new Error(vexReadOnlyText());
  }
  async remove(): Promise<void> {
    throw new Error(vexReadOnlyText());
  }
  async rename(): Promise<boolean> {
    throw new Error(vexReadOnlyText());
  }
}

function toBytes(v: unknown): Uint8Array {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return new Uint8Array(0);
}

/** A whole own-format archive into a drive folder, asking the password again after a wrong one. */
export async function extractVexArchive(host: Vfs, arcPath: Path, target: Vfs, to: Path, mode: string, ask: ArchiveAsk, cancelled?: () => boolean): Promise<void> {
  const d = host as DriveLike;
  const b = d.backend;
  await approveLegal(b, d.drive, arcPath, ask);
  let pw = await firstPassword(b, d.drive, arcPath, ask);
  for (;;) {
    try {
      await cancelWatch(
        b,
        cancelled,
        b.checked('vex_extract', withPw({ drive: d.drive, path: arcPath, dd: (target as DriveLike).drive, dp: to, strip: '', overwrite: mode }, pw)),
      );
      return;
    } catch (e) {
      if (!isPasswordError(e)) throw e;
      pw = await ask.password(leaf(arcPath), true);
      if (pw === null) throw new CancelError();
    }
  }
}

export interface Src {
  drive: string;
  path: Path;
}

export async function createVexArchive(
  target: Vfs,
  path: Path,
  sources: Src[],
  level: number,
  password: string | null,
  progress: (p: VexProgress) => void,
  cancelled: () => boolean,
  o: { legal?: Src | null; cover?: Src | null } = {},
): Promise<void> {
  const { drive, backend: b } = target as DriveLike;
  const t = setInterval(() => {
    if (cancelled()) b.call('vex_cancel', {}).catch(() => {});
    b.call('vex_progress', {}).then(
      (p) => progress(p as VexProgress),
      () => {},
    );
  }, 200);
  try {
    await b.checked('vex_create', {
      drive,
      path,
      sources,
      level,
      ...(password ? { password } : {}),
      ...(o.legal ? { legal: o.legal } : {}),
      ...(o.cover ? { cover: o.cover } : {}),
    });
  } finally {
    clearInterval(t);
  }
}

// --- 7-Zip ---------------------------------------------------------------------------------

/** The 7-Zip program's path, asked once per page. */
export function findSevenZip(b: Backend): Promise<string | null> {
  return b.once('sz_find', () =>
    (b.call('sz_find', {}) as Promise<string | null>).then(
      (p) => (typeof p === 'string' && p ? p : null),
      () => null,
    ),
  );
}

interface SzEntry {
  path: string;
  isDir: boolean;
  size: number;
  modified: string;
  encrypted: boolean;
}

interface SzNode extends TreeNode {
  item?: string;
}

/** 7-Zip's "year-month-day hours:minutes:seconds" as local time; unreadable is 0. */
export function szTime(text: string): number {
  const m = /^(\d+)-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)/.exec(text.trim());
  if (!m) return 0;
  const [, y, mo, d, h, mi, s] = m.map(Number) as number[];
  return new Date(y!, mo! - 1, d!, h!, mi!, s!).getTime();
}

export const needSevenZipText = () =>
  translate('This format needs 7-Zip. Install it from {site}, then try again.', { site: SEVEN_ZIP_SITE });

export class SevenZipFs extends ArchiveTree<SzNode> {
  private constructor(
    id: string,
    label: string,
    readonly host: DriveLike,
    readonly arc: Path,
    readonly password: string | null,
  ) {
    super(id, label);
  }

  protected folderNode(): SzNode {
    return { isDir: true, size: 0, mtime: 0 };
  }

  static async open(host: Vfs, arc: Path, ask: ArchiveAsk): Promise<SevenZipFs> {
    const d = host as DriveLike;
    if (!(await findSevenZip(d.backend))) throw new Error(needSevenZipText());
    let pw: string | null = null;
    let asked = false;
    for (;;) {
      try {
        const list = (await d.backend.checked('sz_list', withPw({ drive: d.drive, path: arc }, pw))) as SzEntry[];
        if (pw === null && list.some((e) => e.encrypted)) {
          pw = await ask.password(leaf(arc), asked);
          if (pw === null) throw new CancelError();
        }
        const fs = new SevenZipFs(`7z:${d.drive}:${arc.join('/')}`, leaf(arc), d, arc, pw);
        for (const e of list) {
          const parts = safeParts(e.path, true);
          if (parts) fs.add(parts, { isDir: e.isDir, size: e.isDir ? 0 : e.size, mtime: szTime(e.modified), item: e.path });
        }
        return fs;
      } catch (e) {
        if (!(e instanceof Error) || !e.message.includes('password-protected')) throw e;
        pw = await ask.password(leaf(arc), asked);
        asked = true;
        if (pw === null) throw new CancelError();
      }
    }
  }

  private item(path: Path): SzNode & { item: string } {
    const n = this.node(path);
    if (!n || n.isDir || !n.item) throw new Error(translate('File not found in archive'));
    return n as SzNode & { item: string };
  }

  private args(item: string): Record<string, unknown> {
    return withPw({ drive: this.host.drive, path: this.arc, item }, this.password);
  }

  async read(path: Path): Promise<FileObject> {
    const n = this.item(path);
    return fileObject(leaf(path), toBytes(await this.host.backend.checked('sz_read', this.args(n.item))), n.mtime || Date.now());
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    return toBytes(await this.host.backend.checked('sz_read', { ...this.args(this.item(path).item), limit: count }));
  }
}

// --- opening ------------------------------------------------------------------------------

export const tooBigInsideText = (name: string, size: number) =>
  translate('"{name}" is too big to open from inside an archive ({size}). Copy it to a drive first.', { name, size: formatSize(size) });

export interface OpenOptions {
  ask?: ArchiveAsk;
  inArchive?: boolean;
  /** The archive's size as its folder listing showed it. */
  sizeHint?: number;
}

/** A ZIP, TAR or 7-Zip archive of a folder as a file system. */
export async function openArchiveFs(host: Vfs, folder: Path, name: string, o: OpenOptions = {}): Promise<Vfs> {
  const kind = archiveKind(name);
  const path = [...folder, name];
  const id = `${host.id}:${path.join('/')}`;
  const onDrive = typeof host['drive'] === 'string' && !host.branch;
  if (kind === 'zip' || kind === 'tar') {
    const held = (file: FileObject) =>
      kind === 'tar'
        ? TarFs.open(id, name, file)
        : ZipEditFs.open(id, name, file, async (bytes) => {
            await host.write(path, fileObject(name, bytes, Date.now()));
            await (host['flush'] as (() => Promise<void>) | undefined)?.call(host);
          });
    // Where the listing's size allows the form held in memory, one read without asking the size
    // first: a file grown past the limit since shows in the read's length and opens as a big one,
    // and a failed read is left to the answer below.
    if (o.sizeHint !== undefined && o.sizeHint <= EDIT_LIMIT && typeof host.readRange === 'function') {
      const bytes = await host.readRange(path, 0, EDIT_LIMIT + 1).catch(() => null);
      if (bytes && bytes.length <= EDIT_LIMIT) return held(fileObject(name, bytes, Date.now()));
    }
    const st = await host.stat(path);
    if (!st) throw new Error(translate('Not found'));
    if (st.size > EDIT_LIMIT) {
      const src = vfsSource(host, path, st.size);
      if (!src) throw new Error(o.inArchive ? tooBigInsideText(name, st.size) : translate('"{name}" is too big to open here ({size}). Copy it to a local drive first.', { name, size: formatSize(st.size) }));
      if (kind === 'tar') {
        if (isGzip(await src.read(0, 2)))
          throw new Error(translate('"{name}" is too big to open here ({size}). Unpack it first with 7-Zip, then open the result.', { name, size: formatSize(st.size) }));
        return TarFs.openLazy(id, name, src);
      }
      return ZipLazyFs.open(id, name, src, onDrive ? host : null, onDrive ? path : null);
    }
    // One ranged read where the host has one: the size is known, and the time is not needed.
    return held(typeof host.readRange === 'function' ? fileObject(name, await host.readRange(path, 0, st.size), st.mtime) : await host.read(path));
  }
  if (kind === 'sevenzip') {
    if (!onDrive || o.inArchive) throw new Error(translate('7-Zip can only open archives that are on a real drive (not inside another archive).'));
    return SevenZipFs.open(host, path, o.ask ?? { password: async () => null });
  }
  throw new Error(translate('Not an archive: {name}', { name }));
}
