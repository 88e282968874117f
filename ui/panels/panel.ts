// One file panel: tabs, each a stack of frames over a file system, shown as a virtual
// list (only the rows in view exist in the page, so 100,000 entries scroll smoothly).
import { errorText, isCancel } from '../bridge/bridge';
import { makeElement, whenPainted } from '../bridge/kit/dom';
import { formatCount, formatSize } from '../bridge/kit/format';
import { readSetting, writeSetting } from '../bridge/settings/settings';
import { translate } from '../bridge/i18n/i18n';
import type { Path, Vfs } from '../vfs/vfs';
import type { PageContext } from './page';
import {
  clampCursor,
  cloneFrames,
  cursorAfterList,
  invertMarks,
  listKeyOf,
  markRange,
  OVERSCAN,
  pruneMarks,
  quickJump,
  sameListing,
  selectAll,
  selectPattern,
  selectSameExt,
  targets,
  toggleMark,
  type Entry,
  type Frame,
  type SortKey,
} from './model';
import type { FsEntry } from '../vfs/vfs';
import { chooseFolderView, readFolderViews, type MetaCol, type ViewMode } from './views';
import { PanelState, storedView, type BuildContext, type Tab } from './panel_state';
import { systemIcon, systemPicture } from './system_icons';
import type { PanelView, ViewHost } from './view_kit';
import { GalleryView } from './gallery';
import { ColumnView } from './columnview';
import { SortControl } from './sortbar';
import { ListView, entryIcon } from './listview';
import { gitChip, leafOf, tagColor, GIT_FILES_MAX, type EntryMeta, type GitSummary } from './listrules';
import { openInlineRename, type InlineRename } from './rename';
import { Loader, type LoaderControl } from './loader';
import { BranchFs, walkBranch, type BranchWalk } from '../vfs/branch';
import { historyFocus, pathText } from './model';
import { PanelHead } from './panel_head';
import { markNow, markPainted } from '../bridge/timing';

export interface PanelHost {
  /** The page's shared state (its drives among it). */
  readonly page: PageContext;
  showHidden(): boolean;
  /** The custom columns, shared by both panels. */
  metaColumns(): readonly MetaCol[];
  toast(text: string, error?: boolean): void;
  announce(text: string): void;
  activate(panel: Panel): void;
  changed(): void;
  openFile(panel: Panel, entry: Entry): Promise<void>;
  contextMenu(panel: Panel, entry: Entry | null, x: number, y: number): void;
  renameTo(panel: Panel, entry: Entry, newName: string): Promise<void>;
  pickTagFilter?(panel: Panel): void;
  /** Opens a picture in the viewer (a plain click on an image tile). */
  preview?(panel: Panel, entry: Entry): void;
  /** Loads the gallery's previews again (the sort control's button). */
  refreshPreviews?(panel: Panel): void;
  /** The cursor of a panel moved or its entry changed (the saved layout keeps it, the quick view follows it). */
  cursorMoved?(panel: Panel, moved: boolean): void;
  /** Goes to a typed path (the path field's Enter). */
  goTypedPath?(panel: Panel, text: string): Promise<void>;
  /** Moves a panel to a drive of the drive list. */
  switchDrive?(panel: Panel, mountId: string): Promise<void>;
  /** The shown view of a panel changed (the top bar's gallery controls follow). */
  viewChanged?(panel: Panel): void;
}

// The drive services the list's extra columns and git chip use, where a Vfs has them.
interface ListServices {
  meta?(path: Path, names: string[]): Promise<Record<string, unknown>>;
  gitDir?(path: Path): Promise<GitSummary>;
  gitFiles?(path: Path, names: string[]): Promise<Record<string, string>>;
}

// What one listing has learnt beside its entries; dropped when the location changes.
interface ListCaches {
  meta: Map<string, EntryMeta> | null;
  git: Map<string, string> | null;
  hash: Map<string, string>;
}

// The metadata answer as the cache keeps it: records with usable fields only.
function metaMap(m: Record<string, unknown>): Map<string, EntryMeta> {
  const out = new Map<string, EntryMeta>();
  for (const [name, v] of Object.entries(m)) {
    if (!v || typeof v !== 'object') continue;
    const r = v as Record<string, unknown>;
    const meta: EntryMeta = {};
    if (typeof r['owner'] === 'string') meta.owner = r['owner'];
    if (typeof r['links'] === 'number') meta.links = r['links'];
    if (typeof r['width'] === 'number') meta.width = r['width'];
    if (typeof r['height'] === 'number') meta.height = r['height'];
    if (Array.isArray(r['tags'])) meta.tags = r['tags'].filter((t): t is string => typeof t === 'string' && t !== '');
    out.set(name, meta);
  }
  return out;
}

function freshCaches(): ListCaches {
  return { meta: null, git: null, hash: new Map() };
}


export { newTabState, type Tab } from './panel_state';

// The smallest row a skin may give the list (a --row-h above 8): with it, no window shows
// more rows than its height over this.
const MIN_ROW_H = 8;

