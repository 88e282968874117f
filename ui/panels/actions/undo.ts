// Ctrl+Z and "Undo history...", and the recorders the file commands call when an
// operation that can be taken back has finished.
import { CancelError, errorText } from '../../bridge/bridge';
import { askConfirm, pickFromList } from '../../bridge/kit/dialog';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { copyItems, type Location } from '../../jobs/copy_engine';
import { listedNames } from '../../jobs/remove';
import { locName, transferLabel } from '../../jobs/undo';
import type { JobControl, JobResult } from '../../jobs/runner';
import type { Path, Vfs } from '../../vfs/vfs';
import type { Actions, AppContext } from './context';

const flush = async (vfs: Vfs) => (vfs['flush'] as (() => Promise<void>) | undefined)?.call(vfs);

// A move back that did not finish whole fails the undo, so the entry stays for another try.
function failIfIncomplete(r: JobResult): void {
  if (r.cancelled) throw new CancelError();
  if (r.errors.length) throw new Error(r.errors[0]);
}

/**
 * Takes items out of a folder for an undo. On a drive they go to the recycle bin; where
 * there is none the user is asked first, naming what would be gone for good.
 */
async function takeBack(ctx: AppContext, at: Location, names: readonly string[]): Promise<void> {
  const trash = !!at.vfs.native;
  if (!trash) {
    const yes = await askConfirm(
      translate('Undo'),
      [
        translatePlural('Delete {n} item from {loc}?', 'Delete {n} items from {loc}?', names.length, { loc: locName(at.vfs, at.path) }),
        ...listedNames(names),
        translate('Items are deleted permanently.'),
      ],
      translate('Delete permanently'),
      true,
    );
    if (!yes) throw new CancelError();
  }
  await ctx.jobs.runOp(textKey('Undoing'), async (c: JobControl) => {
    try {
      for (const n of names) {
        if (c.cancelled()) throw new CancelError();
        const p: Path = [...at.path, ...n.split('/')];
        if ((await at.vfs.stat(p)) !== null) await at.vfs.remove(p, trash ? { trash: true } : {});
      }
    } finally {
      await flush(at.vfs);
    }
  });
}

/**
 * Records a finished copy or move. `targets` are the top-level names the items got in the
 * target folder (in the order of `names`), `existed` those of them that were there before.
 */
export function rememberTransfer(
  ctx: AppContext,
  move: boolean,
  src: Location,
  dst: Location,
  names: readonly string[],
  targets: readonly string[],
  existed: ReadonlySet<string>,
): void {
  const label = transferLabel(move, names.length, locName(dst.vfs, dst.path));
  if (move) {
    ctx.journal.push(label, async () => {
      await ctx.jobs.runOp(textKey('Undoing'), async (c: JobControl) => {
        for (const [i, name] of names.entries()) {
          const got = targets[i] ?? name;
          if ((await dst.vfs.stat([...dst.path, ...got.split('/')])) === null) continue;
          const back = name.includes('/') ? name.slice(name.lastIndexOf('/') + 1) : name;
          const into = name.includes('/') ? [...src.path, ...name.slice(0, name.lastIndexOf('/')).split('/')] : src.path;
          const r = await copyItems(dst, [got], { vfs: src.vfs, path: into }, c, { move: true, ...(got !== back ? { rename: back } : {}) });
          failIfIncomplete(r);
        }
      });
    });
    return;
  }
  const fresh = [...new Set(targets.filter((t) => !existed.has(t)))];
  if (!fresh.length) return;
  ctx.journal.push(label, () => takeBack(ctx, dst, fresh));
}

/** Records a rename within one folder. */
export function rememberRename(ctx: AppContext, at: Location, oldName: string, newName: string): void {
  ctx.journal.push(translate('Rename of {what}', { what: oldName }), async () => {
    if ((await at.vfs.stat([...at.path, ...oldName.split('/')])) !== null) throw new Error(translate('"{name}" already exists.', { name: oldName }));
    await ctx.jobs.runOp(textKey('Undoing'), async (c: JobControl) => {
      const folder = newName.includes('/') ? newName.slice(0, newName.lastIndexOf('/')).split('/') : [];
      const leaf = (s: string) => s.slice(s.lastIndexOf('/') + 1);
      const r = await copyItems({ vfs: at.vfs, path: [...at.path, ...folder] }, [leaf(newName)], { vfs: at.vfs, path: [...at.path, ...folder] }, c, {
        move: true,
        rename: leaf(oldName),
      });
      failIfIncomplete(r);
    });
  });
}

/** Records a new folder whose first typed part did not exist. */
export function rememberNewFolder(ctx: AppContext, at: Location, first: string, typed: string): void {
  ctx.journal.push(translate('New folder {what}', { what: typed }), () => takeBack(ctx, at, [first]));
}

/** Records a new file that did not exist before. */
export function rememberNewFile(ctx: AppContext, at: Location, name: string): void {
  ctx.journal.push(translate('New file {what}', { what: name }), () => takeBack(ctx, at, [name]));
}

// One step back; false when it failed (its message is shown).
async function undoOne(ctx: AppContext): Promise<boolean> {
  const { entry, error } = await ctx.journal.undoLast();
  if (!entry) return false;
  if (error !== undefined) {
    ctx.toast(translate('Could not undo "{label}": {err}', { label: entry.label, err: errorText(error) }), true);
    return false;
  }
  ctx.toast(translate('Undone: {label}', { label: entry.label }));
  return true;
}

async function undoLast(ctx: AppContext): Promise<void> {
  if (!ctx.journal.length) {
    ctx.toast(translate('Nothing to undo.'));
    return;
  }
  await undoOne(ctx);
  await ctx.refreshBoth();
}

async function undoHistory(ctx: AppContext): Promise<void> {
  const list = ctx.journal.list();
  if (!list.length) {
    ctx.toast(translate('Nothing to undo.'));
    return;
  }
  const time = new Intl.DateTimeFormat(undefined, { timeStyle: 'medium' });
  const k = await pickFromList<number>(
    translate('Undo history'),
    list.map((e, i) => ({ label: e.label, hint: time.format(e.at), value: i })),
    { help: translate('Choosing an operation undoes it and every operation made after it.') },
  );
  if (k === null) return;
  for (let i = 0; i <= k; i++) if (!(await undoOne(ctx))) break;
  await ctx.refreshBoth();
}

export function undoActions(ctx: AppContext): Actions {
  return {
    undo: () => undoLast(ctx),
    'undo.history': () => undoHistory(ctx),
  };
}
