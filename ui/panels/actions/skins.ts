// The skin commands: the live-preview picker, the bright/dark toggle with its top-bar
// button, importing and exporting skin files, the skin label and the two icon switches.
import { errorText, isDesktop } from '../../bridge/bridge';
import { askConfirm, pickFromList, type PickItem } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import { fileObject } from '../../vfs/vfs';
import { exportSkinText, MAX_SKIN_FILE, toggledSkinId, type Skins } from '../../skins/theme';
import { dropEntryIcons } from '../listview';
import type { Actions, AppContext } from './context';

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag: string, attrs: Record<string, string | number>): SVGElement {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

// 18 × 18 line drawings in the text colour: a sun with eight rays, a crescent moon.
function sunIcon(): SVGElement {
  const s = svg('svg', { viewBox: '0 0 18 18', width: 18, height: 18, 'aria-hidden': 'true', class: 'theme-sun' });
  s.append(svg('circle', { cx: 9, cy: 9, r: 4.2, fill: 'currentColor', 'fill-opacity': 0.25, stroke: 'currentColor', 'stroke-width': 1.4 }));
  for (let k = 0; k < 8; k++) {
    const a = (k * Math.PI) / 4;
    const c = Math.cos(a);
    const n = Math.sin(a);
    s.append(
      svg('line', {
        x1: (9 + 6.2 * c).toFixed(2),
        y1: (9 + 6.2 * n).toFixed(2),
        x2: (9 + 8.2 * c).toFixed(2),
        y2: (9 + 8.2 * n).toFixed(2),
        stroke: 'currentColor',
        'stroke-width': 1.4,
        'stroke-linecap': 'round',
      }),
    );
  }
  return s;
}

function moonIcon(): SVGElement {
  const s = svg('svg', { viewBox: '0 0 18 18', width: 18, height: 18, 'aria-hidden': 'true', class: 'theme-moon' });
  s.append(
    svg('path', {
      d: 'M14.5 11.6A6.4 6.4 0 0 1 6.4 3.5a6.4 6.4 0 1 0 8.1 8.1Z',
      fill: 'currentColor',
      'fill-opacity': 0.2,
      stroke: 'currentColor',
      'stroke-width': 1.4,
      'stroke-linejoin': 'round',
    }),
  );
  return s;
}

/** The theme button of the top bar; `refreshThemeBtn` draws its icon and title. */
export function themeButton(skins: Skins, run: () => void): HTMLButtonElement {
  const b = makeElement('button', {
    cls: 'top-btn theme-btn',
    attrs: { type: 'button' },
    on: { mousedown: (e: Event) => e.preventDefault(), click: run },
  });
  refreshThemeBtn(skins, b);
  return b;
}

export function refreshThemeBtn(skins: Skins, btn: Element | null = document.querySelector('.theme-btn')): void {
  if (!btn) return;
  const dark = skins.current().dark;
  btn.replaceChildren(dark ? sunIcon() : moonIcon());
  const keys = ' (Ctrl+Shift+B)'; // lint-allow-text: a key name
  btn.setAttribute('title', (dark ? translate('Bright colours') : translate('Dark blue (default)')) + keys);
}

export function skinLabelText(skins: Skins): string {
  const name = skins.current().name;
  return isDesktop() ? name : `${translate('browser sandbox')}  ·  ${name}`;
}

export function refreshSkinLabel(skins: Skins): void {
  const el = document.querySelector('.skin-label');
  if (el) el.textContent = skinLabelText(skins);
}

/** The page's start: the stored skins and switches, and the current skin painted (and stored). */
export function startSkins(skins: Skins): void {
  skins.load();
  skins.select(skins.current().id);
  document.documentElement.dataset['icons'] = skins.iconStyle();
}

// The lists keep drawn icons by kind; a changed icon set draws them anew.
function relayoutBoth(ctx: AppContext): void {
  dropEntryIcons();
  for (const p of ctx.panels) p.relayout();
}

function refreshChrome(ctx: AppContext): void {
  refreshSkinLabel(ctx.page.skins);
  refreshThemeBtn(ctx.page.skins);
  relayoutBoth(ctx);
}

function skinItems(skins: Skins): PickItem<string>[] {
  return skins
    .all().map((s) => ({
    label: s.name,
    hint: (s.dark ? translate('dark') : translate('light')) + (skins.isCustom(s.id) ? translate(' - custom (Del removes)') : ''),
    value: s.id,
  }));
}

async function skinPicker(ctx: AppContext): Promise<void> {
  const skins = ctx.page.skins;
  const items = skinItems(skins);
  const start = Math.max(0, items.findIndex((i) => i.value === ctx.page.skins.current().id));
  const chosen = await pickFromList(translate('Skins (live preview)'), items, {
    start,
    noFilter: true,
    stayOpen: { ok: translate('Keep this skin'), cancel: translate('Cancel') },
    help: translate(
      'Click or Up/Down to preview. Enter or "Keep this skin" applies it; Esc, Cancel or the cross restores the previous skin. Config > Import skin adds your own.',
    ),
    onHighlight: (it) => {
      const skin = it && ctx.page.skins.all().find((s) => s.id === it.value);
      if (!skin) return;
      ctx.page.skins.paint(skin);
      relayoutBoth(ctx);
    },
    onKey: (e, handle) => {
      if (e.key !== 'Delete') return false;
      const it = handle.current();
      if (it && ctx.page.skins.isCustom(it.value)) {
        ctx.page.skins.deleteCustom(it.value);
        handle.setItems(skinItems(skins), true);
      }
      return true;
    },
    // The remembered skin, unless Delete removed it meanwhile: then the default took its place.
    onCancel: () => ctx.page.skins.paint(ctx.page.skins.current()),
  });
  if (chosen !== null) ctx.page.skins.select(chosen);
  refreshChrome(ctx);
}

function toggleTheme(ctx: AppContext): void {
  ctx.page.skins.select(toggledSkinId(ctx.page.skins.current()));
  refreshChrome(ctx);
}

function chooseFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = makeElement('input', { attrs: { type: 'file', accept }, cls: 'file-chooser' });
    input.hidden = true;
    input.addEventListener('change', () => {
      resolve(input.files?.[0] ?? null);
      input.remove();
    });
    input.addEventListener('cancel', () => {
      resolve(null);
      input.remove();
    });
    document.body.append(input);
    input.click();
  });
}

