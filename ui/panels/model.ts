// The panel's rules without the page: which entries show, their order, the cursor,
// marking, history and which rows a virtual list draws.
import { extensionOf, nameFilter, wildcardRegex } from '../bridge/kit/format';
import type { FsEntry, Path, Vfs } from '../vfs/vfs';
import { compareRows, makeAsciiOrder, radixSortRows, tokenRows, type AsciiOrder, type TokenRows } from './sortkeys';

export type SortKey = 'name' | 'ext' | 'size' | 'mtime';

export interface Entry extends FsEntry {
  up?: boolean; // the parent entry ".."
}

export const PARENT: Entry = Object.freeze({ name: '..', isDir: true, size: 0, mtime: 0, up: true });

// One collator for every comparison: natural order, case and accents ignored.
export const nameCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

let ascii: AsciiOrder | null | undefined;
function asciiOrder(): AsciiOrder | null {
  if (ascii === undefined) ascii = makeAsciiOrder(nameCollator);
  return ascii;
}

// Tested on the leaf (the part after the last "/", as branch names have it) where it
// stands in the name: no leaf is cut out of 200,000 names.
export function isShown(e: FsEntry, showHidden: boolean, showThumbDir: boolean): boolean {
  const name = e.name;
  const at = name.lastIndexOf('/') + 1;
  if (name.length - at === 6 && name.startsWith('.thumb', at)) return showThumbDir;
  if (name.indexOf('.tb-part-', at) >= 0) return showHidden;
  if (showHidden) return true;
  return !e.hidden && name.charCodeAt(at) !== 0x2e;
}

// The extension a row shows and sorts by is its leaf's: a branch view's "a.b/readme" has none,
// where the whole relative name would give "b/readme".
function leafExtension(name: string): string {
  return extensionOf(name.slice(name.lastIndexOf('/') + 1));
}

export function compareEntries(a: Entry, b: Entry, key: SortKey, asc: boolean, dirSizes: Map<string, number>): number {
  if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
  const dir = asc ? 1 : -1;
  let k = 0;
  if (key === 'size') {
    const sa = a.isDir ? (dirSizes.get(a.name) ?? 0) : a.size;
    const sb = b.isDir ? (dirSizes.get(b.name) ?? 0) : b.size;
    k = sa < sb ? -1 : sa > sb ? 1 : 0;
  } else if (key === 'mtime') {
    k = a.mtime < b.mtime ? -1 : a.mtime > b.mtime ? 1 : 0;
  } else if (key === 'ext') {
    k = nameCollator.compare(leafExtension(a.name), leafExtension(b.name));
  }
  if (k !== 0) return k * dir;
  const n = nameCollator.compare(a.name, b.name);
  return key === 'name' ? n * dir : n;
}

// The order of compareEntries for a whole listing at once: names of plain ASCII (nearly all
// of them) are compared in the page, the rest by the collator, with the same result. With
// `lead` the answer starts with that entry (the parent), written in front as the order is:
// an unshift onto 100,000 sorted entries cost the web view about 8 ms.
export function sortEntries(list: Entry[], key: SortKey, asc: boolean, dirSizes: Map<string, number>, lead?: Entry): Entry[] {
  // A short listing is sorted by the collator alone, so the start's first listings do not wait
  // for the table (a few milliseconds of collator calls).
  const order = list.length < 64 ? null : asciiOrder();
  if (!order) {
    list.sort((a, b) => compareEntries(a, b, key, asc, dirSizes));
    if (lead) list.unshift(lead);
    return list;
  }
  const plan = planOrder(order, list, key, asc, dirSizes);
  return inOrder(plan, wholeOrder(plan), lead);
}

// What the comparisons of one listing's order read, made once per entry in flat arrays off
// the objects: folder flags, the names' token rows and the key's (1.7 million comparisons
// for 100,000 names).
interface OrderPlan {
  readonly order: AsciiOrder;
  readonly list: readonly Entry[];
  readonly key: SortKey;
  readonly asc: boolean;
  readonly dirs: Uint8Array;
  readonly names: TokenRows;
  /** The extensions' rows (key "ext"): each name's text after its last dot, case ignored by the table. */
  readonly exts: TokenRows | null;
  readonly nums: Float64Array | null;
}