export class Panel implements ViewHost {
  readonly el: HTMLElement;
  readonly state: PanelState;
  active = false;
  private seq = 0;
  private lastKey = '';
  editing = false;
  readonly list: ListView;
  private caches: ListCaches = freshCaches();
  private byName: Map<string, Entry> | null = null;
  private rename: InlineRename | null = null;
  private scrollQueued = false;
  private tagColors: unknown = {};
  private tabStrip: HTMLElement;
  private pathEl: HTMLElement;
  readonly head: PanelHead;
  private gitChipEl: HTMLElement;
  private tagBar: HTMLElement;
  /** The scrolling body every view draws into, and the list's spacer inside it. */
  readonly viewport: HTMLElement;
  readonly spacer: HTMLElement;
  private sortControl: SortControl;
  /** The view drawing the entries now; every drawing and cursor question goes to it. */
  view: PanelView;
  private views = new Map<ViewMode, PanelView>();
  private lastPress = { i: -1, at: 0 };
  private statusEl: HTMLElement;
  private filterEl: HTMLElement;
  /** Long work on this panel's location shows its overlay. */
  readonly loader: Loader;
  // Set while a navigation lists its new place: that listing runs under the Loader.
  private listUnderLoader = false;
  // The location found removed by another program, so a refresh tells it once.
  private goneKey = '';

  constructor(
    readonly side: 'left' | 'right',
    readonly host: PanelHost,
  ) {
    this.state = new PanelState(storedView(readSetting<unknown>(`viewMode.${side}`, 'list')));
    this.tabStrip = makeElement('div', { cls: 'tabs', attrs: { role: 'tablist' } });
    this.head = new PanelHead({
      mounts: this.host.page.mounts,
      frames: () => this.tab.frames,
      describeLoc: () => this.describeLoc(),
      goRoot: () => void this.root(),
      goCrumb: (i, d) => void this.goCrumb(i, d),
      goTyped: (text) => void this.host.goTypedPath?.(this, text).catch((e: unknown) => this.host.toast(errorText(e), true)),
      switchDrive: (id) => void this.host.switchDrive?.(this, id),
      setEditing: (on) => (this.editing = on),
    });
    this.pathEl = this.head.pathEl;
    this.gitChipEl = makeElement('span', { cls: 'git-chip' });
    this.gitChipEl.hidden = true;
    this.tagBar = makeElement('div', { cls: 'tag-bar' });
    this.tagBar.hidden = true;
    this.spacer = makeElement('div', { cls: 'rows-spacer' });
    this.viewport = makeElement('div', { cls: 'panel-body' }, this.spacer);
    this.filterEl = makeElement('div', { cls: 'panel-filter' });
    this.statusEl = makeElement('div', { cls: 'panel-status' });
    this.el = makeElement('section', { cls: `panel ${side}`, attrs: { 'data-side': side } });
    this.loader = new Loader(this.el);
    this.list = new ListView(this.listSource(), this.viewport, this.spacer, {
      sort: (key) => {
        this.host.activate(this);
        void this.sortBy(key);
      },
      press: (i, e) => this.press(i, e),
      enter: (i) => void this.enter(this.tab.entries[i]).catch((err: unknown) => this.host.toast(errorText(err), true)),
      longPress: (i) => this.startRename(i),
      tagChip: (tag) => void this.setTagFilter(this.tab.tagFilter === tag ? '' : tag),
      dragOut: (i) => void this.dragOut(i),
    });
    this.sortControl = new SortControl({
      sortBy: (key) => void this.sortBy(key),
      refreshPreviews: () => this.host.refreshPreviews?.(this),
      galleryButton: () => this.toggleView(),
    });
    this.el.append(
      this.tabStrip,
      makeElement('div', { cls: 'panel-head' }, this.head.driveSel, this.pathEl, this.gitChipEl, this.sortControl.gallery, this.head.gauge),
      this.list.header,
      this.sortControl.el,
      this.tagBar,
      this.viewport,
      this.filterEl,
      this.statusEl,
    );
    this.viewport.addEventListener('scroll', () => {
      this.tab.scrollTop = this.viewport.scrollTop;
      if (this.scrollQueued) return;
      this.scrollQueued = true;
      requestAnimationFrame(() => {
        this.scrollQueued = false;
        this.view.drawRows(false);
      });
    });
    this.view = this.viewFor(this.viewMode);
    this.view.attach();
    this.showViewChrome();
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
    this.viewport.addEventListener('mousedown', () => this.host.activate(this));
    this.viewport.addEventListener('contextmenu', (e) => {
      e.preventDefault();
      this.host.activate(this);
      const i = this.view.indexAt(e.target);
      const entry = i >= 0 ? this.tab.entries[i]! : null;
      if (entry?.up) return;
      if (i >= 0) this.setCursor(i);
      this.host.contextMenu(this, entry, e.clientX, e.clientY);
    });
  }

