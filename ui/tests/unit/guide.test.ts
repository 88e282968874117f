import { afterEach, describe, expect, it } from 'vitest';
import pkg from '../../package.json';
import { KeyMap, type KeyTable } from '../../bridge/kit/keys';
import { initLanguage, setCatalogue } from '../../bridge/i18n/i18n';
import { commandSpecs } from '../../panels/commands';
import { helpContent } from '../../tools/guide/help';
import { welcomeText } from '../../tools/guide/welcome';
import { siteHost, versionOf, visitWebsite } from '../../tools/guide/about';
import { chooseGuide, currentChapter, picturePath } from '../../tools/guide/guide';

afterEach(() => {
  setCatalogue('de', null);
  initLanguage('en');
});

function app(overrides: KeyTable = {}) {
  const specs = commandSpecs({ desktop: true, windows: false });
  const commands = specs.map((c) => ({ ...c, run: () => {} }));
  const keymap = new KeyMap(Object.fromEntries(specs.map((c) => [c.id, c.keys])), overrides);
  return { commands, keymap, specs };
}

describe('shortcut help', () => {
  it('lists every menu command in table order with its live keys', () => {
    const a = app({ copy: ['Ctrl+K'], 'view.refreshPreviews': ['F5'] });
    const c = helpContent(a);
    expect(c.title).toBe('Quorvantile help');
    expect(c.intro).toBe(
      'Everything works without a mouse. Type letters in a panel to jump to a file; Esc clears. Shortcuts can be changed in Config > Edit keyboard shortcuts.',
    );
    expect(c.menus.map((m) => m.heading)).toEqual(['Files', 'Mark', 'Commands', 'Show', 'Config', 'Help']);
    const rows = Object.fromEntries(c.menus.flatMap((m) => m.rows.map(([k, t]) => [t, k])));
    expect(rows['Copy to other panel']).toBe('Ctrl+K');
    // F5 went to the override, so the command that had it by default no longer shows it.
    expect(Object.values(rows).filter((k) => k.split('  /  ').includes('F5'))).toHaveLength(1);
    expect(rows['Rename']).toBe('F2  /  Shift+F6');
    expect(rows['About Quorvantile']).toBe('-');
    for (const m of ['Files', 'Help'] as const) {
      const menu = c.menus.find((x) => x.heading === m)!;
      expect(menu.rows.map(([, t]) => t)).toEqual(a.specs.filter((s) => s.menu === m).map((s) => s.title));
    }
    // Commands outside the menus are not listed.
    const listed = c.menus.reduce((n, m) => n + m.rows.length, 0);
    expect(listed).toBe(a.specs.filter((s) => s.menu !== null).length);
  });

  it('ends with the fixed navigation table, keys as written and descriptions translated', () => {
    setCatalogue('de', { 'Move the cursor': 'Cursor bewegen', Navigation: 'Navigation (de)', Files: 'Dateien' });
    initLanguage('de');
    const c = helpContent(app());
    expect(c.menus[0]!.heading).toBe('Dateien');
    expect(c.navigation.heading).toBe('Navigation (de)');
    expect(c.navigation.rows).toHaveLength(13);
    expect(c.navigation.rows[0]).toEqual(['Up / Down / PgUp / PgDn / Home / End', 'Cursor bewegen']);
    expect(c.navigation.rows[12]).toEqual(['Esc', 'Cancel search, or clear marks']);
    expect(c.navigation.rows.map(([k]) => k)).toContain('Icon badges (folder in a Git repository)');
  });

  it('leaves out a menu without commands', () => {
    const a = app();
    const c = helpContent({ commands: a.commands.filter((x) => x.menu !== 'Mark'), keymap: a.keymap });
    expect(c.menus.map((m) => m.heading)).toEqual(['Files', 'Commands', 'Show', 'Config', 'Help']);
  });
});