function planOrder(order: AsciiOrder, list: readonly Entry[], key: SortKey, asc: boolean, dirSizes: Map<string, number>): OrderPlan {
  const n = list.length;
  const dirs = new Uint8Array(n);
  for (let i = 0; i < n; i++) dirs[i] = list[i]!.isDir ? 1 : 0;
  const names = tokenRows(order, list);
  let exts: TokenRows | null = null;
  let nums: Float64Array | null = null;
  if (key === 'ext') {
    // Where leafExtension's text starts; a name without one gives an empty row.
    const from = new Int32Array(n);
    for (let i = 0; i < n; i++) {
      const name = list[i]!.name;
      const dot = name.lastIndexOf('.');
      from[i] = dot > name.lastIndexOf('/') + 1 ? dot + 1 : name.length;
    }
    exts = tokenRows(order, list, from);
  } else if (key === 'size') {
    nums = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const e = list[i]!;
      nums[i] = dirs[i] ? (dirSizes.get(e.name) ?? 0) : e.size;
    }
  } else if (key === 'mtime') {
    nums = new Float64Array(n);
    for (let i = 0; i < n; i++) nums[i] = list[i]!.mtime;
  }
  return { order, list, key, asc, dirs, names, exts, nums };
}

// The comparator of a plan without the final tie-break on the position in the listing.
function planComparator(p: OrderPlan): (i: number, j: number) => number {
  const { list, dirs, names, exts, nums } = p;
  const plain = names.plain;
  const dir = p.asc ? 1 : -1;
  const byName = (i: number, j: number): number =>
    plain[i]! & plain[j]! ? compareRows(names, i, j) : nameCollator.compare(list[i]!.name, list[j]!.name);
  if (p.key === 'name')
    return (i, j) => {
      if (dirs[i] !== dirs[j]) return dirs[j]! - dirs[i]!;
      return byName(i, j) * dir;
    };
  return (i, j) => {
    if (dirs[i] !== dirs[j]) return dirs[j]! - dirs[i]!;
    let k = 0;
    if (exts) {
      k = exts.plain[i]! & exts.plain[j]! ? compareRows(exts, i, j) : nameCollator.compare(leafExtension(list[i]!.name), leafExtension(list[j]!.name));
    } else if (nums) {
      k = nums[i]! < nums[j]! ? -1 : nums[i]! > nums[j]! ? 1 : 0;
    }
    return k !== 0 ? k * dir : byName(i, j);
  };
}

// Positions with `dirs[i] === wanted` in the collator's order of their rows, ties in
// listing order: the plain rows by radix, the others by the collator, merged. `text` gives
// the compared text of a position that is not plain.
function rowsInOrder(rows: TokenRows, dirs: Uint8Array | null, wanted: number, asc: boolean, text: (i: number) => string): Int32Array {
  const n = rows.plain.length;
  const plain = rows.plain;
  let plainCount = 0;
  let otherCount = 0;
  for (let i = 0; i < n; i++) {
    if (dirs && dirs[i] !== wanted) continue;
    if (plain[i]) plainCount++;
    else otherCount++;
  }
  const plainIds = new Int32Array(plainCount);
  const otherIds: number[] = [];
  for (let i = 0, k = 0; i < n; i++) {
    if (dirs && dirs[i] !== wanted) continue;
    if (plain[i]) plainIds[k++] = i;
    else otherIds.push(i);
  }
  const a = radixSortRows(rows, plainIds, !asc);
  if (otherCount === 0) return a;
  const dir = asc ? 1 : -1;
  otherIds.sort((i, j) => nameCollator.compare(text(i), text(j)) * dir || i - j);
  const out = new Int32Array(plainCount + otherCount);
  let at = 0;
  let q = 0;
  let r = 0;
  while (q < a.length && r < otherIds.length) {
    const c = nameCollator.compare(text(a[q]!), text(otherIds[r]!)) * dir;
    out[at++] = c < 0 || (c === 0 && a[q]! < otherIds[r]!) ? a[q++]! : otherIds[r++]!;
  }
  while (q < a.length) out[at++] = a[q++]!;
  while (r < otherIds.length) out[at++] = otherIds[r++]!;
  return out;
}