  private listSource() {
    // eslint-disable-next-line @typescript-eslint/no-this-alias
    const p = this;
    return {
      el: this.el,
      get active() {
        return p.active;
      },
      entries: () => p.tab.entries,
      cursor: () => p.tab.cursor,
      marked: (name: string) => p.tab.sel.has(name),
      sortKey: () => p.tab.sortKey,
      asc: () => p.tab.asc,
      dirSize: (name: string) => p.tab.dirSizes.get(name),
      metaCols: () => p.host.metaColumns(),
      meta: (name: string) => p.caches.meta?.get(name),
      git: (name: string) => p.caches.git?.get(name),
      hasGit: () => p.caches.git !== null,
      hash: (name: string) => p.caches.hash.get(name),
      tagFilter: () => p.tab.tagFilter,
      tagColor: (tag: string) => tagColor(tag, p.tagColors),
      editingName: () => p.rename?.name ?? null,
      iconFor: (e: Entry, builtIn: SVGElement) => {
        if (e.name.includes('/')) return builtIn;
        const f = p.frame;
        const { url, key } = systemIcon(f.vfs, f.path, e, 16);
        if (url) return systemPicture(url, builtIn);
        if (url === undefined && key) builtIn.dataset['iconKey'] = key;
        return builtIn;
      },
    };
  }

  get tabs(): Tab[] {
    return this.state.tabs;
  }
  set tabs(t: Tab[]) {
    this.state.tabs = t;
  }
  get ti(): number {
    return this.state.ti;
  }
  set ti(i: number) {
    this.state.ti = i;
  }
  get baseView(): ViewMode {
    return this.state.baseView;
  }
  get viewMode(): ViewMode {
    return this.state.viewMode;
  }
  private get totals() {
    return this.state.totals;
  }

  get tab(): Tab {
    return this.state.tab;
  }

  get frame(): Frame {
    return this.state.frame;
  }

  current(): Entry | undefined {
    return this.state.current();
  }

  private buildContext(): BuildContext {
    const meta = this.caches.meta;
    return { showHidden: this.host.showHidden(), showThumbDir: readSetting<boolean>('showThumbDir', false) === true, tagsOf: (name) => meta?.get(name)?.tags };
  }

  targets(): string[] {
    return targets(this.tab.entries, this.tab.sel, this.tab.cursor);
  }

  // The inactive cursor's dimmer look comes from the panel's class, so no row changes.
  setActive(on: boolean): void {
    this.active = on;
    this.el.classList.toggle('active', on);
  }

  // --- listing -------------------------------------------------------------------

  // `listing`, when given, is the shown frame's listing already asked for (the start asks for
  // both panels' listings together and hands them over once both are in).
  async reload(focus?: string, listing?: Promise<FsEntry[]>): Promise<void> {
    const tab = this.tab;
    const explicit = focus !== undefined;
    const name = focus ?? this.current()?.name;
    const seq = ++this.seq;
    const f = this.frame;
    const list = (): Promise<FsEntry[]> => listing ?? f.vfs.list(f.path);
    const raw = this.listUnderLoader && !this.loader.running ? await this.loader.run(list) : await list();
    if (seq !== this.seq || tab !== this.tab) return;
    markNow(`arrived:${this.side}:${raw.length}`);
    const key = listKeyOf(tab.frames);
    this.goneKey = '';
    const same = key === this.lastKey;
    if (!same) this.dropColumnCache();
    if (!same && (await this.applyFolderView(f)) && (seq !== this.seq || tab !== this.tab)) return;
    this.lastKey = key;
    if (!same) {
      tab.filter = '';
      tab.tagFilter = '';
      this.caches = freshCaches();
      this.gitChipEl.hidden = true;
    }
    this.closeRename(false);
    this.tagColors = readSetting<unknown>('tagColors', {});
    tab.raw = raw;
    // A big folder entered shows its first screenful before the rest of its order is made:
    // the cursor starts on the first row there, and the whole order is made once that frame
    // is on the screen, or sooner, when anything else looks at the entries.
    const drawn =
      !same && !explicit && tab.sel.size === 0 && this.view.mode === 'list'
        ? this.state.buildFirstRows(this.buildContext(), Math.ceil(window.innerHeight / MIN_ROW_H) + 2 * OVERSCAN + 2)
        : null;
    if (drawn) {
      markNow(`sorted:${this.side}`);
      // The marked entries' lookup belongs to the old listing.
      this.byName = null;
      tab.cursor = 0;
      const count = tab.entries.length;
      this.draw();
      this.showCursor();
      drawn();
      markPainted(`listed:${this.side}:${count}`);
      whenPainted(() => {
        if (seq !== this.seq || tab !== this.tab) return;
        this.state.settle();
        markNow(`ordered:${this.side}`);
        this.afterListed(seq, key, same, name);
      });
      return;
    }
    const oldEntries = tab.entries;
    const oldCursor = tab.cursor;
    this.build();
    markNow(`sorted:${this.side}`);
    pruneMarks(tab.sel, tab.entries);
    tab.cursor = cursorAfterList(oldEntries, oldCursor, tab.entries, name, explicit, same);
    this.draw();
    this.showCursor();
    markPainted(`listed:${this.side}:${tab.entries.length}`);
    this.afterListed(seq, key, same, name);
  }

