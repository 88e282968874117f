import { Backend } from '../../bridge/bridge';
import { ProgressChannel } from '../../bridge/channel';
import type { CallOptions, Transport } from '../../bridge/transport';

export interface RecordedCall {
  command: string;
  args: unknown;
  headers: Record<string, string>;
}

// A transport that records every call and answers through `answer`, with a back end over it
// for the code under test.
export class FakeTransport implements Transport {
  readonly backend: Backend = new Backend(this);
  channel(onmessage: (m: unknown) => void): ProgressChannel {
    return new ProgressChannel(onmessage);
  }
  calls: RecordedCall[] = [];
  constructor(public answer: (c: RecordedCall) => unknown | Promise<unknown> = () => null) {}
  async invoke(command: string, args: unknown, options: CallOptions = {}): Promise<unknown> {
    const c: RecordedCall = {
      command,
      args: args instanceof Uint8Array ? args : JSON.parse(JSON.stringify(args ?? {})),
      headers: options.headers ?? {},
    };
    this.calls.push(c);
    return this.answer(c);
  }
  named(command: string): RecordedCall[] {
    return this.calls.filter((c) => c.command === command);
  }
}

export function fakeBackend(answer?: (c: RecordedCall) => unknown | Promise<unknown>): FakeTransport {
  return new FakeTransport(answer);
}

export class MemoryStore {
  map = new Map<string, string>();
  broken = false;
  getItem(k: string): string | null {
    if (this.broken) throw new Error('disabled');
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string): void {
    if (this.broken) throw new Error('full');
    this.map.set(k, v);
  }
  removeItem(k: string): void {
    this.map.delete(k);
  }
  key(i: number): string | null {
    return [...this.map.keys()][i] ?? null;
  }
  get length(): number {
    return this.map.size;
  }
}
