// The application object of one window: builds the page, owns the command table and
// the key map, and runs every user action through `exec`.
import { appInfo, callBackend, errorText, isCancel, isDesktop } from '../bridge/bridge';
import { askConfirm, askForm, askText, dialogOpen, pickFromList, showMessage, validName } from '../bridge/dialog';
import { makeElement } from '../bridge/dom';
import { currentLanguage, languageFlags, languageInfo, languageList, setLanguage, textKey, translate } from '../bridge/i18n';
import { KeyMap, keyName, type KeyTable } from '../bridge/keys';
import { menuOverlayOpen, showMenuOverlay, showPopupMenu, type MenuItem, type PopupItem } from '../bridge/menus';
import { clampAutoRefresh, cleanWorkspaces, readAutoRefreshSecs, readSetting, resetSettings, writeSetting, type Workspace } from '../bridge/settings';
import { formatDate } from '../bridge/format';
import { DriveFs } from '../vfs/drive';
import { MemoryFs } from '../vfs/memory';
import {
  type Vfs,
  homeLocation,
  loadMountList,
  mountList,
  mountOfVfs,
  mountTitle,
  registerFactories,
  resolveMount,
  startMount,
  vfsForMount,
  type Path,
} from '../vfs/vfs';
import { commandSpecs } from './commands';
import { legacySession, usableLayout, type SessionLayout, type SideRecord } from './layout';
import { listKeyOf, type Entry } from './model';
import { JobRunner } from '../jobs/runner';
import { Panel, metaColumnsShown, newTabState, setMetaColumns, type PanelHost } from './panel';
import { askCustomColumns } from './columns_form';
import { editFolderViews } from './folder_views_ui';
import { leafOf } from './listrules';
import { readMetaCols } from './views';
import { seedSandbox } from './seed';
import { folderSize } from './sizes';
import { currentZoom, restoreZoom, setZoom, zoomIn, zoomOut } from './zoom';

registerFactories({
  drive: (m) => new DriveFs(m.letter),
  sandbox: (m) => {
    const fs = new MemoryFs('sandbox', `${mountTitle(m)} (${translate('memory')})`);
    seedSandbox(fs);
    return fs;
  },
});

export interface Command {
  id: string;
  title: string;
  menu: string | null;
  keys: string[];
  run: () => unknown;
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
    Promise.all([...urls].map((u) => fetch(u, { cache: 'no-cache' }).catch(() => null))).then(() => {
      document.documentElement.dataset['offlineReady'] = 'yes';
    });
  };
  if (sw.controller) warm();
  else sw.addEventListener('controllerchange', warm, { once: true });
}

// See refreshDue.
const REFRESH_KEY_QUIET_MS = 1000;
const REFRESH_COST_FACTOR = 9;

export class App implements PanelHost {
  readonly root: HTMLElement;
  commands: Command[] = [];
  keymap!: KeyMap;
  panels: Panel[] = [];
  readonly jobs = new JobRunner();
  typeAhead = false;
  activeIndex = 0;
  hidden = readSetting<boolean>('showHidden', false) === true;
  private toastEl!: HTMLElement;
  private liveEl!: HTMLElement;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private refreshTimer: ReturnType<typeof setInterval> | null = null;
  private refreshing = false;
  private onKeyDown = (e: KeyboardEvent) => {
    this.lastKeyAt = performance.now();
    this.handleKey(e);
  };
  // The automatic refresh lists a whole folder each time: 100,000 entries take the page half a
  // second, which would freeze the list every two seconds. So a panel is listed again only
  // after nine times its last listing's cost has passed, and no tick runs while keys are pressed.
  private lastKeyAt = -Infinity;
  private refreshDue = new WeakMap<Panel, { at: number; key: string }>();

