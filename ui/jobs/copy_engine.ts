// The copy and move engine: walks the source trees, decides what happens where a target
// exists, picks per file the cheapest transfer both file systems offer, reports progress,
// honours pause, cancel and the speed limit, and after a move removes what was moved whole.
// The back end is asked for one file or folder at a time; every merge and clean-up is here.
import { CancelError, errorText, isCancel, isDesktop } from '../bridge/bridge';
import { translate } from '../bridge/i18n/i18n';
import type { FsEntry, Path, TransferOptions, Vfs } from '../vfs/vfs';
import type { JobControl, JobProgress, JobResult } from './runner';
import type { ConflictChoice } from './conflict';
import { VexArchiveFs, vexReadOnlyText } from '../vfs/archives';
export { SpeedLimiter } from './speed';

export interface WalkItem {
  rel: string[];
  isDir: boolean;
  size: number;
  mtime: number;
}


/** Linked folders a walk may pass through below a selected item. */
export const LINK_LIMIT = 8;
/** The highest number "Keep both" tries. */
export const MAX_NUMBERED = 99_999;
/** A ranged read of a stream, so that no whole file comes into the page. */
export const STREAM_CHUNK = 8 * 1024 * 1024;

/** How old an answer about the next item's target may be when that item's turn comes. */
export const TARGET_STAT_FRESH_MS = 1000;
/** How many of the selected names' stats a walk asks before it needs them. */
export const WALK_STATS_AHEAD = 8;
/** How many small files may be on their way at once. */
export const FILES_IN_FLIGHT = 4;
/** Files up to this size go over side by side; a larger one goes alone. */
export const SMALL_FILE = 1024 * 1024;
/** How many targets further on are asked before their turn. */
export const TARGETS_AHEAD = FILES_IN_FLIGHT + 2;

const collator = new Intl.Collator();

/** The items of the selected names, depth first, each folder's entries by name. */
export async function walkTree(vfs: Vfs, folder: Path, names: readonly string[], control: JobControl): Promise<WalkItem[]> {
  const out: WalkItem[] = [];
  const visit = async (rel: string[], e: FsEntry, links: number): Promise<void> => {
    if (control.cancelled()) throw new CancelError();
    if (e.isDir && e.link && rel.length > 1) {
      if (links >= LINK_LIMIT)
        throw new Error(translate('"{path}" goes through too many links (a link loop?).', { path: rel.join('/') }));
      links++;
    }
    out.push({ rel, isDir: e.isDir, size: e.isDir ? 0 : e.size, mtime: e.mtime });
    if (!e.isDir) return;
    const kids = (await vfs.list([...folder, ...rel])).filter((k) => k.name !== '.thumb').sort((a, b) => collator.compare(a.name, b.name));
    for (const k of kids) await visit([...rel, k.name], k, links);
  };
  // The selected names' own stats are asked a few ahead, so that a thousand selected files
  // wait for a thousand calls in parallel rather than one after another; each answer is
  // still taken in the given order, and a failure surfaces where its name is reached.
  const ahead: Promise<FsEntry | null>[] = [];
  const ask = (i: number): void => {
    const p = vfs.stat([...folder, ...names[i]!.split('/')]);
    p.catch(() => {});
    ahead.push(p);
  };
  for (let i = 0; i < names.length; i++) {
    while (ahead.length < names.length && ahead.length < i + WALK_STATS_AHEAD) ask(ahead.length);
    const st = await ahead[i]!;
    if (!st) continue;
    await visit([names[i]!], st, st.isDir && st.link ? 1 : 0);
  }
  return out;
}

/** From how many names on the folder is listed once instead of asked about name by name. */
export const LIST_FROM = 32;

