import { onTestFinished } from 'vitest';
import { ProgressChannel } from '../../bridge/channel';
import { setTransport, type CallOptions, type Transport } from '../../bridge/transport';

export interface RecordedCall {
  command: string;
  args: unknown;
  headers: Record<string, string>;
}

// A transport that records every call and answers through `answer`.
export class FakeTransport implements Transport {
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

// The fake stands in for the back end until the test that installed it ends; the next
// test starts without a transport again.
export function installFake(answer?: (c: RecordedCall) => unknown | Promise<unknown>): FakeTransport {
  const t = new FakeTransport(answer);
  setTransport(t);
  onTestFinished(() => setTransport(null));
  return t;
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
