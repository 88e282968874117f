// Files from the browser (a drop or an upload) written into a folder, each under its
// relative path, with the same conflict answers as a copy.
import { CancelError, errorText, isCancel } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import type { FileObject, Path, Vfs } from '../vfs/vfs';
import { freeName } from './copy_engine';
import type { ConflictChoice } from './conflict';
import type { JobControl, JobResult } from './runner';

export interface ImportItem {
  /** The relative path as the browser gave it, components joined with "/". */
  rel: string;
  file: FileObject;
}

/** The components of a relative path, or the complaint: none may be empty, "." or "..". */
export function relParts(rel: string): string[] | string {
  const parts = rel.split('/');
  for (const p of parts) if (p === '' || p === '.' || p === '..' || p.includes('\\') || p.includes('\0')) return translate('Invalid name: {name}', { name: rel });
  return parts;
}

type Sticky = 'overwrite' | 'skip' | 'older' | 'rename' | null;

export async function importFiles(vfs: Vfs, folder: Path, items: readonly ImportItem[], control: JobControl): Promise<JobResult> {
  const result: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
  const bytesTotal = items.reduce((s, i) => s + i.file.size, 0);
  let bytesDone = 0;
  let sticky: Sticky = null;
  try {
    for (const [index, item] of items.entries()) {
      await control.wait?.();
      if (control.cancelled()) throw new CancelError();
      control.progress({ file: item.rel, done: index, total: items.length, bytesDone, bytesTotal });
      const parts = relParts(item.rel);
      if (typeof parts === 'string') {
        result.errors.push(`${item.rel}: ${parts}`);
        bytesDone += item.file.size;
        continue;
      }
      try {
        let target = [...folder, ...parts];
        const existing = await vfs.stat(target);
        if (existing?.isDir) throw new Error(translate('"{name}" exists and is a folder', { name: item.rel }));
        if (existing) {
          let choice: ConflictChoice =
            sticky ??
            (control.conflict
              ? await control.conflict(item.rel, { name: parts[parts.length - 1]!, isDir: false, size: item.file.size, mtime: item.file.lastModified }, existing)
              : 'cancel');
          if (choice === 'cancel') throw new CancelError();
          if (choice.endsWith('All')) {
            choice = choice.slice(0, -3) as ConflictChoice;
            sticky = choice as Sticky;
          }
          if (choice === 'rename') {
            const dir = target.slice(0, -1);
            target = [...dir, await freeName(target[target.length - 1]!, async (n) => (await vfs.stat([...dir, n])) !== null)];
          } else if (choice === 'skip' || (choice === 'older' && !(item.file.lastModified > existing.mtime))) {
            result.skipped++;
            bytesDone += item.file.size;
            continue;
          }
        }
        await vfs.write(target, item.file, { cancelled: () => control.cancelled() });
        result.done++;
      } catch (e) {
        if (isCancel(e)) throw e;
        result.errors.push(`${item.rel}: ${errorText(e)}`);
      }
      bytesDone += item.file.size;
    }
  } catch (e) {
    if (isCancel(e)) result.cancelled = true;
    else result.errors.push(errorText(e));
  } finally {
    try {
      await (vfs['flush'] as (() => Promise<void>) | undefined)?.call(vfs);
    } catch (e) {
      result.errors.push(translate('Saving archive failed: {err}', { err: errorText(e) }));
    }
  }
  return result;
}
