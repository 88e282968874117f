// The application object of one window: builds the page, restores the session, wires the
// feature modules' actions into the command table and runs every user action through `exec`.
import { errorText, isCancel, isDesktop } from '../bridge/bridge';
import { makeElement } from '../bridge/kit/dom';
import { currentLanguage, languageFlags, languageInfo, translate } from '../bridge/i18n/i18n';
import { KeyMap, keyName, type KeyTable } from '../bridge/kit/keys';
import { showMenuOverlay, showPopupMenu, type MenuItem, type PopupItem } from '../bridge/kit/menus';
import { readAutoRefreshSecs, readSetting, writeSetting } from '../bridge/settings/settings';
import type { Vfs, Path } from '../vfs/vfs';
import type { PageContext } from './page';
import { commandSpecs, functionKeyBar } from './commands';
import { isFirstStart, legacySession, type SessionLayout, type SideRecord } from './layout';
import { autoRefreshes, listKeyOf, type Entry } from './model';
import { JobRunner } from '../jobs/runner';
import { fflate } from '../vfs/deflate_lib';
import { Panel, type PanelHost } from './panel';
import { newTabState } from './panel_state';
import { readMetaCols, type MetaCol } from './views';
import { putSandboxSamples } from './sandbox_samples';
import { PictureControls } from './topbar';
import { zoomIn, zoomOut } from './zoom';
import { collectActions, type AppContext, type Command, type Feature } from './actions/context';
import { markActions } from './actions/marks';
import { navigationActions, pickTagFilter, switchDrive } from './actions/navigation';
import { renameActions, renameEntry } from './actions/rename';
import { showActions } from './actions/show';
import { windowActions } from './actions/window';
import { workspaceActions } from './actions/workspaces';
import { transferActions } from './actions/transfer';
import { fileActions } from './actions/files';
import { undoActions } from './actions/undo';
import { placeActions } from './actions/places';
import { cmdlineActions } from './actions/cmdline';
import { archiveActions, openArchiveEntry, openFromArchive } from './actions/archives';
import { clipboardActions } from './actions/clipboard';
import { serverActions } from './actions/servers';
import { multiRenameActions } from './actions/multirename';
import { checksumActions } from '../tools/checksums/actions';
import { propsActions } from '../tools/props/actions';
import { gitCommitActions } from '../tools/git/actions';
import { imageActions } from '../tools/images/actions';
import { dupesActions } from '../tools/dupes/actions';
import { skinActions, skinLabelText, startSkins, themeButton } from './actions/skins';
import { loadSkinFaces } from '../skins/faces';
import { markNow } from '../bridge/timing';
import { mainroadActions, checkForUpdates } from './actions/mainroad';
import { listenBrowserDrops, listenNativeDrops } from './actions/drops';
import { guideActions, guideButton } from '../tools/guide/actions';
import { viewEntry, viewingActions } from '../tools/viewer/actions';
import { quickViewActivated, quickViewCursorMoved } from '../tools/quickview/quickview';
import { UndoJournal } from '../jobs/undo';
import { CommandLine } from './commandline';
import { driveVfs, resolveDir, shareLetter } from './typed_path';
import type { Frame } from './model';
import type { FileClip } from './actions/context';
import { findActions } from '../tools/find/actions';
import { compareActions } from '../tools/compare/actions';

export type { Command } from './actions/context';

// The feature modules, each registering the actions of its own commands.
const FEATURES: readonly Feature[] = [
  windowActions,
  markActions,
  navigationActions,
  showActions,
  renameActions,
  workspaceActions,
  transferActions,
  fileActions,
  undoActions,
  placeActions,
  cmdlineActions,
  clipboardActions,
  guideActions,
  serverActions,
  multiRenameActions,
  checksumActions,
  propsActions,
  gitCommitActions,
  imageActions,
  archiveActions,
  skinActions,
  mainroadActions,
  viewingActions,
  dupesActions,
  findActions,
  compareActions,
];

