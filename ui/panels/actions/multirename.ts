// Ctrl+M: the marked entries (or the one under the cursor) renamed in one go.
import { textKey, translate } from '../../bridge/i18n/i18n';
import { errorText } from '../../bridge/bridge';
import { openMultiRename } from '../../tools/multirename/dialog';
import { runRename, type RenameEntry } from '../../tools/multirename/rules';
import type { Actions, AppContext } from './context';

async function multiRename(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) {
    ctx.toast(translate('Mark the files to rename first.'));
    return;
  }
  const { vfs, path } = p.frame;
  const listing = async (): Promise<RenameEntry[]> =>
    (await vfs.list(path)).map((e) => ({ name: e.name, isDir: e.isDir, size: e.size, mtime: e.mtime }));
  try {
    await openMultiRename({
      entries: await listing(),
      initial: names,
      parent: path[path.length - 1] ?? '',
      location: p.describeLoc(),
      reload: listing,
      run: (pairs) =>
        ctx.jobs.runOp(textKey('Renaming'), (c) =>
          runRename(vfs, path, pairs, { cancelled: () => c.cancelled(), progress: (r) => c.progress({ file: r.file, done: r.done, total: r.total, bytesDone: 0, bytesTotal: 0 }) }),
        ),
    });
  } catch (e) {
    ctx.toast(errorText(e), true);
  }
  p.selectNone();
  await ctx.refreshBoth();
}

export function multiRenameActions(ctx: AppContext): Actions {
  return { multirename: () => multiRename(ctx) };
}
