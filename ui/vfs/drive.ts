// A back-end drive as a file system: every operation is one command through the bridge.
import {
  CancelError,
  fileUrl as shellFileUrl,
  pageBackend,
  readSettingVerify,
  writeStream,
  writeWhole,
  type Backend,
} from './drive_deps';
import { fileObject, type FileObject, type FsEntry, type Path, type TransferOptions, type Vfs } from './vfs';

function toBytes(v: unknown): Uint8Array {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return new Uint8Array(0);
}

export class DriveFs implements Vfs {
  readonly id: string;
  readonly label: string;
  readonly native = true;
  [extra: string]: unknown;

  constructor(
    readonly drive: string,
    readonly backend: Backend = pageBackend(),
  ) {
    this.id = `drv-${drive}`;
    this.label = `${drive}:`;
  }

  private at(path: Path): { drive: string; path: Path } {
    return { drive: this.drive, path };
  }

  async list(path: Path): Promise<FsEntry[]> {
    return (await this.backend.checked('fs_list', this.at(path))) as FsEntry[];
  }

  /** Folders listed together, as the branch walk asks for them: one message for all. */
  listMany(paths: Path[]): Promise<FsEntry[]>[] {
    return this.backend.checkedMany('fs_list', paths.map((p) => this.at(p))) as Promise<FsEntry[]>[];
  }

  async stat(path: Path): Promise<FsEntry | null> {
    const e = (await this.backend.checked('fs_stat', this.at(path))) as FsEntry | null;
    if (path.length === 0 && e) return { ...e, isDir: true };
    return e;
  }

  async read(path: Path): Promise<FileObject> {
    const [st, bytes] = await Promise.all([this.stat(path), this.backend.checked('fs_read', { ...this.at(path), limit: null })]);
    return fileObject(path[path.length - 1] ?? '', toBytes(bytes), st?.mtime || Date.now());
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    return toBytes(await this.backend.checked('fs_read', { ...this.at(path), offset: 0, limit: count }));
  }

  async readRange(path: Path, offset: number, count: number): Promise<Uint8Array> {
    return toBytes(await this.backend.checked('fs_read', { ...this.at(path), offset, limit: count }));
  }

  async write(path: Path, file: FileObject, o: TransferOptions = {}): Promise<void> {
    await writeWhole(this.backend.driveTarget(this.drive, path), file, {
      ...(o.cancelled ? { cancel: o.cancelled } : {}),
      ...(o.onProgress ? { progress: (n: number) => o.onProgress!(n) } : {}),
    });
  }

  /** The file in ranged reads of 8 MiB, so that no whole file comes into the page. */
  async *readStream(path: Path, o: { cancelled?: () => boolean } = {}): AsyncIterable<Uint8Array> {
    const CHUNK = 8 * 1024 * 1024;
    for (let at = 0; ; at += CHUNK) {
      if (o.cancelled?.()) throw new CancelError();
      const chunk = await this.readRange(path, at, CHUNK);
      if (chunk.length) yield chunk;
      if (chunk.length < CHUNK) return;
    }
  }

  /** Nothing is held back on a drive; present so that every file system can be flushed alike. */
  async flush(): Promise<void> {}

  async writeStream(path: Path, stream: AsyncIterable<Uint8Array>, o: TransferOptions & { mtime?: number } = {}): Promise<void> {
    await writeStream(this.backend.driveTarget(this.drive, path), stream, {
      ...(o.mtime ? { mtime: o.mtime } : {}),
      ...(o.cancelled ? { cancel: o.cancelled } : {}),
      ...(o.onProgress ? { progress: (n: number) => o.onProgress!(n) } : {}),
    });
  }

  async mkdir(path: Path): Promise<void> {
    await this.backend.checked('fs_mkdir', this.at(path));
  }

  async remove(path: Path, o: { trash?: boolean } = {}): Promise<void> {
    await this.backend.checked('fs_remove', { ...this.at(path), trash: !!o.trash });
  }