// The commands that still act while the command line holds text or a search mode is on.
const LIVE_COMMANDS = new Set([
  'nav.open',
  'esc',
  'nav.up',
  'panel.switch',
  'cmd.history',
  'cmd.insertName',
  'cmd.paste',
  'clip.paste',
  'clip.copy',
  'clip.cut',
  'quick.toggle',
  'filter.quick',
]);

// The character a key types, or null: one character, without Ctrl, Meta or Alt (AltGr
// counts as neither).
function typedChar(e: KeyboardEvent): string | null {
  if ([...e.key].length !== 1) return null;
  const altGr = e.getModifierState?.('AltGraph') === true;
  if (!altGr && (e.ctrlKey || e.altKey)) return null;
  if (e.metaKey) return null;
  return e.key;
}

const MENU_NAMES = ['Files', 'Mark', 'Commands', 'Show', 'Config', 'Help'] as const;

const INFO_TOAST_MS = 3500;
const ERROR_TOAST_MS = 7000;

// The files of this visit were fetched before the worker controlled the page; once it
// does, they are fetched again through it, so the very next visit works offline too.
function warmOfflineCopy(): void {
  const sw = navigator.serviceWorker;
  const warm = () => {
    const urls = new Set<string>([location.href.split('#')[0]!, new URL('./', location.href).href]);
    document.querySelectorAll<HTMLScriptElement>('script[src]').forEach((s) => urls.add(s.src));
    document.querySelectorAll<HTMLLinkElement>('link[href]').forEach((l) => urls.add(l.href));
    // The archive coder's code is loaded with the first archive work: loaded here too, so the
    // offline copy holds it.
    const coder = fflate().catch(() => null);
    Promise.all([...Array.from(urls, (u) => fetch(u, { cache: 'no-cache' }).catch(() => null)), coder]).then(() => {
      document.documentElement.dataset['offlineReady'] = 'yes';
    });
  };
  if (sw.controller) warm();
  else sw.addEventListener('controllerchange', warm, { once: true });
}

// See refreshDue.
const REFRESH_INPUT_QUIET_MS = 1000;
const REFRESH_COST_FACTOR = 9;

export class App implements PanelHost, AppContext {
  readonly root: HTMLElement;
  commands: Command[] = [];
  keymap!: KeyMap;
  panels: Panel[] = [];
  readonly jobs = new JobRunner();
  readonly journal = new UndoJournal();
  readonly cmdline: CommandLine;
  readonly lastPath = new Map<string, Path>();
  fileClip: FileClip | null = null;
  typeAhead = false;
  activeIndex = 0;
  hidden = readSetting<boolean>('showHidden', false) === true;
  metaCols: MetaCol[] = [];
  private pics: PictureControls | null = null;
  private saving = true;
  private toastEl!: HTMLElement;
  private liveEl!: HTMLElement;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  private refreshing = false;
  private onKeyDown = (e: KeyboardEvent) => {
    this.lastInputAt = performance.now();
    this.handleKey(e);
  };
  // The automatic refresh lists a whole folder each time: 100,000 entries take the page half a
  // second, which would freeze the list every two seconds. So a panel is listed again only
  // after nine times its last listing's cost has passed, and no tick runs while keys are pressed,
  // the wheel turns or the pointer moves: a scroll that met a refresh of a big folder waited
  // for its reading (over 100 ms), and the pointer moves onto a list before its first scroll.
  private lastInputAt = -Infinity;
  private onInput = () => {
    this.lastInputAt = performance.now();
  };
  private refreshDue = new WeakMap<Panel, { at: number; key: string }>();

  constructor(
    root: HTMLElement,
    readonly page: PageContext,
  ) {
    this.root = root;
    this.cmdline = new CommandLine(page.mounts);
  }

  get active(): Panel {
    return this.panels[this.activeIndex]!;
  }

  get other(): Panel {
    return this.panels[1 - this.activeIndex]!;
  }