async function importSkinCmd(ctx: AppContext): Promise<void> {
  const file = await chooseFile('.json,application/json');
  if (!file) return;
  try {
    if (file.size > MAX_SKIN_FILE) throw new Error(translate('The file is larger than 1 MiB.'));
    const skin = ctx.page.skins.importText(await file.text());
    ctx.page.skins.select(skin.id);
    refreshChrome(ctx);
    ctx.toast(translate('Skin "{name}" imported.', { name: skin.name }));
  } catch (e) {
    ctx.toast(translate('Invalid skin file: {err}', { err: errorText(e) }), true);
  }
}

async function exportSkinCmd(ctx: AppContext): Promise<void> {
  const skin = ctx.page.skins.current();
  const textOut = exportSkinText(skin);
  const name = `${skin.id}.skin.json`;
  if (isDesktop()) {
    const p = ctx.active;
    const { vfs, path } = p.frame;
    const at = [...path, name];
    if ((await vfs.stat(at)) !== null) {
      const yes = await askConfirm(translate('Export current skin'), translate('"{name}" already exists. Replace it?', { name }), translate('Replace'));
      if (!yes) return;
    }
    await vfs.write(at, fileObject(name, new TextEncoder().encode(textOut), Date.now()));
    const flush = vfs['flush'];
    if (typeof flush === 'function') await (flush as () => Promise<void>).call(vfs);
    await Promise.all([p.reload(name).catch(() => {}), ...ctx.panels.filter((q) => q !== p).map((q) => q.reload().catch(() => {}))]);
    ctx.toast(translate('Skin saved as {name} in {loc}.', { name, loc: p.describeLoc() }));
    return;
  }
  const url = URL.createObjectURL(new Blob([textOut], { type: 'application/json' }));
  const a = makeElement('a', { attrs: { href: url, download: name } });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}

function toggleIcons(ctx: AppContext): void {
  const style = ctx.page.skins.toggleIconStyle();
  document.documentElement.dataset['icons'] = style;
  relayoutBoth(ctx);
  ctx.toast(style === 'color' ? translate('Coloured icons: amber folders and coloured file types.') : translate('Icons in the colours of the skin.'));
}

function toggleSystemIcons(ctx: AppContext): void {
  const on = ctx.page.skins.toggleSystemIcons();
  relayoutBoth(ctx);
  ctx.toast(
    on
      ? translate('System icons: each program shows its own icon, each file the icon of the program that opens it.')
      : translate('System icons off: the file lists draw their own icons.'),
  );
}

export function skinActions(ctx: AppContext): Actions {
  return {
    skin: () => skinPicker(ctx),
    'theme.toggle': () => toggleTheme(ctx),
    'icons.colored': () => toggleIcons(ctx),
    'icons.system': () => toggleSystemIcons(ctx),
    'skin.import': () => importSkinCmd(ctx),
    'skin.export': () => exportSkinCmd(ctx),
  };
}
