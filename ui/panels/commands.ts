// The command table: every action of the page with its menu and default keys, in the
// order of the menus and the shortcut list.
import { textKey } from '../bridge/i18n/i18n';

export type MenuName = 'Files' | 'Mark' | 'Commands' | 'Show' | 'Config' | 'Help';

export interface CommandSpec {
  id: string;
  menu: MenuName | null;
  keys: string[];
  title: string; // English; translated when shown
}

const T: [string, MenuName | null, string, string][] = [
  ['help', 'Help', 'F1', textKey('Keyboard shortcuts')],
  ['guide', 'Help', 'Shift+F1', textKey('User guide')],
  ['refresh', 'Commands', 'Ctrl+R', textKey('Refresh both panels')],
  ['view', 'Files', 'Alt+F3', textKey('View file')],
  ['edit', 'Files', 'F3', textKey('Edit file')],
  ['edit.external', 'Files', 'F4', textKey('Edit with the external editor')],
  ['editor.config', 'Config', '', textKey('External editor...')],
  ['view.folders', 'Config', '', textKey('Folder views...')],
  ['newfile', 'Files', 'Shift+F4', textKey('New file')],
  ['copy', 'Files', 'F5', textKey('Copy to other panel')],
  ['copySame', 'Files', 'Shift+F5', textKey('Copy in same folder (rename)')],
  ['move', 'Files', 'F6', textKey('Move to other panel')],
  ['copy.to', 'Files', 'Ctrl+Alt+C, Ctrl+Shift+V', textKey('Copy to...')],
  ['move.to', 'Files', 'Ctrl+Alt+M, Ctrl+Shift+X', textKey('Move to...')],
  ['rename', 'Files', 'F2, Shift+F6', textKey('Rename')],
  ['undo', 'Files', 'Ctrl+Z', textKey('Undo')],
  ['undo.history', 'Files', '', textKey('Undo history...')],
  ['mkdir', 'Files', 'F7', textKey('New folder')],
  ['delete', 'Files', 'F8, Delete', textKey('Delete (to recycle bin)')],
  ['delete.perm', 'Files', 'Shift+F8, Shift+Delete', textKey('Delete permanently')],
  ['files.wipe', 'Files', '', textKey('Wipe (overwrite and delete)')],
  ['file.reveal', 'Files', 'Ctrl+Alt+R', textKey('Show in Explorer / Finder')],
  ['open.default', 'Files', 'Shift+Enter', textKey('Open with its program')],
  ['compare.files', 'Files', 'Ctrl+Shift+D', textKey('Compare files')],
  ['file.split', 'Files', '', textKey('Split file...')],
  ['file.combine', 'Files', '', textKey('Combine split file (name.001)')],
  ['pack', 'Files', 'Alt+F5', textKey('Pack (zip, .vex)')],
  ['unpack', 'Files', 'Alt+F9', textKey('Unpack (zip, .vex)')],
  ['multirename', 'Files', 'Ctrl+M', textKey('Multi-rename')],
  ['props', 'Files', 'Alt+Enter', textKey('Properties / total size')],
  ['hash', 'Files', 'Ctrl+Shift+K', textKey('Checksums (CRC-32, MD5, SHA-1, SHA-256)')],
  ['checksums.create', 'Files', '', textKey('Create checksum file (.md5 / .sfv)')],
  ['checksums.verify', 'Files', '', textKey('Verify checksum file')],
  ['files.hashes', 'Files', '', textKey('Calculate hashes (SHA-256 column)')],
  ['tools.images', 'Commands', '', textKey('Batch images...')],
  ['app.palette', 'Commands', 'Ctrl+K', textKey('Command palette...')],
  ['ws.save', 'Show', 'Ctrl+Alt+S', textKey('Save workspace...')],
  ['ws.open', 'Show', 'Ctrl+Alt+O', textKey('Open workspace...')],
  ['config.verify', 'Config', '', textKey('Verify every copy')],
  ['config.explorer', 'Config', '', textKey('Explorer menu')],
  ['files.tag', 'Files', '', textKey('Tags...')],
  ['files.attrs', 'Files', 'Ctrl+Alt+A', textKey('Attributes and dates...')],
  ['git.commit', 'Files', 'Ctrl+Shift+F5', textKey('Git commit...')],
  ['files.exportTree', 'Files', '', textKey('Export folder tree...')],
  ['collect.add', 'Files', '', textKey('Add to collection...')],
  ['upload', 'Files', 'Ctrl+Shift+U', textKey('Upload files...')],
  ['download', 'Files', 'Ctrl+Shift+E', textKey('Download')],
  ['clip.copy', 'Files', 'Ctrl+C', textKey('Copy to clipboard')],
  ['clip.cut', 'Files', 'Ctrl+X', textKey('Cut to clipboard')],
  ['clip.paste', 'Files', 'Ctrl+V', textKey('Paste')],
  ['path.copy', 'Files', 'Ctrl+Shift+C', textKey('Copy path')],
  ['select.toggle', 'Mark', 'Insert', textKey('Toggle mark and move down')],
  ['select.space', 'Mark', 'Space', textKey('Mark (folders: also compute size)')],
  ['select.group', 'Mark', 'Num+', textKey('Select group (wildcards)')],
  ['select.ungroup', 'Mark', 'Num-', textKey('Unselect group')],
  ['select.invert', 'Mark', 'Num*', textKey('Invert marks')],
  ['select.all', 'Mark', 'Ctrl+A', textKey('Mark all')],
  ['select.files', 'Mark', 'Ctrl+Shift+A', textKey('Mark all files')],
  ['select.none', 'Mark', 'Ctrl+Shift+Z', textKey('Unmark all')],
  ['select.ext', 'Mark', 'Alt+Num+', textKey('Mark files with the same extension')],
  ['cursor.selUp', null, 'Shift+Up', textKey('Mark and move up')],
  ['cursor.selDown', null, 'Shift+Down', textKey('Mark and move down')],
  ['select.toEnd', 'Mark', 'Shift+End', textKey('Mark to the end')],
  ['select.toHome', 'Mark', 'Shift+Home', textKey('Mark to the start')],
  ['search', 'Commands', 'Alt+F7', textKey('Find files (name, text, date, size, attributes)')],
  ['dupes', 'Commands', 'Ctrl+Shift+F7', textKey('Find duplicates')],
  ['search.instant', 'Commands', 'Alt+Shift+F7', textKey('Instant search (results as you type)')],
  ['nav.goto', 'Commands', 'Ctrl+G', textKey('Go to folder...')],
  ['nav.hotlist', 'Commands', 'Ctrl+D', textKey('Hotlist')],
  ['collect.show', 'Commands', 'Ctrl+Shift+G', textKey('Collections')],
  ['nav.history', 'Commands', 'Alt+Down', textKey('Folder history')],
  ['nav.back', 'Commands', 'Alt+Left', textKey('Back')],
  ['nav.forward', 'Commands', 'Alt+Right', textKey('Forward')],
  ['nav.up', 'Commands', 'Backspace', textKey('Parent folder')],
  ['nav.root', 'Commands', 'Ctrl+\\, Ctrl+Backspace', textKey('Root folder')],
  ['nav.open', null, 'Enter', textKey('Open')],
  ['drive.left', 'Commands', 'Alt+F1', textKey('Drive of the left panel')],
  ['drive.right', 'Commands', 'Alt+F2', textKey('Drive of the right panel')],
  ['panel.switch', 'Commands', 'Tab, Shift+Tab', textKey('Switch panels')],
  ['panel.left', null, 'Left', textKey('Parent folder (Left arrow)')],
  ['panel.right', null, 'Right', textKey('Open the folder under the cursor (Right arrow)')],
  ['panel.swap', 'Commands', 'Ctrl+U', textKey('Swap panels')],
  ['panel.mirror', 'Commands', 'Ctrl+Left, Ctrl+Right', textKey('Show this folder in the other panel')],
  ['net.connect', 'Commands', 'Ctrl+F', textKey('Connect to a server (SFTP, FTP, WebDAV)...')],
  ['net.disconnect', 'Commands', '', textKey('Disconnect')],
  ['compare.dirs', 'Commands', 'Shift+F2', textKey('Compare folders (mark the differences)')],
  ['sync.dirs', 'Commands', 'Ctrl+Shift+F2', textKey('Synchronise folders')],
  ['dir.sizes', 'Commands', 'Alt+Shift+Enter', textKey('Folder sizes')],
  ['esc', null, 'Esc', textKey('Cancel search / clear marks')],
  ['quick.toggle', 'Commands', 'Ctrl+S', textKey('Type-ahead search by name')],
  ['filter.quick', 'Show', 'Ctrl+Shift+S', textKey('Quick filter: show only the matching names')],
  ['filter.tag', 'Show', '', textKey('Filter by tag')],
  ['cmd.history', 'Commands', 'Ctrl+E', textKey('Command history')],
  ['cmd.insertName', 'Commands', 'Ctrl+Enter', textKey('Put the name into the command line')],
  ['cmd.paste', 'Commands', 'Shift+Insert', textKey('Paste into the command line')],
  ['palette', 'Commands', 'Ctrl+Shift+P, Alt+P', textKey('Command palette')],
  ['sys.terminal', 'Commands', 'Ctrl+Shift+T, F11', textKey('Open a terminal here')],
  ['sys.cmd', 'Commands', 'F11', textKey('Command prompt here')],
  ['sys.adminCmd', 'Commands', 'Shift+F11', textKey('Command prompt as administrator')],
  ['sys.ps', 'Commands', 'F12', textKey('PowerShell here')],
  ['sys.adminPs', 'Commands', 'Shift+F12', textKey('PowerShell as administrator')],
  ['sys.rootShell', 'Commands', 'F12', textKey('Open a root shell here (sudo)')],
  ['menu', null, 'F9', textKey('Menu')],
  ['cursor.up', null, 'Up', textKey('Cursor up')],
  ['cursor.down', null, 'Down', textKey('Cursor down')],
  ['cursor.pageUp', null, 'PageUp', textKey('Page up')],
  ['cursor.pageDown', null, 'PageDown', textKey('Page down')],
  ['cursor.home', null, 'Home', textKey('First entry')],
  ['cursor.end', null, 'End', textKey('Last entry')],
  ['sort.name', 'Show', 'Ctrl+F3', textKey('Sort by name')],
  ['sort.ext', 'Show', 'Ctrl+F4', textKey('Sort by extension')],
  ['sort.date', 'Show', 'Ctrl+F5', textKey('Sort by date')],
  ['sort.size', 'Show', 'Ctrl+F6', textKey('Sort by size')],
  ['view.hidden', 'Show', 'Ctrl+H', textKey('Show hidden files')],
  ['view.thumbCache', 'Show', '', textKey('Show the .thumb cache')],
  ['quick.view', 'Show', 'Ctrl+Q', textKey('Quick view')],
  ['view.branch', 'Show', 'Ctrl+B', textKey('Branch view: all files of the sub-folders')],
  ['view.thumbs', 'Show', 'Ctrl+Shift+F1', textKey('Gallery view')],
  ['view.columns', 'Show', 'Ctrl+Shift+M', textKey('Columns view')],
  ['view.refreshPreviews', 'Show', '', textKey('Refresh previews')],
  ['view.customColumns', 'Show', '', textKey('Custom columns...')],
  ['config.speed', 'Config', '', textKey('Transfer speed limit...')],
  ['tab.new', 'Show', 'Ctrl+Up', textKey('New tab (duplicate)')],
  ['tab.close', 'Show', 'Ctrl+Down', textKey('Close tab')],
  ['tab.next', 'Show', 'Alt+PageDown', textKey('Next tab')],
  ['tab.prev', 'Show', 'Alt+PageUp', textKey('Previous tab')],
  ['tab.reopen', 'Show', 'Ctrl+Alt+T', textKey('Reopen closed tab')],
  ['tab.lock', 'Show', '', textKey('Lock tab')],
  ['tab.color', 'Show', '', textKey('Tab colour...')],
  ['app.window', 'Show', 'Ctrl+N', textKey('New window')],
  ['fullscreen', 'Show', 'Ctrl+Shift+F', textKey('Full screen (captures more shortcuts)')],
  ['skin', 'Config', 'F10, Alt+S', textKey('Choose skin')],
  ['lang', 'Config', 'Ctrl+Shift+L', textKey('Language')],
  ['theme.toggle', 'Config', 'Ctrl+Shift+B', textKey('Bright / dark colours')],
  ['icons.colored', 'Config', '', textKey('Coloured icons (folders and file types)')],
  ['icons.system', 'Config', '', textKey('System icons (the icons of the programs, as in Explorer)')],
  ['config.refresh', 'Config', '', textKey('Refresh the panels every 2 seconds (change)...')],
  ['zoom.in', 'Show', 'Ctrl+Num+, Ctrl+=, Ctrl++, Ctrl+Shift++, Ctrl+Shift+=', textKey('Zoom in')],
  ['zoom.out', 'Show', 'Ctrl+Num-, Ctrl+-, Ctrl+Shift+_', textKey('Zoom out')],
  ['zoom.reset', 'Show', 'Ctrl+0', textKey('Reset zoom (100%)')],
  ['formats', 'Config', '', textKey('Archive formats...')],
  ['archives.extra', 'Config', '', textKey('Extra archive formats (tar, 7z, rar ...)...')],
  ['skin.import', 'Config', '', textKey('Import skin (.json)')],
  ['skin.export', 'Config', '', textKey('Export current skin')],
  ['keymap.edit', 'Config', '', textKey('Edit keyboard shortcuts')],
  ['settings.reset', 'Config', '', textKey('Reset all settings')],
  ['app.quit', 'Files', 'Alt+X', textKey('Quit')],
  ['about', 'Help', '', textKey('About Quorvantile')],
  ['website', 'Help', '', textKey('Visit the web site')],
];

