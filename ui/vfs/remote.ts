// A server connection (SFTP, FTP/FTPS, WebDAV) as a file system: every operation is one
// remote_ command on the back end's session, writes go up in raw chunks, and transfers
// between a server and a drive are one back-end command each way.
import { pageBackend, writeStream, writeWhole, type Backend } from '../bridge/bridge';
import { readSetting, writeSetting } from '../bridge/settings/settings';
import { fileObject, type FileObject, type FsEntry, type Path, type TransferOptions, type Vfs } from './vfs';

export type Proto = 'sftp' | 'ftp' | 'ftps' | 'dav' | 'davs';
export const PROTOS: readonly Proto[] = ['sftp', 'ftps', 'ftp', 'davs', 'dav'];

export const DEFAULT_PORTS: Readonly<Record<Proto, number>> = { sftp: 22, ftp: 21, ftps: 21, dav: 80, davs: 443 };

/** A connection record as the page keeps it. */
export interface Spec {
  proto: Proto;
  host: string;
  port?: number | null;
  user: string;
  path: string;
  keyFile?: string | null;
}

/** A saved connection: the record with its id and the name shown in the list; never a password. */
export interface SavedServer extends Spec {
  id: string;
  name: string;
}

export function isProto(v: unknown): v is Proto {
  return typeof v === 'string' && (PROTOS as readonly string[]).includes(v);
}

const SCHEMES: Readonly<Record<Proto, string>> = { sftp: 'sftp', ftp: 'ftp', ftps: 'ftps', dav: 'http', davs: 'https' };

/** scheme://[user@]host[:port], the port only when it is not the protocol's usual one. */
export function displayAddress(s: Pick<Spec, 'proto' | 'host' | 'port' | 'user'>): string {
  const user = s.user ? `${s.user}@` : '';
  const port = s.port && s.port !== DEFAULT_PORTS[s.proto] ? `:${s.port}` : '';
  return `${SCHEMES[s.proto]}://${user}${s.host}${port}`;
}

/** The server's key is not trusted yet: the caller asks and connects again with trust = fingerprint. */
export class HostKeyError extends Error {
  constructor(
    readonly fingerprint: string,
    readonly changed: boolean,
  ) {
    super(changed ? 'HOSTKEY_CHANGED' : 'HOSTKEY_UNKNOWN');
    this.name = 'HostKeyError';
  }
}

const HOSTKEY = /^HOSTKEY_(UNKNOWN|CHANGED):(.+)$/s;

/** The record as the back end takes it: an empty port or key file is null. */
function wireSpec(s: Spec, withKey = true): Record<string, unknown> {
  const out: Record<string, unknown> = {
    proto: s.proto,
    host: s.host,
    port: s.port ? s.port : null,
    user: s.user ?? '',
    path: s.path ?? '',
  };
  if (withKey) out['keyFile'] = s.keyFile ? s.keyFile : null;
  return out;
}

// A name a server lists is shown only when it can be used as a file name here: a hostile
// or broken server could otherwise aim a copy at the parent folder or an empty name.
export function usableName(n: unknown): boolean {
  return typeof n === 'string' && n !== '' && n !== '.' && n !== '..' && !n.includes('/') && !n.includes('\u0000');
}

function toBytes(v: unknown): Uint8Array {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  return new Uint8Array(0);
}

export interface ConnectOptions {
  password?: string | null;
  save?: boolean;
  trust?: string | null;
}

export class RemoteFs implements Vfs {
  readonly id: string;
  readonly label: string;
  readonly remote = true;
  [extra: string]: unknown;

  constructor(
    readonly conn: number,
    readonly spec: Spec,
    readonly home: Path,
    readonly warning: string | null,
    readonly backend: Backend = pageBackend(),
  ) {
    this.label = displayAddress(spec);
    this.id = `remote:${conn}:${this.label}`;
  }

  static async connect(backend: Backend, spec: Spec, o: ConnectOptions = {}): Promise<RemoteFs> {
    let r: { id: number; home: string[]; warning: string | null };
    try {
      r = (await backend.checked('remote_connect', {
        spec: wireSpec(spec),
        password: o.password ? o.password : null,
        save: !!o.save,
        trust: o.trust ? o.trust : null,
      })) as typeof r;
    } catch (e) {
      const m = e instanceof Error ? HOSTKEY.exec(e.message) : null;
      if (m) throw new HostKeyError(m[2]!, m[1] === 'CHANGED');
      throw e;
    }
    return new RemoteFs(r.id, spec, Array.isArray(r.home) ? r.home.filter(usableName) : [], r.warning ?? null, backend);
  }

  static async hasPassword(backend: Backend, spec: Spec): Promise<boolean> {
    try {
      return (await backend.call('remote_has_password', { spec: wireSpec(spec, false) })) === true;
    } catch {
      return false;
    }
  }

  static async forgetPassword(backend: Backend, spec: Spec): Promise<void> {
    await backend.checked('remote_forget_password', { spec: wireSpec(spec, false) });
  }

  async close(): Promise<void> {
    try {
      await this.backend.call('remote_close', { id: this.conn });
    } catch {
      // the session is gone either way
    }
  }

  async list(path: Path): Promise<FsEntry[]> {
    const list = (await this.backend.checked('remote_list', { id: this.conn, path })) as FsEntry[];
    return list.filter((e) => usableName(e.name));
  }