  constructor(root: HTMLElement) {
    this.root = root;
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
    await restoreZoom();
    window.addEventListener(
      'wheel',
      (e) => {
        if (!e.ctrlKey) return;
        e.preventDefault();
        void setZoom(e.deltaY < 0 ? zoomIn(currentZoom()) : zoomOut(currentZoom()));
      },
      { passive: false },
    );
    this.commands = this.buildCommands();
    this.keymap = new KeyMap(
      Object.fromEntries(this.commands.map((c) => [c.id, c.keys])) as KeyTable,
      readSetting<KeyTable>('keymap', {}),
    );
    setMetaColumns(readMetaCols(readSetting<unknown>('columns', [])));
    this.panels = [new Panel('left', this), new Panel('right', this)];
    this.buildPage();
    document.addEventListener('keydown', this.onKeyDown, true);
    document.addEventListener('contextmenu', (e) => {
      const t = e.target as HTMLElement;
      if (!t.closest('input, textarea, select, [contenteditable="true"]')) e.preventDefault();
    });
    window.addEventListener('beforeunload', () => this.saveLayout());
    window.addEventListener('resize', () => this.panels.forEach((p) => p.relayout()));

    await loadMountList();
    const first = !readSetting<boolean>('seeded', false);
    writeSetting('seeded', true);
    const start = startMount();
    if (!start) throw new Error(translate('No drives are available.'));
    const startVfs = vfsForMount(start);
    const home = homeLocation();
    const startPath = home && home.mountId === start.id ? home.path : [];
    const failure = await this.restoreSession(startVfs, startPath);
    this.activate(this.panels[0]!);
    this.startAutoRefresh();
    this.root.focus();
    if (failure !== null) this.toast(failure, true);
    else if (first)
      this.toast(translate('Welcome to Quorvantile! F1 = help, F9 = menu, Alt+F1 = drives, type D: or cd to move around.'));
    if (!isDesktop() && location.protocol !== 'file:' && 'serviceWorker' in navigator)
      navigator.serviceWorker.register('./sw.js').then(warmOfflineCopy, () => {});
  }

  stop(): void {
    document.removeEventListener('keydown', this.onKeyDown, true);
    if (this.refreshTimer) clearInterval(this.refreshTimer);
  }

  // --- layout and session ---------------------------------------------------------

  // The text of a failed start listing, or null.
  private async restoreSession(startVfs: Vfs, startPath: Path): Promise<string | null> {
    const stored = readSetting<unknown>('session', undefined);
    const layout = stored === undefined || stored === null ? legacySession(readSetting<unknown>('panels', {})) : (stored as SessionLayout);
    const r = await this.applySession(layout, { vfs: startVfs, path: startPath });
    return r.failure;
  }

  // Lays a saved layout over the panels; a side with no usable tab takes the start folder
  // when one is given, else keeps what it has.
  async applySession(
    layout: SessionLayout | null,
    start?: { vfs: Vfs; path: Path },
  ): Promise<{ restored: boolean; failure: string | null }> {
    let failure: string | null = null;
    let restored = false;
    for (const panel of this.panels) {
      const side: SideRecord | undefined = layout?.[panel.side];
      const tabs = (Array.isArray(side?.tabs) ? side!.tabs : []).flatMap((t) => {
        const vfs = t?.frame && typeof t.frame.mount === 'string' ? resolveMount(t.frame.mount) : null;
        if (!vfs || !Array.isArray(t.frame.path)) return [];
        const tab = newTabState([{ vfs, path: t.frame.path.filter((p) => typeof p === 'string'), title: '' }], t.sortKey ?? 'name', t.asc !== false);
        tab.cursor = typeof t.cursor === 'number' ? t.cursor : 0;
        tab.locked = t.locked === true;
        tab.color = typeof t.color === 'string' ? t.color : '';
        return [tab];
      });
      if (tabs.length) {
        restored = true;
        panel.tabs = tabs;
        panel.ti = Math.min(Math.max(0, side?.active ?? 0), tabs.length - 1);
        const cursor = panel.tab.cursor;
        await panel.reload().catch(() => panel.draw());
        panel.setCursor(cursor);
      } else if (start) {
        panel.tabs = [newTabState([{ vfs: start.vfs, path: [...start.path], title: '' }])];
        panel.ti = 0;
        await panel.reload().catch((e: unknown) => {
          failure ??= errorText(e);
          panel.draw();
        });
      } else {
        await panel.reload().catch(() => panel.draw());
      }
    }
    if (restored) this.saveLayout();
    return { restored, failure };
  }

