// The window's remaining everyday commands: a second window, the branch view, tab colours,
// mirroring a panel, copying paths, opening and revealing files, terminals, copy checking,
// full screen, quitting, the shortcut editor and the update announcement.
import { errorText, isDesktop } from '../../bridge/bridge';
import { askChoice, dialogOpen, openDialog, pickFromList } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount } from '../../bridge/kit/format';
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import { shellApi } from '../../bridge/transport';
import { cloneFrames } from '../model';
import { keymapFromText, keymapText } from '../keymap_rules';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';
import { openFromArchive } from './archives';
import { viewEntry } from '../../tools/viewer/actions';
import { openUrl } from '../../tools/guide/url';

/** The product's web site; the download page is its "#download" anchor. */
export const WEBSITE = 'https://quorvantile.org';

/** The tab colours, "No colour" first. */
export const TAB_COLORS: readonly { name: string; color: string }[] = [
  { name: 'No colour', color: '' },
  { name: 'Red', color: '#e5484d' },
  { name: 'Orange', color: '#f2a13c' },
  { name: 'Yellow', color: '#f2d43c' },
  { name: 'Green', color: '#46a758' },
  { name: 'Teal', color: '#3fb8a6' },
  { name: 'Blue', color: '#3e63dd' },
  { name: 'Violet', color: '#8e4ec6' },
  { name: 'Pink', color: '#d6409f' },
];

const windowsAgent = () => /windows/i.test(navigator.userAgent);


async function newWindow(ctx: AppContext): Promise<void> {
  if (!isDesktop()) {
    ctx.toast(translate('A second window needs the desktop app.'));
    return;
  }
  await ctx.page.backend.checked('app_new_window', { label: String(Date.now()) });
}

async function toggleBranch(ctx: AppContext): Promise<void> {
  const walk = await ctx.active.toggleBranch();
  if (!walk) return;
  const n = walk.entries.length;
  const head = walk.cut ? translate('Only the first {n} files are listed.', { n: formatCount(n) }) + ' ' : '';
  const body = translatePlural(
    '{n} file in {d} sub-folders. Ctrl+B or Backspace goes back.',
    '{n} files in {d} sub-folders. Ctrl+B or Backspace goes back.',
    n,
    { n: formatCount(n), d: walk.dirs },
  );
  ctx.toast(head + body);
}

async function tabColor(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const cur = p.tab.color;
  const color = await pickFromList(
    translate('Tab colour'),
    TAB_COLORS.map((c) => ({ label: translate(c.name), hint: c.color, value: c.color })),
    { noFilter: true, start: Math.max(0, TAB_COLORS.findIndex((c) => c.color === cur)) },
  );
  if (color === null) return;
  p.setTabColor(color);
}

/** Which panel shows which: Ctrl+Left fills the left panel from the right one, Ctrl+Right the other way. */
export function mirrorSides(key: string | undefined, activeIndex: number): { from: number; to: number } {
  if (key === 'Ctrl+Left') return { from: 1, to: 0 };
  if (key === 'Ctrl+Right') return { from: 0, to: 1 };
  return { from: activeIndex, to: 1 - activeIndex };
}

async function mirror(ctx: AppContext, key: string | undefined): Promise<void> {
  const { from, to } = mirrorSides(key, ctx.panels.indexOf(ctx.active));
  const frames = cloneFrames(ctx.panels[from]!.tab.frames);
  await ctx.panels[to]!.navigate(() => frames);
}

/** The texts path.copy puts on the clipboard: absolute paths where the place has them, else the panel's own. */
export async function pathTexts(p: Panel): Promise<string[]> {
  const names = p.targets();
  const vfs = p.frame.vfs;
  if (typeof vfs.absPath === 'function' && !p.inArchive)
    return Promise.all(names.map((n) => vfs.absPath!([...p.frame.path, ...n.split('/')])));
  return names.map((n) => p.pathOf(n));
}

/** Puts plain text on the system clipboard; the text never passes through markup. */
export async function clipboardText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    // The web view may refuse the asynchronous clipboard outside a secure origin.
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.append(area);
  area.select();
  const ok = document.execCommand('copy');
  area.remove();
  if (!ok) throw new Error(translate('Clipboard access was denied.'));
}

async function copyPaths(ctx: AppContext): Promise<void> {
  const texts = await pathTexts(ctx.active);
  if (!texts.length) return;
  await clipboardText(texts.join('\n'));
  ctx.toast(texts.length > 1 ? translate('{n} paths copied.', { n: texts.length }) : translate('Copied: {path}', { path: texts[0]! }));
}

