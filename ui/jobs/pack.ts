// Packing into ZIP and TAR (streamed into the target's chunked write where it has one),
// unpacking by copying an archive's contents out, and the temporary copy of a file opened
// from inside an archive.
import { CancelError, errorText, isCancel } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import { openArchiveFs } from '../vfs/archives';
import { collect, zipChunks, type ZipInput } from '../vfs/zip';
import { gzipChunks, tarChunks, type TarInput } from '../vfs/tar';
import { fileObject, type Location, type Path, type Vfs } from '../vfs/vfs';
import { copyItems, freeName, walkTree } from './copy_engine';
import type { JobControl, JobProgress, JobResult } from './runner';

const newResult = (): JobResult => ({ done: 0, skipped: 0, errors: [], cancelled: false });
const flushOf = (v: Vfs) => (v['flush'] as (() => Promise<void>) | undefined)?.call(v);
const isCancelled = (e: unknown) => isCancel(e) || (e instanceof Error && e.message === 'Cancelled');

// The archive's bytes into the target file: streamed where the target takes a stream.
async function putArchive(dst: Location, name: string, chunks: AsyncIterable<Uint8Array>, control: JobControl): Promise<void> {
  const to = [...dst.path, name];
  const now = Date.now();
  if (typeof dst.vfs.writeStream === 'function') await dst.vfs.writeStream(to, chunks, { mtime: now, cancelled: () => control.cancelled() });
  else await dst.vfs.write(to, fileObject(name, await collect(chunks), now), { cancelled: () => control.cancelled() });
  await flushOf(dst.vfs);
}

export async function packZip(
  src: Location,
  names: readonly string[],
  dst: Location,
  archiveName: string,
  control: JobControl,
  o: { overwrite?: boolean } = {},
): Promise<JobResult> {
  const result = newResult();
  try {
    const walked = await walkTree(src.vfs, src.path, names, control);
    const bytesTotal = walked.reduce((s, w) => s + w.size, 0);
    let name = archiveName;
    if (!o.overwrite) {
      const existing = await dst.vfs.stat([...dst.path, name]);
      if (existing) {
        const incoming = { name, isDir: false, size: 0, mtime: Date.now() };
        const choice = control.conflict ? await control.conflict(name, incoming, existing) : 'cancel';
        if (choice === 'skip' || choice === 'skipAll' || choice === 'cancel') {
          result.skipped = 1;
          result.cancelled = choice === 'cancel';
          return result;
        }
        if (choice === 'rename' || choice === 'renameAll')
          name = await freeName(name, async (n) => (await dst.vfs.stat([...dst.path, n])) !== null);
      }
    }
    const p: JobProgress = { file: walked[0]?.rel.join('/') ?? name, done: 0, total: walked.length, bytesDone: 0, bytesTotal, fileDone: 0, fileTotal: 0 };
    control.progress({ ...p });
    const entries: ZipInput[] = walked.map((w) => ({
      name: w.rel.join('/'),
      dir: w.isDir,
      mtime: w.mtime,
      size: w.size,
      read: async () => {
        await control.wait?.();
        return (await src.vfs.read([...src.path, ...w.rel])).bytes;
      },
    }));
    const chunks = zipChunks(entries, {
      cancelled: () => control.cancelled(),
      onFile: (e, i) => {
        p.file = e.name;
        p.done = i;
        p.fileDone = 0;
        p.fileTotal = e.size;
        control.progress({ ...p });
      },
      onBytes: (n) => {
        p.bytesDone += n;
        p.fileDone = (p.fileDone ?? 0) + n;
        control.progress({ ...p });
      },
    });
    await putArchive(dst, name, chunks, control);
    result.done = entries.length;
  } catch (e) {
    if (isCancelled(e)) result.cancelled = true;
    else result.errors.push(errorText(e));
  }
  return result;
}

