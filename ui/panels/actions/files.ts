// The file commands on one folder: delete (to the recycle bin or for good), wipe, new
// folder and the folder sizes.
import { errorText, isCancel } from '../../bridge/bridge';
import { askConfirm, askText, showMessage, validName } from '../../bridge/kit/dialog';
import { formatSize } from '../../bridge/kit/format';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { readSetting } from '../../bridge/settings/settings';
import { deleteLine, folderParts, listedNames, removeItems, wipeItems, wipePassCount } from '../../jobs/remove';
import { folderSize } from '../sizes';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';
import { rememberNewFolder } from './undo';

/** The note under the delete question, by where the items are. */
export function deleteNote(o: { inArchive: boolean; trash: boolean; remote: boolean }): string {
  if (o.inArchive) return '';
  if (o.trash) return translate('Items go to the recycle bin (Shift+Delete deletes permanently).');
  if (o.remote) return translate('A server has no recycle bin: items are deleted permanently.');
  return translate('Items are deleted permanently.');
}

async function remove(ctx: AppContext, permanent: boolean): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  const f = p.frame;
  const inArchive = p.tab.frames.length > 1;
  const trash = !permanent && !inArchive && !!f.vfs.native;
  const title = trash ? translate('Delete') : translate('Delete permanently');
  const yes = await askConfirm(
    title,
    [deleteLine(names.length, p.describeLoc()), ...listedNames(names), deleteNote({ inArchive, trash, remote: !!f.vfs.remote })],
    title,
    true,
  );
  if (!yes) return;
  unmark(p, names);
  const from = { vfs: f.vfs, path: [...f.path] };
  const { result } = await ctx.jobs.runBg(textKey('Deleting'), (c) => removeItems(from.vfs, from.path, names, c, { trash }));
  await ctx.refreshBoth();
  await ctx.jobs.report(trash ? textKey('Moved to recycle bin') : textKey('Deleted'), result);
}

function unmark(p: Panel, names: readonly string[]): void {
  for (const n of names) p.tab.sel.delete(n);
  p.draw();
}

async function wipe(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  const f = p.frame;
  if (typeof f.vfs['wipe'] !== 'function' || p.tab.frames.length > 1) {
    ctx.toast(translate('Wiping works on real drives only.'), true);
    return;
  }
  const loc = p.describeLoc();
  const yes = await askConfirm(
    translate('Wipe'),
    [
      translatePlural(
        'Overwrite the bytes of {n} item in {loc}, then delete it?',
        'Overwrite the bytes of {n} items in {loc}, then delete them?',
        names.length,
        { loc },
      ),
      ...listedNames(names),
      translate('Best effort: a solid-state drive keeps old blocks in its spare cells, and a journaling file system may keep a copy. There is no way back.'),
    ],
    translate('Wipe'),
    true,
  );
  if (!yes) return;
  const passes = wipePassCount(readSetting<unknown>('wipePasses', 2));
  unmark(p, names);
  const at = { vfs: f.vfs, path: [...f.path] };
  const { result } = await ctx.jobs.runBg(textKey('Wiping'), (c) => wipeItems(at.vfs, at.path, names, passes, c));
  await ctx.refreshBoth();
  ctx.toast(translatePlural('Wiped {n} item ({size}).', 'Wiped {n} items ({size}).', result.files, { size: formatSize(result.bytes) }));
}

async function makeFolder(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const typed = await askText(translate('New folder'), translate('Folder name (use / to create nested folders):'), '', { ok: translate('Create') });
  if (typed === null || !typed.trim()) return;
  const r = folderParts(typed, validName);
  if ('complaint' in r) {
    await showMessage(translate('New folder'), [r.complaint]);
    return;
  }
  // Blanks and slashes alone name no folder.
  if (!r.parts.length) return;
  const f = p.frame;
  const at = { vfs: f.vfs, path: [...f.path] };
  const first = r.parts[0]!;
  const existed = (await at.vfs.stat([...at.path, first])) !== null;
  await at.vfs.mkdir([...at.path, ...r.parts]);
  await (at.vfs['flush'] as (() => Promise<void>) | undefined)?.call(at.vfs);
  if (!existed) rememberNewFolder(ctx, at, first, r.parts.join('/'));
  await Promise.all([p.reload(first).catch(() => {}), ...ctx.panels.filter((q) => q !== p).map((q) => q.reload().catch(() => {}))]);
}

/** Measures the named folders of a panel's tab one after another; a failure is shown and the next follows. */
export async function calcSizes(ctx: AppContext, p: Panel, names: readonly string[]): Promise<void> {
  const tab = p.tab;
  const f = p.frame;
  for (const name of names) {
    const e = tab.raw.find((x) => x.name === name);
    if (!e || !e.isDir) continue;
    try {
      const total = await folderSize(f.vfs, [...f.path, ...name.split('/')]);
      tab.dirSizes.set(name, total.size);
      if (p.tab === tab) p.setDirSize(name, total.size);
    } catch (e) {
      if (!isCancel(e)) ctx.toast(errorText(e), true);
    }
  }
}

export function fileActions(ctx: AppContext): Actions {
  return {
    delete: () => remove(ctx, false),
    'delete.perm': () => remove(ctx, true),
    'files.wipe': () => wipe(ctx),
    mkdir: () => makeFolder(ctx),
    'dir.sizes': () => calcSizes(ctx, ctx.active, ctx.active.targets()),
  };
}
