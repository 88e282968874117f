// The commands of viewing and editing: the viewer, the built-in and the external editor, a new
// text file, the quick view and the gallery's preview cache.
import { askText, showMessage, validName } from '../../bridge/kit/dialog';
import { translate } from '../../bridge/i18n/i18n';
import { calcSizes } from '../../panels/actions/files';
import { rememberNewFile } from '../../panels/actions/undo';
import type { Actions, AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import { openViewer } from './viewer';
import { openEditor } from './editor';
import { editExternal, editorSettings } from './external';
import { toggleQuickView } from '../quickview/quickview';
import { showThumbDir, thumbsOf } from '../../panels/thumbs';
import { THUMB_DIR } from '../../panels/thumbs_rules';
import { writeSetting } from '../../bridge/settings/settings';
import type { Path } from '../../vfs/vfs';

/** Opens the viewer on one entry of a panel (the one under the cursor when no name is given). */
export async function viewEntry(ctx: AppContext, p: Panel, name?: string): Promise<void> {
  const e = name === undefined ? p.current() : p.tab.entries.find((x) => x.name === name);
  if (!e || e.up) return;
  if (e.isDir) return calcSizes(ctx, p, [e.name]);
  const names = p.tab.entries.filter((x) => !x.isDir && !x.up).map((x) => x.name);
  const f = p.frame;
  let editName: string | null = null;
  await openViewer({ vfs: f.vfs, dir: [...f.path], names, index: Math.max(0, names.indexOf(e.name)) }, (n) => (editName = n));
  if (editName !== null) {
    const i = p.tab.entries.findIndex((x) => x.name === editName);
    if (i >= 0) p.setCursor(i);
    await ctx.exec('edit');
  }
}

async function edit(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  if (!e || e.up || e.isDir) return;
  const f = p.frame;
  if (await openEditor(f.vfs, [...f.path], e.name)) await ctx.refreshBoth();
}

/** The editor on a name of the active folder, as a new file when it does not exist; used by Shift+F4 and the command line. */
export async function editNamed(ctx: AppContext, name: string, journal: boolean): Promise<void> {
  const p = ctx.active;
  const f = p.frame;
  const at = { vfs: f.vfs, path: [...f.path] };
  const existed = (await at.vfs.stat([...at.path, name]).catch(() => null)) !== null;
  const saved = await openEditor(at.vfs, at.path, name, !existed);
  if (journal && !existed && saved) rememberNewFile(ctx, at, name);
  await Promise.all([p.reload(name).catch(() => {}), ...ctx.panels.filter((q) => q !== p).map((q) => q.reload().catch(() => {}))]);
}

async function newFile(ctx: AppContext): Promise<void> {
  const typed = await askText(translate('New file'), translate('File name:'), '', { ok: translate('Edit') });
  if (typed === null || !typed.trim()) return;
  const name = typed.trim();
  const complaint = validName(name);
  if (complaint) {
    await showMessage(translate('New file'), [complaint]);
    return;
  }
  await editNamed(ctx, name, true);
}

async function external(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  if (!e || e.up) return;
  if (e.isDir) return calcSizes(ctx, p, [e.name]);
  await editExternal(ctx.page.mounts, p.frame.vfs, [...p.frame.path], e.name, (t) => ctx.toast(t));
}

/** Drops every preview of a panel's folder, its ".thumb" too, and lists it again. */
async function refreshPreviews(ctx: AppContext, p: Panel): Promise<void> {
  ctx.activate(p);
  const { vfs, path } = p.frame;
  const t = thumbsOf(p);
  t.clearAll();
  const gone = await vfs.remove([...path, THUMB_DIR]).then(
    () => true,
    () => false,
  );
  if (gone) t.folderEmptied(vfs, path);
  await p.reload().catch(() => {});
  ctx.toast(translate('Previews refreshed.'));
}

async function toggleThumbCache(ctx: AppContext): Promise<void> {
  const show = !showThumbDir();
  writeSetting('showThumbDir', show);
  await Promise.all(
    ctx.panels.map(async (p) => {
      const f = p.frame;
      const set = f.vfs['setFolderHidden'];
      if (typeof set !== 'function') return;
      if (!(await f.vfs.stat([...f.path, THUMB_DIR]).catch(() => null))) return;
      await (set as (p: Path, h: boolean) => Promise<void>).call(f.vfs, [...f.path, THUMB_DIR], !show).catch(() => {});
    }),
  );
  await ctx.refreshBoth();
  ctx.toast(show ? translate('The .thumb cache is shown.') : translate('The .thumb cache is hidden.'));
}

export function viewingActions(ctx: AppContext): Actions {
  return {
    view: () => viewEntry(ctx, ctx.active),
    edit: () => edit(ctx),
    'edit.external': () => external(ctx),
    'editor.config': () => editorSettings(ctx.page.mounts, (t, err) => ctx.toast(t, err)),
    newfile: () => newFile(ctx),
    'quick.view': () => toggleQuickView(ctx),
    'view.thumbCache': () => toggleThumbCache(ctx),
    'view.refreshPreviews': () => refreshPreviews(ctx, ctx.active),
  };
}
