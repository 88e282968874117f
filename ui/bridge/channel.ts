// Per-call message channels: the back end numbers each delivery from 0, and the handler
// sees every message once and in that order, whatever order they arrive in.

export type Delivery = { index: number; message: unknown } | { index: number; end: true };

let nextChannelId = 1;
const registry = new Map<number, ProgressChannel>();

// An exception of one handler must not stop the messages after it; it is rethrown on
// its own, later (a channel may be given another place to report it).
function rethrowLater(e: unknown): void {
  setTimeout(() => {
    throw e;
  }, 0);
}

export class ProgressChannel {
  readonly id: number;
  onmessage: ((message: unknown) => void) | null = null;
  private expected = 0;
  private pending = new Map<number, Delivery>();
  private endAt: number | null = null;
  private ended = false;
  private markClosed!: () => void;
  // Settles when the end delivery has been handled.
  readonly closed$ = new Promise<void>((r) => (this.markClosed = r));

  constructor(
    onmessage?: (message: unknown) => void,
    private readonly rethrow: (e: unknown) => void = rethrowLater,
  ) {
    this.id = nextChannelId++;
    if (onmessage) this.onmessage = onmessage;
    registry.set(this.id, this);
  }

  get closed(): Promise<void> {
    return this.closed$;
  }

  get isClosed(): boolean {
    return this.ended;
  }

  deliver(d: Delivery): void {
    if (this.ended || d.index < this.expected) return;
    if ('end' in d) {
      if (this.endAt === null || d.index < this.endAt) this.endAt = d.index;
    } else {
      this.pending.set(d.index, d);
    }
    for (;;) {
      if (this.endAt === this.expected) {
        this.close();
        return;
      }
      const next = this.pending.get(this.expected);
      if (!next) return;
      this.pending.delete(this.expected);
      this.expected++;
      if ('message' in next && this.onmessage) {
        try {
          this.onmessage(next.message);
        } catch (e) {
          this.rethrow(e);
        }
      }
    }
  }

  close(): void {
    this.ended = true;
    this.markClosed();
    this.pending.clear();
    registry.delete(this.id);
  }

  // How the channel travels inside command arguments.
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// Called by the transport (the web view's evaluated script, or the loopback's event
// stream) for every delivery; unknown or closed channels are ignored.
export function deliverToChannel(id: number, d: Delivery): void {
  registry.get(id)?.deliver(d);
}

export function openChannelCount(): number {
  return registry.size;
}
