// The one road from the page to the back end: checked calls, cancellation, operation
// ids, chunked writes and the texts shown for errors.
import { translate } from './i18n/i18n';
import { hasBackend, loopbackFileUrl, shellApi, transport, type CallOptions, type ChannelHandle, type Transport } from './transport';

export type { CallOptions } from './transport';

export function isDesktop(): boolean {
  return hasBackend();
}

export class CancelError extends Error {
  constructor() {
    super('Cancelled');
    this.name = 'CancelError';
  }
}

export function isCancel(e: unknown): boolean {
  return e instanceof CancelError || (e instanceof Error && e.name === 'CancelError');
}

function failureText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

// The own archive format also reports a cancel as "Cancelled.".
function cancelTexts(command: string): string[] {
  return command.startsWith('vex_') ? ['Cancelled', 'Cancelled.'] : ['Cancelled'];
}

// --- application information ------------------------------------------------------

export interface Drive {
  id: string;
  root: string;
  label: string;
  kind: 'root' | 'volume' | 'network' | string;
}

export interface AppInfo {
  platform: string;
  drives: Drive[];
  home: { drive: string; path: string[] } | null;
  user: string;
  sep: string;
  version: string;
}

// --- operation ids ----------------------------------------------------------------

const OP_MODULO = 2_000_000_000;

/** Operation ids counting up from a random start, so two pages on one back end rarely meet. */
export class OpIds {
  constructor(private last: number = Math.floor(Math.random() * 1_000_000)) {}

  next(): number {
    this.last = (this.last + 1) % OP_MODULO;
    return this.last;
  }
}

export const CANCEL_WATCH_MS = 100;

// Commands after which the page itself forgets the operation id.
const OP_DONE_AFTER = new Set([
  'fs_copy',
  'fs_remove_many',
  'fs_wipe',
  'fs_split',
  'fs_combine',
  'zip_extract',
  'remote_download',
  'remote_upload',
]);

export interface LongOptions {
  cancel?: () => boolean;
  progress?: (message: unknown) => void;
  paused?: () => boolean;
}

export const PAUSE_POLL_MS = 120;

/**
 * One page's road to the back end: its transport, its operation ids and what the back end told
 * it about itself. The page makes one (`makePageContext`) and hands it on; a test makes its own
 * over a fake transport instead of swapping anything shared.
 */
function checkedFailure(command: string, e: unknown): Error {
  const text = failureText(e);
  return cancelTexts(command).includes(text) ? new CancelError() : new Error(text);
}

export class Backend {
  private known: AppInfo | null = null;
  private readonly answers = new Map<string, Promise<unknown>>();

  constructor(
    private readonly road: Transport | (() => Transport) = transport,
    readonly ops: OpIds = new OpIds(),
  ) {}

  private get transport(): Transport {
    return typeof this.road === 'function' ? this.road() : this.road;
  }

  call(command: string, args: unknown = {}, options: CallOptions = {}): Promise<unknown> {
    return this.transport.invoke(command, args, options);
  }

  /** A call whose failure is an Error with the back end's text, and a cancel a `CancelError`. */
  async checked(command: string, args: unknown = {}, options: CallOptions = {}): Promise<unknown> {
    try {
      return await this.call(command, args, options);
    } catch (e) {
      throw checkedFailure(command, e);
    }
  }

  /**
   * Calls of one command asked together, each settled as `checked` settles it: where the road
   * can, in one message to the back end and one answer back once all are in.
   */
  checkedMany(command: string, argsList: readonly unknown[]): Promise<unknown>[] {
    const t = this.transport;
    const asked =
      typeof t.invokeMany === 'function' && argsList.length > 1
        ? t.invokeMany(argsList.map((args) => [command, args] as const))
        : argsList.map((args) => t.invoke(command, args));
    return asked.map((p) =>
      p.catch((e: unknown) => {
        throw checkedFailure(command, e);
      }),
    );
  }

