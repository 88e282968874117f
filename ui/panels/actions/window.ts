// The window's own commands: the palettes and the menu, the language, the automatic
// refresh and the reset of every setting.
import { askConfirm, askForm, pickFromList } from '../../bridge/kit/dialog';
import { currentLanguage, languageFlags, languageList, setLanguage, translate } from '../../bridge/i18n/i18n';
import { clampAutoRefresh, readAutoRefreshSecs, writeSetting } from '../../bridge/settings/settings';
import { NOT_FOUND_PATH } from '../typed_path';
import type { Actions, AppContext } from './context';
import { readHotlist, type HotlistEntry } from './places';

export interface PaletteItem {
  label: string;
  hint: string;
  value: string;
}

// The palettes' lists: Ctrl+K shows each command's menu and first key, then the hotlist's
// folders (values "hot:<index>"); Ctrl+Shift+P the first two keys, or the id without keys.
export function paletteItems(
  commands: readonly { id: string; title: string; menu: string | null }[],
  keysFor: (id: string) => readonly string[],
  withMenus: boolean,
  hotlist: readonly HotlistEntry[] = [],
): PaletteItem[] {
  if (!withMenus) return commands.map((c) => ({ label: c.title, hint: keysFor(c.id).slice(0, 2).join(' / ') || c.id, value: c.id }));
  return [
    ...commands
      .filter((c) => c.title !== '')
      .map((c) => {
        const first = keysFor(c.id)[0];
        return { label: c.title, hint: c.menu ? translate(c.menu) + (first ? `  ·  ${first}` : '') : (first ?? ''), value: c.id };
      }),
    ...hotlist.map((e, i) => ({ label: e.label, hint: translate('folder'), value: `hot:${i}` })),
  ];
}

async function palette(ctx: AppContext, withMenus: boolean): Promise<void> {
  const hot = withMenus ? readHotlist() : [];
  const items = paletteItems(ctx.commands, (id) => ctx.keymap.keysFor(id), withMenus, hot);
  const id = await pickFromList(withMenus ? translate('Commands') : translate('Command palette'), items, {
    placeholder: translate('Type a command...'),
    ...(withMenus ? { help: translate('Every command of the menus, and the folders of the hotlist.') } : {}),
  });
  if (!id) return;
  if (!id.startsWith('hot:')) return ctx.exec(id);
  const entry = hot[Number(id.slice(4))]!;
  const vfs = ctx.page.mounts.resolve(entry.mount);
  if (!vfs) {
    ctx.toast(translate(NOT_FOUND_PATH), true);
    return;
  }
  await ctx.active.navigate(() => [{ vfs, path: [...entry.path], title: '' }]);
  await ctx.refreshBoth();
}

async function pickLanguage(ctx: AppContext): Promise<void> {
  const cur = currentLanguage();
  const code = await pickFromList(
    translate('Language'),
    languageList.map((l) => ({
      label: l.native,
      ...(l.code === 'en' ? {} : { hint: l.name }),
      icon: languageFlags[l.code]!,
      value: l.code,
    })),
    {
      start: languageList.findIndex((l) => l.code === cur),
      noFilter: true,
      stayOpen: { ok: translate('OK'), cancel: translate('Cancel') },
      help: translate('Enter selects; Quorvantile restarts in that language.'),
    },
  );
  // The current language again reloads nothing.
  if (code && code !== cur) {
    ctx.saveLayout();
    setLanguage(code);
  }
}

async function configRefresh(ctx: AppContext): Promise<void> {
  const v = await askForm(
    translate('Refresh the panels'),
    translate(
      'Quorvantile lists the two folders again at this interval, so files changed by another program appear by themselves. 0 turns the refresh off.',
    ),
    [{ name: 'secs', label: translate('Every (seconds):'), type: 'number', value: readAutoRefreshSecs() }],
  );
  if (!v) return;
  const raw = Number(v['secs']);
  const n = clampAutoRefresh(Number.isFinite(raw) ? raw : 0);
  writeSetting('autoRefreshSecs', n);
  ctx.restartAutoRefresh();
  ctx.toast(
    n > 0
      ? translate('The panels refresh every {n} seconds.', { n })
      : translate('The panels no longer refresh by themselves. Press Ctrl+R to list a folder again.'),
  );
}

async function resetAll(ctx: AppContext): Promise<void> {
  const yes = await askConfirm(
    translate('Reset settings'),
    translate('Reset skin, shortcuts, hotlist and remembered folders? Your files are not touched.'),
    translate('Reset'),
    true,
  );
  if (!yes) return;
  ctx.page.settings.reset();
  // The reload must not write the layout just reset back on its way out.
  ctx.stopSaving();
  location.reload();
}

export function windowActions(ctx: AppContext): Actions {
  return {
    'app.palette': () => palette(ctx, true),
    palette: () => palette(ctx, false),
    menu: () => ctx.openMenu(0),
    lang: () => pickLanguage(ctx),
    'config.refresh': () => configRefresh(ctx),
    'settings.reset': () => resetAll(ctx),
  };
}
