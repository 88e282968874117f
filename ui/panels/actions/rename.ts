// F2: renaming the entry under the cursor, in place where the view draws the name, else in
// a prompt; both end in renameEntry.
import { errorText, isCancel } from '../../bridge/bridge';
import { askText, validName } from '../../bridge/kit/dialog';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { leafOf } from '../listrules';
import type { Entry } from '../model';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';
import { copyItems } from '../../jobs/copy_engine';
import { rememberRename } from './undo';

/**
 * Renames an entry of a panel's folder to a new name (a folder part of a branch-view name
 * included) as a small modal job; the cursor follows the new name.
 */
export async function renameEntry(ctx: AppContext, panel: Panel, entry: Entry, newName: string): Promise<void> {
  const folder = entry.name.slice(0, entry.name.length - leafOf(entry.name).length);
  const leaf = (newName.startsWith(folder) ? newName.slice(folder.length) : leafOf(newName)).trim();
  if (!leaf || leaf === leafOf(entry.name)) {
    panel.redrawRows();
    return;
  }
  const complaint = validName(leaf);
  if (complaint) {
    ctx.toast(complaint, true);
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
      ctx.toast(translate('"{name}" already exists.', { name: leaf }), true);
      panel.redrawRows();
      return;
    }
    // A change of case only goes straight to the file system; anything else through the
    // engine, which renames where it can and copies and removes where it cannot.
    let done = caseOnly && (await f.vfs.rename(from, to));
    if (done) await (f.vfs['flush'] as (() => Promise<void>) | undefined)?.call(f.vfs);
    else {
      const at = { vfs: f.vfs, path: [...f.path, ...from.slice(f.path.length, -1)] };
      const r = await ctx.jobs.runOp(textKey('Renaming'), (c) => copyItems(at, [leafOf(entry.name)], at, c, { move: true, rename: leaf }));
      done = r.done > 0;
      if (r.errors.length) await ctx.jobs.report(textKey('Rename'), r);
      else if (!done && !r.cancelled) ctx.toast(translate('This item cannot be renamed in place.'), true);
    }
    if (done) rememberRename(ctx, { vfs: f.vfs, path: [...f.path] }, entry.name, target);
  } catch (e) {
    if (!isCancel(e)) ctx.toast(errorText(e), true);
    panel.redrawRows();
    return;
  }
  await Promise.all([panel.reload(target).catch(() => {}), ...ctx.panels.filter((q) => q !== panel).map((q) => q.reload().catch(() => {}))]);
}

async function renameCommand(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  if (!e) return;
  if (p.startRename()) return;
  const leaf = leafOf(e.name);
  const typed = await askText(translate('Rename'), translate('Rename "{name}" to:', { name: leaf }), leaf, {
    ok: translate('Rename'),
    select: 'base',
  });
  if (typed === null) return;
  await renameEntry(ctx, p, e, e.name.slice(0, e.name.length - leaf.length) + typed);
}

export function renameActions(ctx: AppContext): Actions {
  return { rename: () => renameCommand(ctx) };
}