  channel(onmessage: (message: unknown) => void): ChannelHandle {
    return this.transport.channel(onmessage);
  }

  async loadInfo(): Promise<AppInfo> {
    this.known = (await this.call('fs_info', {})) as AppInfo;
    return this.known;
  }

  /** The last `fs_info` answer, or null before the first. */
  get info(): AppInfo | null {
    return this.known;
  }

  /** An answer asked once for the page's life and shared by every caller (the search index's engine). */
  once<T>(key: string, ask: () => Promise<T>): Promise<T> {
    let p = this.answers.get(key) as Promise<T> | undefined;
    if (!p) {
      p = ask();
      this.answers.set(key, p);
    }
    return p;
  }

  nextOpId(): number {
    return this.ops.next();
  }

  // While the promise is pending, asks the cancel test every 100 ms; the first true sends
  // fs_cancel once (not awaited). The promise's outcome passes through unchanged.
  async watchCancel<T>(op: number, cancel: (() => boolean) | null | undefined, work: Promise<T>): Promise<T> {
    if (!cancel) return work;
    let sent = false;
    const timer = setInterval(() => {
      if (sent) return;
      if (cancel()) {
        sent = true;
        clearInterval(timer);
        this.call('fs_cancel', { op }).catch(() => {});
      }
    }, CANCEL_WATCH_MS);
    try {
      return await work;
    } finally {
      clearInterval(timer);
    }
  }

  // The long-operation protocol: an id, a channel when progress is wanted, the cancel
  // watch, the pause poll for multi-item removal, and fs_op_done afterwards where due.
  async runLong(command: string, args: Record<string, unknown>, o: LongOptions = {}): Promise<unknown> {
    const op = this.nextOpId();
    const full: Record<string, unknown> = { ...args, op };
    if (o.progress) full['progress'] = this.channel(o.progress);
    let pauseTimer: ReturnType<typeof setInterval> | null = null;
    if (command === 'fs_remove_many' && o.paused) {
      let last = false;
      const paused = o.paused;
      pauseTimer = setInterval(() => {
        const now = paused();
        if (now !== last) {
          last = now;
          this.call('fs_pause', { op, paused: now }).catch(() => {});
        }
      }, PAUSE_POLL_MS);
    }
    try {
      return await this.watchCancel(op, o.cancel, this.checked(command, full));
    } finally {
      if (pauseTimer) clearInterval(pauseTimer);
      if (OP_DONE_AFTER.has(command)) this.call('fs_op_done', { op }).catch(() => {});
    }
  }

  /** Where the chunks of a drive file's write go (fs_write). */
  driveTarget(drive: string, path: string[]): ChunkTarget {
    return {
      send: (body, h) =>
        this.checked('fs_write', body, {
          headers: {
            'x-tb': encodeHeader({ drive, path, tag: h.tag, append: h.append, last: h.last, mtime: h.mtime }),
          },
        }),
      abort: (tag) => this.checked('fs_abort_write', { drive, path, tag }),
    };
  }

  /** Where the chunks of a server file's write go (remote_write). */
  remoteTarget(id: number, path: string[]): ChunkTarget {
    return {
      send: (body, h) =>
        this.checked('remote_write', body, {
          headers: { 'x-tb': encodeHeader({ id, path, tag: h.tag, append: h.append, last: h.last, mtime: h.mtime }) },
        }),
      abort: (tag) => this.call('remote_abort_write', { tag }),
    };
  }
}

const page = new Backend();

/**
 * The back end of this page, over the transport the page was started with. It is read where
 * no context reaches (the name rules' platform) and handed to the page's context once; code
 * that calls the back end takes the one its context gives, so a test hands it another.
 */
export function pageBackend(): Backend {
  return page;
}

// --- chunked writes ---------------------------------------------------------------

export const CHUNK_SIZE = 8 * 1024 * 1024;

