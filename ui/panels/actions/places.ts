// Going to a place: "Go to path", the folder history and the directory hotlist.
import { askText, pickFromList } from '../../bridge/kit/dialog';
import { translate } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import { errorText } from '../../bridge/bridge';
import type { Frame } from '../model';
import type { Actions, AppContext } from './context';

export interface HotlistEntry {
  mount: string;
  path: string[];
  label: string;
}

/** The text that names a frame stack in the history: C::/home/user, archives after it. */
export function frameLabel(frames: readonly Frame[]): string {
  let s = `${frames[0]!.vfs.label}:`;
  frames.forEach((f, i) => {
    if (i > 0) s += `/${f.title}`;
    s += `/${f.path.join('/')}`;
  });
  return s.replace(/\/+$/, '/');
}

export function readHotlist(): HotlistEntry[] {
  const v = readSetting<unknown>('hotlist', []);
  if (!Array.isArray(v)) return [];
  return v.filter(
    (e): e is HotlistEntry =>
      !!e && typeof e.mount === 'string' && Array.isArray(e.path) && e.path.every((p: unknown) => typeof p === 'string') && typeof e.label === 'string',
  );
}

/** The hotlist with a folder added, unless the same mount and path are there already. */
export function addToHotlist(list: readonly HotlistEntry[], entry: HotlistEntry): HotlistEntry[] {
  const same = list.some((e) => e.mount === entry.mount && e.path.length === entry.path.length && e.path.every((p, i) => p === entry.path[i]));
  return same ? [...list] : [...list, entry];
}

async function goPath(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const first = p.tab.frames[0]!;
  const typed = await askText(translate('Go to path'), translate('Path inside {drive}:', { drive: first.vfs.label }), `/${first.path.join('/')}`, {
    ok: translate('Go'),
  });
  if (typed === null) return;
  const path = typed
    .split('/')
    .map((s) => s.trim())
    .filter((s) => s !== '');
  await p.navigate(() => [{ vfs: first.vfs, path, title: '' }]);
}

async function history(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const hist = p.tab.hist;
  if (!hist.length) {
    ctx.toast(translate('No history yet.'));
    return;
  }
  const items = [...hist].reverse().map((frames) => ({ label: frameLabel(frames), value: frames }));
  const pick = await pickFromList<Frame[]>(translate('History'), items, { placeholder: translate('Filter history...') });
  if (!pick) return;
  await p.navigate(() => pick.map((f) => ({ ...f, path: [...f.path] })));
}

async function hotlist(ctx: AppContext): Promise<void> {
  let list = readHotlist();
  const items = () => list.map((e, i) => ({ label: e.label, hint: e.mount, value: i }));
  const pick = await pickFromList<number>(translate('Directory hotlist (Ctrl+D)'), items(), {
    placeholder: translate('Filter...'),
    help: translate('Enter go   Insert add current folder   Delete remove'),
    onKey: (e, h) => {
      if (e.key === 'Insert') {
        const f = ctx.active.tab.frames[0]!;
        const m = ctx.page.mounts.mountOf(f.vfs);
        if (!m) return true;
        list = addToHotlist(list, { mount: m.id, path: [...f.path], label: `${f.vfs.label}:/${f.path.join('/')}` });
        writeSetting('hotlist', list);
        h.setItems(items());
        return true;
      }
      if (e.key === 'Delete') {
        const cur = h.current();
        if (cur === undefined) return true;
        list = list.filter((_, i) => i !== cur.value);
        writeSetting('hotlist', list);
        h.setItems(items());
        return true;
      }
      return false;
    },
  });
  if (pick === null) return;
  const entry = list[pick];
  if (!entry) return;
  const m = ctx.page.mounts.list().find((x) => x.id === entry.mount);
  if (m?.kind === 'local') {
    try {
      await ctx.page.browser.requestFolderAccess(m);
    } catch (e) {
      ctx.toast(errorText(e), true);
      return;
    }
  }
  const vfs = ctx.page.mounts.resolve(entry.mount);
  if (!vfs) {
    ctx.toast(translate('That drive is not available any more.'), true);
    return;
  }
  await ctx.active.navigate(() => [{ vfs, path: [...entry.path], title: '' }]);
}

export function placeActions(ctx: AppContext): Actions {
  return {
    'nav.goto': () => goPath(ctx),
    'nav.history': () => history(ctx),
    'nav.hotlist': () => hotlist(ctx),
  };
}
