// The application object of one window: builds the page, owns the command table and
// the key map, and runs every user action through `exec`.
import { appInfo, errorText, isCancel, isDesktop, loadAppInfo, type AppInfo } from '../bridge/bridge';
import { askConfirm, dialogOpen, pickFromList, showMessage } from '../bridge/dialog';
import { makeElement } from '../bridge/dom';
import { currentLanguage, languageFlags, languageInfo, languageList, setLanguage, translate } from '../bridge/i18n';
import { KeyMap, keyName, type KeyTable } from '../bridge/keys';
import { menuOverlayOpen, popupMenuOpen, showMenuOverlay, type MenuItem } from '../bridge/menus';
import { readSetting, resetSettings, writeSetting } from '../bridge/settings';

export interface Command {
  id: string;
  title: string;
  menu: string | null;
  keys: string[];
  run: () => unknown;
}

const MENU_NAMES = ['Files', 'Mark', 'Commands', 'Show', 'Config', 'Help'] as const;

const INFO_TOAST_MS = 3500;
const ERROR_TOAST_MS = 7000;

// The files of this visit were fetched before the worker controlled the page; once it
// does, they are fetched again through it, so the very next visit works offline too.
function warmOfflineCopy(): void {
  const sw = navigator.serviceWorker;
  const warm = () => {
    const urls = new Set<string>([location.href.split('#')[0]!, new URL('./', location.href).href]);
    document.querySelectorAll<HTMLScriptElement>('script[src]').forEach((s) => urls.add(s.src));
    document.querySelectorAll<HTMLLinkElement>('link[href]').forEach((l) => urls.add(l.href));
    Promise.all([...urls].map((u) => fetch(u, { cache: 'no-cache' }).catch(() => null))).then(() => {
      document.documentElement.dataset['offlineReady'] = 'yes';
    });
  };
  if (sw.controller) warm();
  else sw.addEventListener('controllerchange', warm, { once: true });
}

export class App {
  readonly root: HTMLElement;
  commands: Command[] = [];
  keymap!: KeyMap;
  private toastEl!: HTMLElement;
  private liveEl!: HTMLElement;
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private panelEls: HTMLElement[] = [];
  private onKeyDown = (e: KeyboardEvent) => this.handleKey(e);

  constructor(root: HTMLElement) {
    this.root = root;
  }

  async start(): Promise<void> {
    const lang = languageInfo(currentLanguage());
    document.documentElement.lang = lang.code;
    document.documentElement.classList.toggle('rtl-text', !!lang.rtl);
    document.documentElement.dir = lang.rtl ? 'rtl' : 'ltr';
    this.commands = this.buildCommands();
    this.keymap = new KeyMap(
      Object.fromEntries(this.commands.map((c) => [c.id, c.keys])) as KeyTable,
      readSetting<KeyTable>('keymap', {}),
    );
    this.buildPage();
    document.addEventListener('keydown', this.onKeyDown, true);
    document.addEventListener('contextmenu', (e) => {
      const t = e.target as HTMLElement;
      if (!t.closest('input, textarea, select, [contenteditable="true"]')) e.preventDefault();
    });
    await this.loadDrives();
    this.root.focus();
    const first = !readSetting<boolean>('seeded', false);
    writeSetting('seeded', true);
    if (first)
      this.toast(translate('Welcome to Quorvantile! F1 = help, F9 = menu, Alt+F1 = drives, type D: or cd to move around.'));
    if (!isDesktop() && location.protocol !== 'file:' && 'serviceWorker' in navigator)
      navigator.serviceWorker.register('./sw.js').then(warmOfflineCopy, () => {});
  }

  stop(): void {
    document.removeEventListener('keydown', this.onKeyDown, true);
  }