export function newWriteTag(now: number = Date.now(), random: number = Math.random()): string {
  const frac = random.toString(36).split('.')[1] ?? '';
  return frac.slice(0, 8) + now.toString(36);
}

export interface ChunkHeader {
  tag: string;
  append: boolean;
  last: boolean;
  mtime: number;
}

// Where the chunks of one write go: a drive file (fs_write) or a server file (remote_write).
export interface ChunkTarget {
  send(body: Uint8Array, hdr: ChunkHeader): Promise<unknown>;
  abort(tag: string): Promise<unknown>;
}

function encodeHeader(record: Record<string, unknown>): string {
  return encodeURIComponent(JSON.stringify(record));
}

export interface WriteOptions {
  cancel?: () => boolean;
  /** Awaited before the next chunk goes, so a speed limit holds the writing back. */
  progress?: (bytes: number) => unknown;
}

// A file-like source: a Blob, a File, or anything with size, slice and lastModified.
export interface ByteSource {
  size: number;
  lastModified?: number;
  slice(start: number, end: number): { arrayBuffer(): Promise<ArrayBuffer> };
}

async function withAbort<T>(target: ChunkTarget, tag: string, body: () => Promise<T>): Promise<T> {
  try {
    return await body();
  } catch (e) {
    try {
      await target.abort(tag);
    } catch {
      // the write failed already; the abort's own failure changes nothing
    }
    throw e;
  }
}

export async function writeWhole(target: ChunkTarget, file: ByteSource, o: WriteOptions = {}): Promise<void> {
  const tag = newWriteTag();
  const mtime = file.lastModified || Date.now();
  const size = file.size;
  await withAbort(target, tag, async () => {
    let offset = 0;
    do {
      if (o.cancel?.()) throw new CancelError();
      const end = Math.min(size, offset + CHUNK_SIZE);
      const bytes = new Uint8Array(await file.slice(offset, end).arrayBuffer());
      await target.send(bytes, { tag, append: offset > 0, last: end >= size, mtime });
      await o.progress?.(end - offset);
      offset = end;
    } while (offset < size);
  });
}

export async function writeStream(
  target: ChunkTarget,
  stream: AsyncIterable<Uint8Array>,
  o: WriteOptions & { mtime?: number } = {},
): Promise<void> {
  const tag = newWriteTag();
  const mtime = o.mtime || Date.now();
  await withAbort(target, tag, async () => {
    let sent = 0;
    let buf = new Uint8Array(CHUNK_SIZE);
    let fill = 0;
    const flush = async (block: Uint8Array) => {
      if (o.cancel?.()) throw new CancelError();
      await target.send(block, { tag, append: sent > 0, last: false, mtime });
      sent += block.length;
      await o.progress?.(block.length);
    };
    for await (const piece of stream) {
      let at = 0;
      while (at < piece.length) {
        const n = Math.min(CHUNK_SIZE - fill, piece.length - at);
        buf.set(piece.subarray(at, at + n), fill);
        fill += n;
        at += n;
        if (fill === CHUNK_SIZE) {
          await flush(buf);
          buf = new Uint8Array(CHUNK_SIZE);
          fill = 0;
        }
      }
    }
    if (fill > 0) await flush(buf.slice(0, fill));
    await target.send(new Uint8Array(0), { tag, append: sent > 0, last: true, mtime });
  });
}

// --- error texts ------------------------------------------------------------------

function isPlatformException(e: unknown): e is { name: string; message: string } {
  return typeof DOMException !== 'undefined' && e instanceof DOMException;
}

export function errorText(e: unknown): string {
  if (isPlatformException(e)) return `${e.name}: ${e.message}`;
  if (e instanceof Error) return translate(e.message);
  return translate(String(e));
}

// The path-to-address converter of the shell (local files shown in the page).
export function fileUrl(absPath: string): string | null {
  const api = shellApi();
  return api ? api.convertFileSrc(absPath, 'asset') : loopbackFileUrl(absPath);
}