describe('welcome text', () => {
  it('is the sandbox readme, byte for byte', () => {
    const expected =
      'Welcome to Quorvantile\n' +
      '=======================\n' +
      '\n' +
      'This is your private sandbox: a folder that lives inside your browser.\n' +
      'Everything can be done from the keyboard.\n' +
      '\n' +
      '  Tab                  switch panel\n' +
      '  Up / Down / PgUp ... move the cursor\n' +
      '  Left / Right         parent folder / open the folder under the cursor\n' +
      '  Enter                open folder or zip archive (view a file)\n' +
      '  Backspace            parent folder\n' +
      '  F3 edit (built-in)   F4 edit with Zembra / your editor   F5 copy   F6 move\n' +
      '  F7 new folder        F8 delete            Alt+F3 view (read-only)\n' +
      '  Alt+F5 pack to zip      Alt+F9 unpack zip\n' +
      '  Insert / Space       mark files        Num+ / Num-  mark by pattern\n' +
      '  Alt+F1 / Alt+F2      change drive (open a real folder on your computer)\n' +
      '  F9                   menu          F10  skins\n' +
      '  F1                   full list of shortcuts\n' +
      '\n' +
      'Type to use the command line: D:  cd D:Projects  md name  copy a b  (type help).\n' +
      'Ctrl+S switches to type-ahead search by name.\n';
    expect(welcomeText()).toBe(expected);
    expect(welcomeText().split('\n')).toHaveLength(22);
    expect(new TextEncoder().encode(welcomeText()).length).toBe(expected.length);
  });
});

describe('information box', () => {
  it.each([
    [null, pkg.version],
    [{ version: '' }, pkg.version],
    [{ version: '  ' }, pkg.version],
    [{ version: '3.0.1' }, '3.0.1'],
  ])('version of %j is %j', (info, v) => {
    expect(versionOf(info)).toBe(v);
  });

  it('falls back to the page package version, not an old number', () => {
    expect(pkg.version).toBe('2.9.51');
    expect(versionOf(null)).not.toBe('2.1');
  });

  it('visits the site through the opener, or says that the build names none', async () => {
    const opened: string[] = [];
    const notices: string[] = [];
    const open = async (u: string) => {
      opened.push(u);
    };
    await visitWebsite(open, (t) => notices.push(t), '');
    await visitWebsite(open, (t) => notices.push(t), '  ');
    expect(opened).toEqual([]);
    expect(notices).toEqual(['No web site is set for this build.', 'No web site is set for this build.']);
    await visitWebsite(open, (t) => notices.push(t), 'https://site.example/');
    expect(opened).toEqual(['https://site.example/']);
    // The opener's failure reaches the caller, which shows it as an error.
    await expect(visitWebsite(async () => Promise.reject(new Error('Only http(s) links can be opened')), () => {}, 'x')).rejects.toThrow(
      'Only http(s) links can be opened',
    );
  });

  it.each([
    ['', null],
    ['   ', null],
    ['https://quorvantile.example/start?x=1', 'quorvantile.example'],
    ['http://127.0.0.1:8080/', '127.0.0.1'],
    ['not a url', 'not a url'],
  ])('site %j shows the host %j', (site, host) => {
    expect(siteHost(site)).toBe(host);
  });
});

describe('choosing the guide', () => {
  const guides = new Map([
    ['en', '# English'],
    ['de', '# Deutsch'],
  ]);

  it.each([
    ['de', 'de', '# Deutsch'],
    ['en', 'en', '# English'],
    ['fr', 'en', '# English'],
    ['xx', 'en', '# English'],
  ])('language %s opens the %s guide', (code, got, text) => {
    expect(chooseGuide(code, guides)).toEqual({ code: got, text });
  });

  it('maps pictures into the chosen guide language folder', () => {
    const g = chooseGuide('ja', guides);
    expect(picturePath(g.code, 'main')).toBe('./guide/img/en/main.webp');
    expect(picturePath('ar', 'help')).toBe('./guide/img/ar/help.webp');
  });

  it.each([
    [[0, 500, 900], 0, 0],
    [[0, 500, 900], 459, 0],
    [[0, 500, 900], 460, 1],
    [[0, 500, 900], 2000, 2],
    [[100, 500], 0, 0],
    [[], 0, 0],
  ])('chapter tops %j at scroll %d: chapter %d is current', (tops, at, i) => {
    expect(currentChapter(tops, at)).toBe(i);
  });
});
