// One checksum of a file on any file system, without the DOM.
import { CancelError } from '../../bridge/bridge';
import { translate } from '../../bridge/i18n/i18n';
import type { Path, Vfs } from '../../vfs/vfs';
import { Crc32, Md5, PAGE_HASH_LIMIT, type HashSet, type SumKind } from './digest';

export type HashingVfs = Vfs & { hash?: (path: Path, cancelled?: () => boolean) => Promise<unknown>; flush?: () => Promise<void> };

const SLICE = 8 * 1024 * 1024;

export function backendHash(v: unknown): HashSet & { size: number } {
  const r = (v ?? {}) as Record<string, unknown>;
  const s = (k: string) => (typeof r[k] === 'string' ? (r[k] as string) : '');
  return { md5: s('md5'), sha1: s('sha1'), sha256: s('sha256'), crc32: s('crc32'), blake3: s('blake3'), size: Number(r['size'] ?? 0) };
}

/**
 * One checksum of a file below a folder: the file system's own hash where it has one;
 * else ranged slices where it can read them, so no large file is held in the page; else
 * the whole file, refused above the page's limit.
 */
export async function checksumOf(vfs: HashingVfs, path: Path, kind: SumKind, cancelled: () => boolean): Promise<string> {
  if (typeof vfs.hash === 'function') {
    const h = backendHash(await vfs.hash(path, cancelled));
    return kind === 'md5' ? h.md5 : h.crc32;
  }
  const st = await vfs.stat(path);
  if (!st) throw new Error('Not found');
  if (st.isDir) throw new Error(translate('This is a folder.'));
  const sum = kind === 'md5' ? new Md5() : new Crc32();
  if (typeof vfs.readRange === 'function') {
    for (let at = 0; ; at += SLICE) {
      if (cancelled()) throw new CancelError();
      const chunk = await vfs.readRange(path, at, SLICE);
      sum.update(chunk);
      if (chunk.length < SLICE) break;
    }
    return sum.hex();
  }
  if (st.size > PAGE_HASH_LIMIT) throw new Error(translate('File is too large to hash in the browser.'));
  const f = await vfs.read(path);
  return sum.update(new Uint8Array(await f.arrayBuffer())).hex();
}