  async start(): Promise<void> {
    const lang = languageInfo(currentLanguage());
    document.documentElement.lang = lang.code;
    document.documentElement.classList.toggle('rtl-text', !!lang.rtl);
    document.documentElement.dir = lang.rtl ? 'rtl' : 'ltr';
    const zoom = this.page.zoom;
    await zoom.restore();
    window.addEventListener(
      'wheel',
      (e) => {
        if (!e.ctrlKey) return;
        e.preventDefault();
        void zoom.set(e.deltaY < 0 ? zoomIn(zoom.current()) : zoomOut(zoom.current()));
      },
      { passive: false },
    );
    this.commands = this.buildCommands();
    this.rebuildKeymap();
    this.metaCols = readMetaCols(readSetting<unknown>('columns', []));
    this.panels = [new Panel('left', this), new Panel('right', this)];
    startSkins(this.page.skins);
    // The drives are asked for before the page is built and the page is built right after
    // they come: a page built before a wait is styled, laid out and painted empty during it,
    // a whole software-drawn frame (over 100 ms) ahead of the panels' listings. The skin's
    // faces load meanwhile, so the page is laid out once, in them (skins/faces.ts).
    const faces = loadSkinFaces();
    const mounts = this.page.mounts.load();
    await mounts.catch(() => {});
    await faces;
    this.buildPage();
    markNow('built');
    document.addEventListener('keydown', this.onKeyDown, true);
    for (const type of ['wheel', 'pointermove'] as const) document.addEventListener(type, this.onInput, { capture: true, passive: true });
    document.addEventListener('paste', (e) => this.onPaste(e));
    document.addEventListener('contextmenu', (e) => {
      const t = e.target as HTMLElement;
      if (!t.closest('input, textarea, select, [contenteditable="true"]')) e.preventDefault();
    });
    window.addEventListener('beforeunload', () => this.saveLayout());
    window.addEventListener('resize', () => this.panels.forEach((p) => p.relayout()));

    await mounts;
    const start = this.page.mounts.start();
    if (!start) throw new Error(translate('No drives are available.'));
    const first = isFirstStart({
      seeded: readSetting<unknown>('seeded', false),
      sandbox: start.kind === 'sandbox',
      session: readSetting<unknown>('session', undefined),
      panels: readSetting<unknown>('panels', undefined),
    });
    writeSetting('seeded', true);
    const startVfs = this.page.mounts.vfsFor(start);
    if (first && start.kind === 'sandbox' && (await startVfs.list([]).catch(() => [null])).length === 0)
      await putSandboxSamples(startVfs).catch(() => {});
    const home = this.page.mounts.homeLocation();
    const startPath = home && home.mountId === start.id ? home.path : [];
    const { failure, sides } = await this.restoreSession(startVfs, startPath);
    if (failure !== null) {
      // Nothing works from a start folder that cannot be listed: the page says so instead.
      this.saving = false;
      this.stop();
      throw new Error(failure);
    }
    // A first look at the sandbox shows its samples side by side: the root and "Documents".
    if (first && start.kind === 'sandbox' && !sides.includes('right')) {
      const right = this.panels[1]!;
      if (await startVfs.list(['Documents']).then(() => true, () => false)) await right.goInCurrent(['Documents']).catch(() => {});
    }
    this.activate(this.panels[0]!);
    this.restartAutoRefresh();
    listenNativeDrops(this).catch(() => console.warn('drag and drop unavailable'));
    listenBrowserDrops(this);
    this.root.focus();
    const warning = this.page.browser.storageWarning();
    if (warning) this.toast(warning, true);
    else if (first)
      this.toast(translate('Welcome to Quorvantile! F1 = help, F9 = menu, Alt+F1 = drives, type D: or cd to move around.'));
    if (isDesktop()) void checkForUpdates(this, 0);
    if (!isDesktop() && location.protocol !== 'file:' && 'serviceWorker' in navigator)
      navigator.serviceWorker.register('./sw.js').then(warmOfflineCopy, () => {});
  }

  rebuildKeymap(): void {
    this.keymap = new KeyMap(
      Object.fromEntries(this.commands.map((c) => [c.id, c.keys])) as KeyTable,
      readSetting<KeyTable>('keymap', {}),
    );
  }