async function openDefault(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  if (!e) return;
  if (p.inArchive) {
    // A file inside an archive opens with its program through a private copy (the desktop
    // application), or in the viewer; a nested archive is not entered, as Enter would.
    if (e.isDir) await p.enter(e);
    else if (isDesktop()) await openFromArchive(ctx, p, e);
    else await viewEntry(ctx, p, e.name);
    return;
  }
  const vfs = p.frame.vfs;
  if (typeof vfs.open !== 'function') {
    ctx.toast(translate('Only files on a real drive can be opened with a program.'), true);
    return;
  }
  await vfs.open([...p.frame.path, ...e.name.split('/')]);
  ctx.toast(translate('Opened {name}', { name: e.name }));
}

async function reveal(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  if (!e) return;
  const vfs = p.frame.vfs;
  if (typeof vfs.reveal !== 'function' || p.inArchive) {
    ctx.toast(translate('Only a real drive can be shown in the system file manager.'), true);
    return;
  }
  await vfs.reveal([...p.frame.path, ...e.name.split('/')]);
}

async function terminal(ctx: AppContext, kind: string): Promise<void> {
  const first = ctx.active.tab.frames[0]!;
  if (typeof first.vfs.terminal !== 'function') {
    ctx.toast(translate('A terminal can only be opened by the desktop app.'), true);
    return;
  }
  try {
    await first.vfs.terminal([...first.path], kind);
  } catch (e) {
    const text = errorText(e);
    if (text !== translate('Cancelled')) ctx.toast(text, true);
  }
}

function verifyCopies(ctx: AppContext): void {
  const on = readSetting<boolean>('verifyCopy', false) !== true;
  writeSetting('verifyCopy', on);
  ctx.toast(on ? translate('Every copy is now checked after it is written.') : translate('Copies are no longer checked.'));
}

async function explorerMenu(ctx: AppContext): Promise<void> {
  if (!windowsAgent()) {
    ctx.toast(translate("Explorer's menu exists on Windows only."));
    return;
  }
  let on = false;
  try {
    on = ((await ctx.page.backend.call('integration_status')) as { enabled?: unknown } | null)?.enabled === true;
  } catch {
    on = false;
  }
  const choice = await askChoice<boolean>(
    translate('Explorer menu'),
    on
      ? translate('"Open in Quorvantile" is in Explorer\'s menu for folders and drives.')
      : translate('Add "Open in Quorvantile" to Explorer\'s menu for folders and drives?'),
    [
      on ? { label: translate('Remove it'), value: false, danger: true } : { label: translate('Add it'), value: true, primary: true },
      { label: translate('Cancel'), value: on },
    ],
  );
  if (choice === null || choice === on) return;
  await ctx.page.backend.checked('integration_set', { enabled: choice });
  ctx.toast(choice ? translate('Explorer now offers "Open in Quorvantile".') : translate('The Explorer menu entry is removed.'));
}

interface KeyboardLock {
  lock?(keys?: string[]): Promise<void>;
  unlock?(): void;
}

async function fullscreen(): Promise<void> {
  const kb = (navigator as Navigator & { keyboard?: KeyboardLock }).keyboard;
  if (document.fullscreenElement) {
    kb?.unlock?.();
    await document.exitFullscreen();
    return;
  }
  await document.documentElement.requestFullscreen();
  try {
    await kb?.lock?.();
  } catch {
    // Without the lock the browser keeps a few of its own keys; full screen works all the same.
  }
}

async function quit(ctx: AppContext): Promise<void> {
  ctx.saveLayout();
  const api = shellApi();
  if (!api) {
    ctx.toast(translate('Close this browser tab or window to exit.'));
    return;
  }
  await api.window.close();
}

async function keymapEditor(ctx: AppContext): Promise<void> {
  const ids = ctx.commands.map((c) => c.id);
  const area = makeElement('textarea', {
    cls: 'keymap-text input',
    attrs: { rows: 20, spellcheck: 'false', autocomplete: 'off', 'aria-label': translate('Edit keyboard shortcuts') },
  });
  area.value = keymapText(ids, ctx.keymap);
  const body = makeElement(
    'div',
    { cls: 'keymap-edit' },
    makeElement('p', {
      text: translate(
        'Each command id maps to a list of key combos, e.g. "copy": ["F5", "Ctrl+Shift+C"]. Remove a command to restore its default. Tab moves to the buttons.',
      ),
    }),
    area,
  );
  const choice = await openDialog<'save' | 'reset'>(translate('Edit keyboard shortcuts'), body, {
    cls: 'keymap-dialog',
    buttons: [
      { label: translate('Save'), value: 'save', primary: true },
      { label: translate('Reset to defaults'), value: 'reset', danger: true },
      { label: translate('Cancel'), value: null },
    ],
    focus: () => area,
  });
  if (choice === 'reset') {
    writeSetting('keymap', {});
    ctx.rebuildKeymap();
    ctx.toast(translate('Shortcuts reset to defaults.'));
    return;
  }
  if (choice !== 'save') return;
  let stored;
  try {
    stored = keymapFromText(area.value, new Map(ctx.commands.map((c) => [c.id, c.keys])));
  } catch (e) {
    ctx.toast(translate('Could not save shortcuts: {err}', { err: errorText(e) }), true);
    return;
  }
  writeSetting('keymap', stored);
  ctx.rebuildKeymap();
  ctx.toast(translate('Shortcuts saved.'));
}