/** Which of the names exist in a folder; a failed question counts as missing. */
export async function existingNames(at: { vfs: Vfs; path: Path }, names: readonly string[]): Promise<Set<string>> {
  const found = new Set<string>();
  let asking: readonly string[] = names;
  if (names.length >= LIST_FROM) {
    // One listing answers most names. A name listed as it is exists; one listed only in
    // another case or Unicode form is asked about, as a folding file system takes it for
    // the listed one; a name not listed in any form does not exist.
    const listed = await at.vfs.list(at.path).catch(() => null);
    if (listed) {
      const fold = (n: string) => n.normalize('NFC').toLowerCase();
      const exact = new Set(listed.map((e) => e.name));
      const folded = new Set(listed.map((e) => fold(e.name)));
      for (const n of names) if (exact.has(n)) found.add(n);
      asking = names.filter((n) => !exact.has(n) && folded.has(fold(n)));
    }
  }
  // A few questions at a time: thousands of selected names would otherwise wait for
  // thousands of calls one after another before the job even starts.
  let next = 0;
  const worker = async (): Promise<void> => {
    while (next < asking.length) {
      const n = asking[next++]!;
      if ((await at.vfs.stat([...at.path, n]).catch(() => null)) !== null) found.add(n);
    }
  };
  await Promise.all(Array.from({ length: Math.min(WALK_STATS_AHEAD, asking.length) }, worker));
  return found;
}

// --- keep-both names ----------------------------------------------------------------

const EXT = /(\.tar)?\.[^.\s]{1,12}$/i;
const NUMBER = / \(\d+\)$/;

/** "report.pdf" with 1 is "report (1).pdf"; "backup.tar.gz" keeps both extensions. */
export function numberedName(name: string, n: number, wholeName = false): string {
  let stem = name;
  let ext = '';
  if (!wholeName) {
    const m = EXT.exec(name);
    if (m && m.index > 0) {
      stem = name.slice(0, m.index);
      ext = m[0];
    }
  }
  return `${stem.replace(NUMBER, '')} (${n})${ext}`;
}

/** The first numbered name that is free. */
export async function freeName(name: string, exists: (n: string) => Promise<boolean>, wholeName = false): Promise<string> {
  for (let n = 1; n <= MAX_NUMBERED; n++) {
    const c = numberedName(name, n, wholeName);
    if (!(await exists(c))) return c;
  }
  throw new Error(translate('No free name for "{name}"', { name }));
}

// --- copyItems ----------------------------------------------------------------------

export interface Location {
  vfs: Vfs;
  path: Path;
}

export interface CopyOptions {
  move?: boolean;
  rename?: string;
}

type Sticky = 'overwrite' | 'skip' | 'older' | 'rename' | null;

interface StreamingVfs {
  readStream?(path: Path, o?: { cancelled?: () => boolean }): AsyncIterable<Uint8Array>;
  readRange?(path: Path, offset: number, count: number): Promise<Uint8Array>;
  flatName?(name: string): string;
  flush?(): Promise<void>;
  pipeTo?(from: Path, target: Vfs, to: Path, o: TransferOptions & { mtime?: number }): Promise<boolean>;
}

/** The chunks of a file read in ranged pieces, for file systems with ranged reads only. */
export async function* rangedChunks(vfs: Vfs, path: Path, size: number, cancelled?: () => boolean): AsyncIterable<Uint8Array> {
  const v = vfs as Vfs & StreamingVfs;
  for (let at = 0; at < size || (size === 0 && at === 0); at += STREAM_CHUNK) {
    if (cancelled?.()) throw new CancelError();
    const chunk = await v.readRange!(path, at, Math.min(STREAM_CHUNK, size - at));
    if (chunk.length) yield chunk;
    if (size === 0 || chunk.length === 0) break;
  }
}

async function displayPath(vfs: Vfs, path: Path): Promise<string> {
  if (vfs.absPath) {
    try {
      return await vfs.absPath(path);
    } catch {
      // the label form below
    }
  }
  return `${vfs.label}:/${path.join('/')}`;
}

function joinDisplay(folder: string, rel: string[]): string {
  const sep = folder.includes('\\') ? '\\' : '/';
  return folder.replace(/[\\/]+$/, '') + sep + rel.join(sep);
}

const isInside = (inner: string, outer: string) => inner === outer || inner.startsWith(outer.replace(/\/+$/, '') + '/');