  // A cursor move is kept in the saved layout soon after, not only when the page unloads
  // (a window closed by the system may never say it unloads).
  private cursorSave: ReturnType<typeof setTimeout> | null = null;
  cursorMoved(panel: Panel, moved: boolean): void {
    quickViewCursorMoved(this, panel);
    if (!moved || this.cursorSave) return;
    this.cursorSave = setTimeout(() => {
      this.cursorSave = null;
      this.saveLayout();
    }, 400);
  }

  stop(): void {
    document.removeEventListener('keydown', this.onKeyDown, true);
    if (this.refreshTimer) clearInterval(this.refreshTimer);
  }

  // --- layout and session ---------------------------------------------------------

  // The text of a failed start listing, or null.
  private async restoreSession(startVfs: Vfs, startPath: Path): Promise<{ failure: string | null; sides: string[] }> {
    const stored = readSetting<unknown>('session', undefined);
    const layout = stored === undefined || stored === null ? legacySession(readSetting<unknown>('panels', {})) : (stored as SessionLayout);
    const r = await this.applySession(layout, { vfs: startVfs, path: startPath });
    return { failure: r.failure, sides: r.sides };
  }

  // Lays a saved layout over the panels; a side with no usable tab takes the start folder
  // when one is given, else keeps what it has.
  async applySession(
    layout: SessionLayout | null,
    start?: { vfs: Vfs; path: Path },
  ): Promise<{ restored: boolean; failure: string | null; sides: string[] }> {
    // Both panels ask for their listings at once, and each is drawn once both are in: two
    // listings that come in apart would each cost a software-drawn frame of the whole page.
    const plans = this.panels.map((panel): 'restored' | 'start' | 'kept' => {
      const side: SideRecord | undefined = layout?.[panel.side];
      const tabs = (Array.isArray(side?.tabs) ? side!.tabs : []).flatMap((t) => {
        const vfs = t?.frame && typeof t.frame.mount === 'string' ? this.page.mounts.resolve(t.frame.mount) : null;
        if (!vfs || !Array.isArray(t.frame.path)) return [];
        const tab = newTabState([{ vfs, path: t.frame.path.filter((p) => typeof p === 'string'), title: '' }], t.sortKey ?? 'name', t.asc !== false);
        tab.cursor = typeof t.cursor === 'number' ? t.cursor : 0;
        tab.locked = t.locked === true;
        tab.color = typeof t.color === 'string' ? t.color : '';
        return [tab];
      });
      if (tabs.length) {
        panel.tabs = tabs;
        panel.ti = Math.min(Math.max(0, side?.active ?? 0), tabs.length - 1);
        return 'restored';
      }
      if (start) {
        panel.tabs = [newTabState([{ vfs: start.vfs, path: [...start.path], title: '' }])];
        panel.ti = 0;
        return 'start';
      }
      return 'kept';
    });
    const listings = this.panels.map((p) => p.frame.vfs.list(p.frame.path));
    const together = Promise.allSettled(listings);
    const sides = await Promise.all(
      this.panels.map(async (panel, i): Promise<{ restored: boolean; failure: string | null }> => {
        const listing = together.then(() => listings[i]!);
        if (plans[i] === 'restored') {
          const cursor = panel.tab.cursor;
          await panel.reload(undefined, listing).catch(() => panel.draw());
          panel.setCursor(cursor);
          return { restored: true, failure: null };
        }
        if (plans[i] === 'start') {
          let failure: string | null = null;
          await panel.reload(undefined, listing).catch((e: unknown) => {
            failure = errorText(e);
            panel.draw();
          });
          return { restored: false, failure };
        }
        await panel.reload(undefined, listing).catch(() => panel.draw());
        return { restored: false, failure: null };
      }),
    );
    const restored = sides.some((s) => s.restored);
    const failure = sides.find((s) => s.failure !== null)?.failure ?? null;
    // A start folder that cannot be listed ends the start: no layout is kept from it.
    if (restored && failure === null) this.saveLayout();
    // The sides whose saved tabs were restored, in panel order.
    const restoredSides = this.panels.filter((_, i) => sides[i]!.restored).map((p) => p.side);
    return { restored, failure, sides: restoredSides };
  }