// Every position of the listing in the plan's order; ties keep their places.
function wholeOrder(p: OrderPlan): ArrayLike<number> {
  const { list, dirs, names } = p;
  const n = list.length;
  const nameOf = (i: number): string => list[i]!.name;
  // Folders, then files, each in name order.
  const byName = (asc: boolean): Int32Array => {
    const d = rowsInOrder(names, dirs, 1, asc, nameOf);
    const f = rowsInOrder(names, dirs, 0, asc, nameOf);
    if (!d.length) return f;
    const idx = new Int32Array(n);
    idx.set(d);
    idx.set(f, d.length);
    return idx;
  };
  if (p.key === 'name') return byName(p.asc);
  // The other keys: each entry's key as a rank (equal keys, equal ranks), then the name order
  // sorted stably by folder flag and rank: ties stay in ascending name order, then in listing
  // order, as the comparator has them.
  const rank = new Int32Array(n);
  let ranks = 0;
  if (p.exts) {
    const exts = p.exts;
    const extOf = (i: number): string => leafExtension(list[i]!.name);
    const byExt = rowsInOrder(exts, null, 0, true, extOf);
    for (let k = 0; k < n; k++) {
      const i = byExt[k]!;
      if (k > 0) {
        const j = byExt[k - 1]!;
        const same = exts.plain[i]! & exts.plain[j]! ? compareRows(exts, i, j) === 0 : nameCollator.compare(extOf(i), extOf(j)) === 0;
        if (!same) ranks++;
      }
      rank[i] = ranks;
    }
    ranks++;
  } else {
    const nums = p.nums!;
    // A NaN compares equal to everything, which no ranking can follow: the comparator's sort.
    for (let i = 0; i < n; i++)
      if (Number.isNaN(nums[i]!)) {
        const idx = Array.from({ length: n }, (_, k) => k);
        idx.sort(planComparator(p));
        return idx;
      }
    const sorted = nums.slice().sort();
    const uniq = new Float64Array(n);
    let u = 0;
    for (let k = 0; k < n; k++) if (u === 0 || sorted[k] !== uniq[u - 1]) uniq[u++] = sorted[k]!;
    for (let i = 0; i < n; i++) {
      const v = nums[i]!;
      let lo = 0;
      let hi = u - 1;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (uniq[mid]! < v) lo = mid + 1;
        else hi = mid;
      }
      rank[i] = lo;
    }
    ranks = u;
  }
  // A stable counting sort of the name order: folders first, then the rank in the direction.
  const base = byName(true);
  const count = new Int32Array(2 * ranks + 1);
  const bucketOf = (i: number): number => (dirs[i] ? 0 : ranks) + (p.asc ? rank[i]! : ranks - 1 - rank[i]!);
  for (let k = 0; k < n; k++) count[bucketOf(base[k]!) + 1]!++;
  for (let b = 1; b <= 2 * ranks; b++) count[b]! += count[b - 1]!;
  const idx = new Int32Array(n);
  for (let k = 0; k < n; k++) {
    const i = base[k]!;
    idx[count[bucketOf(i)]!++] = i;
  }
  return idx;
}