  async removeMany(
    path: Path,
    names: string[],
    o: { trash?: boolean; progress?: (m: unknown) => void; paused?: () => boolean; cancelled?: () => boolean } = {},
  ): Promise<unknown> {
    return this.backend.runLong(
      'fs_remove_many',
      { ...this.at(path), names, trash: !!o.trash },
      {
        ...(o.progress ? { progress: o.progress } : {}),
        ...(o.paused ? { paused: o.paused } : {}),
        ...(o.cancelled ? { cancel: o.cancelled } : {}),
      },
    );
  }

  /** Overwrites and then deletes the named items; answers what went. */
  async wipe(path: Path, names: string[], passes: number, o: { progress?: (m: unknown) => void; cancelled?: () => boolean } = {}): Promise<unknown> {
    return this.backend.runLong(
      'fs_wipe',
      { ...this.at(path), names, passes },
      { ...(o.progress ? { progress: o.progress } : {}), ...(o.cancelled ? { cancel: o.cancelled } : {}) },
    );
  }

  async rename(from: Path, to: Path): Promise<boolean> {
    return (await this.backend.checked('fs_rename', { fd: this.drive, fp: from, td: this.drive, tp: to })) as boolean;
  }

  async copyWithin(from: Path, target: Vfs, to: Path, o: TransferOptions = {}): Promise<boolean> {
    // To a server the back end sends the file itself, in one transfer.
    const upload = (target as { uploadFrom?: unknown }).uploadFrom;
    if (target.remote && typeof upload === 'function') {
      await (upload as (d: string, l: Path, p: Path, o: TransferOptions) => Promise<void>).call(target, this.drive, from, to, o);
      return true;
    }
    if (!(target instanceof DriveFs)) return false;
    await this.backend.runLong(
      'fs_copy',
      { fd: this.drive, fp: from, td: target.drive, tp: to, verify: readSettingVerify() },
      {
        ...(o.cancelled ? { cancel: o.cancelled } : {}),
        progress: (m) => void o.onProgress?.(typeof m === 'number' ? m : 0),
      },
    );
    return true;
  }

  /** Splits a file into numbered parts in a folder of a drive; null when the target is no drive. */
  async splitTo(
    path: Path,
    target: Vfs,
    to: Path,
    part: number,
    o: TransferOptions & { overwrite?: boolean } = {},
  ): Promise<{ parts: string[]; crcFile: string } | null> {
    if (!(target instanceof DriveFs)) return null;
    return (await this.backend.runLong(
      'fs_split',
      { fd: this.drive, fp: path, td: target.drive, tp: to, part, overwrite: !!o.overwrite },
      { ...(o.cancelled ? { cancel: o.cancelled } : {}), progress: (m) => void o.onProgress?.(typeof m === 'number' ? m : 0) },
    )) as { parts: string[]; crcFile: string };
  }

  async combinePlan(path: Path): Promise<{ name: string; parts: string[]; size: number; checked: boolean }> {
    return (await this.backend.checked('fs_combine_plan', this.at(path))) as { name: string; parts: string[]; size: number; checked: boolean };
  }

  /** Joins the parts of a split set into a folder of a drive; null when the target is no drive. */
  async combineTo(
    path: Path,
    target: Vfs,
    to: Path,
    o: TransferOptions & { overwrite?: boolean } = {},
  ): Promise<{ name: string; parts: string[]; size: number; checked: boolean } | null> {
    if (!(target instanceof DriveFs)) return null;
    return (await this.backend.runLong(
      'fs_combine',
      { fd: this.drive, fp: path, td: target.drive, tp: to, overwrite: !!o.overwrite },
      { ...(o.cancelled ? { cancel: o.cancelled } : {}), progress: (m) => void o.onProgress?.(typeof m === 'number' ? m : 0) },
    )) as { name: string; parts: string[]; size: number; checked: boolean };
  }

