// Instant search without the page: one query through the index or a walk, and the pacing of
// the inputs (a pause, the newest request wins, a new input cancels the running one).
import { CancelError, isCancel } from '../../bridge/bridge';
import { instantQuery, wildcardRegex } from '../../bridge/kit/format';
import type { Path, Vfs } from '../../vfs/vfs';
import type { IndexAnswer } from './engine';

export const INSTANT_MAX = 500;
export const INDEX_PAUSE_MS = 120;
export const WALK_PAUSE_MS = 300;

export interface InstantHit {
  path: Path;
  isDir: boolean;
  name: string;
  /** The folder below the search folder joined with "/", or ".". */
  folder: string;
}

export interface InstantResult {
  hits: InstantHit[];
  truncated: boolean;
  engine: string | null;
}

type IndexSearch = (path: Path, pattern: string, needle: string | null, max: number, cancelled?: () => boolean) => Promise<IndexAnswer>;
type QuickSearch = (path: Path, pattern: string, needle: string | null, o: { cancelled?: () => boolean }) => Promise<{ path: Path; isDir: boolean }[]>;

export interface InstantState {
  vfs: Vfs;
  path: Path;
  /** The index engine, null once there is none for this picker. */
  engine: string | null;
  cancelled: () => boolean;
  /** Called when the walk takes over from the index. */
  walking?: () => void;
}

function toHit(base: Path, h: { path: Path; isDir: boolean }): InstantHit | null {
  const below = h.path.slice(base.length);
  if (below.length === 0) return null;
  return { path: [...h.path], isDir: h.isDir, name: below[below.length - 1]!, folder: below.length > 1 ? below.slice(0, -1).join('/') : '.' };
}

/** One input: null for an empty one. A "NO_INDEX:" answer turns the index off in the state. */
export async function instantRun(typed: string, s: InstantState): Promise<InstantResult | null> {
  const q = instantQuery(typed);
  if (!q) return null;
  const keep = (hits: InstantHit[]) => (q.words.length > 1 ? hits.filter((h) => q.words.every((w) => h.name.toLowerCase().includes(w))) : hits);
  const indexSearch = s.vfs['indexSearch'] as IndexSearch | undefined;
  if (s.engine && typeof indexSearch === 'function') {
    try {
      const a = await indexSearch.call(s.vfs, s.path, q.pattern, null, INSTANT_MAX, s.cancelled);
      const hits = a.hits.map((h) => toHit(s.path, h)).filter((h): h is InstantHit => h !== null);
      return { hits: keep(hits), truncated: a.truncated, engine: a.engine || s.engine };
    } catch (e) {
      if (isCancel(e) || !(e instanceof Error ? e.message : String(e)).startsWith('NO_INDEX:')) throw e;
      s.engine = null;
    }
  }
  s.walking?.();
  const re = wildcardRegex(q.pattern);
  const search = s.vfs['search'] as QuickSearch | undefined;
  let found: InstantHit[] = [];
  let truncated = false;
  if (typeof search === 'function') {
    for (const h of await search.call(s.vfs, s.path, q.pattern, null, { cancelled: s.cancelled })) {
      const hit = toHit(s.path, h);
      if (!hit) continue;
      if (found.length >= INSTANT_MAX) {
        truncated = true;
        break;
      }
      found.push(hit);
    }
  } else {
    const walk = async (rel: Path): Promise<boolean> => {
      if (s.cancelled()) throw new CancelError();
      let list;
      try {
        list = await s.vfs.list([...s.path, ...rel]);
      } catch (e) {
        if (isCancel(e)) throw e;
        return true;
      }
      for (const e of list) {
        const p = [...rel, e.name];
        if (re.test(e.name)) {
          if (found.length >= INSTANT_MAX) {
            truncated = true;
            return false;
          }
          found.push({ path: [...s.path, ...p], isDir: e.isDir, name: e.name, folder: rel.length ? rel.join('/') : '.' });
        }
        if (e.isDir && !e.link && !(await walk(p))) return false;
      }
      return true;
    };
    await walk([]);
  }
  return { hits: keep(found), truncated, engine: null };
}

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

/**
 * The pacing of the inputs: each input waits its pause, replacing one still waiting; when it
 * starts, the one still running is cancelled; only the newest request's answer is shown.
 */
export class InstantPacer {
  private seq = 0;
  private pending: unknown = null;
  private running: { cancel: boolean } | null = null;

  constructor(
    private readonly timers: Timers,
    private readonly pause: () => number,
    private readonly work: (typed: string, cancelled: () => boolean) => Promise<unknown>,
    private readonly show: (answer: { ok: true; value: unknown } | { ok: false; error: unknown }) => void,
  ) {}

  input(typed: string): void {
    const my = ++this.seq;
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = this.timers.set(() => {
      this.pending = null;
      if (this.running) this.running.cancel = true;
      const flag = { cancel: false };
      this.running = flag;
      this.work(typed, () => flag.cancel || my !== this.seq).then(
        (value) => {
          if (my === this.seq) this.show({ ok: true, value });
        },
        (error: unknown) => {
          if (my === this.seq) this.show({ ok: false, error });
        },
      );
    }, this.pause());
  }

  close(): void {
    this.seq++;
    if (this.pending !== null) this.timers.clear(this.pending);
    this.pending = null;
    if (this.running) this.running.cancel = true;
  }
}
