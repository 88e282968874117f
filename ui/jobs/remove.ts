// Deleting, wiping and measuring the items of one folder, for any file system: a drive
// takes the whole list in one back-end call, anything else goes name by name.
import { CancelError, errorText } from '../bridge/bridge';
import { translate, translatePlural } from '../bridge/i18n/i18n';
import type { Path, Vfs } from '../vfs/vfs';
import type { JobControl, JobResult } from './runner';

/** What a drive's multi-item removal answers. */
export interface RemoveManyAnswer {
  removed?: string[];
  errors?: string[];
  errorCount?: number;
  cancelled?: boolean;
}

interface RemoveProgress {
  phase?: string;
  done?: number;
  total?: number;
  name?: string;
}

interface ManyVfs {
  removeMany?(
    path: Path,
    names: string[],
    o: { trash?: boolean; progress?: (m: unknown) => void; paused?: () => boolean; cancelled?: () => boolean },
  ): Promise<unknown>;
  wipe?(path: Path, names: string[], passes: number, o: { progress?: (m: unknown) => void; cancelled?: () => boolean }): Promise<unknown>;
  flush?(): Promise<void>;
}

/** The names shown in a question before a deletion: six, then how many more. */
export const LISTED_NAMES = 6;

export function listedNames(names: readonly string[]): string[] {
  const out = names.slice(0, LISTED_NAMES).map((n) => `  ${n}`);
  if (names.length > LISTED_NAMES) out.push(`  ${translate('... and {n} more', { n: names.length - LISTED_NAMES })}`);
  return out;
}

/** The job body of a deletion; failures are in the result. */
export async function removeItems(vfs: Vfs, folder: Path, names: readonly string[], control: JobControl, o: { trash?: boolean } = {}): Promise<JobResult> {
  const v = vfs as Vfs & ManyVfs;
  const result: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
  if (typeof v.removeMany === 'function') {
    let busy = false;
    const setBusy = (on: boolean) => {
      if (on !== busy) control.busy?.(on);
      busy = on;
    };
    try {
      const answer = (await v.removeMany(folder, [...names], {
        trash: !!o.trash,
        cancelled: () => control.cancelled(),
        paused: () => control.paused?.() ?? false,
        progress: (m) => {
          const p = (m ?? {}) as RemoveProgress;
          const done = Number(p.done) || 0;
          const total = Number(p.total) || 0;
          const name = String(p.name ?? '');
          setBusy(p.phase !== 'delete');
          if (p.phase === 'count') control.progress({ file: translate('Counting the files... {n}', { n: total }), done: 0, total: 0, bytesDone: 0, bytesTotal: 0 });
          else
            control.progress({
              file: p.phase === 'trash' ? translate('To the recycle bin: {name}', { name }) : name,
              done,
              total,
              bytesDone: 0,
              bytesTotal: 0,
            });
        },
      })) as RemoveManyAnswer | null;
      const errors = Array.isArray(answer?.errors) ? answer!.errors.map(String) : [];
      result.done = Array.isArray(answer?.removed) ? answer!.removed.length : 0;
      result.errors = errors;
      const count = Number(answer?.errorCount) || 0;
      if (count > errors.length) result.errors.push(translate('... and {n} more errors', { n: count - errors.length }));
      result.cancelled = answer?.cancelled === true;
    } finally {
      setBusy(false);
    }
    return result;
  }
  const total = names.length;
  try {
    for (const [i, name] of names.entries()) {
      await control.wait?.();
      if (control.cancelled()) {
        result.cancelled = true;
        break;
      }
      control.progress({ file: name, done: i, total, bytesDone: 0, bytesTotal: 0 });
      try {
        await vfs.remove([...folder, ...name.split('/')], o.trash ? { trash: true } : {});
        result.done++;
      } catch (e) {
        result.errors.push(`${name}: ${errorText(e)}`);
      }
    }
  } finally {
    try {
      await v.flush?.();
    } catch (e) {
      result.errors.push(translate('Saving archive failed: {err}', { err: errorText(e) }));
    }
  }
  return result;
}

/** The setting of wipe passes, as used: a whole number from 1 to 7. */
export function wipePassCount(stored: unknown): number {
  const n = Math.round(Number(stored));
  if (!Number.isFinite(n)) return 2;
  return Math.min(7, Math.max(1, n));
}

/** What a wipe answers: how many files and folders went, and the bytes overwritten. */
export interface WipeAnswer {
  files: number;
  dirs: number;
  bytes: number;
}

/** The job body of a wipe on a drive; a failure or a cancel throws. */
export async function wipeItems(vfs: Vfs, folder: Path, names: readonly string[], passes: number, control: JobControl): Promise<WipeAnswer> {
  const v = vfs as Vfs & ManyVfs;
  if (typeof v.wipe !== 'function') throw new Error(translate('Wiping works on real drives only.'));
  const first = names[0] ?? '';
  const answer = (await v.wipe(folder, [...names], passes, {
    cancelled: () => control.cancelled(),
    progress: (m) => {
      const p = (m ?? {}) as Partial<WipeAnswer>;
      control.progress({ file: first, done: Number(p.files) || 0, total: names.length, bytesDone: Number(p.bytes) || 0, bytesTotal: 0 });
    },
  })) as Partial<WipeAnswer> | null;
  if (control.cancelled()) throw new CancelError();
  return { files: Number(answer?.files) || 0, dirs: Number(answer?.dirs) || 0, bytes: Number(answer?.bytes) || 0 };
}

/** The parts of a typed nested folder ("a/b/c"), or the complaint about one of them. */
export function folderParts(typed: string, check: (name: string) => string | null): { parts: string[] } | { complaint: string } {
  const parts = typed
    .split('/')
    .map((s) => s.trim())
    .filter((s) => s !== '');
  for (const p of parts) {
    const c = check(p);
    if (c) return { complaint: c };
  }
  return { parts };
}

/** "Delete 1 item from {loc}?" and its plural. */
export function deleteLine(n: number, loc: string): string {
  return translatePlural('Delete {n} item from {loc}?', 'Delete {n} items from {loc}?', n, { loc });
}
