// The Deflate coders of the ZIP writer, both at level 6: the platform's raw-Deflate stream where
// there is one (zlib's default level is 6), else fflate's coder written in script.
import type { Deflate } from 'fflate';

export interface DeflateJob {
  /** Queues one piece; the last piece ends the stream. */
  push(b: Uint8Array, last: boolean): void;
  /** Settles once every output chunk has gone to the sink; a coder error rejects it. */
  finished(): Promise<void>;
}

/** Whether the page has the platform's raw-Deflate compression stream. */
export function hasPlatformDeflate(): boolean {
  try {
    return typeof CompressionStream !== 'undefined' && !!new CompressionStream('deflate-raw');
  } catch {
    return false;
  }
}

export function platformDeflate(sink: (b: Uint8Array) => void): DeflateJob {
  const cs = new CompressionStream('deflate-raw');
  const w = cs.writable.getWriter();
  const r = cs.readable.getReader();
  const pump = (async () => {
    for (;;) {
      const s = await r.read();
      if (s.done) return;
      sink(s.value);
    }
  })();
  const quiet = () => {};
  return {
    push(b, last) {
      // The errors of a write show up on the reading side, which `finished` answers.
      if (b.length) w.write(b as Uint8Array<ArrayBuffer>).catch(quiet);
      if (last) w.close().catch(quiet);
    },
    finished: () => pump,
  };
}

export function scriptDeflate(sink: (b: Uint8Array) => void, Coder: typeof Deflate): DeflateJob {
  let settle: (() => void) | null = null;
  let ended = false;
  const done = new Promise<void>((r) => (settle = r));
  const d = new Coder({ level: 6 }, (chunk, final) => {
    sink(chunk);
    if (final && !ended) {
      ended = true;
      settle!();
    }
  });
  return { push: (b, last) => d.push(b, last), finished: () => done };
}
