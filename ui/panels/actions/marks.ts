// Marks and the cursor: the Mark menu and the cursor keys.
import { askText } from '../../bridge/kit/dialog';
import { translate } from '../../bridge/i18n/i18n';
import { folderSize } from '../sizes';
import type { Actions, AppContext } from './context';

// Space: flip the mark; a folder that is now marked gets its size measured.
async function markAndMeasure(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  p.toggleAtCursor(1);
  if (!e || !e.isDir || !p.tab.sel.has(e.name)) return;
  const f = p.frame;
  const total = await folderSize(f.vfs, [...f.path, e.name]);
  p.setDirSize(e.name, total.size);
}

async function selectGroup(ctx: AppContext, on: boolean): Promise<void> {
  const text = on
    ? await askText(translate('Select group'), translate('Pattern (e.g. *.jpg; img??.png):'), '*', { ok: translate('Select') })
    : await askText(translate('Unselect group'), translate('Pattern:'), '*', { ok: translate('Unselect') });
  if (text !== null) ctx.active.selectPattern(text, on);
}

export function markActions(ctx: AppContext): Actions {
  const a = () => ctx.active;
  return {
    'select.toggle': () => a().toggleAtCursor(1),
    'select.space': () => markAndMeasure(ctx),
    'select.group': () => selectGroup(ctx, true),
    'select.ungroup': () => selectGroup(ctx, false),
    'select.invert': () => a().invert(),
    'select.all': () => a().selectAll(false),
    'select.files': () => a().selectAll(true),
    'select.none': () => a().selectNone(),
    'select.ext': () => a().selectSameExt(true),
    'cursor.selUp': () => a().toggleAtCursor(-1),
    'cursor.selDown': () => a().toggleAtCursor(1),
    'select.toEnd': () => a().markTo(true),
    'select.toHome': () => a().markTo(false),
    'cursor.up': () => a().moveBy(0, -1),
    'cursor.down': () => a().moveBy(0, 1),
    'cursor.pageUp': () => a().movePage(-1),
    'cursor.pageDown': () => a().movePage(1),
    'cursor.home': () => a().setCursor(0),
    'cursor.end': () => a().setCursor(a().tab.entries.length - 1),
  };
}