  currentLayout(): SessionLayout {
    const side = (p: Panel): SideRecord => ({
      tabs: p.tabs.flatMap((t) => {
        const f = t.frames[0]!;
        const m = this.page.mounts.mountOf(f.vfs);
        if (!m) return [];
        return [{ frame: { mount: m.id, path: [...f.path] }, sortKey: t.sortKey, asc: t.asc, cursor: t.cursor, locked: t.locked, color: t.color }];
      }),
      active: p.ti,
    });
    return { left: side(this.panels[0]!), right: side(this.panels[1]!) };
  }

  saveLayout(): void {
    if (this.saving && this.panels.length === 2 && this.panels.every((p) => p.tabs.length)) writeSetting('session', this.currentLayout());
  }

  // --- PanelHost ------------------------------------------------------------------

  showHidden(): boolean {
    return this.hidden;
  }

  metaColumns(): readonly MetaCol[] {
    return this.metaCols;
  }

  activate(panel: Panel): void {
    if (panel !== this.active) this.active.quickClear();
    this.activeIndex = this.panels.indexOf(panel);
    this.panels.forEach((p) => p.setActive(p === panel));
    this.lineChanged();
    this.pics?.sync();
    quickViewActivated(this);
  }

  viewChanged(): void {
    this.pics?.sync();
  }

  changed(): void {
    this.saveLayout();
    this.lineChanged();
  }

  lineChanged(): void {
    if (!this.panels.length || !this.active) return;
    const tab = this.active.tab;
    this.cmdline.update({ frames: tab.frames, typeAhead: this.typeAhead, quick: tab.quick, filter: tab.filter });
  }

  resolveDir(text: string, panel: Panel): Promise<Frame[]> {
    return resolveDir(text, panel.tab.frames, {
      driveVfs: (letter) => driveVfs(this.page.mounts, letter),
      addShare: (unc) => shareLetter(this.page.mounts, unc),
      lastPath: (v) => {
        const m = this.page.mounts.mountOf(v);
        return m ? this.lastPath.get(m.id) : undefined;
      },
    });
  }

  async goFrames(panel: Panel, frames: Frame[]): Promise<void> {
    const cur = panel.tab.frames[0]!;
    if (frames[0] && frames[0].vfs !== cur.vfs) {
      const m = this.page.mounts.mountOf(cur.vfs);
      if (m) this.lastPath.set(m.id, [...cur.path]);
    }
    await panel.navigate(() => frames);
  }

  async goTypedPath(panel: Panel, text: string): Promise<void> {
    await this.goFrames(panel, await this.resolveDir(text, panel));
  }

  switchDrive(panel: Panel, mountId: string): Promise<void> {
    return switchDrive(this, panel, mountId);
  }

  stopSaving(): void {
    this.saving = false;
  }

  renameTo(panel: Panel, entry: Entry, newName: string): Promise<void> {
    return renameEntry(this, panel, entry, newName);
  }

  pickTagFilter(panel: Panel): Promise<void> {
    return pickTagFilter(this, panel);
  }

  // The gallery's "Refresh the previews" button runs the command of the same name.
  refreshPreviews(): void {
    void this.exec('view.refreshPreviews');
  }

  announce(text: string): void {
    this.liveEl.textContent = text;
  }

  // A click on a picture tile or a play button: the viewer, without moving the cursor.
  preview(panel: Panel, entry: Entry): void {
    this.activate(panel);
    viewEntry(this, panel, entry.name).catch((e: unknown) => this.toast(errorText(e), true));
  }

  async openFile(panel: Panel, entry: Entry): Promise<void> {
    if (await openArchiveEntry(this, panel, entry)) return;
    if (isDesktop() && panel.tab.frames.slice(1).some((f) => !f.vfs.branch)) return openFromArchive(this, panel, entry);
    const vfs = panel.frame.vfs;
    if (typeof vfs.open === 'function') {
      await vfs.open([...panel.frame.path, entry.name]);
      this.toast(translate('Opened {name}', { name: entry.name }));
    } else await viewEntry(this, panel, entry.name);
  }

