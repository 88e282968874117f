// A panel's state without its drawing: the tabs (each a stack of frames with its listing,
// cursor, marks, sort, filters and history), the shown tab, the closed tabs that can come
// back, and the view the side shows. No DOM here: the panel draws what this holds, and the
// tests drive it through tables.
import type { FsEntry } from '../vfs/vfs';
import { buildEntries, buildStaged, cloneFrames, cursorAfterList, nextSort, pushHistory, type BuildOptions, type Entry, type Frame, type SortKey } from './model';
import { totalsOf, type Totals } from './listrules';
import { VIEW_MODES, type ViewMode } from './views';

export interface Tab {
  frames: Frame[];
  raw: FsEntry[];
  entries: Entry[];
  unfiltered: number;
  cursor: number;
  sel: Set<string>;
  sortKey: SortKey;
  asc: boolean;
  dirSizes: Map<string, number>;
  filter: string;
  tagFilter: string;
  quick: string;
  hist: Frame[][];
  hpos: number;
  locked: boolean;
  color: string;
  scrollTop: number;
}

export function newTabState(frames: Frame[], sortKey: SortKey = 'name', asc = true): Tab {
  return {
    frames,
    raw: [],
    entries: [],
    unfiltered: 0,
    cursor: 0,
    sel: new Set(),
    sortKey,
    asc,
    dirSizes: new Map(),
    filter: '',
    tagFilter: '',
    quick: '',
    hist: [],
    hpos: -1,
    locked: false,
    color: '',
    scrollTop: 0,
  };
}

/**
 * Holds a tab's entries back: `first` is what the drawing that follows reads, and any other
 * look at `entries` (a key, a scroll, a side request, another tab) gets the whole order, made
 * then by `rest`. Writing `entries` replaces both.
 */
function holdOrder(tab: Tab, first: Entry[], rest: () => Entry[]): () => void {
  const put = (entries: Entry[]): Entry[] => {
    Object.defineProperty(tab, 'entries', { value: entries, writable: true, enumerable: true, configurable: true });
    return entries;
  };
  let drawing = true;
  Object.defineProperty(tab, 'entries', {
    get: () => (drawing ? first : put(rest())),
    set: (v: Entry[]) => void put(v),
    enumerable: true,
    configurable: true,
  });
  const drawn = (): void => {
    drawing = false;
  };
  // The drawing that reads `first` runs in the same task; nothing after it may.
  queueMicrotask(drawn);
  return drawn;
}

/** Closed tabs kept for Ctrl+Alt+T. */
export const MAX_CLOSED = 10;

/** A stored view choice, or the list when the value is not one. */
export function storedView(value: unknown): ViewMode {
  return VIEW_MODES.includes(value as ViewMode) ? (value as ViewMode) : 'list';
}

/** What a listing is built with besides the tab's own fields. */
export interface BuildContext {
  showHidden: boolean;
  /** Whether the ".thumb" preview folders are listed. */
  showThumbDir?: boolean;
  /** The tags of an entry, where the listing's metadata has them (the tag filter reads them). */
  tagsOf(name: string): readonly string[] | undefined;
}

export class PanelState {
  tabs: Tab[] = [];
  ti = 0;
  /** The view the user chose for this side, and the one shown (a folder rule may differ). */
  baseView: ViewMode;
  viewMode: ViewMode;
  totals: Totals = { files: 0, dirs: 0, bytes: 0 };
  private closed: { tab: Tab; index: number }[] = [];

  constructor(view: ViewMode = 'list') {
    this.baseView = view;
    this.viewMode = view;
  }

  get tab(): Tab {
    return this.tabs[this.ti]!;
  }

  get frame(): Frame {
    return this.tab.frames[this.tab.frames.length - 1]!;
  }

  /** The entry under the cursor, never the ".." line. */
  current(): Entry | undefined {
    const e = this.tab.entries[this.tab.cursor];
    return e && !e.up ? e : undefined;
  }

  private buildOptions(ctx: BuildContext): BuildOptions {
    const tab = this.tab;
    return {
      showHidden: ctx.showHidden,
      showThumbDir: ctx.showThumbDir === true,
      filter: tab.filter,
      sortKey: tab.sortKey,
      asc: tab.asc,
      dirSizes: tab.dirSizes,
      withParent: this.frame.path.length > 0 || tab.frames.length > 1,
    };
  }

  /** Sorts, filters and counts the shown tab's listing into its entries. */
  build(ctx: BuildContext): void {
    const tab = this.tab;
    const { entries, unfiltered, totals } = buildEntries(tab.raw, this.buildOptions(ctx));
    const tag = tab.tagFilter;
    tab.entries = tag ? entries.filter((e) => e.up || (ctx.tagsOf(e.name) ?? []).includes(tag)) : entries;
    tab.unfiltered = unfiltered;
    this.totals = tag ? totalsOf(tab.entries) : totals;
  }

