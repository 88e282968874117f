// The shortcut help: every command of the menus with its current keys, then the fixed
// navigation keys. `helpContent` is the content without the page, so it can be checked
// against a key map; `showHelp` draws it.
import type { Command } from '../../panels/actions/context';
import type { KeyMap } from '../../bridge/kit/keys';
import { showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { textKey, translate } from '../../bridge/i18n/i18n';

// The command table's menu names are English keys of their own (the menu bar shows them).
const MENUS = [textKey('Files'), textKey('Mark'), textKey('Commands'), textKey('Show'), textKey('Config'), textKey('Help')] as const;

// The keys stay as written; the descriptions are translated when shown.
const NAVIGATION: readonly (readonly [string, string])[] = [
  ['Up / Down / PgUp / PgDn / Home / End', textKey('Move the cursor')],
  ['Shift+Up / Shift+Down', textKey('Mark while moving')],
  ['Enter', textKey('Open folder, enter zip archive, open a file with its program (Alt+F3 views it, F3 edits it)')],
  ['Tab / Shift+Tab', textKey('Switch panel')],
  ['Left / Right', textKey('Parent folder / open the folder under the cursor')],
  ['Letters', textKey('Command line: Enter runs, Esc clears (cd, D:, md, copy, del, ren, help...)')],
  ['Ctrl+S', textKey('Type-ahead search by name (Esc leaves)')],
  ['Alt+F7', textKey('Find files: name, text inside, date, size, attributes, duplicates, then Feed to listbox')],
  ['F2 / hold a click on a name', textKey('Rename the file or folder in place: type the new name, Enter keeps it, Esc puts the old one back')],
  ['Ctrl+R / every 2 seconds', textKey('List the folder again: the panels refresh by themselves (Config > Refresh the panels)')],
  ['Alt+Shift+F7', textKey('Instant search: results appear while typing')],
  [
    'Icon badges (folder in a Git repository)',
    textKey('Green tick: nothing to commit, red !: modified, amber tick: staged, blue ?: untracked, grey minus: ignored, purple cross: conflict'),
  ],
  ['Esc', textKey('Cancel search, or clear marks')],
];

export interface HelpSection {
  heading: string;
  /** [keys, description] */
  rows: [string, string][];
}

export interface HelpContent {
  title: string;
  intro: string;
  menus: HelpSection[];
  navigation: HelpSection;
}

export function helpContent(app: { readonly commands: readonly Command[]; readonly keymap: KeyMap }): HelpContent {
  const menus: HelpSection[] = [];
  for (const m of MENUS) {
    const rows = app.commands
      .filter((c) => c.menu === m)
      .map((c): [string, string] => [app.keymap.keysFor(c.id).join('  /  ') || '-', c.title]);
    if (rows.length) menus.push({ heading: translate(m), rows });
  }
  return {
    title: translate('Quorvantile help'),
    intro: translate(
      'Everything works without a mouse. Type letters in a panel to jump to a file; Esc clears. Shortcuts can be changed in Config > Edit keyboard shortcuts.',
    ),
    menus,
    navigation: { heading: translate('Navigation'), rows: NAVIGATION.map(([k, d]) => [k, translate(d)]) },
  };
}

function sectionElements(s: HelpSection): HTMLElement[] {
  return [
    makeElement('h3', { text: s.heading }),
    makeElement(
      'table',
      { cls: 'keys' },
      makeElement(
        'tbody',
        {},
        ...s.rows.map(([k, d]) => makeElement('tr', {}, makeElement('td', { cls: 'k', text: k }), makeElement('td', { text: d }))),
      ),
    ),
  ];
}

export async function showHelp(app: { readonly commands: readonly Command[]; readonly keymap: KeyMap }): Promise<void> {
  const c = helpContent(app);
  const body = makeElement(
    'div',
    { cls: 'msg help-body' },
    makeElement('p', { text: c.intro }),
    ...c.menus.flatMap(sectionElements),
    ...sectionElements(c.navigation),
  );
  await showMessage(c.title, body);
}
