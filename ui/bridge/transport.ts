// How command calls reach the back end. The desktop shell and the test loopback bridge
// both take calls as POST requests to an endpoint, checked by a per-launch key; the
// page finds the endpoint and key in the object the shell (or a test) put on the window.
import { deliverToChannel, type Delivery } from './channel';

export interface CallOptions {
  headers?: Record<string, string>;
}

export type CallBody = unknown;

export interface Transport {
  invoke(command: string, args: CallBody, options?: CallOptions): Promise<unknown>;
}

// What the shell injects before the page's scripts run.
export interface ShellBridge {
  key: string; // the per-launch key
  endpoint: string; // command calls are POSTed to endpoint + command name
  keyHeader?: string; // header carrying the key (default "x-qv-key")
  events?: string; // an event stream of channel deliveries (the loopback bridge)
  convertFileSrc?: (path: string, scheme?: string) => string;
  windowLabel?: string;
}

declare global {
  interface Window {
    __QV_BRIDGE__?: ShellBridge;
    __qvDeliver?: (channel: number, delivery: Delivery) => void;
  }
}

export function isRawBody(v: unknown): v is Uint8Array | ArrayBuffer {
  return v instanceof Uint8Array || v instanceof ArrayBuffer;
}

// Answers: JSON (application/json), bytes (application/octet-stream), or a failure whose
// body is the back end's error text.
export class FetchTransport implements Transport {
  constructor(
    private readonly bridge: ShellBridge,
    private readonly fetchFn: typeof fetch = (...a) => fetch(...a),
  ) {}

  async invoke(command: string, args: CallBody, options: CallOptions = {}): Promise<unknown> {
    const raw = isRawBody(args);
    const headers: Record<string, string> = {
      ...(options.headers ?? {}),
      'content-type': raw ? 'application/octet-stream' : 'application/json',
    };
    headers[this.bridge.keyHeader ?? 'x-qv-key'] = this.bridge.key;
    const body: BodyInit = raw
      ? args instanceof Uint8Array
        ? (args as Uint8Array<ArrayBuffer>)
        : args
      : JSON.stringify(args ?? {});
    const res = await this.fetchFn(this.bridge.endpoint + encodeURIComponent(command), {
      method: 'POST',
      headers,
      body,
    });
    if (!res.ok) throw await res.text();
    const type = res.headers.get('content-type') ?? '';
    if (type.startsWith('application/octet-stream')) return res.arrayBuffer();
    const text = await res.text();
    return text === '' ? null : JSON.parse(text);
  }
}

let current: Transport | null = null;
let eventsStarted = false;

export function shellBridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QV_BRIDGE__;
}

// Installs the channel dispatcher and, when the bridge offers one, the event stream.
function startDeliveries(b: ShellBridge): void {
  if (eventsStarted || typeof window === 'undefined') return;
  eventsStarted = true;
  window.__qvDeliver = deliverToChannel;
  if (b.events && typeof EventSource !== 'undefined') {
    const es = new EventSource(b.events);
    es.onmessage = (ev: MessageEvent<string>) => {
      const d = JSON.parse(ev.data) as { channel: number } & Delivery;
      deliverToChannel(d.channel, d);
    };
  }
}

export function transport(): Transport {
  if (current) return current;
  const b = shellBridge();
  if (!b) throw new Error('The back end is not available in a browser.');
  startDeliveries(b);
  current = new FetchTransport(b);
  return current;
}

export function setTransport(t: Transport | null): void {
  current = t;
}
