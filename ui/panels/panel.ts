// One file panel: tabs, each a stack of frames over a file system, shown as a virtual
// list (only the rows in view exist in the page, so 100,000 entries scroll smoothly).
import { errorText, isCancel } from '../bridge/bridge';
import { makeElement } from '../bridge/dom';
import { formatCount, formatDate, formatSize } from '../bridge/format';
import { readSetting, writeSetting } from '../bridge/settings';
import { translate, translatePlural } from '../bridge/i18n';
import { mountOfVfs, mountTitle, type Path, type Vfs } from '../vfs/vfs';
import {
  buildEntries,
  clampCursor,
  cloneFrames,
  cursorAfterList,
  invertMarks,
  listKeyOf,
  markRange,
  nextSort,
  pageRows,
  pruneMarks,
  pushHistory,
  quickJump,
  sameListing,
  scrollToShow,
  selectAll,
  selectPattern,
  selectSameExt,
  targets,
  toggleMark,
  visibleRange,
  type Entry,
  type Frame,
  type SortKey,
} from './model';
import type { FsEntry } from '../vfs/vfs';
import { chooseFolderView, readFolderViews, VIEW_MODES, type ViewMode } from './views';
import type { PanelView } from './view_kit';
import { GalleryView } from './gallery';
import { ColumnView } from './columnview';
import { SortControl } from './sortbar';

export interface PanelHost {
  showHidden(): boolean;
  toast(text: string, error?: boolean): void;
  announce(text: string): void;
  activate(panel: Panel): void;
  changed(): void;
  openFile(panel: Panel, entry: Entry): Promise<void>;
  contextMenu(panel: Panel, entry: Entry | null, x: number, y: number): void;
  /** Opens a picture in the viewer (a plain click on an image tile). */
  preview?(panel: Panel, entry: Entry): void;
  /** Loads the gallery's previews again (the sort control's button). */
  refreshPreviews?(panel: Panel): void;
}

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
    quick: '',
    hist: [],
    hpos: -1,
    locked: false,
    color: '',
    scrollTop: 0,
  };
}

const MAX_CLOSED = 10;

export class Panel {
  readonly el: HTMLElement;
  tabs: Tab[] = [];
  ti = 0;
  active = false;
  private seq = 0;
  private lastKey = '';
  private closed: { tab: Tab; index: number }[] = [];
  private rowHeight = 22;
  private tabStrip: HTMLElement;
  private pathEl: HTMLElement;
  /** The scrolling body every view draws into, and the list's spacer and rows inside it. */
  readonly viewport: HTMLElement;
  readonly spacer: HTMLElement;
  readonly rowsEl: HTMLElement;
  private headEl: HTMLElement;
  private sortControl: SortControl;
  private statusEl: HTMLElement;
  private filterEl: HTMLElement;
  private drawn = { first: 0, last: -1 };
  /** The view the user chose for this side, and the one shown (a folder rule may differ). */
  baseView: ViewMode;
  viewMode: ViewMode;
  /** The view drawing the entries now; every drawing and cursor question goes to it. */
  view: PanelView;
  private views = new Map<ViewMode, PanelView>();
  /** Counts of the shown entries, taken once per build so that keys never walk them. */
  private counts = { files: 0, dirs: 0, bytes: 0 };
  private lastPress = { i: -1, at: 0 };