  // What follows a listing's drawing: the quick view, the announcement, the side requests.
  private afterListed(seq: number, key: string, same: boolean, name: string | undefined): void {
    const tab = this.tab;
    if (!same || tab.entries[tab.cursor]?.name !== name) this.host.cursorMoved?.(this, false);
    if (!same) {
      const { files, dirs } = this.totals;
      this.host.announce(`${this.describeLoc()} — ${translate('{files} files, {dirs} folders', { files, dirs })}`);
    }
    this.sideRequests(seq, key);
  }

  private stillCurrent(seq: number, key: string): boolean {
    return seq === this.seq && key === this.lastKey;
  }

  // The custom columns' metadata and the git summary and statuses of the listing; their
  // failures only leave columns empty.
  private sideRequests(seq: number, key: string): void {
    const tab = this.tab;
    const f = this.frame;
    const vfs = f.vfs as Vfs & ListServices;
    const path = [...f.path];
    if (this.host.metaColumns().length && typeof vfs.meta === 'function') {
      const names = tab.tagFilter ? tab.raw.map((e) => e.name) : tab.entries.filter((e) => !e.up).map((e) => e.name);
      if (names.length)
        vfs.meta(path, names).then(
          (m) => {
            if (!this.stillCurrent(seq, key)) return;
            this.caches.meta = metaMap(m);
            if (tab.tagFilter) this.rebuildKeepingCursor();
            else this.view.refreshRows();
          },
          () => {},
        );
    }
    if (typeof vfs.gitDir === 'function') {
      vfs.gitDir(path).then(
        (summary) => {
          if (!this.stillCurrent(seq, key)) return;
          const chip = gitChip(summary);
          this.showGitChip(chip);
          if (!chip) {
            this.dropGit();
            return;
          }
          const names = tab.entries.filter((e) => !e.up).map((e) => e.name);
          if (typeof vfs.gitFiles !== 'function' || tab.entries.length > GIT_FILES_MAX || !names.length) return;
          vfs.gitFiles(path, names).then(
            (st) => {
              if (!this.stillCurrent(seq, key)) return;
              this.caches.git = new Map(Object.entries(st).filter((kv): kv is [string, string] => typeof kv[1] === 'string'));
              this.view.refreshRows();
            },
            () => {
              if (this.stillCurrent(seq, key)) this.dropGit();
            },
          );
        },
        () => {
          if (this.stillCurrent(seq, key)) this.showGitChip(null);
        },
      );
    }
  }

  // An entry's 16-unit icon with its git badge while the listing has git statuses, for
  // every view that draws icons.
  iconFor(e: Entry): SVGElement {
    return entryIcon(e, e.up ? undefined : this.caches.git?.get(e.name), this.caches.git !== null);
  }

  private dropGit(): void {
    if (this.caches.git === null) return;
    this.caches.git = null;
    this.view.refreshRows();
  }

  private showGitChip(chip: { text: string; title: string } | null): void {
    this.gitChipEl.hidden = chip === null;
    this.gitChipEl.textContent = chip?.text ?? '';
    this.gitChipEl.title = chip?.title ?? '';
  }

  // The hash tool's answers for this listing.
  setHashes(hashes: Record<string, string>): void {
    for (const [n, h] of Object.entries(hashes)) this.caches.hash.set(n, h);
    this.view.refreshRows();
  }

  // The tag filter: only entries whose metadata lists the tag; the empty text clears it.
  async setTagFilter(tag: string): Promise<void> {
    const tab = this.tab;
    const f = this.frame;
    const vfs = f.vfs as Vfs & ListServices;
    if (tag && typeof vfs.meta !== 'function') {
      this.host.toast(translate('Tags can only be filtered on a real drive.'), true);
      return;
    }
    if (tag && this.caches.meta === null && typeof vfs.meta === 'function') {
      const key = this.lastKey;
      const names = tab.raw.map((e) => e.name);
      let meta = new Map<string, EntryMeta>();
      try {
        if (names.length) meta = metaMap(await vfs.meta([...f.path], names));
      } catch {
        // no metadata: the filter shows no entries
      }
      if (tab !== this.tab || key !== this.lastKey) return;
      this.caches.meta = meta;
    }
    tab.tagFilter = tag;
    this.rebuildKeepingCursor();
  }

  private rebuildKeepingCursor(): void {
    this.state.rebuildKeepingCursor(this.buildContext());
    this.byName = null;
    this.draw();
    this.showCursor();
  }

  // A folder-view rule may set the view and the sort of a folder the panel arrives at; a
  // folder no rule matches shows the side's own view. True when it waited for the path.
  private async applyFolderView(f: { vfs: Vfs; path: Path }): Promise<boolean> {
    const rules = readFolderViews(readSetting<unknown>('folderViews', []));
    if (!rules.length) return false;
    // No rule can match a folder without an absolute path: it shows the side's own view.
    if (!f.vfs.absPath) {
      this.showView(this.baseView);
      return false;
    }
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
    this.state.build(this.buildContext());
    this.byName = null;
  }