  /**
   * The shown tab's listing built in two steps when it is big: the first `rows` entries of
   * its order now, the whole order at the first look at `entries` after that (or at `settle`),
   * so that the first screenful can be drawn before the rest is sorted. Until then `entries`
   * read by the drawing is the whole length with only those first rows filled: the caller
   * draws once and then calls the answer, which ends that. Answers null, having built nothing,
   * where the listing is built at once (a small one, a tag filter, a language the page does not
   * order itself).
   */
  buildFirstRows(ctx: BuildContext, rows: number): (() => void) | null {
    const tab = this.tab;
    if (tab.tagFilter) return null;
    const built = buildStaged(tab.raw, this.buildOptions(ctx), rows);
    if (!built) return null;
    const { staged, totals, unfiltered } = built;
    const first = new Array<Entry>(staged.total);
    for (let i = 0; i < staged.first.length; i++) first[i] = staged.first[i]!;
    tab.unfiltered = unfiltered;
    this.totals = totals;
    return holdOrder(tab, first, () => staged.rest());
  }

  /** Makes the shown tab's whole order now, if it is still being held back. */
  settle(): void {
    void this.tab.entries;
  }

  /** A sort by key (the same key again turns the direction), the cursor staying on its entry. */
  sortBy(key: SortKey, ctx: BuildContext): void {
    const tab = this.tab;
    const name = this.current()?.name;
    ({ sortKey: tab.sortKey, asc: tab.asc } = nextSort(tab.sortKey, tab.asc, key));
    this.build(ctx);
    tab.cursor = cursorAfterList([], 0, tab.entries, name, true, true);
  }

  /** Rebuilds and keeps the cursor on its entry, else on the first one after "..". */
  rebuildKeepingCursor(ctx: BuildContext): void {
    const tab = this.tab;
    const name = this.current()?.name;
    this.build(ctx);
    const i = name === undefined ? -1 : tab.entries.findIndex((e) => !e.up && e.name === name);
    tab.cursor = i >= 0 ? i : tab.entries.length > 1 && tab.entries[0]!.up ? 1 : 0;
  }

  /** The tab arrived at new frames: marks, type-ahead and folder sizes belong to the old place. */
  arrived(record: boolean): void {
    const tab = this.tab;
    if (record) ({ hist: tab.hist, hpos: tab.hpos } = pushHistory(tab.hist, tab.hpos, tab.frames));
  }

  /** Leaves the marks, type-ahead and folder sizes of the place being left. */
  leaving(): void {
    const tab = this.tab;
    tab.sel.clear();
    tab.quick = '';
    tab.dirSizes.clear();
  }

  /** The frames step places back or forward in the history, with the position moved; null at an end. */
  historyStep(step: number): Frame[] | null {
    const tab = this.tab;
    const target = tab.hist[tab.hpos + step];
    if (!target) return null;
    tab.hpos += step;
    return cloneFrames(target);
  }

  /** A copy of the shown tab next to it, which becomes the shown one. */
  duplicateTab(): void {
    const t = newTabState(cloneFrames(this.tab.frames), this.tab.sortKey, this.tab.asc);
    this.tabs.splice(this.ti + 1, 0, t);
    this.ti++;
  }

  /** Closes the shown tab, kept for reopening; false for the last tab. */
  closeTab(): boolean {
    if (this.tabs.length < 2) return false;
    const [t] = this.tabs.splice(this.ti, 1);
    this.closed.push({ tab: t!, index: this.ti });
    if (this.closed.length > MAX_CLOSED) this.closed.shift();
    this.ti = Math.min(this.ti, this.tabs.length - 1);
    return true;
  }

  /** Brings back the tab closed last where it was; false when none is kept. */
  reopenTab(): boolean {
    const c = this.closed.pop();
    if (!c) return false;
    this.tabs.splice(Math.min(c.index, this.tabs.length), 0, c.tab);
    this.ti = Math.min(c.index, this.tabs.length - 1);
    return true;
  }

  /** The next or previous tab, round the ends; false with a single tab. */
  switchTab(step: number): boolean {
    if (this.tabs.length < 2) return false;
    this.ti = (this.ti + step + this.tabs.length) % this.tabs.length;
    return true;
  }

  /** The view of the shown folder: the side's choice unless a folder rule names another. */
  showView(mode: ViewMode): boolean {
    if (mode === this.viewMode) return false;
    this.viewMode = mode;
    return true;
  }

  /** The user's choice of view for this side; the shown view follows it. */
  chooseView(mode: ViewMode): void {
    this.baseView = mode;
    this.viewMode = mode;
  }
}