export async function packTar(
  src: Location,
  names: readonly string[],
  dst: Location,
  archiveName: string,
  control: JobControl,
  o: { gzip?: boolean } = {},
): Promise<JobResult> {
  const result = newResult();
  try {
    const walked = await walkTree(src.vfs, src.path, names, control);
    const bytesTotal = walked.reduce((s, w) => s + w.size, 0);
    const p: JobProgress = { file: archiveName, done: 0, total: walked.length, bytesDone: 0, bytesTotal, fileDone: 0, fileTotal: 0 };
    const entries: TarInput[] = walked.map((w) => ({
      name: w.rel.join('/'),
      dir: w.isDir,
      mtime: w.mtime,
      read: async () => {
        await control.wait?.();
        const b = (await src.vfs.read([...src.path, ...w.rel])).bytes;
        p.bytesDone += b.length;
        return b;
      },
    }));
    const onEntry = (i: number) => {
      const w = walked[i]!;
      p.file = w.rel.join('/');
      p.done = i;
      p.fileDone = 0;
      p.fileTotal = w.isDir ? 0 : w.size;
      control.progress({ ...p });
    };
    const tar = tarChunks(entries, onEntry, () => control.cancelled());
    await putArchive(dst, archiveName, o.gzip ? gzipChunks(tar, Math.floor(Date.now() / 1000)) : tar, control);
    result.done = entries.length;
  } catch (e) {
    if (isCancelled(e)) result.cancelled = true;
    else result.errors.push(errorText(e));
  }
  return result;
}

/** The folder name an archive unpacks into: its name without the archive extension. */
export function unpackFolderName(name: string): string {
  const m = /\.(tar\.gz|tar\.xz|tar\.bz2|tar\.zst|tar\.lzma|tgz|txz|tbz2?|[^.]*)$/i.exec(name);
  const stem = m && m.index > 0 ? name.slice(0, m.index) : '';
  return stem || name;
}

export async function unpackByCopy(src: Location, names: readonly string[], dst: Location, subFolders: boolean, control: JobControl): Promise<JobResult> {
  const result = newResult();
  for (const name of names) {
    if (control.cancelled()) {
      result.cancelled = true;
      break;
    }
    let inner: Vfs;
    try {
      inner = await openArchiveFs(src.vfs, src.path, name, { inArchive: false });
    } catch (e) {
      if (isCancelled(e)) {
        result.cancelled = true;
        break;
      }
      result.errors.push(`${name}: ${errorText(e)}`);
      continue;
    }
    try {
      const roots = (await inner.list([])).map((e) => e.name);
      const target: Path = subFolders ? [...dst.path, unpackFolderName(name)] : [...dst.path];
      if (subFolders) await dst.vfs.mkdir(target);
      const r = await copyItems({ vfs: inner, path: [] }, roots, { vfs: dst.vfs, path: target }, control);
      result.done += r.done;
      result.skipped += r.skipped;
      result.errors.push(...r.errors.map((t) => `${name}: ${t}`));
      if (r.cancelled) {
        result.cancelled = true;
        break;
      }
    } catch (e) {
      if (isCancelled(e)) {
        result.cancelled = true;
        break;
      }
      result.errors.push(`${name}: ${errorText(e)}`);
    }
  }
  return result;
}

/** An archive label as one safe folder name. */
export function tempFolderName(label: string): string {
  // eslint-disable-next-line no-control-regex
  const s = label.replace(/[\\/:*?"<>|\x00-\x1f\x7f]/g, '_').replace(/^\.+/, '_');
  return s || 'archive';
}

interface StreamSource {
  pipeTo?(from: Path, target: Vfs, to: Path, o: { mtime?: number }): Promise<boolean>;
  readStream?(path: Path): AsyncIterable<Uint8Array>;
}

/** Copies one entry into the temporary folder; answers the copy's path there. */
export async function copyToTemp(source: Vfs, entry: Path, temp: Vfs, tempDir: Path, label: string): Promise<Path> {
  const to = [...tempDir, tempFolderName(label), ...entry];
  for (let i = tempDir.length + 1; i < to.length; i++) {
    const p = to.slice(0, i);
    if (!(await temp.stat(p))) await temp.mkdir(p);
  }
  const st = await source.stat(entry);
  if (!st || st.isDir) throw new Error(translate('File not found in archive'));
  const S = source as Vfs & StreamSource;
  if (S.pipeTo && (await S.pipeTo(entry, temp, to, { mtime: st.mtime }))) return to;
  if (S.readStream && temp.writeStream) {
    await temp.writeStream(to, S.readStream(entry), { mtime: st.mtime });
    return to;
  }
  await temp.write(to, await source.read(entry));
  return to;
}

export { CancelError };