  /** Extracts one stored or deflated ZIP entry of an archive on this drive into a file of this drive. */
  async unpackDeflated(
    arc: Path,
    entry: { offset: number; csize: number; method: number; mtime: number },
    target: Vfs,
    to: Path,
    o: TransferOptions = {},
  ): Promise<boolean> {
    if (!(target instanceof DriveFs) || target.drive !== this.drive || (entry.method !== 0 && entry.method !== 8)) return false;
    await this.backend.runLong(
      'zip_extract',
      { ...this.at(arc), offset: entry.offset, csize: entry.csize, method: entry.method, dd: this.drive, dp: to, mtime: entry.mtime || 0 },
      { ...(o.cancelled ? { cancel: o.cancelled } : {}), progress: (m) => void o.onProgress?.(typeof m === 'number' ? m : 0) },
    );
    return true;
  }

  async space(path: Path = []): Promise<{ total: number; free: number } | null> {
    try {
      return (await this.backend.call('fs_space', this.at(path))) as { total: number; free: number };
    } catch {
      return null;
    }
  }

  async du(path: Path, cancelled?: () => boolean, fresh = false): Promise<{ size: number; files: number; dirs: number }> {
    return (await this.backend.runLong('fs_du', { ...this.at(path), fresh }, cancelled ? { cancel: cancelled } : {})) as {
      size: number;
      files: number;
      dirs: number;
    };
  }

  async sizes(path: Path, names: string[]): Promise<Record<string, { size: number; files: number; dirs: number }>> {
    if (names.length === 0) return {};
    return (await this.backend.checked('fs_sizes', { ...this.at(path), names })) as Record<
      string,
      { size: number; files: number; dirs: number }
    >;
  }

  async hash(path: Path, cancelled?: () => boolean): Promise<unknown> {
    return this.backend.runLong('fs_hash', this.at(path), cancelled ? { cancel: cancelled } : {});
  }

  async absPath(path: Path): Promise<string> {
    return (await this.backend.checked('fs_abs', this.at(path))) as string;
  }

  async fileUrl(path: Path): Promise<string | null> {
    return shellFileUrl(await this.absPath(path));
  }

  async open(path: Path): Promise<void> {
    await this.backend.checked('sys_open', this.at(path));
  }

  async reveal(path: Path): Promise<void> {
    await this.backend.checked('sys_reveal', this.at(path));
  }

  async run(path: Path, line: string): Promise<void> {
    await this.backend.checked('sys_run', { ...this.at(path), line });
  }

  async terminal(path: Path, kind = ''): Promise<void> {
    await this.backend.checked('sys_terminal', { ...this.at(path), kind });
  }

  async attrs(path: Path): Promise<unknown> {
    return this.backend.checked('fs_attrs', this.at(path));
  }

  async setAttrs(path: Path, change: unknown): Promise<void> {
    await this.backend.checked('fs_attrs_set', { ...this.at(path), change });
  }

  async meta(path: Path, names: string[]): Promise<Record<string, unknown>> {
    const list = (await this.backend.checked('fs_meta', { ...this.at(path), names })) as { name: string }[];
    return Object.fromEntries(list.map((m) => [m.name, m]));
  }

  async gitDir(path: Path): Promise<{ branch: string; changed: number; untracked: number }> {
    return (await this.backend.checked('git_dir', this.at(path))) as { branch: string; changed: number; untracked: number };
  }

  async gitFiles(path: Path, names: string[]): Promise<Record<string, string>> {
    const list = (await this.backend.checked('git_files', { ...this.at(path), names })) as { name: string; status: string }[];
    return Object.fromEntries(list.map((g) => [g.name, g.status]));
  }

  async gitStatus(path: Path): Promise<{ branch: string; entries: { name: string; status: string }[] } | null> {
    return (await this.backend.checked('git_status', this.at(path))) as { branch: string; entries: { name: string; status: string }[] } | null;
  }