function splitKeys(k: string): string[] {
  if (k === '') return [];
  // "Ctrl++" and "Ctrl+Shift++" keep their plus; a comma separates keys.
  return k.split(/,\s*/);
}

// The table for this environment: upload and download only in a browser, the Windows
// shells only under a Windows user agent, the root shell only elsewhere.
export function commandSpecs(env: { desktop: boolean; windows: boolean }): CommandSpec[] {
  const out: CommandSpec[] = [];
  for (const [id, menu, keys, title] of T) {
    if ((id === 'upload' || id === 'download') && env.desktop) continue;
    if (['sys.cmd', 'sys.adminCmd', 'sys.ps', 'sys.adminPs'].includes(id) && !env.windows) continue;
    if (id === 'sys.rootShell' && env.windows) continue;
    let k = splitKeys(keys);
    if (id === 'sys.terminal' && env.windows) k = ['Ctrl+Shift+T'];
    out.push({ id, menu, keys: k, title });
  }
  return out;
}

export const COMMAND_COUNT = T.length;

// The function-key bar: key, English label, command. The labels name the default keys and do
// not follow the keymap; under a Windows user agent F11 and F12 open its own shells.
export function functionKeyBar(windows: boolean): [string, string, string][] {
  return [
    ['F1', textKey('Help'), 'help'],
    ['F2', textKey('Rename'), 'rename'],
    ['F3', textKey('Edit'), 'edit'],
    ['F4', textKey('Ext. edit'), 'edit.external'],
    ['F5', textKey('Copy'), 'copy'],
    ['F6', textKey('Move'), 'move'],
    ['F7', textKey('New folder'), 'mkdir'],
    ['F8', textKey('Delete'), 'delete'],
    ['F9', textKey('Menu'), 'menu'],
    ['F10', textKey('Skins'), 'skin'],
    windows ? ['F11', textKey('CMD'), 'sys.cmd'] : ['F11', textKey('Terminal'), 'sys.terminal'],
    windows ? ['F12', textKey('PwShell'), 'sys.ps'] : ['F12', textKey('Root shell'), 'sys.rootShell'],
  ];
}