  private workspaces(): Workspace[] {
    return cleanWorkspaces(readSetting<unknown>('workspaces', []), (l) => usableLayout(l) !== null);
  }

  private async workspaceSave(): Promise<void> {
    const left = this.panels[0]!;
    const f = left.frame;
    const proposed = f.path[f.path.length - 1] ?? f.vfs.label;
    const typed = await askText(translate('Save workspace'), translate('Name of this layout:'), proposed, { ok: translate('Save') });
    const name = typed?.trim();
    if (!name) return;
    const list = this.workspaces();
    if (list.some((w) => w.name === name)) {
      const yes = await askConfirm(
        translate('Save workspace'),
        translate('A workspace named "{name}" is already saved. Replace it?', { name }),
        translate('Replace'),
        true,
      );
      if (!yes) return;
    }
    const next = [{ name, at: Date.now(), layout: this.currentLayout() }, ...list.filter((w) => w.name !== name)];
    writeSetting('workspaces', next.sort((a, b) => b.at - a.at));
    this.toast(translate('Workspace "{name}" saved.', { name }));
  }

  private async workspaceOpen(): Promise<void> {
    const list = this.workspaces();
    if (!list.length) {
      this.toast(translate('No workspace saved yet. Use Show > Save workspace.'));
      return;
    }
    const DELETE = -1;
    const pick = await pickFromList<number>(
      translate('Open workspace'),
      [
        ...list.map((w, i) => ({ label: w.name, hint: formatDate(w.at), value: i })),
        { label: translate('Delete a workspace...'), value: DELETE },
      ],
      { help: translate('Enter opens the layout in both panels.') },
    );
    if (pick === null) return;
    if (pick === DELETE) return this.workspaceDelete();
    const w = list[pick]!;
    const r = await this.applySession(usableLayout(w.layout));
    if (r.restored) this.toast(translate('Workspace "{name}" opened.', { name: w.name }));
    else this.toast(translate('The folders of "{name}" are not available any more.', { name: w.name }), true);
  }

  private async workspaceDelete(): Promise<void> {
    const list = this.workspaces();
    const i = await pickFromList<number>(
      translate('Delete a workspace'),
      list.map((w, k) => ({ label: w.name, hint: formatDate(w.at), value: k })),
    );
    if (i === null) return;
    const gone = list[i]!;
    writeSetting('workspaces', list.filter((_, k) => k !== i));
    this.toast(translate('Workspace "{name}" deleted.', { name: gone.name }));
  }

  currentLayout(): SessionLayout {
    const side = (p: Panel): SideRecord => ({
      tabs: p.tabs.flatMap((t) => {
        const f = t.frames[0]!;
        const m = mountOfVfs(f.vfs);
        if (!m) return [];
        return [{ frame: { mount: m.id, path: [...f.path] }, sortKey: t.sortKey, asc: t.asc, cursor: t.cursor, locked: t.locked, color: t.color }];
      }),
      active: p.ti,
    });
    return { left: side(this.panels[0]!), right: side(this.panels[1]!) };
  }

  saveLayout(): void {
    if (this.panels.length === 2 && this.panels.every((p) => p.tabs.length)) writeSetting('session', this.currentLayout());
  }

  // --- PanelHost ------------------------------------------------------------------

  showHidden(): boolean {
    return this.hidden;
  }

  activate(panel: Panel): void {
    if (panel !== this.active) this.active.quickClear();
    this.activeIndex = this.panels.indexOf(panel);
    this.panels.forEach((p) => p.setActive(p === panel));
  }