// The first `count` positions of the plan's order, without ordering the rest: one pass that
// keeps the smallest so far in a heap (a listing in the order the disk gives replaces few of
// them), then those few sorted.
function firstOfOrder(p: OrderPlan, count: number): number[] {
  const base = planComparator(p);
  // Ties in listing order, as the whole sort keeps them: the order is total.
  const cmp = (i: number, j: number): number => base(i, j) || i - j;
  const n = p.list.length;
  const k = Math.min(count, n);
  const heap: number[] = [];
  if (k <= 0) return heap;
  // The largest of the kept ones on top.
  const down = (at: number): void => {
    for (;;) {
      const l = 2 * at + 1;
      if (l >= heap.length) return;
      const r = l + 1;
      const big = r < heap.length && cmp(heap[r]!, heap[l]!) > 0 ? r : l;
      if (cmp(heap[big]!, heap[at]!) <= 0) return;
      const t = heap[at]!;
      heap[at] = heap[big]!;
      heap[big] = t;
      at = big;
    }
  };
  for (let i = 0; i < n && heap.length < k; i++) {
    heap.push(i);
    for (let at = heap.length - 1; at > 0; ) {
      const up = (at - 1) >> 1;
      if (cmp(heap[at]!, heap[up]!) <= 0) break;
      const t = heap[at]!;
      heap[at] = heap[up]!;
      heap[up] = t;
      at = up;
    }
  }
  for (let i = k; i < n; i++) {
    if (cmp(i, heap[0]!) >= 0) continue;
    heap[0] = i;
    down(0);
  }
  return heap.sort(cmp);
}

function inOrder(p: OrderPlan, idx: ArrayLike<number>, lead?: Entry): Entry[] {
  const n = idx.length;
  const first = lead ? 1 : 0;
  const out = new Array<Entry>(n + first);
  if (lead) out[0] = lead;
  for (let i = 0; i < n; i++) out[i + first] = p.list[idx[i]!]!;
  return out;
}

// A big listing's order in two steps: the first rows now, for the screen, and the whole
// order when asked for. Both are exactly what sortEntries answers.
export interface StagedOrder {
  /** The first rows of the order (the lead first, when given). */
  readonly first: Entry[];
  /** How many entries the whole order has (the lead included). */
  readonly total: number;
  /** The whole order. */
  rest(): Entry[];
}

// From how many entries a listing is shown before its whole order is made.
export const STAGED_FROM = 5000;

export function stagedOrder(list: Entry[], key: SortKey, asc: boolean, dirSizes: Map<string, number>, rows: number, lead?: Entry): StagedOrder | null {
  const order = asciiOrder();
  if (!order || list.length < 64) return null;
  const plan = planOrder(order, list, key, asc, dirSizes);
  const head = firstOfOrder(plan, Math.max(0, rows - (lead ? 1 : 0)));
  return { first: inOrder(plan, head, lead), total: list.length + (lead ? 1 : 0), rest: () => inOrder(plan, wholeOrder(plan), lead) };
}

/** The shown entries' counts: files, folders and the files' bytes. */
export interface Totals {
  files: number;
  dirs: number;
  bytes: number;
}

export interface BuildOptions {
  showHidden: boolean;
  showThumbDir: boolean;
  filter: string;
  sortKey: SortKey;
  asc: boolean;
  dirSizes: Map<string, number>;
  withParent: boolean;
}

// The shown entries in listing order, after the hidden rule and the quick filter, with
// their counts: one pass over the listing.
function shownOf(raw: readonly FsEntry[], o: BuildOptions): { list: Entry[]; unfiltered: number; totals: Totals } {
  const pass = o.filter.trim() !== '' ? nameFilter(o.filter) : null;
  const list: Entry[] = [];
  let unfiltered = 0;
  let files = 0;
  let dirs = 0;
  let bytes = 0;
  for (let i = 0; i < raw.length; i++) {
    const e = raw[i]!;
    if (!isShown(e, o.showHidden, o.showThumbDir)) continue;
    unfiltered++;
    if (pass && !pass(e.name)) continue;
    list.push(e);
    if ((e as Entry).up) continue;
    if (e.isDir) dirs++;
    else {
      files++;
      bytes += e.size;
    }
  }
  return { list, unfiltered, totals: { files, dirs, bytes } };
}

/** `totals` counts the shown entries (the parent entry never counts). */
export function buildEntries(raw: readonly FsEntry[], o: BuildOptions): { entries: Entry[]; unfiltered: number; totals: Totals } {
  const { list, unfiltered, totals } = shownOf(raw, o);
  return { entries: sortEntries(list, o.sortKey, o.asc, o.dirSizes, o.withParent ? PARENT : undefined), unfiltered, totals };
}

