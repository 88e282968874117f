// A worker of the ZIP writer's pool: deflates the files it is handed piece by piece, several at
// once, and takes their CRC-32 as the pieces pass.
import { Deflate } from 'fflate';
import { crc32 } from './crc32';
import { hasPlatformDeflate, platformDeflate, scriptDeflate, type DeflateJob } from './deflate';

interface Piece {
  id: number;
  piece: ArrayBuffer;
  last: boolean;
  platform: boolean;
}

const open = new Map<number, { crc: number; coder: DeflateJob }>();
const post = (m: unknown, t: Transferable[] = []) => (self as unknown as Worker).postMessage(m, t);
const platformHere = hasPlatformDeflate();

self.onmessage = (ev: MessageEvent<Piece>) => {
  const { id, piece, last, platform } = ev.data;
  let job = open.get(id);
  try {
    if (!job) {
      const sink = (b: Uint8Array) => {
        const own = b.byteOffset === 0 && b.byteLength === b.buffer.byteLength ? b : b.slice();
        post({ id, chunk: own }, [own.buffer]);
      };
      const made = { crc: 0, coder: platform && platformHere ? platformDeflate(sink) : scriptDeflate(sink, Deflate) };
      job = made;
      open.set(id, made);
      made.coder.finished().then(
        () => post({ id, done: true, crc: made.crc }),
        (e: unknown) => post({ id, error: String(e) }),
      );
    }
    const b = new Uint8Array(piece);
    job.crc = crc32(b, job.crc);
    job.coder.push(b, last);
    if (last) open.delete(id);
  } catch (e) {
    open.delete(id);
    post({ id, error: String(e) });
  }
};