  changed(): void {
    this.saveLayout();
  }

  // The gallery's "Refresh the previews" button runs the command of the same name.
  refreshPreviews(): void {
    void this.exec('view.refreshPreviews');
  }

  announce(text: string): void {
    this.liveEl.textContent = text;
  }

  // A click on a picture tile opens the picture in the viewer, which this build lacks yet.
  preview(_panel: Panel, _entry: Entry): void {
    this.toast(translate('The viewer is not available yet.'), true);
  }

  async openFile(panel: Panel, entry: Entry): Promise<void> {
    const vfs = panel.frame.vfs;
    if (typeof vfs.open === 'function') {
      await vfs.open([...panel.frame.path, entry.name]);
      this.toast(translate('Opened {name}', { name: entry.name }));
    } else this.toast(translate('The viewer is not available yet.'), true);
  }

  // Renames an entry of a panel's folder to a new name (a folder part of a branch-view
  // name included) as a small modal job; the cursor follows the new name.
  async renameTo(panel: Panel, entry: Entry, newName: string): Promise<void> {
    const folder = entry.name.slice(0, entry.name.length - leafOf(entry.name).length);
    const leaf = (newName.startsWith(folder) ? newName.slice(folder.length) : leafOf(newName)).trim();
    if (!leaf || leaf === leafOf(entry.name)) {
      panel.redrawRows();
      return;
    }
    const complaint = validName(leaf);
    if (complaint) {
      this.toast(complaint, true);
      panel.redrawRows();
      return;
    }
    const target = folder + leaf;
    const f = panel.frame;
    const from = [...f.path, ...entry.name.split('/')];
    const to = [...f.path, ...target.split('/')];
    const caseOnly = target.toLowerCase() === entry.name.toLowerCase();
    try {
      // The system's rename replaces an existing file without a word, so a taken name is
      // refused here first. A change of letter case only is asked of the file system by
      // name (where case does not count, the entry itself answers to the new name).
      const taken = panel.tab.raw.some((e) => e.name === target) || (!caseOnly && (await f.vfs.stat(to)) !== null);
      if (taken) {
        this.toast(translate('"{name}" already exists.', { name: leaf }), true);
        panel.redrawRows();
        return;
      }
      const done = await this.jobs.runOp(textKey('Renaming'), () => f.vfs.rename(from, to));
      if (!done) {
        const exists = !caseOnly && (await f.vfs.stat(to).catch(() => null)) !== null;
        this.toast(exists ? translate('Already exists') : translate('This item cannot be renamed in place.'), true);
        panel.redrawRows();
        return;
      }
    } catch (e) {
      if (!isCancel(e)) this.toast(errorText(e), true);
      panel.redrawRows();
      return;
    }
    await Promise.all([panel.reload(target).catch(() => {}), ...this.panels.filter((q) => q !== panel).map((q) => q.reload().catch(() => {}))]);
  }

  // F2: in place where the view draws the name, else asked in a prompt.
  private async renameCommand(): Promise<void> {
    const p = this.active;
    const e = p.current();
    if (!e) return;
    if (p.startRename()) return;
    const leaf = leafOf(e.name);
    const typed = await askText(translate('Rename'), translate('Rename "{name}" to:', { name: leaf }), leaf, {
      ok: translate('Rename'),
      select: 'base',
    });
    if (typed === null) return;
    await this.renameTo(p, e, e.name.slice(0, e.name.length - leaf.length) + typed);
  }

  private async customColumns(): Promise<void> {
    const cols = await askCustomColumns(metaColumnsShown());
    if (!cols) return;
    setMetaColumns(cols);
    writeSetting('columns', cols);
    this.panels.forEach((p) => p.draw());
    await this.refreshBoth();
  }

