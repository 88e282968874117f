// Moving around: folders, history, drives, the two panels, tabs, type-ahead and filters.
import { errorText, isCancel, isDesktop } from '../../bridge/bridge';
import { pickFromList, type PickItem } from '../../bridge/kit/dialog';
import { translate } from '../../bridge/i18n/i18n';
import { mountTitle, type Mount } from '../../vfs/vfs';
import { canAttachFolders } from '../../vfs/browser';
import { displayAddress, savedServers } from '../../vfs/remote';
import type { Panel } from '../panel';
import { connectServer } from './servers';
import { submitLine } from './cmdline';
import type { Actions, AppContext } from './context';

/** The drive picker's hint for a mount. */
export function driveHint(m: Mount): string {
  if (m.kind === 'sandbox') return translate('private browser storage');
  if (m.kind === 'local') return translate('attached folder  (Del = forget)');
  switch (m.type) {
    case 'fixed':
      return translate('local disk');
    case 'removable':
      return translate('removable drive');
    case 'network':
      return translate('network drive');
    case 'cdrom':
      return translate('CD / DVD');
    case 'ramdisk':
      return translate('RAM disk');
    case 'root':
      return translate('system root  /');
    case 'volume':
      return translate('volume');
    default:
      return translate('drive');
  }
}

const HOME = '\u0000home';
const CONNECT = '\u0000connect';
const ATTACH = '\u0000attach';
const NO_ATTACH = '\u0000no-attach';
const SERVER = '\u0000server:';

function driveItems(ctx: AppContext): PickItem<string>[] {
  const list = ctx.page.mounts.list();
  const items: PickItem<string>[] = list.map((m) => ({ label: mountTitle(m), hint: driveHint(m), value: m.id }));
  if (isDesktop()) {
    const home = ctx.page.mounts.homeLocation();
    if (home) {
      const letter = list.find((m) => m.id === home.mountId)?.letter ?? '';
      items.push({ label: translate('Home folder'), hint: `${letter}:\\${home.path.join('\\')}`, value: HOME });
    }
    for (const s of savedServers())
      items.push({ label: s.name || displayAddress(s), hint: `${translate('server')}  ${s.proto.toUpperCase()}  ${s.host}`, value: SERVER + s.id });
    items.push({ label: translate('Connect to a server...'), hint: translate('SFTP, FTP, WebDAV  (Ctrl+F)'), value: CONNECT });
  } else if (canAttachFolders(false)) {
    items.push({ label: translate('Open local folder...'), hint: translate('grant access to a real folder on this computer'), value: ATTACH });
  } else {
    items.push({
      label: translate('Local folders unavailable'),
      hint: translate('use Chrome, Edge, Brave or Opera for real folder access'),
      value: NO_ATTACH,
    });
  }
  return items;
}

async function pickDrive(ctx: AppContext, panel: Panel): Promise<void> {
  await ctx.page.mounts.refresh().catch(() => []);
  const cur = ctx.page.mounts.mountOf(panel.tab.frames[0]!.vfs);
  const id = await pickFromList(translate('Drives (Alt+F1 / Alt+F2)'), driveItems(ctx), {
    noFilter: true,
    help: translate('Enter select   Delete forget a local folder'),
    start: Math.max(0, ctx.page.mounts.list().findIndex((m) => m.id === cur?.id)),
    onKey: (e, h) => {
      if (e.key !== 'Delete') return false;
      const v = h.current()?.value;
      const m = ctx.page.mounts.list().find((x) => x.id === v);
      if (m?.kind !== 'local') return true;
      void ctx.page.browser.forgetFolder(ctx.page.mounts, m.id).then(() => h.setItems(driveItems(ctx)));
      return true;
    },
  });
  if (!id || id === NO_ATTACH) return;
  ctx.activate(panel);
  if (id === HOME) {
    const home = ctx.page.mounts.homeLocation();
    const vfs = home ? ctx.page.mounts.resolve(home.mountId) : null;
    if (vfs && home) await ctx.goFrames(panel, [{ vfs, path: [...home.path], title: '' }]);
    return;
  }
  if (id === CONNECT) return connectServer(ctx, null, panel);
  if (id.startsWith(SERVER)) {
    const s = savedServers().find((x) => SERVER + x.id === id);
    if (s) await connectServer(ctx, { remote: s, savePassword: false }, panel);
    return;
  }
  if (id === ATTACH) {
    try {
      const m = await ctx.page.browser.attachFolder(ctx.page.mounts);
      if (m) await switchDrive(ctx, panel, m.id);
    } catch (e) {
      ctx.toast(errorText(e), true);
    }
    return;
  }
  await switchDrive(ctx, panel, id, true);
}

/** Moves a panel to a drive, at the folder it last showed there (its root when that is gone). */
export async function switchDrive(ctx: AppContext, panel: Panel, id: string, byUser = false): Promise<void> {
  const m = ctx.page.mounts.list().find((x) => x.id === id);
  if (!m) return;
  ctx.activate(panel);
  // An attached folder chosen by the user may ask the browser for access again.
  if (byUser && m.kind === 'local') {
    try {
      await ctx.page.browser.requestFolderAccess(m);
    } catch (e) {
      ctx.toast(errorText(e), true);
      return;
    }
  }
  const vfs = ctx.page.mounts.resolve(id);
  if (!vfs) {
    ctx.toast(translate('That drive is not available any more.'), true);
    return;
  }
  const first = panel.tab.frames[0]!;
  const curMount = ctx.page.mounts.mountOf(first.vfs);
  if (curMount && curMount.id !== id) ctx.lastPath.set(curMount.id, [...first.path]);
  const remembered = curMount?.id === id ? first.path : (ctx.lastPath.get(id) ?? []);
  let path = [...remembered];
  if (path.length) {
    try {
      await vfs.list(path);
    } catch {
      path = [];
    }
  }
  try {
    await panel.goMount(vfs, path);
  } catch (e) {
    if (!isCancel(e)) ctx.toast(errorText(e), true);
    panel.draw();
  }
}