export interface UpdateInfo {
  current?: unknown;
  latest?: unknown;
  newer?: unknown;
  url?: unknown;
  notes?: unknown;
}

/** The announcement's address and notes from the back end's answer. */
export function updateDetails(info: UpdateInfo): { url: string; notes: string[] } {
  const url = typeof info.url === 'string' && info.url !== '' ? info.url : `${WEBSITE}/#download`;
  const notes = (typeof info.notes === 'string' ? info.notes : '')
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '')
    .slice(0, 12);
  return { url, notes };
}

const UPDATE_RETRY_MS = 30_000;
const UPDATE_RETRIES = 10;
const announced = new WeakSet<AppContext>();

/** Asks once whether a newer version exists and announces it; every failure is silent. */
export async function checkForUpdates(ctx: AppContext, attempt: number): Promise<void> {
  if (announced.has(ctx)) return;
  let info: UpdateInfo;
  try {
    info = ((await ctx.page.backend.call('app_check_update')) ?? {}) as UpdateInfo;
  } catch {
    return;
  }
  if (info.newer !== true) return;
  if (dialogOpen() && attempt < UPDATE_RETRIES) {
    setTimeout(() => void checkForUpdates(ctx, attempt + 1), UPDATE_RETRY_MS);
    return;
  }
  announced.add(ctx);
  const { url, notes } = updateDetails(info);
  const link = makeElement('a', { cls: 'update-link', text: url, attrs: { href: url } });
  link.addEventListener('click', (e) => {
    e.preventDefault();
    openUrl(ctx.page.backend, url).catch((err: unknown) => ctx.toast(errorText(err), true));
  });
  const body = makeElement(
    'div',
    { cls: 'update-box' },
    makeElement('p', { cls: 'update-head', text: translate('Quorvantile {v} is available', { v: String(info.latest ?? '') }) }),
    makeElement('p', {
      cls: 'muted',
      text: translate('You have {c}. The download page has the new version.', { c: String(info.current ?? '') }),
    }),
    notes.length > 0 && makeElement('ul', { cls: 'update-notes' }, ...notes.map((n) => makeElement('li', { text: n }))),
    makeElement('p', {}, link),
  );
  const go = await openDialog<boolean>(translate('Update available'), body, {
    buttons: [
      { label: translate('Download the new version'), value: true, primary: true },
      { label: translate('Cancel'), value: null },
    ],
  });
  if (go) await openUrl(ctx.page.backend, url).catch((err: unknown) => ctx.toast(errorText(err), true));
}

export function mainroadActions(ctx: AppContext): Actions {
  return {
    'app.window': () => newWindow(ctx),
    'view.branch': () => toggleBranch(ctx),
    'tab.color': () => tabColor(ctx),
    'panel.mirror': (key) => mirror(ctx, key),
    'path.copy': () => copyPaths(ctx),
    'open.default': () => openDefault(ctx),
    'file.reveal': () => reveal(ctx),
    'sys.terminal': () => terminal(ctx, ''),
    // The table holds the Windows shells only under a Windows user agent, the root shell elsewhere.
    ...(windowsAgent()
      ? {
          'sys.cmd': () => terminal(ctx, 'cmd'),
          'sys.adminCmd': () => terminal(ctx, 'admin-cmd'),
          'sys.ps': () => terminal(ctx, 'ps'),
          'sys.adminPs': () => terminal(ctx, 'admin-ps'),
        }
      : { 'sys.rootShell': () => terminal(ctx, 'root') }),
    'config.verify': () => verifyCopies(ctx),
    'config.explorer': () => explorerMenu(ctx),
    fullscreen: () => fullscreen(),
    'app.quit': () => quit(ctx),
    'keymap.edit': () => keymapEditor(ctx),
  };
}