  contextMenu(panel: Panel, entry: Entry | null, x: number, y: number): void {
    const item = (id: string, disabled = false): PopupItem => {
      const c = this.commands.find((k) => k.id === id);
      return {
        title: c?.title ?? id,
        keys: this.keymap.keysFor(id)[0] ?? '',
        disabled,
        run: () => void this.exec(id),
      };
    };
    const sep: PopupItem = { sep: true };
    const canOpen = typeof panel.frame.vfs.open === 'function';
    const items: PopupItem[] = entry
      ? [
          item('nav.open'),
          item('open.default', entry.isDir || !canOpen),
          item('rename'),
          sep,
          item('copy'),
          item('move'),
          item('copySame'),
          sep,
          item('delete'),
          sep,
          item('props'),
          item('path.copy'),
          sep,
          item('view.refreshPreviews'),
        ]
      : [item('mkdir'), item('newfile'), item('clip.paste', !this.fileClip), sep, item('view.refreshPreviews'), item('refresh')];
    void showPopupMenu(items, x, y);
  }

  restartAutoRefresh(): void {
    const secs = readAutoRefreshSecs();
    if (this.refreshTimer) clearInterval(this.refreshTimer);
    if (!(secs > 0)) return;
    this.refreshTimer = setInterval(() => {
      if (this.refreshing || document.hidden || this.page.modals.blocking() || this.jobs.busy) return;
      if (performance.now() - this.lastInputAt < REFRESH_INPUT_QUIET_MS) return;
      if (this.panels.some((p) => p.loading || p.editing)) return;
      this.refreshing = true;
      const now = performance.now();
      Promise.all(
        this.panels.map(async (p) => {
          if (!autoRefreshes(p.tab.frames)) return false;
          // The wait belongs to the folder that was listed; another folder keeps the usual pace.
          const key = listKeyOf(p.tab.frames);
          const due = this.refreshDue.get(p);
          if (due && due.key === key && due.at > now) return false;
          const t0 = performance.now();
          try {
            return await p.refreshIfChanged();
          } finally {
            const t1 = performance.now();
            this.refreshDue.set(p, { at: t1 + (t1 - t0) * REFRESH_COST_FACTOR, key });
          }
        }),
      )
        .then((changed) => {
          if (changed.some((c) => c)) this.panels.forEach((p) => void p.refreshSpace());
        })
        .finally(() => {
          this.refreshing = false;
        });
    }, secs * 1000);
  }

  // --- commands ---------------------------------------------------------------------

  // The whole table, each command with the action its feature module registered; commands
  // whose tool is built later answer that they are not available yet.
  private buildCommands(): Command[] {
    const windows = /windows/i.test(navigator.userAgent);
    const specs = commandSpecs({ desktop: isDesktop(), windows });
    const actions = collectActions(FEATURES, this, new Set(specs.map((c) => c.id)));
    return specs.map((c) => {
      const title = translate(c.title);
      return {
        id: c.id,
        title,
        menu: c.menu,
        keys: c.keys,
        run: actions[c.id] ?? (() => this.toast(translate('{title} is not available yet.', { title }), true)),
      };
    });
  }

  async refreshBoth(): Promise<void> {
    await Promise.all(this.panels.map((p) => p.refresh().catch(() => {})));
    await Promise.all(this.panels.map((p) => p.refreshSpace()));
  }