  async stat(path: Path): Promise<FsEntry | null> {
    const e = (await this.backend.checked('remote_stat', { id: this.conn, path })) as FsEntry | null;
    if (path.length === 0) return { ...(e ?? { name: '', size: 0, mtime: 0 }), isDir: true };
    return e;
  }

  async read(path: Path): Promise<FileObject> {
    const [st, bytes] = await Promise.all([
      this.stat(path),
      this.backend.checked('remote_read', { id: this.conn, path, limit: null }),
    ]);
    return fileObject(path[path.length - 1] ?? '', toBytes(bytes), st?.mtime || Date.now());
  }

  async readHead(path: Path, count: number): Promise<Uint8Array> {
    return toBytes(await this.backend.checked('remote_read', { id: this.conn, path, limit: count }));
  }

  async write(path: Path, file: FileObject, o: TransferOptions = {}): Promise<void> {
    await writeWhole(this.backend.remoteTarget(this.conn, path), file, {
      ...(o.cancelled ? { cancel: o.cancelled } : {}),
      ...(o.onProgress ? { progress: (n: number) => o.onProgress!(n) } : {}),
    });
  }

  async writeStream(path: Path, stream: AsyncIterable<Uint8Array>, o: TransferOptions & { mtime?: number } = {}): Promise<void> {
    await writeStream(this.backend.remoteTarget(this.conn, path), stream, {
      ...(o.mtime ? { mtime: o.mtime } : {}),
      ...(o.cancelled ? { cancel: o.cancelled } : {}),
      ...(o.onProgress ? { progress: (n: number) => o.onProgress!(n) } : {}),
    });
  }

  async mkdir(path: Path): Promise<void> {
    await this.backend.checked('remote_mkdir', { id: this.conn, path });
  }

  /** A server has no recycle bin: the trash option is ignored. */
  async remove(path: Path): Promise<void> {
    await this.backend.checked('remote_remove', { id: this.conn, path });
  }

  async rename(from: Path, to: Path): Promise<boolean> {
    await this.backend.checked('remote_rename', { id: this.conn, from, to });
    return true;
  }

  /** A download to a drive is one back-end transfer; any other target goes through the page. */
  async copyWithin(from: Path, target: Vfs, to: Path, o: TransferOptions = {}): Promise<boolean> {
    const drive = (target as { drive?: unknown }).drive;
    if (!target.native || typeof drive !== 'string') return false;
    await this.backend.runLong(
      'remote_download',
      { id: this.conn, path: from, drive, lpath: to },
      {
        ...(o.cancelled ? { cancel: o.cancelled } : {}),
        progress: (m) => void o.onProgress?.(typeof m === 'number' ? m : 0),
      },
    );
    return true;
  }

  /** A drive's file sent to the server in one back-end transfer. */
  async uploadFrom(drive: string, lpath: Path, path: Path, o: TransferOptions = {}): Promise<void> {
    await this.backend.runLong(
      'remote_upload',
      { drive, lpath, id: this.conn, path },
      {
        ...(o.cancelled ? { cancel: o.cancelled } : {}),
        progress: (m) => void o.onProgress?.(typeof m === 'number' ? m : 0),
      },
    );
  }
}

export function isRemote(v: Vfs | null | undefined): v is RemoteFs {
  return !!v && v.remote === true;
}

// --- saved connections (the setting "remotes") -----------------------------------------

function cleanServer(v: unknown): SavedServer | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r['id'] !== 'string' || !isProto(r['proto']) || typeof r['host'] !== 'string') return null;
  const port = typeof r['port'] === 'number' && Number.isInteger(r['port']) && r['port'] > 0 && r['port'] < 65536 ? r['port'] : null;
  const s: SavedServer = {
    id: r['id'],
    name: typeof r['name'] === 'string' ? r['name'] : '',
    proto: r['proto'],
    host: r['host'],
    user: typeof r['user'] === 'string' ? r['user'] : '',
    path: typeof r['path'] === 'string' ? r['path'] : '',
  };
  if (port) s.port = port;
  if (typeof r['keyFile'] === 'string' && r['keyFile']) s.keyFile = r['keyFile'];
  return s;
}

export function savedServers(): SavedServer[] {
  const v = readSetting<unknown>('remotes', []);
  return Array.isArray(v) ? v.map(cleanServer).filter((s): s is SavedServer => s !== null) : [];
}

// Only the record's own fields are stored, so no password can ride along into the settings.
function storedForm(s: SavedServer): SavedServer {
  const out: SavedServer = { id: s.id, name: s.name, proto: s.proto, host: s.host, user: s.user, path: s.path };
  if (s.port) out.port = s.port;
  if (s.keyFile) out.keyFile = s.keyFile;
  return out;
}

export function saveServer(s: SavedServer): void {
  const list = savedServers();
  const at = list.findIndex((x) => x.id === s.id);
  if (at >= 0) list[at] = storedForm(s);
  else list.push(storedForm(s));
  writeSetting('remotes', list);
}

export async function removeServer(backend: Backend, s: SavedServer): Promise<void> {
  writeSetting(
    'remotes',
    savedServers().filter((x) => x.id !== s.id),
  );
  await RemoteFs.forgetPassword(backend, s).catch(() => {});
}

/** 8 random base-36 characters. */
export function newServerId(random: () => number = Math.random): string {
  let s = '';
  while (s.length < 8) s += Math.floor(random() * 36).toString(36);
  return s;
}
