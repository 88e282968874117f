// Moving around: folders, history, drives, the two panels, tabs, type-ahead and filters.
import { callBackend, isDesktop } from '../../bridge/bridge';
import { askText, pickFromList } from '../../bridge/kit/dialog';
import { translate } from '../../bridge/i18n/i18n';
import { mountList, mountOfVfs, mountTitle, resolveMount } from '../../vfs/vfs';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';

async function pickDrive(ctx: AppContext, panel: Panel): Promise<void> {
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
    ctx.toast(translate('That drive is not available any more.'), true);
    return;
  }
  ctx.activate(panel);
  await panel.goMount(vfs, []);
}

function swapPanels(ctx: AppContext): Promise<unknown> {
  const [l, r] = ctx.panels as [Panel, Panel];
  [l.tabs, r.tabs] = [r.tabs, l.tabs];
  [l.ti, r.ti] = [r.ti, l.ti];
  return Promise.all([l.reload().catch(() => l.draw()), r.reload().catch(() => r.draw())]).then(() => ctx.changed());
}

function escape(ctx: AppContext): void {
  const p = ctx.active;
  if (ctx.typeAhead || p.tab.quick) {
    ctx.typeAhead = false;
    p.quickClear();
  } else if (p.tab.filter) p.setFilter('');
  else if (p.tab.tagFilter) void p.setTagFilter('');
  else p.selectNone();
}

async function quickFilter(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const text = await askText(translate('Quick filter'), translate('Show names containing (; separates, * and ? are wildcards):'), p.tab.filter);
  if (text !== null) p.setFilter(text.trim());
}

/** The tag filter's picker: every tag in use, and a first line that clears the filter. */
export async function pickTagFilter(ctx: AppContext, panel: Panel = ctx.active): Promise<void> {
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
    'nav.up': () => a().up(),
    'nav.root': () => a().root(),
    'nav.open': () => a().enter(a().tab.entries[a().tab.cursor]),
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
      if (!ctx.typeAhead) a().quickClear();
      ctx.toast(ctx.typeAhead ? translate('Type to jump to a name; Esc ends.') : translate('Type-ahead off.'));
    },
  };
}