  private buildPage(): void {
    const lang = languageInfo();
    const menuBar = makeElement(
      'div',
      { cls: 'topmenu', attrs: { role: 'menubar' } },
      ...MENU_NAMES.map((name, i) =>
        makeElement('button', {
          cls: 'menu-title',
          text: translate(name),
          attrs: { type: 'button' },
          on: {
            mousedown: (e) => {
              e.preventDefault();
              void this.openMenu(i);
            },
          },
        }),
      ),
    );
    const noFocus = { mousedown: (e: Event) => e.preventDefault() };
    this.pics = new PictureControls({
      zoom: this.page.zoom,
      exec: (id) => void this.exec(id),
      relayout: () => this.panels.forEach((p) => p.relayout()),
      galleryShown: () => this.panels.length === 2 && this.active.viewMode === 'thumbs',
    });
    const top = makeElement(
      'header',
      { cls: 'topbar' },
      makeElement(
        'div',
        { cls: 'brand' },
        makeElement('img', { cls: 'brand-mark', attrs: { src: './icon.svg', alt: '', width: 22, height: 22 } }),
        makeElement('span', { cls: 'brand-name', text: 'Quorvantile' }),
      ),
      menuBar,
      makeElement('div', { cls: 'gap' }),
      makeElement('span', {
        cls: 'skin-label',
        text: skinLabelText(this.page.skins),
        attrs: {
          title: isDesktop()
            ? translate('Desktop app: all drives of this computer')
            : translate('Browser mode: sandbox and attached folders only'),
        },
      }),
      this.pics.sizeBox,
      this.pics.galleryButton,
      this.pics.zoomBox,
      makeElement(
        'button',
        {
          cls: 'top-btn lang-btn',
          attrs: { type: 'button', title: `${translate('Language')} (Ctrl+Shift+L)` }, // lint-allow-text: a key name
          on: { ...noFocus, click: () => void this.exec('lang') },
        },
        makeElement('span', { cls: 'flag-wrap', html: languageFlags[lang.code]! }),
        makeElement('span', { cls: 'btn-text', text: lang.native }),
      ),
      guideButton(() => void this.exec('guide')),
      makeElement('button', {
        cls: 'top-btn info-btn',
        text: 'i',
        attrs: { type: 'button', title: translate('About Quorvantile') },
        on: { ...noFocus, click: () => void this.exec('about') },
      }),
      themeButton(this.page.skins, () => void this.exec('theme.toggle')),
    );
    const main = makeElement('main', { cls: 'panels' }, ...this.panels.map((p) => p.el));
    this.toastEl = makeElement('div', { cls: 'toast', attrs: { role: 'status' } });
    this.liveEl = makeElement('div', { cls: 'sr-live', attrs: { 'aria-live': 'polite' } });
    const fkeys = makeElement(
      'nav',
      { cls: 'fkeys' },
      ...this.functionKeys().map(([key, label, id]) =>
        makeElement(
          'button',
          { cls: 'fkey', attrs: { type: 'button', 'data-cmd': id }, on: { ...noFocus, click: () => void this.exec(id) } },
          makeElement('b', { text: key }),
          makeElement('span', { text: label }),
        ),
      ),
    );
    const bottom = makeElement('footer', { cls: 'bottom' }, this.toastEl, this.liveEl, this.cmdline.el, fkeys);
    this.root.replaceChildren(top, main, bottom);
  }

  private functionKeys(): [string, string, string][] {
    return functionKeyBar(/windows/i.test(navigator.userAgent)).map(([key, label, id]) => [key, translate(label), id]);
  }

  toast(text: string, error = false): void {
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastEl.textContent = text;
    this.toastEl.classList.toggle('error', error);
    this.toastEl.classList.add('show');
    this.liveEl.textContent = text;
    this.toastTimer = setTimeout(() => this.toastEl.classList.remove('show'), error ? ERROR_TOAST_MS : INFO_TOAST_MS);
  }

  async exec(id: string, key?: string): Promise<void> {
    const cmd = this.commands.find((c) => c.id === id);
    // An id the table does not hold (a command of another platform) does nothing.
    if (!cmd) return;
    try {
      await cmd.run(key);
    } catch (e) {
      if (!isCancel(e)) this.toast(errorText(e), true);
    }
  }