  // The tag filter's picker: every tag in use, and a first line that clears the filter.
  async pickTagFilter(panel: Panel = this.active): Promise<void> {
    let tags: string[] = [];
    if (isDesktop()) {
      try {
        const all = await callBackend('tags_all', {});
        if (Array.isArray(all)) tags = all.filter((t): t is string => typeof t === 'string');
      } catch {
        tags = [];
      }
    }
    if (!tags.length) {
      this.toast(translate('No tags yet. Mark some files and use Files > Tags...'), true);
      return;
    }
    const cur = panel.tab.tagFilter;
    const CLEAR = '\u0000';
    const pick = await pickFromList<string>(
      translate('Filter by tag'),
      [
        { label: translate('Show all (no tag filter)'), value: CLEAR },
        ...tags.map((t) => ({ label: t, value: t, ...(t === cur ? { hint: translate('current') } : {}) })),
      ],
      { placeholder: translate('Type to filter...'), start: cur ? Math.max(0, tags.indexOf(cur) + 1) : 0 },
    );
    if (pick === null) return;
    await panel.setTagFilter(pick === CLEAR ? '' : pick);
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
      : [item('mkdir'), item('newfile'), item('clip.paste', true), sep, item('view.refreshPreviews'), item('refresh')];
    void showPopupMenu(items, x, y);
  }

  private async configRefresh(): Promise<void> {
    const v = await askForm(
      translate('Refresh the panels'),
      translate(
        'Quorvantile lists the two folders again at this interval, so files changed by another program appear by themselves. 0 turns the refresh off.',
      ),
      [{ name: 'secs', label: translate('Every (seconds):'), type: 'number', value: readAutoRefreshSecs() }],
    );
    if (!v) return;
    const raw = Number(v['secs']);
    const n = clampAutoRefresh(Number.isFinite(raw) ? raw : 0);
    writeSetting('autoRefreshSecs', n);
    this.startAutoRefresh();
    this.toast(
      n > 0
        ? translate('The panels refresh every {n} seconds.', { n })
        : translate('The panels no longer refresh by themselves. Press Ctrl+R to list a folder again.'),
    );
  }