  async refreshIfChanged(): Promise<boolean> {
    if (this.editing || this.loading) return false;
    const tab = this.tab;
    const f = this.frame;
    let raw: FsEntry[];
    try {
      raw = await f.vfs.list(f.path);
    } catch {
      return tab === this.tab ? this.showIfGone(false) : false;
    }
    if (tab !== this.tab || listKeyOf(tab.frames) !== this.lastKey || this.editing) return false;
    if (sameListing(raw, tab.raw)) return false;
    // A change made by another program leaves the list where the user scrolled it, as long
    // as the cursor stays on the same entry at the same place.
    const name = this.current()?.name;
    const index = tab.cursor;
    const view = this.view;
    const top = view.scroller().scrollTop;
    await this.reload();
    if (tab === this.tab && this.view === view && tab.cursor === index && this.current()?.name === name) {
      const sc = view.scroller();
      if (sc.scrollTop !== top) {
        sc.scrollTop = top;
        view.drawRows(false);
      }
    }
    return true;
  }

  /**
   * A listing of the shown folder failed: when the folder itself is gone (removed by another
   * program), the list empties and says so, while the tab stays there so Backspace goes up.
   * True when the list changed.
   */
  async showIfGone(always: boolean): Promise<boolean> {
    const tab = this.tab;
    const f = this.frame;
    const key = listKeyOf(tab.frames);
    let st: FsEntry | null;
    try {
      st = await f.vfs.stat(f.path);
    } catch {
      return false;
    }
    if ((st && st.isDir) || tab !== this.tab || listKeyOf(tab.frames) !== key) return false;
    const told = this.goneKey === key;
    this.goneKey = key;
    this.lastKey = key;
    const had = tab.raw.length > 0;
    tab.raw = [];
    tab.sel.clear();
    this.build();
    tab.cursor = 0;
    this.draw();
    if (always || !told) this.host.toast(translate('The folder {path} no longer exists.', { path: this.describeLoc() }), true);
    return had;
  }

  /** Lists the location again; a folder found removed empties the list instead of failing. */
  async refresh(): Promise<void> {
    try {
      await this.reload();
    } catch (e) {
      if (!(await this.showIfGone(true))) throw e;
    }
  }

  get loading(): boolean {
    return this.loader.running;
  }

  /** Runs work under the panel's Loader; a second request while one runs is a cancellation. */
  withLoader<T>(work: (ctl: LoaderControl) => Promise<T>, cancel?: () => void): Promise<T> {
    return this.loader.run(work, cancel);
  }

  get inArchive(): boolean {
    return this.tab.frames.slice(1).some((fr) => !fr.vfs.branch);
  }

  get inBranch(): boolean {
    return this.frame.vfs.branch === true;
  }