// The shown entries of a big listing, staged: the first `rows` of the order and the whole
// order later (StagedOrder); null where the listing is built at once. `shown` is every entry
// shown, in the listing's order, for what does not depend on the order (counts, a name's
// presence); `totals` their counts.
export function buildStaged(
  raw: readonly FsEntry[],
  o: BuildOptions,
  rows: number,
): { staged: StagedOrder; shown: Entry[]; unfiltered: number; totals: Totals } | null {
  if (raw.length < STAGED_FROM) return null;
  const { list, unfiltered, totals } = shownOf(raw, o);
  if (list.length < STAGED_FROM) return null;
  const staged = stagedOrder(list, o.sortKey, o.asc, o.dirSizes, rows, o.withParent ? PARENT : undefined);
  return staged ? { staged, shown: list, unfiltered, totals } : null;
}

// The same key again flips the direction; a new key starts ascending for name and
// extension, descending for size and date.
export function nextSort(cur: SortKey, asc: boolean, key: SortKey): { sortKey: SortKey; asc: boolean } {
  if (cur === key) return { sortKey: key, asc: !asc };
  return { sortKey: key, asc: key === 'name' || key === 'ext' };
}

// Where the cursor goes after a listing.
export function cursorAfterList(
  oldEntries: readonly Entry[],
  oldCursor: number,
  entries: readonly Entry[],
  focus: string | undefined,
  explicit: boolean,
  sameLocation: boolean,
): number {
  const index = (name: string) => entries.findIndex((e) => !e.up && e.name === name);
  // The same place listed again with the cursor on "..": it stays there rather than sliding
  // onto the first entry below.
  if (sameLocation && !explicit && oldEntries[oldCursor]?.up) {
    const up = entries.findIndex((e) => e.up);
    if (up >= 0) return up;
  }
  if (focus !== undefined && (explicit || sameLocation)) {
    const i = index(focus);
    if (i >= 0) return i;
  }
  if (sameLocation && !explicit) {
    for (let i = Math.min(oldCursor, oldEntries.length) - 1; i >= 0; i--) {
      const e = oldEntries[i]!;
      if (e.up) continue;
      const j = index(e.name);
      if (j >= 0) return j;
    }
    for (let i = oldCursor + 1; i < oldEntries.length; i++) {
      const j = index(oldEntries[i]!.name);
      if (j >= 0) return j;
    }
  }
  return 0;
}

export function clampCursor(i: number, count: number): number {
  return count === 0 ? 0 : Math.max(0, Math.min(count - 1, i));
}

export function pageRows(viewportHeight: number, rowHeight: number): number {
  return Math.max(1, Math.floor(viewportHeight / rowHeight) - 1);
}

// --- marking (the parent entry is never marked) -------------------------------------

export function toggleMark(sel: Set<string>, e: Entry | undefined): void {
  if (!e || e.up) return;
  if (sel.has(e.name)) sel.delete(e.name);
  else sel.add(e.name);
}

export function markRange(sel: Set<string>, entries: readonly Entry[], from: number, to: number, on = true): void {
  const [a, b] = from <= to ? [from, to] : [to, from];
  for (let i = a; i <= b; i++) {
    const e = entries[i];
    if (!e || e.up) continue;
    if (on) sel.add(e.name);
    else sel.delete(e.name);
  }
}

export function selectAll(sel: Set<string>, entries: readonly Entry[], filesOnly: boolean): void {
  for (const e of entries) if (!e.up && (!filesOnly || !e.isDir)) sel.add(e.name);
}

export function invertMarks(sel: Set<string>, entries: readonly Entry[]): void {
  for (const e of entries) if (!e.up) toggleMark(sel, e);
}

export function selectPattern(sel: Set<string>, entries: readonly Entry[], pattern: string, on: boolean): void {
  const re = wildcardRegex(pattern);
  for (const e of entries) {
    if (e.up || !re.test(e.name)) continue;
    if (on) sel.add(e.name);
    else sel.delete(e.name);
  }
}