  private startAutoRefresh(): void {
    const secs = readAutoRefreshSecs();
    if (this.refreshTimer) clearInterval(this.refreshTimer);
    if (!(secs > 0)) return;
    this.refreshTimer = setInterval(() => {
      if (this.refreshing || document.hidden || dialogOpen() || menuOverlayOpen() || this.jobs.busy) return;
      if (performance.now() - this.lastKeyAt < REFRESH_KEY_QUIET_MS) return;
      this.refreshing = true;
      const now = performance.now();
      Promise.all(
        this.panels.map(async (p) => {
          if (p.frame.vfs.remote) return false;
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
      ).finally(() => {
        this.refreshing = false;
      });
    }, secs * 1000);
  }

  // --- commands ---------------------------------------------------------------------

  // The whole table; commands whose tool is built later answer that they are not
  // available yet.
  private buildCommands(): Command[] {
    const a = () => this.active;
    const rtl = () => document.documentElement.dir === 'rtl';
    const actions: Record<string, () => unknown> = {
      help: () => this.showHelp(),
      refresh: () => this.refreshBoth(),
      'app.palette': () => this.palette(true),
      palette: () => this.palette(false),
      'select.toggle': () => a().toggleAtCursor(1),
      'select.space': () => this.markAndMeasure(),
      'select.group': () => this.selectGroup(true),
      'select.ungroup': () => this.selectGroup(false),
      'select.invert': () => a().invert(),
      'select.all': () => a().selectAll(false),
      'select.files': () => a().selectAll(true),
      'select.none': () => a().selectNone(),
      'select.ext': () => a().selectSameExt(true),
      'cursor.selUp': () => a().toggleAtCursor(-1),
      'cursor.selDown': () => a().toggleAtCursor(1),
      'select.toEnd': () => a().markTo(true),
      'select.toHome': () => a().markTo(false),
      'nav.back': () => a().histMove(-1),
      'nav.forward': () => a().histMove(1),
      'nav.up': () => a().up(),
      'nav.root': () => a().root(),
      'nav.open': () => a().enter(a().tab.entries[a().tab.cursor]),
      'drive.left': () => this.pickDrive(this.panels[0]!),
      'drive.right': () => this.pickDrive(this.panels[1]!),
      'panel.switch': () => this.activate(this.other),
      // In the gallery Left and Right walk the grid the way it is drawn (right to left in
      // such languages); elsewhere they leave and enter folders.
      'panel.left': () => (a().viewMode === 'thumbs' ? a().moveBy(rtl() ? 1 : -1, 0) : a().up()),
      'panel.right': () => {
        if (a().viewMode === 'thumbs') return a().moveBy(rtl() ? -1 : 1, 0);
        const e = a().tab.entries[a().tab.cursor];
        return e && e.isDir && !e.up ? a().enter(e) : undefined;
      },
      'panel.swap': () => this.swapPanels(),
      esc: () => this.escape(),
      'filter.quick': () => this.quickFilter(),
      menu: () => this.openMenu(0),
      'cursor.up': () => a().moveBy(0, -1),
      'cursor.down': () => a().moveBy(0, 1),
      'cursor.pageUp': () => a().movePage(-1),
      'cursor.pageDown': () => a().movePage(1),
      'cursor.home': () => a().setCursor(0),
      'cursor.end': () => a().setCursor(a().tab.entries.length - 1),
      'sort.name': () => a().sortBy('name'),
      'sort.ext': () => a().sortBy('ext'),
      'sort.date': () => a().sortBy('mtime'),
      'sort.size': () => a().sortBy('size'),
      'view.hidden': () => this.toggleHidden(),
      'view.thumbs': () => a().toggleView(),
      'view.columns': () => a().toggleColumns(),
      'view.customColumns': () => this.customColumns(),
      'view.folders': () => editFolderViews({ toast: (t, e) => this.toast(t, e), relist: () => this.refreshBoth() }),
      rename: () => this.renameCommand(),
      'filter.tag': () => this.pickTagFilter(),
      'tab.new': () => a().newTab(),
      'tab.close': () => a().closeTab(),
      'tab.next': () => a().switchTab(1),
      'tab.prev': () => a().switchTab(-1),
      'tab.reopen': () => a().reopenTab(),
      'tab.lock': () => {
        a().tab.locked = !a().tab.locked;
        a().draw();
        this.changed();
        this.toast(a().tab.locked ? translate('This tab is locked: it stays on its folder.') : translate('The tab is unlocked.'));
      },
      'quick.toggle': () => {
        this.typeAhead = !this.typeAhead;
        if (!this.typeAhead) a().quickClear();
        this.toast(this.typeAhead ? translate('Type to jump to a name; Esc ends.') : translate('Type-ahead off.'));
      },
      lang: () => this.pickLanguage(),
      'config.refresh': () => this.configRefresh(),
      'ws.save': () => this.workspaceSave(),
      'ws.open': () => this.workspaceOpen(),
      'zoom.in': () => setZoom(zoomIn(currentZoom())),
      'zoom.out': () => setZoom(zoomOut(currentZoom())),
      'zoom.reset': () => setZoom(1),
      'settings.reset': () => this.resetAll(),
      about: () => this.showAbout(),
    };
    const windows = /windows/i.test(navigator.userAgent);
    return commandSpecs({ desktop: isDesktop(), windows }).map((c) => {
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

  private swapPanels(): Promise<unknown> {
    const [l, r] = this.panels as [Panel, Panel];
    [l.tabs, r.tabs] = [r.tabs, l.tabs];
    [l.ti, r.ti] = [r.ti, l.ti];
    return Promise.all([l.reload().catch(() => l.draw()), r.reload().catch(() => r.draw())]).then(() => this.changed());
  }

  // Space: flip the mark; a folder that is now marked gets its size measured.
  private async markAndMeasure(): Promise<void> {
    const p = this.active;
    const e = p.current();
    p.toggleAtCursor(1);
    if (!e || !e.isDir || !p.tab.sel.has(e.name)) return;
    const f = p.frame;
    const total = await folderSize(f.vfs, [...f.path, e.name]);
    p.setDirSize(e.name, total.size);
  }

  private async refreshBoth(): Promise<void> {
    await Promise.all(this.panels.map((p) => p.reload().catch(() => {})));
  }

  private escape(): void {
    const p = this.active;
    if (this.typeAhead || p.tab.quick) {
      this.typeAhead = false;
      p.quickClear();
    } else if (p.tab.filter) p.setFilter('');
    else if (p.tab.tagFilter) void p.setTagFilter('');
    else p.selectNone();
  }

  private async toggleHidden(): Promise<void> {
    this.hidden = !this.hidden;
    writeSetting('showHidden', this.hidden);
    await this.refreshBoth();
    this.toast(this.hidden ? translate('Hidden files shown.') : translate('Hidden files hidden.'));
  }

  private async quickFilter(): Promise<void> {
    const p = this.active;
    const text = await askText(translate('Quick filter'), translate('Show names containing (; separates, * and ? are wildcards):'), p.tab.filter);
    if (text !== null) p.setFilter(text.trim());
  }

  private async selectGroup(on: boolean): Promise<void> {
    const text = on
      ? await askText(translate('Select group'), translate('Pattern (e.g. *.jpg; img??.png):'), '*', { ok: translate('Select') })
      : await askText(translate('Unselect group'), translate('Pattern:'), '*', { ok: translate('Unselect') });
    if (text !== null) this.active.selectPattern(text, on);
  }

  private async pickDrive(panel: Panel): Promise<void> {
    const list = mountList();
    const cur = mountOfVfs(panel.tab.frames[0]!.vfs);
    const id = await pickFromList(
      translate('Drives (Alt+F1 / Alt+F2)'),
      list.map((m) => ({ label: mountTitle(m), hint: m.type ?? m.kind, value: m.id })),
      { noFilter: true, start: Math.max(0, list.findIndex((m) => m.id === cur?.id)) },
    );
    if (!id) return;
    const vfs = resolveMount(id);
    if (!vfs) {
      this.toast(translate('That drive is not available any more.'), true);
      return;
    }
    this.activate(panel);
    await panel.goMount(vfs, []);
  }

  private async palette(withMenus: boolean): Promise<void> {
    const keys = (id: string) => this.keymap.keysFor(id);
    const items = withMenus
      ? this.commands.map((c) => ({
          label: c.title,
          hint: c.menu ? translate(c.menu) + (keys(c.id)[0] ? `  ·  ${keys(c.id)[0]}` : '') : (keys(c.id)[0] ?? ''),
          value: c.id,
        }))
      : this.commands.map((c) => ({ label: c.title, hint: keys(c.id).slice(0, 2).join(' / ') || c.id, value: c.id }));
    const id = await pickFromList(withMenus ? translate('Commands') : translate('Command palette'), items, {
      placeholder: translate('Type a command...'),
      ...(withMenus ? { help: translate('Every command of the menus, and the folders of the hotlist.') } : {}),
    });
    if (id) await this.exec(id);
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
        text: isDesktop() ? translate('Desktop') : translate('browser sandbox'),
        attrs: {
          title: isDesktop()
            ? translate('Desktop app: all drives of this computer')
            : translate('Browser mode: sandbox and attached folders only'),
        },
      }),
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
      makeElement('button', {
        cls: 'top-btn info-btn',
        text: 'i',
        attrs: { type: 'button', title: translate('About Quorvantile') },
        on: { ...noFocus, click: () => void this.exec('about') },
      }),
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
    const bottom = makeElement('footer', { cls: 'bottom' }, this.toastEl, this.liveEl, fkeys);
    this.root.replaceChildren(top, main, bottom);
  }

  private functionKeys(): [string, string, string][] {
    return [
      ['F1', translate('Help'), 'help'],
      ['F2', translate('Rename'), 'rename'],
      ['F3', translate('Edit'), 'edit'],
      ['F4', translate('Ext. edit'), 'edit.external'],
      ['F5', translate('Copy'), 'copy'],
      ['F6', translate('Move'), 'move'],
      ['F7', translate('New folder'), 'mkdir'],
      ['F8', translate('Delete'), 'delete'],
      ['F9', translate('Menu'), 'menu'],
      ['F10', translate('Skins'), 'skin'],
      ['F11', translate('Terminal'), 'sys.terminal'],
      ['F12', translate('Root shell'), 'sys.rootShell'],
    ];
  }

  toast(text: string, error = false): void {
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastEl.textContent = text;
    this.toastEl.classList.toggle('error', error);
    this.toastEl.classList.add('show');
    this.liveEl.textContent = text;
    this.toastTimer = setTimeout(() => this.toastEl.classList.remove('show'), error ? ERROR_TOAST_MS : INFO_TOAST_MS);
  }

  async exec(id: string): Promise<void> {
    const cmd = this.commands.find((c) => c.id === id);
    if (!cmd) {
      this.toast(translate('This command is not available yet.'), true);
      return;
    }
    try {
      await cmd.run();
    } catch (e) {
      if (!isCancel(e)) this.toast(errorText(e), true);
    }
  }

  private handleKey(e: KeyboardEvent): void {
    // An open popup menu takes its own five keys before this handler sees them.
    if (dialogOpen() || menuOverlayOpen()) return;
    // While a job holds the page only Esc (cancel) and F2 (to the background) act.
    if (this.jobs.busy) {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === 'Escape') this.jobs.cancelNewest();
      else if (e.key === 'F2') this.jobs.backgroundNewest();
      return;
    }
    const t = e.target as HTMLElement | null;
    if (t && t.closest('input, textarea, select')) return;
    const name = keyName(e);
    if (!name) return;
    // In type-ahead a typed character (no Ctrl or Alt) goes to the search text.
    if (this.typeAhead && !name.includes('+') && ([...name].length === 1 || name === 'Space' || name === 'Backspace')) {
      e.preventDefault();
      e.stopPropagation();
      if (name === 'Backspace') this.active.quickBack();
      else this.active.quickChar(name === 'Space' ? ' ' : name);
      return;
    }
    const id = this.keymap.commandFor(name);
    if (!id) return;
    e.preventDefault();
    e.stopPropagation();
    void this.exec(id);
  }

  private async openMenu(start: number): Promise<void> {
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

  private showHelp(): Promise<unknown> {
    const lines = this.commands.map((c) => `${this.keymap.keysFor(c.id).join(', ') || '-'}   ${c.title}`);
    return showMessage(translate('Keyboard shortcuts'), lines);
  }

  private showAbout(): Promise<unknown> {
    const version = appInfo()?.version ?? '2.1';
    return showMessage(translate('About Quorvantile'), [
      `Quorvantile ${version}`,
      translate('Keyboard-first two-panel file manager'),
    ]);
  }

  private async pickLanguage(): Promise<void> {
    const cur = currentLanguage();
    const code = await pickFromList(
      translate('Language'),
      languageList.map((l) => ({ label: l.native, hint: l.name, icon: languageFlags[l.code]!, value: l.code })),
      { start: languageList.findIndex((l) => l.code === cur) },
    );
    if (code) {
      this.saveLayout();
      setLanguage(code);
    }
  }

  private async resetAll(): Promise<void> {
    const yes = await askConfirm(
      translate('Reset settings'),
      translate('Reset skin, shortcuts, hotlist and remembered folders? Your files are not touched.'),
      translate('Reset'),
      true,
    );
    if (!yes) return;
    resetSettings();
    window.removeEventListener('beforeunload', () => this.saveLayout());
    this.panels = [];
    location.reload();
  }
}