/** Copies or moves the named entries of a source folder into a target folder. Failures are in the result. */
export async function copyItems(src: Location, names: readonly string[], dst: Location, control: JobControl, o: CopyOptions = {}): Promise<JobResult> {
  const result: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
  const S = src.vfs as Vfs & StreamingVfs;
  const T = dst.vfs as Vfs & StreamingVfs;
  const move = !!o.move;
  const single = names.length === 1 ? (o.rename ?? '') : '';
  const sameVfs = S === T;
  const topName = (name: string) =>
    single ? single : S.flatName && !(move && sameVfs) ? S.flatName(name) : name;
  const samePath = (a: Path, b: Path) => a.length === b.length && a.every((x, i) => x === b[i]);

  // An own-format archive is read-only: nothing can be moved out of it.
  if (move && S instanceof VexArchiveFs) {
    result.errors.push(vexReadOnlyText());
    return result;
  }
  if (sameVfs && samePath(src.path, dst.path) && !single) {
    result.errors.push(translate('Source and destination folders are identical.'));
    return result;
  }
  if (sameVfs)
    for (const n of names) {
      const p = [...src.path, ...n.split('/')];
      if (dst.path.length >= p.length && samePath(dst.path.slice(0, p.length), p)) {
        const st = await S.stat(p).catch(() => null);
        if (st?.isDir) {
          result.errors.push(translate('Cannot copy folder "{name}" into itself.', { name: n }));
          return result;
        }
      }
    }
  // One folder can be reached through two drive letters: the absolute paths decide.
  if (!sameVfs && S.absPath && T.absPath && S.native && T.native) {
    for (const n of names) {
      let from = '';
      let to = '';
      try {
        from = await S.absPath([...src.path, ...n.split('/')]);
        to = await T.absPath([...dst.path, topName(n)]);
      } catch {
        continue;
      }
      if (from === to) {
        result.errors.push(translate('"{name}" and its target are the same file.', { name: n }));
        return result;
      }
      if (isInside(to, from)) {
        result.errors.push(translate('Cannot copy folder "{name}" into itself.', { name: n }));
        return result;
      }
    }
  }

  const troubled = new Set<string>();
  let walked: WalkItem[] = [];
  let sticky: Sticky = null;
  try {
    let remaining = [...names];
    if (move && sameVfs && typeof S.rename === 'function') {
      remaining = [];
      for (const n of names) {
        const to = [...dst.path, topName(n)];
        let moved = false;
        try {
          if ((await T.stat(to)) === null) moved = await S.rename([...src.path, ...n.split('/')], to);
        } catch {
          moved = false;
        }
        if (moved) result.done++;
        else remaining.push(n);
      }
    }
    walked = await walkTree(S, src.path, remaining, control);
    const p: JobProgress = { file: '', done: 0, total: walked.length, bytesDone: 0, bytesTotal: walked.reduce((s, w) => s + w.size, 0) };
    const fromRoot = await displayPath(S, src.path);
    const toRoot = await displayPath(T, dst.path);
    const limited = () => !!control.throttle && limiterOn(control);
    const targetOf = (item: WalkItem): Path => [...dst.path, topName(item.rel[0]!), ...item.rel.slice(1)];
    // Two targets that a folding file system could take for one file: the same name, or
    // names that differ only in case or Unicode form.
    const keyOf = (path: Path) => path.join('/').normalize('NFC').toLowerCase();
    const keys = walked.map((w) => keyOf(targetOf(w)));

    // Small files go over several at a time: each call to the back end waits mostly on
    // the road there and back, not on the disk. Everything the user sees keeps the walk
    // order: the "File exists" questions are asked one by one with nothing in flight, and
    // each file's outcome (counts, errors, troubled names) is taken in turn.
    const flying: { key: string; outcome: Promise<() => void> }[] = [];
    const settle = async (keep: number): Promise<void> => {
      while (flying.length > keep) (await flying.shift()!.outcome)();
    };
    const inFlight = (key: string) => flying.some((f) => f.key === key);

    // Targets asked before their turn, so that a small file costs no wait of its own for
    // its stat. An answer is taken only while fresh, and none is asked for a target that
    // a file in flight, or one before it in the walk, could write first.
    const ahead = new Map<number, { asked: number; stat: Promise<FsEntry | null> }>();
    const askAhead = (from: number): void => {
      const seen = new Set(flying.map((f) => f.key));
      for (let j = from; j < walked.length && j < from + TARGETS_AHEAD; j++) {
        if (j > from) seen.add(keys[j - 1]!);
        if (ahead.has(j) || j === from) continue;
        if (seen.has(keys[j]!)) break;
        const stat = T.stat(targetOf(walked[j]!));
        stat.catch(() => {});
        ahead.set(j, { asked: performance.now(), stat });
      }
    };
    const statTarget = (index: number, path: Path): Promise<FsEntry | null> => {
      const early = ahead.get(index);
      ahead.delete(index);
      if (early && performance.now() - early.asked <= TARGET_STAT_FRESH_MS) return early.stat;
      return T.stat(path);
    };

    try {
      for (const [index, item] of walked.entries()) {
        await control.wait?.();
        if (control.cancelled()) throw new CancelError();
        const top = item.rel[0]!;
        const relTarget = [topName(top), ...item.rel.slice(1)];
        let target = [...dst.path, ...relTarget];
        const shown = relTarget.join('/');
        const alone = limited() || (!item.isDir && item.size > SMALL_FILE);
        // An item waits for a file in flight that could be its own target, and a large
        // file goes alone.
        if (alone || inFlight(keys[index]!)) await settle(0);
        const asked = statTarget(index, target);
        asked.catch(() => {});
        askAhead(index);
        p.file = item.rel.join('/');
        p.fileDone = 0;
        p.fileTotal = item.isDir ? 0 : item.size;
        p.from = joinDisplay(fromRoot, item.rel);
        p.to = joinDisplay(toRoot, relTarget);
        control.progress({ ...p });
        const current = p.file;
        const fail = (e: unknown, reported: number) => (): void => {
          if (isCancel(e)) throw e;
          result.errors.push(`${item.rel.join('/')}: ${errorText(e)}`);
          troubled.add(top);
          p.bytesDone += item.size - reported;
          p.done++;
        };
        let existing: FsEntry | null;
        try {
          existing = await asked;
          if (item.isDir) {
            if (existing && !existing.isDir) throw new Error(translate('"{name}" exists and is a file', { name: shown }));
            if (!existing) await T.mkdir(target);
            p.done++;
            continue;
          }
          if (existing?.isDir) throw new Error(translate('"{name}" exists and is a folder', { name: shown }));
        } catch (e) {
          if (isCancel(e)) throw e;
          flying.push({ key: keys[index]!, outcome: Promise.resolve(fail(e, 0)) });
          continue;
        }
        if (existing) {
          let choice: ConflictChoice = sticky ?? 'cancel';
          if (!sticky) {
            await settle(0);
            choice = control.conflict
              ? await control.conflict(shown, { name: item.rel[item.rel.length - 1]!, isDir: false, size: item.size, mtime: item.mtime }, existing)
              : 'cancel';
            // The answer may have taken a while, and a kept-both name may be a later target.
            ahead.clear();
          }
          if (choice === 'cancel') throw new CancelError();
          if (choice.endsWith('All')) {
            choice = choice.slice(0, -3) as ConflictChoice;
            sticky = choice as Sticky;
          }
          if (choice === 'rename') {
            await settle(0);
            ahead.clear();
            const folder = target.slice(0, -1);
            try {
              target = [...folder, await freeName(target[target.length - 1]!, async (n) => (await T.stat([...folder, n])) !== null)];
            } catch (e) {
              flying.push({ key: keys[index]!, outcome: Promise.resolve(fail(e, 0)) });
              continue;
            }
          } else if (choice === 'skip' || (choice === 'older' && !(item.mtime > existing.mtime))) {
            result.skipped++;
            troubled.add(top);
            p.bytesDone += item.size;
            p.done++;
            control.progress({ ...p });
            continue;
          }
        }
        let reported = 0;
        const onProgress = async (n: number) => {
          reported += n;
          p.bytesDone += n;
          if (p.file === current) p.fileDone = (p.fileDone ?? 0) + n;
          control.progress({ ...p });
          await control.throttle?.(n);
        };
        const written = keyOf(target);
        const outcome = (async (): Promise<() => void> => {
          try {
            await transfer(S, [...src.path, ...item.rel], T, target, item, { cancelled: () => control.cancelled(), onProgress }, limited());
            // Each byte is charged once: targets that reported nothing are charged the whole file.
            if (reported === 0) await control.throttle?.(item.size);
          } catch (e) {
            return fail(e, reported);
          }
          return () => {
            p.bytesDone += item.size - reported;
            p.done++;
            result.done++;
          };
        })();
        flying.push({ key: written, outcome });
        await settle(alone ? 0 : FILES_IN_FLIGHT - 1);
      }
      await settle(0);
    } finally {
      // A cancel leaves no transfer running behind the job's end, and the files that
      // arrived meanwhile are counted.
      for (const f of flying.splice(0)) {
        try {
          (await f.outcome)();
        } catch {
          // the cancel already ends the job
        }
      }
    }
    if (move) await cleanUp(S, src, T, dst, walked, troubled, topName, result);
  } catch (e) {
    if (isCancel(e)) result.cancelled = true;
    else result.errors.push(errorText(e));
  } finally {
    await flushBoth(S, T, result);
  }
  return result;
}