  private buildCommands(): Command[] {
    return [
      { id: 'help', title: translate('Keyboard shortcuts'), menu: 'Help', keys: ['F1'], run: () => this.showHelp() },
      { id: 'menu', title: translate('Menu'), menu: null, keys: ['F9'], run: () => this.openMenu(0) },
      { id: 'lang', title: translate('Language...'), menu: 'Config', keys: ['Ctrl+Shift+L'], run: () => this.pickLanguage() },
      {
        id: 'settings.reset',
        title: translate('Reset all settings'),
        menu: 'Config',
        keys: [],
        run: () => this.resetAll(),
      },
      { id: 'about', title: translate('About Quorvantile'), menu: 'Help', keys: [], run: () => this.showAbout() },
    ];
  }

  private buildPage(): void {
    const lang = languageInfo();
    const menuBar = makeElement(
      'div',
      { cls: 'topmenu', attrs: { role: 'menubar' } },
      ...MENU_NAMES.map((name, i) =>
        makeElement('button', {
          cls: 'menu-title',
          text: translate(name),
          attrs: { type: 'button' },
          on: {
            mousedown: (e) => {
              e.preventDefault();
              void this.openMenu(i);
            },
          },
        }),
      ),
    );
    const noFocus = { mousedown: (e: Event) => e.preventDefault() };
    const top = makeElement(
      'header',
      { cls: 'topbar' },
      makeElement(
        'div',
        { cls: 'brand' },
        makeElement('img', { cls: 'brand-mark', attrs: { src: './icon.svg', alt: '', width: 22, height: 22 } }),
        makeElement('span', { cls: 'brand-name', text: 'Quorvantile' }),
      ),
      menuBar,
      makeElement('div', { cls: 'gap' }),
      makeElement('span', {
        cls: 'skin-label',
        text: isDesktop() ? translate('Desktop') : translate('browser sandbox'),
        attrs: {
          title: isDesktop()
            ? translate('Desktop app: all drives of this computer')
            : translate('Browser mode: sandbox and attached folders only'),
        },
      }),
      makeElement(
        'button',
        {
          cls: 'top-btn lang-btn',
          attrs: { type: 'button', title: `${translate('Language')} (Ctrl+Shift+L)` }, // lint-allow-text: a key name
          on: { ...noFocus, click: () => void this.exec('lang') },
        },
        makeElement('span', { cls: 'flag-wrap', html: languageFlags[lang.code]! }),
        makeElement('span', { cls: 'btn-text', text: lang.native }),
      ),
      makeElement('button', {
        cls: 'top-btn info-btn',
        text: 'i',
        attrs: { type: 'button', title: translate('About Quorvantile') },
        on: { ...noFocus, click: () => void this.exec('about') },
      }),
    );
    this.panelEls = ['left', 'right'].map((side) =>
      makeElement('section', { cls: `panel ${side}`, attrs: { 'data-side': side } }),
    );
    const main = makeElement('main', { cls: 'panels' }, ...this.panelEls);
    this.toastEl = makeElement('div', { cls: 'toast', attrs: { role: 'status' } });
    this.liveEl = makeElement('div', { cls: 'sr-live', attrs: { 'aria-live': 'polite' } });
    const fkeys = makeElement(
      'nav',
      { cls: 'fkeys' },
      ...this.functionKeys().map(([key, label, id]) =>
        makeElement(
          'button',
          { cls: 'fkey', attrs: { type: 'button', 'data-cmd': id }, on: { ...noFocus, click: () => void this.exec(id) } },
          makeElement('b', { text: key }),
          makeElement('span', { text: label }),
        ),
      ),
    );
    const bottom = makeElement('footer', { cls: 'bottom' }, this.toastEl, this.liveEl, fkeys);
    this.root.replaceChildren(top, main, bottom);
  }

  private functionKeys(): [string, string, string][] {
    return [
      ['F1', translate('Help'), 'help'],
      ['F2', translate('Rename'), 'rename'],
      ['F3', translate('Edit'), 'edit'],
      ['F4', translate('Ext. edit'), 'edit.external'],
      ['F5', translate('Copy'), 'copy'],
      ['F6', translate('Move'), 'move'],
      ['F7', translate('New folder'), 'mkdir'],
      ['F8', translate('Delete'), 'delete'],
      ['F9', translate('Menu'), 'menu'],
      ['F10', translate('Skins'), 'skin'],
      ['F11', translate('Terminal'), 'sys.terminal'],
      ['F12', translate('Root shell'), 'sys.rootShell'],
    ];
  }