  // A paste on the page (not in a field or a dialog) puts the first line of its text into the line.
  private onPaste(e: ClipboardEvent): void {
    if (this.page.modals.blocking() || this.jobs.busy) return;
    const t = e.target as HTMLElement | null;
    if (t && t.closest('input, textarea, select, [contenteditable="true"]')) return;
    // With files on the in-app clipboard and an empty line, Ctrl+V pastes the files only.
    if (this.fileClip && !this.cmdline.text) return;
    const text = e.clipboardData?.getData('text/plain') ?? '';
    if (!text) return;
    e.preventDefault();
    const first = text.split(/\r?\n|\r/)[0] ?? '';
    if (first) this.cmdline.line.insert(first);
    this.cmdline.pastedByKey = true;
    this.lineChanged();
  }

  // Types a character into the quick filter, the type-ahead text or the line.
  private typeChar(ch: string): void {
    const p = this.active;
    if (this.cmdline.filterMode) p.setFilter(p.tab.filter + ch);
    else if (this.typeAhead) p.quickChar(ch);
    else this.cmdline.line.insert(ch);
    this.lineChanged();
  }

  // The line's editing keys; true when the key was one of them.
  private editLineKey(e: KeyboardEvent): boolean {
    const altGr = e.getModifierState?.('AltGraph') === true;
    if (e.altKey && !altGr) return false;
    const l = this.cmdline.line;
    const word = e.ctrlKey || e.metaKey;
    switch (e.key) {
      case 'ArrowLeft':
        l.set(l.text, word ? l.wordStart() : l.pos - 1);
        break;
      case 'ArrowRight':
        l.set(l.text, word ? l.wordEnd() : l.pos + 1);
        break;
      case 'Home':
        l.set(l.text, 0);
        break;
      case 'End':
        l.set(l.text);
        break;
      case 'Backspace':
        l.backspace();
        break;
      case 'Delete':
        l.del();
        break;
      default:
        return false;
    }
    this.lineChanged();
    return true;
  }

  private handleKey(e: KeyboardEvent): void {
    // An open popup menu takes its own five keys before this handler sees them.
    if (this.page.modals.blocking()) return;
    // While a job holds the page only Esc (cancel) and F2 (to the background) act.
    if (this.jobs.busy) {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') this.jobs.cancelNewest();
      else if (e.key === 'F2') this.jobs.backgroundNewest();
      return;
    }
    const t = e.target as HTMLElement | null;
    if (t && t.closest('input, textarea, select, [contenteditable="true"]')) return;
    // While the active panel's Loader shows only Tab acts; Esc cancels the loading. Keys
    // typed during a listing too quick for the overlay still reach the new place.
    const loader = this.active.loader;
    if (loader.running && e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      loader.cancel();
      return;
    }
    if (loader.shown && e.key !== 'Tab' && !['Shift', 'Control', 'Alt', 'Meta', 'AltGraph'].includes(e.key)) {
      e.preventDefault();
      e.stopPropagation();
      return;
    }
    const hasText = this.cmdline.text !== '';
    const mode = this.typeAhead || this.cmdline.filterMode;
    const stop = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    if (hasText && !mode && this.editLineKey(e)) return stop();
    const ch = typedChar(e);
    if ((hasText || mode) && ch !== null) {
      stop();
      this.typeChar(ch);
      return;
    }
    const name = keyName(e);
    if (!name) return;
    const id = this.keymap.commandFor(name);
    if (id) {
      if ((hasText || mode) && !LIVE_COMMANDS.has(id)) return stop();
      // The paste event carries the clipboard's text, so Ctrl+V keeps its default.
      if (id !== 'clip.paste') e.preventDefault();
      e.stopPropagation();
      void this.exec(id, name);
      return;
    }
    if (ch !== null) {
      stop();
      this.typeChar(ch);
      return;
    }
    if (/^(?:.*\+)?F\d+$/.test(name)) e.preventDefault();
  }

  async openMenu(start: number): Promise<void> {
    type Item = MenuItem & { id: string };
    const menus = MENU_NAMES.map((name) => ({
      name: translate(name),
      items: this.commands
        .filter((c) => c.menu === name)
        .map((c): Item => ({ id: c.id, title: c.title, keys: this.keymap.keysFor(c.id).slice(0, 2).join(' / ') })),
    }));
    const chosen = await showMenuOverlay(menus, start);
    if (chosen) await this.exec(chosen.id);
  }

}
