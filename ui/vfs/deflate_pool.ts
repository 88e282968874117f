// A pool of workers for the ZIP writer: each deflates the files it is handed and takes their
// CRC-32, so several big files are compressed at once while the page stays free.
import DeflateWorker from './deflate_worker?worker&inline';

interface Waiting {
  sink: (b: Uint8Array) => void;
  resolve: (crc: number) => void;
  reject: (e: Error) => void;
  worker: number;
}

/** A job in a worker: its `finished` answers the CRC-32 of every byte pushed. */
export interface WorkerJob {
  push(b: Uint8Array, last: boolean): void;
  finished(): Promise<number>;
}

// The workers live as long as the page: starting one costs more than a small file's coding.
class DeflatePool {
  private readonly workers: Worker[] = [];
  private readonly load: number[] = [];
  private readonly waiting = new Map<number, Waiting>();
  private nextId = 1;

  constructor(readonly size: number) {}

  private worker(i: number): Worker {
    let w = this.workers[i];
    if (w) return w;
    w = new DeflateWorker();
    w.onmessage = (ev: MessageEvent<{ id: number; chunk?: Uint8Array; done?: boolean; crc?: number; error?: string }>) => {
      const m = ev.data;
      const job = this.waiting.get(m.id);
      if (!job) return;
      if (m.chunk) job.sink(m.chunk);
      else if (m.done || m.error !== undefined) {
        this.waiting.delete(m.id);
        this.load[job.worker]!--;
        if (m.error !== undefined) job.reject(new Error(m.error));
        else job.resolve(m.crc! >>> 0);
      }
    };
    w.onerror = (ev) => {
      ev.preventDefault();
      // A worker that fails takes its open jobs with it; the next job starts a fresh one.
      this.workers[i] = undefined as unknown as Worker;
      for (const [id, job] of [...this.waiting])
        if (job.worker === i) {
          this.waiting.delete(id);
          job.reject(new Error(ev.message || 'The compression worker failed'));
        }
      this.load[i] = 0;
      w!.terminate();
    };
    this.workers[i] = w;
    this.load[i] = 0;
    return w;
  }

  job(sink: (b: Uint8Array) => void, platform: boolean): WorkerJob {
    let at = 0;
    for (let i = 1; i < this.size; i++) if ((this.load[i] ?? 0) < (this.load[at] ?? 0)) at = i;
    const w = this.worker(at);
    this.load[at]!++;
    const id = this.nextId++;
    const done = new Promise<number>((resolve, reject) => this.waiting.set(id, { sink, resolve, reject, worker: at }));
    return {
      push(b, last) {
        // A copy goes over, so the caller's bytes stay whole.
        const piece = b.slice();
        w.postMessage({ id, piece: piece.buffer, last, platform }, [piece.buffer]);
      },
      finished: () => done,
    };
  }
}

let pool: DeflatePool | null = null;

/** The page's one pool: one worker per spare CPU, at most four. */
export function deflatePool(): DeflatePool {
  const cpus = typeof navigator !== 'undefined' ? navigator.hardwareConcurrency || 2 : 2;
  return (pool ??= new DeflatePool(Math.max(1, Math.min(4, cpus - 1))));
}