  private async loadDrives(): Promise<void> {
    let info: AppInfo | null = null;
    let failure: string | null = null;
    if (isDesktop()) {
      try {
        info = await loadAppInfo();
      } catch (e) {
        failure = errorText(e);
      }
    }
    for (const el of this.panelEls) {
      const title = makeElement('div', { cls: 'panel-head' });
      const body = makeElement('div', { cls: 'panel-body' });
      if (failure !== null) {
        title.textContent = translate('Drives');
        body.append(makeElement('div', { cls: 'panel-error', text: failure }));
      } else if (info) {
        title.textContent = translate('Drives');
        for (const d of info.drives)
          body.append(
            makeElement('div', { cls: 'entry' }, makeElement('span', { cls: 'name', text: `${d.id}:  ${d.label || d.root}` })),
          );
      } else {
        title.textContent = translate('Sandbox');
      }
      el.replaceChildren(title, body);
    }
  }

  toast(text: string, error = false): void {
    if (this.toastTimer) clearTimeout(this.toastTimer);
    this.toastEl.textContent = text;
    this.toastEl.classList.toggle('error', error);
    this.toastEl.classList.add('show');
    this.liveEl.textContent = text;
    this.toastTimer = setTimeout(() => this.toastEl.classList.remove('show'), error ? ERROR_TOAST_MS : INFO_TOAST_MS);
  }

  async exec(id: string): Promise<void> {
    const cmd = this.commands.find((c) => c.id === id);
    if (!cmd) {
      this.toast(translate('This command is not available yet.'), true);
      return;
    }
    try {
      await cmd.run();
    } catch (e) {
      if (!isCancel(e)) this.toast(errorText(e), true);
    }
  }

  private handleKey(e: KeyboardEvent): void {
    if (dialogOpen() || menuOverlayOpen() || popupMenuOpen()) return;
    const name = keyName(e);
    if (!name) return;
    const id = this.keymap.commandFor(name);
    if (!id) return;
    e.preventDefault();
    e.stopPropagation();
    void this.exec(id);
  }

  private async openMenu(start: number): Promise<void> {
    type Item = MenuItem & { id: string };
    const menus = MENU_NAMES.map((name) => ({
      name: translate(name),
      items: this.commands
        .filter((c) => c.menu === name)
        .map((c): Item => ({ id: c.id, title: c.title, keys: this.keymap.keysFor(c.id).slice(0, 2).join(' / ') })),
    }));
    const chosen = await showMenuOverlay(menus, start);
    if (chosen) await this.exec(chosen.id);
  }

  private showHelp(): Promise<unknown> {
    const lines = this.commands.map((c) => `${this.keymap.keysFor(c.id).join(', ') || '-'}   ${c.title}`);
    return showMessage(translate('Keyboard shortcuts'), lines);
  }

  private showAbout(): Promise<unknown> {
    const version = appInfo()?.version ?? '2.1';
    return showMessage(translate('About Quorvantile'), [
      `Quorvantile ${version}`,
      translate('Keyboard-first two-panel file manager'),
    ]);
  }

  private async pickLanguage(): Promise<void> {
    const cur = currentLanguage();
    const code = await pickFromList(
      translate('Language'),
      languageList.map((l) => ({ label: l.native, hint: l.name, icon: languageFlags[l.code]!, value: l.code })),
      { start: languageList.findIndex((l) => l.code === cur) },
    );
    if (code) setLanguage(code);
  }

  private async resetAll(): Promise<void> {
    const yes = await askConfirm(
      translate('Reset settings'),
      translate('Reset skin, shortcuts, hotlist and remembered folders? Your files are not touched.'),
      translate('Reset'),
      true,
    );
    if (!yes) return;
    resetSettings();
    location.reload();
  }
}