export function selectSameExt(sel: Set<string>, entries: readonly Entry[], current: Entry | undefined, on: boolean): void {
  if (!current || current.up) return;
  const ext = leafExtension(current.name);
  for (const e of entries)
    if (!e.up && !e.isDir && leafExtension(e.name) === ext) {
      if (on) sel.add(e.name);
      else sel.delete(e.name);
    }
}

// Marked names in display order, else the entry under the cursor.
export function targets(entries: readonly Entry[], sel: Set<string>, cursor: number): string[] {
  const marked = entries.filter((e) => !e.up && sel.has(e.name)).map((e) => e.name);
  if (marked.length) return marked;
  const cur = entries[cursor];
  return cur && !cur.up ? [cur.name] : [];
}

export function pruneMarks(sel: Set<string>, entries: readonly Entry[]): void {
  // Nothing marked is the usual case; a set of 100,000 names costs a tenth of a second.
  if (sel.size === 0) return;
  const names = new Set(entries.map((e) => e.name));
  for (const n of [...sel]) if (!names.has(n)) sel.delete(n);
}

// --- frames and history ------------------------------------------------------------

export interface Frame {
  vfs: Vfs;
  path: Path;
  title: string;
}

/** The path part of a location's text: each later frame's title and every name after a "/"; "/" at a bare root. */
export function pathText(frames: readonly Frame[]): string {
  let path = '';
  frames.forEach((f, i) => {
    if (i > 0) path += `/${f.title}`;
    for (const n of f.path) path += `/${n}`;
  });
  return path || '/';
}

/** A location as the prompt writes it: only a drive's label gives its letter and colon,
 *  a server's address stays out, so the text can be typed back as a path. */
export function backslashPath(driveLabel: string, frames: readonly Frame[]): string {
  return (/^[A-Za-z]:/.test(driveLabel) ? driveLabel.slice(0, 2) : '') + pathText(frames).replaceAll('/', '\\');
}

export const HISTORY_MAX = 60;

export function cloneFrames(f: readonly Frame[]): Frame[] {
  return f.map((x) => ({ vfs: x.vfs, path: [...x.path], title: x.title }));
}

export function pushHistory(hist: Frame[][], hpos: number, frames: readonly Frame[]): { hist: Frame[][]; hpos: number } {
  const next = hist.slice(0, hpos + 1);
  next.push(cloneFrames(frames));
  while (next.length > HISTORY_MAX) next.shift();
  return { hist: next, hpos: next.length - 1 };
}

/**
 * The entry a history move should put the cursor on: going back out of a place, the item of
 * the target that leads to where the tab came from (a sub-folder, or an archive's file).
 */
export function historyFocus(from: readonly Frame[], to: readonly Frame[]): string | undefined {
  if (!to.length || from.length < to.length) return undefined;
  for (let i = 0; i < to.length - 1; i++)
    if (from[i]!.vfs !== to[i]!.vfs || from[i]!.path.join('/') !== to[i]!.path.join('/')) return undefined;
  const k = to.length - 1;
  const a = from[k]!.path;
  const b = to[k]!.path;
  if (from[k]!.vfs !== to[k]!.vfs || b.some((n, i) => a[i] !== n)) return undefined;
  if (a.length > b.length) return a[b.length];
  const inner = from[to.length];
  return inner && inner.title !== '**' ? inner.title : undefined;
}

// The automatic refresh lists only a folder of a drive or the browser's storage: archives,
// branch views and search results on top of it change only through the page itself, and a
// server is asked only when the user asks.
export function autoRefreshes(frames: readonly Frame[]): boolean {
  return frames.length === 1 && !frames[0]!.vfs.remote;
}

export function listKeyOf(frames: readonly Frame[]): string {
  const last = frames[frames.length - 1]!;
  return `${last.vfs.id}|${frames.length}|${last.path.join('/')}`;
}

