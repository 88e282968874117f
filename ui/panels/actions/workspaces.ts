// Saved layouts of both panels under a name (Show > Save workspace / Open workspace).
import { askConfirm, askText, pickFromList } from '../../bridge/kit/dialog';
import { formatDate } from '../../bridge/kit/format';
import { translate } from '../../bridge/i18n/i18n';
import { cleanWorkspaces, readSetting, writeSetting, type Workspace } from '../../bridge/settings/settings';
import { usableLayout } from '../layout';
import type { Actions, AppContext } from './context';

function workspaces(): Workspace[] {
  return cleanWorkspaces(readSetting<unknown>('workspaces', []), (l) => usableLayout(l) !== null);
}

async function workspaceSave(ctx: AppContext): Promise<void> {
  const f = ctx.panels[0]!.frame;
  const proposed = f.path[f.path.length - 1] ?? f.vfs.label;
  const typed = await askText(translate('Save workspace'), translate('Name of this layout:'), proposed, { ok: translate('Save') });
  const name = typed?.trim();
  if (!name) return;
  const list = workspaces();
  if (list.some((w) => w.name === name)) {
    const yes = await askConfirm(
      translate('Save workspace'),
      translate('A workspace named "{name}" is already saved. Replace it?', { name }),
      translate('Replace'),
      true,
    );
    if (!yes) return;
  }
  const next = [{ name, at: Date.now(), layout: ctx.currentLayout() }, ...list.filter((w) => w.name !== name)];
  writeSetting('workspaces', next.sort((a, b) => b.at - a.at));
  ctx.toast(translate('Workspace "{name}" saved.', { name }));
}

async function workspaceOpen(ctx: AppContext): Promise<void> {
  const list = workspaces();
  if (!list.length) {
    ctx.toast(translate('No workspace saved yet. Use Show > Save workspace.'));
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
  if (pick === DELETE) return workspaceDelete(ctx);
  const w = list[pick]!;
  const r = await ctx.applySession(usableLayout(w.layout));
  if (r.restored) ctx.toast(translate('Workspace "{name}" opened.', { name: w.name }));
  else ctx.toast(translate('The folders of "{name}" are not available any more.', { name: w.name }), true);
}

async function workspaceDelete(ctx: AppContext): Promise<void> {
  const list = workspaces();
  const i = await pickFromList<number>(
    translate('Delete a workspace'),
    list.map((w, k) => ({ label: w.name, hint: formatDate(w.at), value: k })),
  );
  if (i === null) return;
  const gone = list[i]!;
  writeSetting('workspaces', list.filter((_, k) => k !== i));
  ctx.toast(translate('Workspace "{name}" deleted.', { name: gone.name }));
}

export function workspaceActions(ctx: AppContext): Actions {
  return {
    'ws.save': () => workspaceSave(ctx),
    'ws.open': () => workspaceOpen(ctx),
  };
}