// Whether the window's speed limit is on; a control without a limiter never is.
function limiterOn(control: JobControl): boolean {
  return (control.limit?.() ?? 0) > 0;
}

async function transfer(
  S: Vfs & StreamingVfs,
  from: Path,
  T: Vfs & StreamingVfs,
  to: Path,
  item: WalkItem,
  o: TransferOptions,
  limited: boolean,
): Promise<void> {
  if (!limited && S.copyWithin && (await S.copyWithin(from, T, to, o))) return;
  if (!limited && S.pipeTo && (await S.pipeTo(from, T, to, { ...o, mtime: item.mtime }))) return;
  if (T.writeStream && (S.readStream || S.readRange)) {
    const chunks = S.readStream ? S.readStream(from, o.cancelled ? { cancelled: o.cancelled } : {}) : rangedChunks(S, from, item.size, o.cancelled);
    await T.writeStream(to, chunks, { ...o, mtime: item.mtime });
    return;
  }
  const file = await S.read(from);
  await T.write(to, file, o);
}

async function cleanUp(
  S: Vfs,
  src: Location,
  T: Vfs,
  dst: Location,
  walked: WalkItem[],
  troubled: Set<string>,
  topName: (n: string) => string,
  result: JobResult,
): Promise<void> {
  const tops = walked.filter((w) => w.rel.length === 1 && !troubled.has(w.rel[0]!)).map((w) => w.rel[0]!);
  const backend = S.backend ?? T.backend;
  if (S.native && T.native && S.absPath && T.absPath && backend && isDesktop())
    for (const n of tops) {
      try {
        const from = await S.absPath([...src.path, ...n.split('/')]);
        const to = await T.absPath([...dst.path, topName(n)]);
        if (from !== to) await backend.call('tags_move', { from, to });
      } catch {
        // the tags stay where they were
      }
    }
  for (const n of tops) {
    try {
      await S.remove([...src.path, ...n.split('/')]);
    } catch (e) {
      result.errors.push(translate('Cannot remove source "{name}": {err}', { name: n, err: errorText(e) }));
    }
  }
}

async function flushBoth(S: Vfs & StreamingVfs, T: Vfs & StreamingVfs, result: JobResult): Promise<void> {
  for (const v of S === T ? [T] : [T, S]) {
    try {
      await v.flush?.();
    } catch (e) {
      result.errors.push(translate('Saving archive failed: {err}', { err: errorText(e) }));
    }
  }
}