function swapPanels(ctx: AppContext): Promise<unknown> {
  const [l, r] = ctx.panels as [Panel, Panel];
  [l.tabs, r.tabs] = [r.tabs, l.tabs];
  [l.ti, r.ti] = [r.ti, l.ti];
  return Promise.all([l.reload().catch(() => l.draw()), r.reload().catch(() => r.draw())]).then(() => ctx.changed());
}

function escape(ctx: AppContext): void {
  const p = ctx.active;
  const line = ctx.cmdline;
  if (line.text) line.line.set('');
  else if (line.filterMode || p.tab.filter) {
    line.filterMode = false;
    p.setFilter('');
  } else if (ctx.typeAhead || p.tab.quick) {
    ctx.typeAhead = false;
    p.quickClear();
  } else if (p.tab.tagFilter) void p.setTagFilter('');
  else p.selectNone();
  ctx.lineChanged();
}

// Ctrl+Shift+S: typed characters filter the names; a second press keeps the filter.
function quickFilter(ctx: AppContext): void {
  const p = ctx.active;
  if (ctx.cmdline.filterMode) ctx.cmdline.filterMode = false;
  else {
    ctx.typeAhead = false;
    p.quickClear();
    ctx.cmdline.line.set('');
    ctx.cmdline.filterMode = true;
  }
  ctx.lineChanged();
}

// Enter: a line with text is run; otherwise the search modes end and the entry opens.
function openOrSubmit(ctx: AppContext): Promise<void> {
  if (ctx.cmdline.text.trim()) return submitLine(ctx);
  const p = ctx.active;
  if (ctx.typeAhead || p.tab.quick) {
    ctx.typeAhead = false;
    p.quickClear();
  }
  ctx.cmdline.filterMode = false;
  ctx.lineChanged();
  return p.enter(p.tab.entries[p.tab.cursor]);
}

// Backspace outside the line: a search mode loses its last character, else the parent folder.
function backspace(ctx: AppContext): Promise<void> | void {
  const p = ctx.active;
  if (ctx.cmdline.filterMode) {
    p.setFilter(p.tab.filter.slice(0, -1));
    ctx.lineChanged();
    return;
  }
  if (ctx.typeAhead) {
    p.quickBack();
    ctx.lineChanged();
    return;
  }
  return p.up();
}

/** The tag filter's picker: every tag in use, and a first line that clears the filter. */
export async function pickTagFilter(ctx: AppContext, panel: Panel = ctx.active): Promise<void> {
  let tags: string[] = [];
  if (isDesktop()) {
    try {
      const all = await ctx.page.backend.call('tags_all', {});
      if (Array.isArray(all)) tags = all.filter((t): t is string => typeof t === 'string');
    } catch {
      tags = [];
    }
  }
  if (!tags.length) {
    ctx.toast(translate('No tags yet. Mark some files and use Files > Tags...'), true);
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

export function navigationActions(ctx: AppContext): Actions {
  const a = () => ctx.active;
  const rtl = () => document.documentElement.dir === 'rtl';
  return {
    'nav.back': () => a().histMove(-1),
    'nav.forward': () => a().histMove(1),
    'nav.up': () => backspace(ctx),
    'nav.root': () => a().root(),
    'nav.open': () => openOrSubmit(ctx),
    'drive.left': () => pickDrive(ctx, ctx.panels[0]!),
    'drive.right': () => pickDrive(ctx, ctx.panels[1]!),
    'panel.switch': () => ctx.activate(ctx.other),
    // In the gallery Left and Right walk the grid the way it is drawn (right to left in
    // such languages); elsewhere they leave and enter folders.
    'panel.left': () => (a().viewMode === 'thumbs' ? a().moveBy(rtl() ? 1 : -1, 0) : a().up()),
    'panel.right': () => {
      if (a().viewMode === 'thumbs') return a().moveBy(rtl() ? -1 : 1, 0);
      const e = a().tab.entries[a().tab.cursor];
      return e && e.isDir && !e.up ? a().enter(e) : undefined;
    },
    'panel.swap': () => swapPanels(ctx),
    esc: () => escape(ctx),
    'filter.quick': () => quickFilter(ctx),
    'filter.tag': () => pickTagFilter(ctx),
    'tab.new': () => a().newTab(),
    'tab.close': () => a().closeTab(),
    'tab.next': () => a().switchTab(1),
    'tab.prev': () => a().switchTab(-1),
    'tab.reopen': () => a().reopenTab(),
    'tab.lock': () => {
      a().tab.locked = !a().tab.locked;
      a().draw();
      ctx.changed();
      ctx.toast(a().tab.locked ? translate('This tab is locked: it stays on its folder.') : translate('The tab is unlocked.'));
    },
    'quick.toggle': () => {
      ctx.typeAhead = !ctx.typeAhead;
      ctx.cmdline.filterMode = false;
      ctx.cmdline.line.set('');
      if (!ctx.typeAhead) a().quickClear();
      ctx.lineChanged();
    },
  };
}