export function sameListing(a: readonly FsEntry[], b: readonly FsEntry[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i]!,
      y = b[i]!;
    if (
      x.name !== y.name ||
      x.isDir !== y.isDir ||
      x.size !== y.size ||
      x.mtime !== y.mtime ||
      !!x.hidden !== !!y.hidden ||
      !!x.link !== !!y.link
    )
      return false;
  }
  return true;
}

// --- the virtual list --------------------------------------------------------------

export const OVERSCAN = 6;

// The rows to draw for a scroll position: whole rows in view plus a margin each side.
export function visibleRange(scrollTop: number, viewport: number, rowHeight: number, count: number, overscan = OVERSCAN): { first: number; last: number } {
  if (count === 0 || rowHeight <= 0) return { first: 0, last: -1 };
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count - 1, Math.ceil((scrollTop + viewport) / rowHeight) + overscan - 1);
  return { first, last };
}

// The scroll position that shows a row, moving as little as possible.
export function scrollToShow(row: number, scrollTop: number, viewport: number, rowHeight: number): number {
  const top = row * rowHeight;
  const bottom = top + rowHeight;
  if (top < scrollTop) return top;
  if (bottom > scrollTop + viewport) return Math.max(0, bottom - viewport);
  return scrollTop;
}

/**
 * Like scrollToShow, but a scroll down stops on a row boundary, so the first row in view is
 * never cut in half under the header.
 */
export function scrollToShowWhole(row: number, scrollTop: number, viewport: number, rowHeight: number): number {
  const top = scrollToShow(row, scrollTop, viewport, rowHeight);
  if (top === scrollTop || top === row * rowHeight || viewport < 2 * rowHeight) return top;
  return Math.ceil(top / rowHeight) * rowHeight;
}

// Type-ahead: from the cursor row itself, wrapping round, first a name that starts with
// the text, then one that contains it; none leaves the cursor where it is.
export function quickJump(entries: readonly Entry[], cursor: number, text: string): number {
  const q = text.toLowerCase();
  const n = entries.length;
  if (q === '' || n === 0) return cursor;
  for (const test of [(s: string) => s.startsWith(q), (s: string) => s.includes(q)])
    for (let k = 0; k < n; k++) {
      const i = (cursor + k) % n;
      const e = entries[i]!;
      if (!e.up && test(e.name.toLowerCase())) return i;
    }
  return cursor;
}

// A listing of every kind the sort meets: plain and accented names, numbers, folders, sizes,
// dates and extensions. Sorted once at start-up, off the first listing's road, so that the
// first big folder the user opens finds the sort already compiled by the script engine.
export function warmUpListing(count = 3000): FsEntry[] {
  const stems = ['report', 'Img', 'été', 'data', 'ZETA', 'naïve', 'file', '10b', 'Übersicht', 'x'];
  const exts = ['txt', 'jpg', 'LOG', 'tar.gz', '', 'md'];
  const out: FsEntry[] = [];
  for (let i = 0; i < count; i++) {
    const ext = exts[i % exts.length]!;
    const name = `${stems[(i * 7) % stems.length]!}_${(i * 7919) % 10007}${ext ? '.' + ext : ''}`;
    out.push({ name, isDir: i % 11 === 0, size: (i * 2654435761) % 100000, mtime: 1.6e12 + ((i * 40503) % 86400) * 1000 });
  }
  return out;
}

/** Runs the listing build over `warmUpListing` in every order; answers the entries shown. */
export function warmUpSort(): number {
  const raw = warmUpListing();
  let shown = 0;
  for (const sortKey of ['name', 'ext', 'size', 'mtime'] as const)
    for (const asc of [true, false])
      shown += buildEntries(raw, { showHidden: false, showThumbDir: false, filter: '', sortKey, asc, dirSizes: new Map(), withParent: true })
        .entries.length;
  // And the first rows of a big folder, which it draws before the rest is sorted.
  for (const asc of [true, false]) shown += stagedOrder(raw, 'name', asc, new Map(), 64, PARENT)?.first.length ?? 0;
  return shown;
}
