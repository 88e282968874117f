// The loopback bridge's calls over one WebSocket. A fetch costs the browser milliseconds of
// its own (its request machinery and the response objects), a message on an open socket a
// tenth of that; and as the bridge sends a call's channel deliveries and ends on the same
// socket ahead of its answer, they have all been handled when the answer comes in.
//
// To the bridge: a text message {id, key, command, headers, args}; with `bytes: true` in
// place of `args`, the next message holds the raw body. From the bridge, binary messages
// whose first byte says what they hold: 'D' a JSON array of deliveries, 'J' or 'E' a call's
// id (4 bytes, little-endian) and its JSON answer or error text, 'B' an id whose answer's
// bytes are the whole of the next message, 'F' an id and the name under which a large bytes
// answer waits to be fetched (a browser takes a big body faster from its HTTP stack).
// Calls asked together go as one text message, an array of calls, and their JSON and error
// answers come back in one 'G' message: for each its kind byte, id, text length and text.
// A Transport of ./transport.ts, which picks it (the types are its own, not imported, as
// that module imports this one).
import { ProgressChannel, deliverToChannel, type Delivery } from './channel';

type Waiting = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Routed = { channel: number } & Delivery;

const D = 0x44;
const J = 0x4a;
const B = 0x42;
const F = 0x46;
const G = 0x47;
const utf8 = new TextDecoder();
const INLINE_BYTES = 256 * 1024;
const unclaimed: Waiting = { resolve: () => {}, reject: () => {} };

export class SocketTransport {
  private socket: WebSocket | null = null;
  private opening: Promise<WebSocket> | null = null;
  private next = 1;
  private readonly waiting = new Map<number, Waiting & { command: string }>();
  // The call whose bytes the next message holds.
  private bytesFor: Waiting | null = null;

  constructor(
    private readonly key: string,
    private readonly address: string,
  ) {}

  channel(onmessage: (message: unknown) => void): ProgressChannel {
    return new ProgressChannel(onmessage);
  }

  invoke(command: string, args: unknown, options: { headers?: Record<string, string> } = {}): Promise<unknown> {
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    // A large body goes by fetch, for the reason large bytes answers do (such calls carry no
    // channels: those travel in JSON arguments).
    if (raw && (args as ArrayBuffer).byteLength >= INLINE_BYTES) return this.post(command, args as ArrayBuffer, options.headers ?? {});
    const head = JSON.stringify({
      id: this.next,
      key: this.key,
      command,
      headers: options.headers ?? {},
      ...(raw ? { bytes: true } : { args: args ?? {} }),
    });
    const id = this.next++;
    const answer = new Promise<unknown>((resolve, reject) => this.waiting.set(id, { resolve, reject, command }));
    const send = (ws: WebSocket) => {
      ws.send(head);
      if (raw) ws.send(args as ArrayBuffer);
    };
    if (this.socket) send(this.socket);
    else this.open().then(send, () => {});
    return answer;
  }

  /** Calls with JSON arguments asked together: one message out, one back once all are in. */
  invokeMany(calls: readonly (readonly [string, unknown])[]): Promise<unknown>[] {
    const heads: unknown[] = [];
    const answers = calls.map(([command, args]) => {
      const id = this.next++;
      heads.push({ id, key: this.key, command, headers: {}, args: args ?? {} });
      return new Promise<unknown>((resolve, reject) => this.waiting.set(id, { resolve, reject, command }));
    });
    const text = JSON.stringify(heads);
    if (this.socket) this.socket.send(text);
    else this.open().then((ws) => ws.send(text), () => {});
    return answers;
  }

  private async post(command: string, body: ArrayBuffer, headers: Record<string, string>): Promise<unknown> {
    const at = this.address.replace(/^ws/, 'http').replace(/__socket\?.*$/, 'ipc/');
    let res: Response;
    try {
      res = await fetch(at + encodeURIComponent(command), {
        method: 'POST',
        headers: { ...headers, 'content-type': 'application/octet-stream', 'x-qv-key': this.key },
        body,
      });
    } catch (e) {
      throw `The back end did not answer ${command}: ${e instanceof Error ? e.message : String(e)}`;
    }
    const kind = res.headers.get('x-qv-answer');
    if (kind === 'json') return JSON.parse(await res.text());
    if (kind === 'bytes') return res.arrayBuffer();
    throw await res.text();
  }

  private open(): Promise<WebSocket> {
    this.opening ??= new Promise<WebSocket>((resolve, reject) => {
      const ws = new WebSocket(this.address);
      ws.binaryType = 'arraybuffer';
      ws.onopen = () => {
        this.socket = ws;
        resolve(ws);
      };
      ws.onmessage = (ev: MessageEvent<ArrayBuffer>) => this.receive(ev.data);
      ws.onclose = (ev) => {
        this.socket = null;
        this.opening = null;
        this.bytesFor = null;
        const why = ev.reason || `the connection closed (${ev.code})`;
        reject(new Error(why));
        // The next call opens a new socket; these have lost their answers.
        for (const [id, w] of this.waiting) {
          this.waiting.delete(id);
          w.reject(`The back end did not answer ${w.command}: ${why}`);
        }
      };
    });
    return this.opening;
  }

  private receive(data: ArrayBuffer): void {
    if (this.bytesFor) {
      const w = this.bytesFor;
      this.bytesFor = null;
      w.resolve(data);
      return;
    }
    const all = new Uint8Array(data);
    if (all[0] === D) {
      const list = JSON.parse(utf8.decode(all.subarray(1))) as Routed[];
      for (const d of list) deliverToChannel(d.channel, d);
      return;
    }
    if (all[0] === G) {
      const view = new DataView(data);
      for (let at = 1; at + 9 <= all.length; ) {
        const kind = all[at]!;
        const id = view.getUint32(at + 1, true);
        const len = view.getUint32(at + 5, true);
        const text = utf8.decode(all.subarray(at + 9, at + 9 + len));
        at += 9 + len;
        const w = this.waiting.get(id);
        if (!w) continue;
        this.waiting.delete(id);
        this.settle(w, kind, text);
      }
      return;
    }
    const id = new DataView(data).getUint32(1, true);
    const w = this.waiting.get(id);
    this.waiting.delete(id);
    if (all[0] === B) {
      this.bytesFor = w ?? unclaimed;
      return;
    }
    if (!w) return;
    const text = utf8.decode(all.subarray(5));
    if (all[0] === F) {
      const at = this.address.replace(/^ws/, 'http').replace(/__socket\?.*$/, '__answer/');
      // Posted, so that the browser keeps no copy of it in its cache.
      fetch(at + text, { method: 'POST', headers: { 'x-qv-key': this.key } })
        .then((res) => (res.ok ? res.arrayBuffer() : res.text().then((t) => Promise.reject(t))))
        .then(w.resolve, (e: unknown) => w.reject(`The back end did not answer ${w.command}: ${e instanceof Error ? e.message : String(e)}`));
      return;
    }
    this.settle(w, all[0]!, text);
  }

  private settle(w: Waiting, kind: number, text: string): void {
    if (kind !== J) {
      w.reject(text);
      return;
    }
    try {
      w.resolve(JSON.parse(text));
    } catch (e) {
      w.reject(e);
    }
  }
}