  /**
   * The branch view: pushes a frame listing every file below the folder, or drops it when
   * it is shown. Answers the walk, or null when it went back.
   */
  async toggleBranch(): Promise<BranchWalk | null> {
    if (this.inBranch) {
      const title = this.frame.title;
      await this.navigate((fr) => fr.slice(0, -1), title === '**' ? undefined : title);
      return null;
    }
    if (this.inArchive) throw new Error(translate('Branch view works on folders, not inside an archive.'));
    if (this.tab.locked) {
      this.host.toast(translate('This tab is locked. Unlock it to move.'), true);
      return null;
    }
    const f = this.frame;
    const base = f.vfs;
    const folder = [...f.path];
    const hidden = () => this.host.showHidden();
    const walk = await this.withLoader((ctl) => walkBranch(base, folder, { showHidden: hidden(), cancelled: () => ctl.cancelled() }));
    const vfs = new BranchFs(base, folder, walk, hidden);
    await this.navigate((fr) => [...fr, { vfs, path: [], title: '**' }]);
    return walk;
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
      this.state.leaving();
      this.listUnderLoader = true;
      try {
        await this.reload(focus);
      } finally {
        this.listUnderLoader = false;
      }
      this.state.arrived(record);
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

  /** Keeps the frames up to an index and cuts the last one's path to a depth. */
  async goCrumb(index: number, depth: number): Promise<void> {
    await this.navigate((fr) => {
      const kept = fr.slice(0, index + 1);
      kept[kept.length - 1]!.path = kept[kept.length - 1]!.path.slice(0, depth);
      return kept;
    });
  }

  /** Asks the free space of the panel's drive again. */
  refreshSpace(): Promise<void> {
    return this.head.drawSpace(true);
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
    const from = cloneFrames(this.tab.frames);
    const target = this.state.historyStep(step);
    if (!target) return;
    await this.navigate(() => target, historyFocus(from, target), false);
  }

  async sortBy(key: SortKey): Promise<void> {
    this.state.sortBy(key, this.buildContext());
    this.byName = null;
    this.draw();
    this.showCursor();
    this.host.changed();
  }

  setFilter(text: string): void {
    this.tab.filter = text;
    this.rebuildKeepingCursor();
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

  setCursor(i: number): void {
    const tab = this.tab;
    if (tab.entries.length === 0) return;
    const from = tab.cursor;
    tab.cursor = clampCursor(i, tab.entries.length);
    this.showCursor();
    this.view.drawRows(false);
    this.view.cursorMoved(from, tab.cursor);
    this.drawStatus();
    this.host.cursorMoved?.(this, from !== tab.cursor);
  }

  moveCursor(step: number): void {
    this.setCursor(this.tab.cursor + step);
  }

  pageRows(): number {
    return this.view.pageRows();
  }

  /** A column step and a row step: a row holds several entries only in the gallery. */
  moveBy(dx: number, dy: number): void {
    this.setCursor(this.tab.cursor + dx + dy * this.view.perRow());
  }

  movePage(dir: number): void {
    this.moveBy(0, dir * this.pageRows());
  }

  setDirSize(name: string, bytes: number): void {
    this.tab.dirSizes.set(name, bytes);
    this.view.refreshRows();
    this.drawStatus();
  }

  toggleAtCursor(step = 1): void {
    toggleMark(this.tab.sel, this.tab.entries[this.tab.cursor]);
    this.view.restyleAt(this.tab.cursor);
    this.moveCursor(step);
  }

  markTo(end: boolean): void {
    const tab = this.tab;
    const last = tab.entries.length - 1;
    markRange(tab.sel, tab.entries, tab.cursor, end ? last : 0);
    this.view.refreshRows();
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
    this.view.refreshRows();
    this.drawStatus();
  }

  // A left press on an entry: Shift marks the range, Ctrl flips the entry, then the cursor
  // goes there. With filesOnly (the columns view) folders are left out of the marking.
  press(i: number, e: MouseEvent, filesOnly = false): void {
    const tab = this.tab;
    const entry = tab.entries[i];
    if (!entry) return;
    this.host.activate(this);
    if (e.shiftKey && !e.ctrlKey && !e.metaKey) {
      const on = !tab.sel.has(entry.name);
      if (filesOnly) markRange(tab.sel, tab.entries.map((x) => (x.isDir ? { ...x, up: true } : x)), tab.cursor, i, on);
      else markRange(tab.sel, tab.entries, tab.cursor, i, on);
      this.view.refreshRows();
    } else if (e.ctrlKey || e.metaKey) {
      if (!filesOnly || !entry.isDir) toggleMark(tab.sel, entry);
      this.view.restyleAt(i);
    }
    this.setCursor(i);
  }

  /** A press as the gallery and columns views see it: a second press of the same entry within 500 ms enters it. */
  pressAt(i: number, e: MouseEvent, filesOnly = false): void {
    const now = performance.now();
    const again = this.lastPress.i === i && now - this.lastPress.at < 500;
    this.lastPress = again ? { i: -1, at: 0 } : { i, at: now };
    this.press(i, e, filesOnly);
    if (again) void this.enter(this.tab.entries[i]).catch((err: unknown) => this.host.toast(errorText(err), true));
  }

  // Drags the marked entries (else the pressed one) out of the window as files; only local
  // folders outside archives have paths to hand over. Failures are silent.
  async dragOut(i: number): Promise<void> {
    const tab = this.tab;
    const e = tab.entries[i];
    const f = this.frame;
    const inArchive = tab.frames.slice(1).some((fr) => !fr.vfs.branch);
    if (!e || e.up || inArchive || typeof f.vfs.absPath !== 'function') return;
    const marked = tab.entries.filter((x) => !x.up && tab.sel.has(x.name)).map((x) => x.name);
    const names = marked.length ? marked : [e.name];
    try {
      const paths = await Promise.all(names.map((n) => f.vfs.absPath!([...f.path, ...n.split('/')])));
      await this.host.page.backend.call('drag_start', { paths });
    } catch {
      // a refused or cancelled drag leaves everything as it was
    }
  }

  // --- inline rename ---------------------------------------------------------------

  // Opens the name field on an entry (the cursor's by default); false when it cannot be
  // edited in place here.
  startRename(i = this.tab.cursor): boolean {
    const tab = this.tab;
    const e = tab.entries[i];
    if (!e || e.up) return false;
    this.closeRename(false);
    this.setCursor(i);
    const place = this.view.nameCell(i);
    if (!place) return false;
    const { cell, hide } = place;
    this.editing = true;
    this.rename = openInlineRename(cell, hide, e, (leaf) => {
      this.rename = null;
      this.editing = false;
      const done = leaf === null ? '' : leaf.trim();
      if (!done || done === leafOf(e.name)) {
        this.view.refreshRows();
        return;
      }
      const folder = e.name.slice(0, e.name.length - leafOf(e.name).length);
      void this.host.renameTo(this, e, folder + done);
    });
    return true;
  }

  closeRename(keep: boolean): void {
    this.rename?.close(keep);
  }

  // --- tabs ------------------------------------------------------------------------

  async newTab(): Promise<void> {
    this.state.duplicateTab();
    this.lastKey = '';
    await this.reload().catch((e: unknown) => this.host.toast(errorText(e), true));
    this.host.changed();
  }

  async closeTab(): Promise<void> {
    if (!this.state.closeTab()) {
      this.host.toast(translate('The last tab cannot be closed.'), true);
      return;
    }
    this.lastKey = '';
    await this.reload().catch(() => {});
    this.host.changed();
  }

  async reopenTab(): Promise<boolean> {
    if (!this.state.reopenTab()) {
      this.host.toast(translate('No tab to reopen.'));
      return false;
    }
    this.lastKey = '';
    await this.reload().catch(() => {});
    this.host.changed();
    return true;
  }

  async switchTab(step: number): Promise<void> {
    if (!this.state.switchTab(step)) return;
    this.lastKey = '';
    await this.reload().catch((e: unknown) => this.host.toast(errorText(e), true));
    this.host.changed();
  }

  // --- texts -----------------------------------------------------------------------

  describeLoc(): string {
    const fr = this.tab.frames;
    const first = fr[0]!;
    const m = this.host.page.mounts.mountOf(first.vfs);
    const label = m ? `${m.letter}:` : first.vfs.label;
    return (label.endsWith(':') ? label : `${label}:`) + pathText(fr);
  }

  /** The location's text followed by a name. */
  pathOf(name: string): string {
    const loc = this.describeLoc();
    return (loc.endsWith('/') ? loc : `${loc}/`) + name;
  }

  /** Colours the shown tab in the tab strip; the empty colour takes it away. */
  setTabColor(color: string): void {
    this.tab.color = color;
    this.draw();
    this.host.changed();
  }

  private async showTab(i: number): Promise<void> {
    if (i === this.ti || !this.tabs[i]) return;
    this.host.activate(this);
    this.ti = i;
    this.lastKey = '';
    await this.reload().catch((e: unknown) => this.host.toast(errorText(e), true));
    this.host.changed();
  }

  // --- drawing ---------------------------------------------------------------------

  draw(): void {
    const tab = this.tab;
    this.tabStrip.replaceChildren(
      ...(this.tabs.length > 1
        ? this.tabs.map((t, i) => {
            const last = t.frames[t.frames.length - 1]!;
            const el = makeElement(
              'span',
              {
                cls: `tab${i === this.ti ? ' on' : ''}${t.locked ? ' locked' : ''}${t.color ? ' coloured' : ''}`,
                attrs: { role: 'tab', 'aria-selected': i === this.ti ? 'true' : 'false' },
                on: { mousedown: (e: Event) => e.preventDefault(), click: () => void this.showTab(i) },
              },
              t.locked && makeElement('span', { cls: 'tab-lock', attrs: { title: translate('This tab is locked'), role: 'img', 'aria-label': translate('This tab is locked') } }),
              makeElement('span', { cls: 'tab-name', text: last.path.slice(-1)[0] ?? (last.title || t.frames[0]!.vfs.label) }),
            );
            if (t.color) el.style.setProperty('--tab-color', t.color);
            return el;
          })
        : []),
    );
    this.tabStrip.hidden = this.tabs.length < 2;
    this.head.draw();
    void this.head.drawSpace(false);
    this.drawTagBar();
    this.sortControl.update(tab.sortKey, tab.asc);
    this.view.draw();
    this.list.rowsEl.setAttribute(
      'aria-label',
      `${this.describeLoc()}, ${translate('{files} files, {dirs} folders', { files: this.totals.files, dirs: this.totals.dirs })}`,
    );
    this.drawStatus();
  }

  private drawTagBar(): void {
    const tab = this.tab;
    this.tagBar.hidden = !tab.tagFilter;
    this.el.classList.toggle('tag-filtered', !!tab.tagFilter);
    if (!tab.tagFilter) {
      this.tagBar.replaceChildren();
      return;
    }
    const shown = this.totals.files + this.totals.dirs;
    const label = makeElement('span', {
      cls: 'tag-bar-text',
      text: translate('tag: {tag} ({n} of {m})', { tag: tab.tagFilter, n: shown, m: tab.unfiltered }),
      attrs: { title: `${translate('Show only files with this tag')}  ·  ${translate('click to change')}` },
    });
    label.addEventListener('click', () => this.host.pickTagFilter?.(this));
    const clear = makeElement('button', {
      cls: 'tag-bar-clear',
      text: '×',
      attrs: { type: 'button', title: translate('Clear the tag filter (Esc)') },
    });
    clear.addEventListener('mousedown', (e) => e.preventDefault());
    clear.addEventListener('click', () => void this.setTagFilter(''));
    this.tagBar.replaceChildren(label, clear);
  }

  // Counts come from the build; only the marks are looked at per key.
  private drawStatus(): void {
    const tab = this.tab;
    const shown = this.totals.files + this.totals.dirs;
    const extra = [
      tab.filter ? translate('filter: {q} ({n} of {m})', { q: tab.filter, n: shown, m: tab.unfiltered }) : '',
      tab.quick ? translate('search: {q}', { q: tab.quick }) : '',
    ].filter((x) => x);
    const filterText = extra.join('  ·  ');
    if (this.filterEl.textContent !== filterText) this.filterEl.textContent = filterText;
    this.filterEl.hidden = extra.length === 0;
    this.el.classList.toggle('filtered', !!tab.filter);
    let files = 0;
    let dirs = 0;
    let bytes = 0;
    if (tab.sel.size) {
      this.byName ??= new Map(tab.entries.filter((e) => !e.up).map((e) => [e.name, e]));
      for (const n of tab.sel) {
        const e = this.byName.get(n);
        if (!e) continue;
        if (e.isDir) dirs++;
        else files++;
        bytes += e.isDir ? (tab.dirSizes.get(e.name) ?? 0) : e.size;
      }
    }
    const marked = files + dirs > 0;
    const text = marked
      ? translate('{size} marked in {files} files, {dirs} folders', { size: formatSize(bytes), files: formatCount(files), dirs: formatCount(dirs) })
      : translate('{files} files ({size}), {dirs} folders', {
          files: formatCount(this.totals.files),
          size: formatSize(this.totals.bytes),
          dirs: formatCount(this.totals.dirs),
        });
    this.statusEl.classList.toggle('marked', marked);
    if (this.statusEl.textContent !== text) this.statusEl.textContent = text;
  }

  private showCursor(): void {
    this.view.showCursor();
    this.tab.scrollTop = this.viewport.scrollTop;
  }

  drawRows(force = false): void {
    if (force && this.view.mode === 'list') this.list.relayout();
    this.view.drawRows(force);
  }

  // --- views -------------------------------------------------------------------------

  /** The user's choice of view for this side: shown now and kept for the next start. */
  setView(mode: ViewMode): void {
    this.state.chooseView(mode);
    writeSetting(`viewMode.${this.side}`, mode);
    this.closeRename(true);
    this.showView(mode);
    this.draw();
    this.showCursor();
    this.view.drawRows(false);
  }

  toggleView(): void {
    this.setView(this.viewMode === 'thumbs' ? 'list' : 'thumbs');
  }

  toggleColumns(): void {
    this.setView(this.viewMode === 'columns' ? 'list' : 'columns');
  }

  /** After a size or skin change: the view measures itself again and keeps the cursor in view. */
  relayout(): void {
    if (this.view.mode === 'list') this.list.relayout();
    this.view.draw();
    this.showCursor();
    this.view.drawRows(false);
  }

  // Swaps the drawing view without touching the side's choice (a folder rule does this).
  private showView(mode: ViewMode): void {
    if (mode === this.viewMode && this.view.mode === mode) return;
    this.closeRename(true);
    this.view.detach();
    this.state.showView(mode);
    this.view = this.viewFor(mode);
    this.view.attach();
    this.showViewChrome();
    this.host.viewChanged?.(this);
  }

  private viewFor(mode: ViewMode): PanelView {
    let v = this.views.get(mode);
    if (!v) {
      v = mode === 'thumbs' ? new GalleryView(this) : mode === 'columns' ? new ColumnView(this) : this.listAsView();
      this.views.set(mode, v);
    }
    return v;
  }

  // The list has its header row; the other views show the sort control in its place.
  private showViewChrome(): void {
    this.list.header.hidden = this.viewMode !== 'list';
    this.sortControl.show(this.viewMode !== 'list', this.viewMode === 'thumbs');
    this.el.dataset['view'] = this.viewMode;
  }

  // The list view seen through the interface every view offers.
  private listAsView(): PanelView {
    const list = this.list;
    return {
      mode: 'list',
      attach: () => {
        if (list.rowsEl.parentElement !== this.spacer) this.spacer.append(list.rowsEl);
        list.relayout();
      },
      detach: () => list.rowsEl.remove(),
      draw: () => list.draw(),
      drawRows: (force) => list.drawRows(force),
      cursorMoved: (from, to) => list.cursorMoved(from, to),
      restyleAt: (i) => list.restyleAt(i),
      refreshRows: () => list.refreshRows(),
      nameCell: (i) => {
        const cell = list.rowAt(i)?.querySelector<HTMLElement>('.c-name');
        return cell ? { cell, hide: [...cell.querySelectorAll<HTMLElement>('.nm, .nm-pre')] } : null;
      },
      scroller: () => this.viewport,
      showCursor: () => {
        const before = this.viewport.scrollTop;
        list.showCursor();
        return this.viewport.scrollTop !== before;
      },
      indexAt: (t) => list.rowIndexOf(t),
      pageRows: () => list.pageRows(),
      perRow: () => 1,
    };
  }

  /** Tells the columns view that a new location's listings are due. */
  dropColumnCache(): void {
    (this.views.get('columns') as ColumnView | undefined)?.dropCache();
  }

  /** The git status of an entry of this listing, for the views' icon badges. */
  gitStatus(name: string): string | undefined {
    return this.caches.git?.get(name);
  }

  /** Whether this listing has git statuses (the views then badge every icon). */
  get hasGitStatus(): boolean {
    return this.caches.git !== null;
  }

  /** The listing counter, so that a view's own side listings can see they are stale. */
  get listSeq(): number {
    return this.seq;
  }

  showHidden(): boolean {
    return this.host.showHidden();
  }

  isShown(view: PanelView): boolean {
    return this.view === view;
  }

  activate(): void {
    this.host.activate(this);
  }

  preview(entry: Entry): void {
    this.host.preview?.(this, entry);
  }

  // The listing's rows again with what the side requests brought.
  redrawRows(): void {
    this.view.refreshRows();
  }
}