  async gitAdd(path: Path, names: string[]): Promise<void> {
    await this.backend.checked('git_add', { ...this.at(path), names });
  }

  async gitCommit(path: Path, message: string): Promise<void> {
    await this.backend.checked('git_commit', { ...this.at(path), message });
  }

  /** The system's icon address per item (a name, or "." and an extension), or null each. */
  async fileIcons(path: Path, items: string[], px: number): Promise<(string | null)[]> {
    return (await this.backend.checked('sys_file_icons', { ...this.at(path), items, px })) as (string | null)[];
  }

  async setFolderHidden(path: Path, hidden: boolean): Promise<void> {
    await this.backend.checked('fs_set_folder_hidden', { ...this.at(path), hidden });
  }

  /** The criteria search of the back end over folders of this drive; hits and folders arrive on the channel. */
  async find(
    roots: { path: Path; label: string }[],
    criteria: unknown,
    o: { cancelled?: () => boolean; onHit?: (hit: FindHitWire) => void; onDir?: (dir: string, scanned: number, hits: number) => void } = {},
  ): Promise<{ hits: number; scanned: number; truncated: boolean }> {
    const progress = (m: unknown) => {
      const ev = m as { kind?: string; hit?: FindHitWire; dir?: string; scanned?: number; hits?: number };
      if (ev.kind === 'hit' && ev.hit) o.onHit?.({ ...ev.hit, root: 0, isDir: !!ev.hit.isDir });
      else if (ev.kind === 'dir') o.onDir?.(ev.dir ?? '', ev.scanned ?? 0, ev.hits ?? 0);
    };
    return (await this.backend.runLong(
      'fs_find',
      { roots: roots.map((r) => ({ drive: this.drive, path: r.path, label: r.label })), criteria },
      { progress, ...(o.cancelled ? { cancel: o.cancelled } : {}) },
    )) as { hits: number; scanned: number; truncated: boolean };
  }

  /** The quick name (and needle) search below a folder. */
  async search(
    path: Path,
    pattern: string,
    needle: string | null,
    o: { cancelled?: () => boolean; onDir?: (dir: Path, hits: number) => void } = {},
  ): Promise<{ path: Path; isDir: boolean }[]> {
    const progress = (m: unknown) => {
      const ev = m as { dir?: Path; hits?: number };
      o.onDir?.(ev.dir ?? [], ev.hits ?? 0);
    };
    return (await this.backend.runLong(
      'fs_search',
      { ...this.at(path), pattern, ...(needle !== null ? { needle } : {}) },
      { progress, ...(o.cancelled ? { cancel: o.cancelled } : {}) },
    )) as { path: Path; isDir: boolean }[];
  }

  /** The computer's search index by name (asked once per page), or null. */
  indexEngine(): Promise<string | null> {
    return this.backend.once('index_engine', () =>
      this.backend.call('index_engine', {}).then(
        (v) => (typeof v === 'string' && v !== '' ? v : null),
        () => null,
      ),
    );
  }

  async indexSearch(
    path: Path,
    pattern: string,
    needle: string | null,
    max: number,
    cancelled?: () => boolean,
  ): Promise<{ engine: string; hits: { path: Path; isDir: boolean }[]; truncated: boolean; stale: number }> {
    return (await this.backend.runLong(
      'index_search',
      { ...this.at(path), pattern, ...(needle !== null ? { needle } : {}), max },
      cancelled ? { cancel: cancelled } : {},
    )) as { engine: string; hits: { path: Path; isDir: boolean }[]; truncated: boolean; stale: number };
  }
}

/** One hit of the back end's criteria search. */
export interface FindHitWire {
  root: number;
  path: Path;
  rel: string;
  name: string;
  isDir: boolean;
  size: number;
  mtime: number;
  attrs: number;
  group?: number;
}

export { CancelError };