  constructor(
    readonly side: 'left' | 'right',
    readonly host: PanelHost,
  ) {
    this.tabStrip = makeElement('div', { cls: 'tabs', attrs: { role: 'tablist' } });
    this.pathEl = makeElement('div', { cls: 'panel-path' });
    this.rowsEl = makeElement('div', { cls: 'rows', attrs: { role: 'listbox' } });
    this.spacer = makeElement('div', { cls: 'rows-spacer' }, this.rowsEl);
    this.viewport = makeElement('div', { cls: 'panel-body' }, this.spacer);
    this.filterEl = makeElement('div', { cls: 'panel-filter' });
    this.statusEl = makeElement('div', { cls: 'panel-status' });
    this.headEl = makeElement(
      'div',
      { cls: 'row head' },
      makeElement('span', { cls: 'c-name', text: translate('Name') }),
      makeElement('span', { cls: 'c-size', text: translate('Size') }),
      makeElement('span', { cls: 'c-date', text: translate('Date') }),
    );
    this.sortControl = new SortControl({
      sortBy: (key) => void this.sortBy(key),
      refreshPreviews: () => this.host.refreshPreviews?.(this),
      galleryButton: () => this.toggleView(),
    });
    this.el = makeElement(
      'section',
      { cls: `panel ${side}`, attrs: { 'data-side': side } },
      this.tabStrip,
      this.pathEl,
      this.sortControl.el,
      this.headEl,
      this.viewport,
      this.filterEl,
      this.statusEl,
    );
    const stored = readSetting<unknown>(`viewMode.${side}`, 'list');
    this.baseView = VIEW_MODES.includes(stored as ViewMode) ? (stored as ViewMode) : 'list';
    this.viewMode = this.baseView;
    this.view = this.viewFor(this.viewMode);
    this.view.attach();
    this.showViewChrome();
    this.viewport.addEventListener('scroll', () => {
      this.tab.scrollTop = this.viewport.scrollTop;
      this.drawRows();
    });
    this.viewport.addEventListener('mousedown', () => this.host.activate(this));
    // A panel that changes size (window, layout, zoom) lays its view out again.
    if (typeof ResizeObserver !== 'undefined') {
      let size = '';
      new ResizeObserver(() => {
        const now = `${this.viewport.clientWidth}x${this.viewport.clientHeight}`;
        if (now === size) return;
        size = now;
        if (this.tabs.length) this.relayout();
      }).observe(this.viewport);
    }
    this.rowsEl.addEventListener('click', (e) => this.onRowClick(e as MouseEvent));
    this.viewport.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      this.host.activate(this);
      const i = this.view.indexAt(e.target);
      const entry = i >= 0 ? this.tab.entries[i]! : null;
      if (entry?.up) return;
      if (i >= 0) this.setCursor(i);
      this.host.contextMenu(this, entry, e.clientX, e.clientY);
    });
    this.rowsEl.addEventListener('dblclick', (e) => {
      const i = this.rowIndexOf(e.target);
      if (i >= 0) void this.enter(this.tab.entries[i]!);
    });
  }

  get tab(): Tab {
    return this.tabs[this.ti]!;
  }

  get frame(): Frame {
    return this.tab.frames[this.tab.frames.length - 1]!;
  }

  current(): Entry | undefined {
    const e = this.tab.entries[this.tab.cursor];
    return e && !e.up ? e : undefined;
  }

  targets(): string[] {
    return targets(this.tab.entries, this.tab.sel, this.tab.cursor);
  }

  setActive(on: boolean): void {
    this.active = on;
    this.el.classList.toggle('active', on);
    this.drawRows(true);
  }

  // --- listing -------------------------------------------------------------------

  async reload(focus?: string): Promise<void> {
    const tab = this.tab;
    const explicit = focus !== undefined;
    const name = focus ?? this.current()?.name;
    const seq = ++this.seq;
    const f = this.frame;
    const raw = await f.vfs.list(f.path);
    if (seq !== this.seq || tab !== this.tab) return;
    const key = listKeyOf(tab.frames);
    const same = key === this.lastKey;
    if (!same) this.dropColumnCache();
    if (!same && (await this.applyFolderView(f)) && (seq !== this.seq || tab !== this.tab)) return;
    this.lastKey = key;
    if (!same) tab.filter = '';
    const oldEntries = tab.entries;
    const oldCursor = tab.cursor;
    tab.raw = raw;
    this.build();
    pruneMarks(tab.sel, tab.entries);
    tab.cursor = cursorAfterList(oldEntries, oldCursor, tab.entries, name, explicit, same);
    this.draw();
    this.showCursor();
    if (!same) {
      const { files, dirs } = this.counts;
      this.host.announce(`${this.describeLoc()} — ${translate('{files} files, {dirs} folders', { files, dirs })}`);
    }
  }

  // A folder-view rule may set the view and the sort of a folder the panel arrives at; a
  // folder no rule matches shows the side's own view. True when it waited for the path.
  private async applyFolderView(f: { vfs: Vfs; path: Path }): Promise<boolean> {
    const rules = readFolderViews(readSetting<unknown>('folderViews', []));
    if (!rules.length || !f.vfs.absPath) return false;
    let folder: string;
    try {
      folder = await f.vfs.absPath(f.path);
    } catch {
      return true;
    }
    const choice = chooseFolderView(rules, folder, this.baseView);
    if (choice) this.showView(choice.view);
    if (choice?.sort !== undefined) this.tab.sortKey = choice.sort;
    if (choice?.asc !== undefined) this.tab.asc = choice.asc;
    return true;
  }

  build(): void {
    const tab = this.tab;
    const { entries, unfiltered } = buildEntries(tab.raw, {
      showHidden: this.host.showHidden(),
      showThumbDir: false,
      filter: tab.filter,
      sortKey: tab.sortKey,
      asc: tab.asc,
      dirSizes: tab.dirSizes,
      withParent: this.frame.path.length > 0 || tab.frames.length > 1,
    });
    tab.entries = entries;
    tab.unfiltered = unfiltered;
    const c = { files: 0, dirs: 0, bytes: 0 };
    for (const e of entries) {
      if (e.up) continue;
      if (e.isDir) c.dirs++;
      else {
        c.files++;
        c.bytes += e.size;
      }
    }
    this.counts = c;
  }

  async refreshIfChanged(): Promise<boolean> {
    const tab = this.tab;
    const f = this.frame;
    let raw: FsEntry[];
    try {
      raw = await f.vfs.list(f.path);
    } catch {
      return false;
    }
    if (tab !== this.tab || listKeyOf(tab.frames) !== this.lastKey) return false;
    if (sameListing(raw, tab.raw)) return false;
    await this.reload();
    return true;
  }

  // --- moving --------------------------------------------------------------------

  async navigate(change: (frames: Frame[]) => Frame[] | Promise<Frame[]>, focus?: string, record = true): Promise<void> {
    const tab = this.tab;
    if (tab.locked) {
      this.host.toast(translate('This tab is locked. Unlock it to move.'), true);
      return;
    }
    const before = cloneFrames(tab.frames);
    try {
      tab.frames = await change(cloneFrames(tab.frames));
      tab.sel.clear();
      tab.quick = '';
      tab.dirSizes.clear();
      await this.reload(focus);
      if (record) ({ hist: tab.hist, hpos: tab.hpos } = pushHistory(tab.hist, tab.hpos, tab.frames));
    } catch (e) {
      tab.frames = before;
      if (!isCancel(e)) this.host.toast(errorText(e), true);
      await this.reload().catch(() => {});
    } finally {
      this.host.changed();
    }
  }

  goMount(vfs: Vfs, path: Path): Promise<void> {
    return this.navigate(() => [{ vfs, path: [...path], title: '' }]);
  }

  async up(): Promise<void> {
    const f = this.frame;
    if (f.path.length > 0) {
      const left = f.path[f.path.length - 1]!;
      await this.navigate((fr) => {
        fr[fr.length - 1]!.path.pop();
        return fr;
      }, left);
    } else if (this.tab.frames.length > 1) {
      const title = f.title;
      await this.navigate((fr) => fr.slice(0, -1), title);
    }
  }

  /** Another folder of the last frame, with the cursor on a name. */
  goInCurrent(path: Path, focus?: string): Promise<void> {
    return this.navigate((fr) => {
      fr[fr.length - 1]!.path = [...path];
      return fr;
    }, focus);
  }

  async root(): Promise<void> {
    await this.navigate((fr) => [{ ...fr[0]!, path: [] }]);
  }

  async enter(e: Entry | undefined): Promise<void> {
    if (!e) return;
    if (e.up) return this.up();
    if (e.isDir) {
      await this.navigate((fr) => {
        fr[fr.length - 1]!.path.push(e.name);
        return fr;
      });
      return;
    }
    await this.host.openFile(this, e);
  }

  async histMove(step: number): Promise<void> {
    const tab = this.tab;
    const to = tab.hpos + step;
    const target = tab.hist[to];
    if (!target) return;
    tab.hpos = to;
    await this.navigate(() => cloneFrames(target), undefined, false);
  }

  async sortBy(key: SortKey): Promise<void> {
    const tab = this.tab;
    const name = this.current()?.name;
    ({ sortKey: tab.sortKey, asc: tab.asc } = nextSort(tab.sortKey, tab.asc, key));
    this.build();
    tab.cursor = cursorAfterList([], 0, tab.entries, name, true, true);
    this.draw();
    this.showCursor();
    this.host.changed();
  }

  setFilter(text: string): void {
    const tab = this.tab;
    const name = this.current()?.name;
    tab.filter = text;
    this.build();
    tab.cursor = cursorAfterList([], 0, tab.entries, name, true, true);
    this.draw();
    this.showCursor();
  }

  // --- type-ahead --------------------------------------------------------------------

  quickChar(text: string): void {
    this.tab.quick += text;
    this.setCursor(quickJump(this.tab.entries, this.tab.cursor, this.tab.quick));
  }

  quickBack(): void {
    this.tab.quick = this.tab.quick.slice(0, -1);
    if (this.tab.quick) this.setCursor(quickJump(this.tab.entries, this.tab.cursor, this.tab.quick));
    else this.drawStatus();
  }

  quickClear(): void {
    this.tab.quick = '';
    this.drawStatus();
  }

  // --- cursor and marks ----------------------------------------------------------

  // A move that does not scroll redraws only the old and the new cursor item; a scroll
  // redraws what came into view once (the scroll event then finds nothing new).
  setCursor(i: number): void {
    const tab = this.tab;
    if (tab.entries.length === 0) return;
    const from = tab.cursor;
    tab.cursor = clampCursor(i, tab.entries.length);
    if (this.view.showCursor()) {
      this.tab.scrollTop = this.viewport.scrollTop;
      this.view.drawRows(true);
    } else if (from !== tab.cursor) this.view.cursorMoved(from, tab.cursor);
    this.drawStatus();
  }

  moveCursor(step: number): void {
    this.setCursor(this.tab.cursor + step);
  }

  /** A column step and a row step: a row holds several entries only in the gallery. */
  moveBy(dx: number, dy: number): void {
    this.setCursor(this.tab.cursor + dx + dy * this.view.perRow());
  }

  pageRows(): number {
    return this.view.pageRows();
  }

  movePage(dir: number): void {
    this.moveBy(0, dir * this.pageRows());
  }

  // --- views -------------------------------------------------------------------------

  /** The user's choice of view for this side: shown now and kept for the next start. */
  setView(mode: ViewMode): void {
    this.baseView = mode;
    writeSetting(`viewMode.${this.side}`, mode);
    this.showView(mode);
    this.draw();
    if (this.view.showCursor()) this.view.drawRows(true);
    this.tab.scrollTop = this.viewport.scrollTop;
  }

  toggleView(): void {
    this.setView(this.viewMode === 'thumbs' ? 'list' : 'thumbs');
  }

  toggleColumns(): void {
    this.setView(this.viewMode === 'columns' ? 'list' : 'columns');
  }

  /** After a size or skin change: every view measures itself again. */
  relayout(): void {
    this.view.draw();
    if (this.view.showCursor()) this.view.drawRows(true);
  }

  // Swaps the drawing view without touching the side's choice (a folder rule does this).
  private showView(mode: ViewMode): void {
    if (mode === this.viewMode && this.view.mode === mode) return;
    this.view.detach();
    this.viewMode = mode;
    this.view = this.viewFor(mode);
    this.view.attach();
    this.showViewChrome();
  }

  private viewFor(mode: ViewMode): PanelView {
    let v = this.views.get(mode);
    if (!v) {
      v = mode === 'thumbs' ? new GalleryView(this) : mode === 'columns' ? new ColumnView(this) : this.listView();
      this.views.set(mode, v);
    }
    return v;
  }

  // The list has its header row; the other views show the sort control in its place.
  private showViewChrome(): void {
    this.headEl.hidden = this.viewMode !== 'list';
    this.sortControl.show(this.viewMode !== 'list', this.viewMode === 'thumbs');
    this.el.dataset['view'] = this.viewMode;
  }

  /** Tells the columns view that a new location's listings are due. */
  dropColumnCache(): void {
    (this.views.get('columns') as ColumnView | undefined)?.dropCache();
  }

  /** The listing counter, so that a view's own side listings can see they are stale. */
  get listSeq(): number {
    return this.seq;
  }

  /**
   * A left press on an entry, shared by the views: activates the panel, marks a range with
   * Shift or flips one mark with Ctrl, moves the cursor, and enters the entry on a second
   * press of the same entry within 500 ms. With filesOnly (the columns view) folders are
   * left out of the marking.
   */
  pressAt(i: number, e: MouseEvent, filesOnly = false): void {
    const tab = this.tab;
    const entry = tab.entries[i];
    if (!entry) return;
    this.host.activate(this);
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.shiftKey && !ctrl) {
      const on = !tab.sel.has(entry.name);
      markRange(tab.sel, tab.entries, tab.cursor, i, on);
      if (filesOnly) for (const x of tab.entries) if (x.isDir) tab.sel.delete(x.name);
      this.view.drawRows(true);
    } else if (ctrl) {
      if (!filesOnly || !entry.isDir) toggleMark(tab.sel, entry);
      this.view.cursorMoved(i, i);
    }
    this.setCursor(i);
    const now = Date.now();
    const again = this.lastPress.i === i && now - this.lastPress.at < 500;
    this.lastPress = again ? { i: -1, at: 0 } : { i, at: now };
    if (again && !e.shiftKey && !ctrl) void this.enter(entry);
  }

  setDirSize(name: string, bytes: number): void {
    this.tab.dirSizes.set(name, bytes);
    this.drawRows(true);
    this.drawStatus();
  }

  toggleAtCursor(step = 1): void {
    toggleMark(this.tab.sel, this.tab.entries[this.tab.cursor]);
    this.drawRows(true);
    this.moveCursor(step);
    this.drawStatus();
  }

  markTo(end: boolean): void {
    const tab = this.tab;
    const last = tab.entries.length - 1;
    markRange(tab.sel, tab.entries, tab.cursor, end ? last : 0);
    this.setCursor(end ? last : 0);
  }

  selectAll(filesOnly: boolean): void {
    selectAll(this.tab.sel, this.tab.entries, filesOnly);
    this.redrawMarks();
  }

  selectNone(): void {
    this.tab.sel.clear();
    this.redrawMarks();
  }

  invert(): void {
    invertMarks(this.tab.sel, this.tab.entries);
    this.redrawMarks();
  }

  selectSameExt(on: boolean): void {
    selectSameExt(this.tab.sel, this.tab.entries, this.current(), on);
    this.redrawMarks();
  }

  selectPattern(pattern: string, on: boolean): void {
    selectPattern(this.tab.sel, this.tab.entries, pattern, on);
    this.redrawMarks();
  }

  private redrawMarks(): void {
    this.drawRows(true);
    this.drawStatus();
  }

  // --- tabs ------------------------------------------------------------------------

  async newTab(): Promise<void> {
    const t = newTabState(cloneFrames(this.tab.frames), this.tab.sortKey, this.tab.asc);
    this.tabs.splice(this.ti + 1, 0, t);
    this.ti++;
    this.lastKey = '';
    await this.reload().catch((e: unknown) => this.host.toast(errorText(e), true));
    this.host.changed();
  }

  async closeTab(): Promise<void> {
    if (this.tabs.length < 2) {
      this.host.toast(translate('The last tab cannot be closed.'), true);
      return;
    }
    const [t] = this.tabs.splice(this.ti, 1);
    this.closed.push({ tab: t!, index: this.ti });
    if (this.closed.length > MAX_CLOSED) this.closed.shift();
    this.ti = Math.min(this.ti, this.tabs.length - 1);
    this.lastKey = '';
    await this.reload().catch(() => {});
    this.host.changed();
  }

  async reopenTab(): Promise<boolean> {
    const c = this.closed.pop();
    if (!c) {
      this.host.toast(translate('No tab to reopen.'));
      return false;
    }
    this.tabs.splice(Math.min(c.index, this.tabs.length), 0, c.tab);
    this.ti = Math.min(c.index, this.tabs.length - 1);
    this.lastKey = '';
    await this.reload().catch(() => {});
    this.host.changed();
    return true;
  }

  async switchTab(step: number): Promise<void> {
    if (this.tabs.length < 2) return;
    this.ti = (this.ti + step + this.tabs.length) % this.tabs.length;
    this.lastKey = '';
    await this.reload().catch((e: unknown) => this.host.toast(errorText(e), true));
    this.host.changed();
  }

  // --- texts -----------------------------------------------------------------------

  describeLoc(): string {
    const fr = this.tab.frames;
    const first = fr[0]!;
    const m = mountOfVfs(first.vfs);
    let s = (m ? `${m.letter}:` : first.vfs.label) + '/' + first.path.join('/');
    for (const f of fr.slice(1)) s += ` > ${f.title}${f.path.length ? '/' + f.path.join('/') : ''}`;
    return s;
  }

  // --- drawing ---------------------------------------------------------------------

  draw(): void {
    const tab = this.tab;
    this.tabStrip.replaceChildren(
      ...(this.tabs.length > 1
        ? this.tabs.map((t, i) =>
            makeElement('span', {
              cls: `tab${i === this.ti ? ' on' : ''}${t.locked ? ' locked' : ''}`,
              text: t.frames[t.frames.length - 1]!.path.slice(-1)[0] ?? t.frames[0]!.vfs.label,
              attrs: { role: 'tab' },
            }),
          )
        : []),
    );
    this.tabStrip.hidden = this.tabs.length < 2;
    const m = mountOfVfs(tab.frames[0]!.vfs);
    this.pathEl.textContent = this.describeLoc();
    this.pathEl.title = m ? mountTitle(m) : tab.frames[0]!.vfs.label;
    this.sortControl.update(tab.sortKey, tab.asc);
    this.view.draw();
    this.drawStatus();
  }

  private drawStatus(): void {
    const tab = this.tab;
    const shown = tab.entries.filter((e) => !e.up).length;
    const extra = [
      tab.filter ? translate('filter: {q} ({n} of {m})', { q: tab.filter, n: shown, m: tab.unfiltered }) : '',
      tab.quick ? translate('search: {q}', { q: tab.quick }) : '',
    ].filter((x) => x);
    this.filterEl.textContent = extra.join('  ·  ');
    this.filterEl.hidden = extra.length === 0;
    this.el.classList.toggle('filtered', !!tab.filter);
    const total = this.counts.files + this.counts.dirs;
    // Marks are few next to the entries; only with marks is the list walked.
    let n = 0;
    let bytes = 0;
    if (tab.sel.size)
      for (const e of tab.entries) {
        if (e.up || !tab.sel.has(e.name)) continue;
        n++;
        bytes += e.isDir ? (tab.dirSizes.get(e.name) ?? 0) : e.size;
      }
    this.statusEl.textContent = n
      ? translate('{n} of {total} marked, {size}', {
          n: formatCount(n),
          total: formatCount(total),
          size: formatSize(bytes),
        })
      : translatePlural('{count} item', '{count} items', total, { count: formatCount(total) });
  }

  private showCursor(): void {
    this.view.showCursor();
    this.tab.scrollTop = this.viewport.scrollTop;
  }

  drawRows(force = false): void {
    this.view.drawRows(force);
  }

  // The plain list, until it has a module of its own.
  private listView(): PanelView {
    return {
      mode: 'list',
      attach: () => {
        this.rowsEl.hidden = false;
        this.drawn = { first: 0, last: -1 };
      },
      detach: () => {
        this.rowsEl.hidden = true;
        this.rowsEl.replaceChildren();
      },
      draw: () => {
        this.spacer.style.height = `${this.tab.entries.length * this.rowHeight}px`;
        this.drawListRows(true);
      },
      drawRows: (force) => this.drawListRows(force),
      cursorMoved: () => this.drawListRows(true),
      showCursor: () => {
        const top = scrollToShow(this.tab.cursor, this.viewport.scrollTop, this.viewport.clientHeight || 400, this.rowHeight);
        if (top === this.viewport.scrollTop) return false;
        this.viewport.scrollTop = top;
        return true;
      },
      indexAt: (t) => this.rowIndexOf(t),
      pageRows: () => pageRows(this.viewport.clientHeight || 400, this.rowHeight),
      perRow: () => 1,
    };
  }

  private drawListRows(force = false): void {
    const tab = this.tab;
    const range = visibleRange(this.viewport.scrollTop, this.viewport.clientHeight || 400, this.rowHeight, tab.entries.length);
    if (!force && range.first === this.drawn.first && range.last === this.drawn.last) return;
    this.drawn = range;
    const rows: HTMLElement[] = [];
    for (let i = range.first; i <= range.last; i++) rows.push(this.rowFor(tab.entries[i]!, i));
    this.rowsEl.style.transform = `translateY(${range.first * this.rowHeight}px)`;
    this.rowsEl.replaceChildren(...rows);
  }

  private rowFor(e: Entry, i: number): HTMLElement {
    const tab = this.tab;
    const cls = ['row', e.isDir ? 'dir' : 'file'];
    if (i === tab.cursor) cls.push(this.active ? 'cursor' : 'cursor-idle');
    if (tab.sel.has(e.name) && !e.up) cls.push('marked');
    const size = e.up ? '' : e.isDir ? (tab.dirSizes.has(e.name) ? formatSize(tab.dirSizes.get(e.name)!) : translate('<DIR>')) : formatSize(e.size);
    return makeElement(
      'div',
      { cls: cls.join(' '), attrs: { role: 'option', 'data-i': i, 'aria-selected': tab.sel.has(e.name) ? 'true' : 'false' } },
      makeElement('span', { cls: 'c-name', text: e.isDir && !e.up ? `[${e.name}]` : e.name }),
      makeElement('span', { cls: 'c-size', text: size }),
      makeElement('span', { cls: 'c-date', text: e.up ? '' : formatDate(e.mtime) }),
    );
  }

  private rowIndexOf(t: EventTarget | null): number {
    const row = (t as HTMLElement | null)?.closest?.('.row[data-i]') as HTMLElement | null;
    return row ? Number(row.dataset['i']) : -1;
  }

  private onRowClick(e: MouseEvent): void {
    const i = this.rowIndexOf(e.target);
    if (i < 0) return;
    this.host.activate(this);
    if (e.ctrlKey || e.metaKey) toggleMark(this.tab.sel, this.tab.entries[i]);
    else if (e.shiftKey) {
      const on = !this.tab.sel.has(this.tab.entries[i]!.name);
      markRange(this.tab.sel, this.tab.entries, this.tab.cursor, i, on);
    }
    this.setCursor(i);
  }
}
