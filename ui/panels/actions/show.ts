// What the panels show and how: sorting, hidden files, the three views, custom columns,
// folder views, zoom and the refresh of both panels.
import { writeSetting } from '../../bridge/settings/settings';
import { translate } from '../../bridge/i18n/i18n';
import { askCustomColumns } from '../columns_form';
import { editFolderViews } from '../folder_views_ui';
import { zoomIn, zoomOut } from '../zoom';
import type { Actions, AppContext } from './context';

async function toggleHidden(ctx: AppContext): Promise<void> {
  ctx.hidden = !ctx.hidden;
  writeSetting('showHidden', ctx.hidden);
  await ctx.refreshBoth();
  ctx.toast(ctx.hidden ? translate('Hidden files shown.') : translate('Hidden files hidden.'));
}

async function customColumns(ctx: AppContext): Promise<void> {
  const cols = await askCustomColumns(ctx.metaCols);
  if (!cols) return;
  ctx.metaCols = [...cols];
  writeSetting('columns', cols);
  ctx.panels.forEach((p) => p.draw());
  await ctx.refreshBoth();
}

export function showActions(ctx: AppContext): Actions {
  const a = () => ctx.active;
  return {
    refresh: () => ctx.refreshBoth(),
    'sort.name': () => a().sortBy('name'),
    'sort.ext': () => a().sortBy('ext'),
    'sort.date': () => a().sortBy('mtime'),
    'sort.size': () => a().sortBy('size'),
    'view.hidden': () => toggleHidden(ctx),
    'view.thumbs': () => a().toggleView(),
    'view.columns': () => a().toggleColumns(),
    'view.customColumns': () => customColumns(ctx),
    'view.folders': () => editFolderViews({ toast: (t, e) => ctx.toast(t, e), relist: () => ctx.refreshBoth() }),
    'zoom.in': () => ctx.page.zoom.set(zoomIn(ctx.page.zoom.current())),
    'zoom.out': () => ctx.page.zoom.set(zoomOut(ctx.page.zoom.current())),
    'zoom.reset': () => ctx.page.zoom.set(1),
  };
}
