// How command calls reach the back end. In the desktop application the shell injects
// `window.__QUORVANTILE__` (invoke, Channel, convertFileSrc, window operations); the
// test loopback bridge is reached over HTTP with a key the test puts on the window.
// Both make the page a desktop page; everything above this module is the same.
import { ProgressChannel, deliverToChannel, type Delivery } from './channel';
import { SocketTransport } from './loopback_socket';

export interface CallOptions {
  headers?: Record<string, string>;
}

export interface ChannelHandle {
  onmessage: ((message: unknown) => void) | null;
  toJSON(): string;
}

/** A command and its JSON arguments, one of several asked together. */
export type ManyCall = readonly [command: string, args: unknown];

export interface Transport {
  invoke(command: string, args: unknown, options?: CallOptions): Promise<unknown>;
  /** Calls asked together, where the road can carry them in one message: a promise for each. */
  invokeMany?(calls: readonly ManyCall[]): Promise<unknown>[];
  channel(onmessage: (message: unknown) => void): ChannelHandle;
}

export interface ShellWindowOps {
  label: string;
  close(): Promise<unknown>;
  setTitle(title: string): Promise<unknown>;
  setZoom(factor: number): Promise<unknown>;
  onDragDrop(handler: (event: unknown) => void): Promise<() => void>;
}

// The desktop shell's object.
export interface ShellApi {
  invoke(command: string, args?: unknown, options?: CallOptions): Promise<unknown>;
  invokeMany?(calls: readonly (readonly [string, unknown, CallOptions?])[]): Promise<unknown>[];
  Channel: new () => ChannelHandle;
  convertFileSrc(path: string, protocol?: string): string;
  window: ShellWindowOps;
}

// The loopback bridge of the page tests.
export interface LoopbackBridge {
  key: string;
  endpoint: string; // calls are POSTed to endpoint + command name
  events: string; // event stream of channel deliveries
  // The bridge's socket that carries calls and deliveries (by default beside the endpoint);
  // '' keeps to fetch and the event stream.
  socket?: string;
}

declare global {
  interface Window {
    __QUORVANTILE__?: ShellApi;
    __QV_LOOPBACK__?: LoopbackBridge;
  }
}

export function shellApi(): ShellApi | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUORVANTILE__;
}

function loopback(): LoopbackBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QV_LOOPBACK__;
}

/** The test bridge's address of a local file, answered like the shell's file scheme; null outside the page tests. */
export function loopbackFileUrl(absPath: string): string | null {
  const lb = loopback();
  if (!lb) return null;
  const base = lb.endpoint.replace(/ipc\/?$/, '');
  return `${base}__file${absPath.split('/').map(encodeURIComponent).join('/')}?key=${encodeURIComponent(lb.key)}`;
}

export function hasBackend(): boolean {
  return shellApi() !== undefined || loopback() !== undefined;
}

export function isRawBody(v: unknown): v is Uint8Array | ArrayBuffer {
  return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
}

class ShellTransport implements Transport {
  constructor(private readonly api: ShellApi) {}
  invoke(command: string, args: unknown, options: CallOptions = {}): Promise<unknown> {
    return this.api.invoke(command, args, options);
  }
  invokeMany(calls: readonly ManyCall[]): Promise<unknown>[] {
    if (typeof this.api.invokeMany === 'function') return this.api.invokeMany(calls);
    return calls.map(([command, args]) => this.api.invoke(command, args));
  }
  channel(onmessage: (message: unknown) => void): ChannelHandle {
    const ch = new this.api.Channel();
    ch.onmessage = onmessage;
    return ch;
  }
}

// Answers: x-qv-answer json / bytes / error, like the desktop shell; the channels a call
// opened (x-qv-channels) have all delivered before its promise settles.
export class FetchTransport implements Transport {
  private opened = new Map<number, ProgressChannel>();

  constructor(
    private readonly bridge: LoopbackBridge,
    private readonly fetchFn: typeof fetch = (...a) => fetch(...a),
  ) {}

  channel(onmessage: (message: unknown) => void): ChannelHandle {
    const ch = new ProgressChannel(onmessage);
    this.opened.set(ch.id, ch);
    return ch;
  }

  async invoke(command: string, args: unknown, options: CallOptions = {}): Promise<unknown> {
    const raw = isRawBody(args);
    const headers: Record<string, string> = {
      ...(options.headers ?? {}),
      'content-type': raw ? 'application/octet-stream' : 'application/json',
      'x-qv-key': this.bridge.key,
    };
    const body: BodyInit = raw ? (args as BodyInit) : JSON.stringify(args ?? {});
    let res: Response;
    try {
      res = await this.fetchFn(this.bridge.endpoint + encodeURIComponent(command), { method: 'POST', headers, body });
    } catch (e) {
      throw `The back end did not answer ${command}: ${e instanceof Error ? e.message : String(e)}`;
    }
    const ids = (res.headers.get('x-qv-channels') ?? '').split(',').filter((s) => s !== '');
    await Promise.all(
      ids.map((id) => {
        const ch = this.opened.get(Number(id));
        this.opened.delete(Number(id));
        return ch?.closed;
      }),
    );
    const kind = res.headers.get('x-qv-answer');
    if (kind === 'json') return JSON.parse(await res.text());
    if (kind === 'bytes') return res.arrayBuffer();
    throw await res.text();
  }
}

// Chosen once from what the page was started with; a test hands its code a `Backend` over a
// transport of its own instead.
let current: Transport | null = null;

type Routed = { channel: number } & Delivery;

function startEvents(b: LoopbackBridge): void {
  if (typeof EventSource === 'undefined') return;
  const es = new EventSource(b.events);
  // One event carries the deliveries the bridge gathered, in the order they were sent.
  es.onmessage = (ev: MessageEvent<string>) => {
    const parsed = JSON.parse(ev.data) as Routed | Routed[];
    for (const d of Array.isArray(parsed) ? parsed : [parsed]) deliverToChannel(d.channel, d);
  };
}

export function transport(): Transport {
  if (current) return current;
  const api = shellApi();
  if (api) return (current = new ShellTransport(api));
  const lb = loopback();
  if (lb) {
    const socket = lb.socket ?? `${lb.endpoint.replace(/^http/, 'ws').replace(/ipc\/?$/, '')}__socket?key=${encodeURIComponent(lb.key)}`;
    if (socket && typeof WebSocket !== 'undefined') return (current = new SocketTransport(lb.key, socket));
    startEvents(lb);
    return (current = new FetchTransport(lb));
  }
  throw new Error('The back end is not available in a browser.');
}

