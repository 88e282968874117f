// The external editor: which program F4 starts, its settings form and the program picker.
import { errorText, isDesktop, type Backend } from '../../bridge/bridge';
import { askChoice, openDialog, showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import { DriveFs } from '../../vfs/drive';
import type { FsEntry, MountTable, Path, Vfs } from '../../vfs/vfs';

export const EDITOR_KEY = 'externalEditor';

export async function defaultEditor(backend: Backend): Promise<string> {
  if (!isDesktop()) return '';
  try {
    const v = await backend.call('sys_default_editor', {});
    return typeof v === 'string' ? v : '';
  } catch {
    return '';
  }
}

export async function currentEditor(backend: Backend): Promise<{ path: string; custom: boolean }> {
  const stored = String(readSetting<unknown>(EDITOR_KEY, '') ?? '').trim();
  if (stored) return { path: stored, custom: true };
  return { path: await defaultEditor(backend), custom: false };
}

/** The program's own name: the last component of its path. */
export function programName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1] ?? '';
}

export async function openInExternalEditor(backend: Backend, vfs: Vfs, dir: Path, name: string): Promise<string> {
  if (!isDesktop()) throw new Error(translate('The external editor needs the Quorvantile desktop app. F3 opens the built-in editor.'));
  if (typeof vfs.absPath !== 'function')
    throw new Error(translate('This file is inside an archive. Take it out first to edit it with another program.'));
  const file = await vfs.absPath([...dir, name]);
  const ed = await currentEditor(backend);
  if (!ed.path) throw new Error(translate('No external editor is set. Choose one in Config > External editor (Zembra, Notepad, Notepad++ ...).'));
  await backend.checked('sys_open_editor', { program: ed.path, file });
  return ed.path;
}

/** F4 on a file; the caller has ruled out folders. */
export async function editExternal(mounts: MountTable, vfs: Vfs, dir: Path, name: string, note: (t: string) => void): Promise<void> {
  try {
    const program = await openInExternalEditor(mounts.backend, vfs, dir, name);
    note(translate('Opening "{name}" in {editor}.', { name, editor: programName(program) || translate('the external editor') }));
  } catch (e) {
    const choose = await askChoice(translate('External editor'), errorText(e), [
      { label: translate('Choose a program...'), value: true, primary: true },
      { label: translate('Cancel'), value: false },
    ]);
    if (choose === true) await editorSettings(mounts, note);
  }
}

export async function editorSettings(mounts: MountTable, note: (t: string, error?: boolean) => void): Promise<void> {
  const found = await defaultEditor(mounts.backend);
  const field = makeElement('input', { cls: 'input', attrs: { type: 'text', spellcheck: 'false', autocomplete: 'off', name: 'program' } });
  field.value = String(readSetting<unknown>(EDITOR_KEY, '') ?? '');
  const browse = makeElement('button', {
    cls: 'btn',
    text: translate('Browse...'),
    attrs: { type: 'button' },
    on: {
      click: async () => {
        const chosen = await chooseProgram(mounts, field.value);
        if (chosen) field.value = chosen;
        field.focus();
      },
    },
  });
  const useDefault = makeElement('button', {
    cls: 'btn',
    text: translate('Use the default (Zembra)'),
    attrs: { type: 'button' },
    on: {
      click: () => {
        field.value = found;
        if (!found) note(translate('Zembra was not found on this computer. Use Browse... to choose an editor.'), true);
        field.focus();
      },
    },
  });
  const body = makeElement(
    'div',
    { cls: 'form ext-editor' },
    makeElement('p', {
      cls: 'intro',
      text: translate(
        'F4 opens the file under the cursor in this program. Leave the field empty to use the default Quorvantile found; Browse... picks any program (Notepad, Notepad++, VS Code ...).',
      ),
    }),
    makeElement('label', { cls: 'frow' }, makeElement('span', { cls: 'lbl', text: translate('Program') }), field),
    makeElement('div', {
      cls: 'muted',
      text: found ? translate('Found on this computer: {path}', { path: found }) : translate('Zembra was not found on this computer.'),
    }),
    makeElement('div', { cls: 'row-btns' }, browse, useDefault),
  );
  const v = await openDialog<boolean>(translate('External editor'), body, {
    cls: 'wide-ish',
    buttons: [
      { label: translate('Save'), value: true, primary: true },
      { label: translate('Cancel'), value: false },
    ],
    focus: () => field,
  });
  if (v !== true) return;
  const stored = field.value.trim();
  writeSetting(EDITOR_KEY, stored);
  const effective = stored || found;
  note(effective ? translate('F4 now opens files in {editor}.', { editor: programName(effective) || effective }) : translate('No external editor is set.'));
}

// --- the program picker ---------------------------------------------------------------

const PROGRAM_EXT = /\.(exe|com|bat|cmd)$/i;

export interface PickerDrive {
  letter: string;
  title: string;
}

/** The drive and folder the picker starts in, from a typed program path. */
export function pickerStart(text: string, drives: readonly PickerDrive[]): { letter: string; dir: string[] | null; file: string | null } {
  const t = text.trim().replace(/^"|"$/g, '');
  const m = /^([A-Za-z]):[/\\]/.exec(t);
  const letter = m ? m[1]!.toUpperCase() : (drives[0]?.letter ?? 'C');
  if (!m) return { letter, dir: null, file: null };
  const parts = t.slice(3).split(/[/\\]/).filter(Boolean);
  const file = parts.pop() ?? null;
  return { letter, dir: parts, file };
}

export interface PickerRow {
  name: string;
  dir: boolean;
  program: boolean;
}

/** The rows of one listing: visible folders and .app bundles, programs (or every file), folders first. */
export function pickerRows(entries: readonly FsEntry[], showAll: boolean, mac: boolean): PickerRow[] {
  const rows: PickerRow[] = [];
  for (const e of entries) {
    const app = e.isDir && /\.app$/i.test(e.name);
    if (e.isDir && !app) {
      if (!e.hidden) rows.push({ name: e.name, dir: true, program: false });
    } else if (app || showAll || mac || PROGRAM_EXT.test(e.name)) rows.push({ name: e.name, dir: false, program: true });
  }
  const coll = new Intl.Collator(undefined, { numeric: true });
  return rows.sort((a, b) => (a.dir !== b.dir ? (a.dir ? -1 : 1) : coll.compare(a.name, b.name)));
}

export async function chooseProgram(mounts: MountTable, start: string): Promise<string | null> {
  if (!isDesktop()) return null;
  const info = mounts.backend.info;
  const platform = (info?.platform ?? '').toLowerCase();
  const win = platform.startsWith('win');
  const mac = platform.startsWith('mac') || platform === 'darwin';
  const sep = win ? '\\' : '/';
  let drives: PickerDrive[] = mounts
    .list()
    .filter((m) => m.kind === 'native')
    .map((m) => ({ letter: m.letter, title: `${m.letter}: ${m.label}` }));
  if (!drives.length) drives = (info?.drives ?? []).map((d) => ({ letter: d.id, title: `${d.id}: ${d.label || d.kind}` }));
  const s = pickerStart(start, drives);
  let letter = s.letter;
  let dir: string[] = s.dir ?? [];
  let wanted = s.file;
  let rows: PickerRow[] = [];
  let sel = -1;

  const driveSel = makeElement('select', { cls: 'input' });
  for (const d of drives) driveSel.append(makeElement('option', { text: d.title, attrs: { value: d.letter } }));
  driveSel.value = letter;
  const up = makeElement('button', { cls: 'btn', text: '↑', attrs: { type: 'button', title: translate('Up one level') } });
  const pathLine = makeElement('span', { cls: 'pp-path' });
  const all = makeElement('input', { attrs: { type: 'checkbox' } });
  all.checked = !win && !mac;
  const list = makeElement('div', { cls: 'pick-list pp-list', attrs: { role: 'listbox', tabindex: 0 } });
  const body = makeElement(
    'div',
    { cls: 'prog-picker' },
    makeElement('div', { cls: 'pp-top' }, driveSel, up, pathLine),
    list,
    makeElement('label', { cls: 'row-chk' }, all, makeElement('span', { text: translate('Show all files, not only programs') })),
  );
  const fs = () => new DriveFs(letter, mounts.backend);
  const absOf = async (name: string): Promise<string> => {
    try {
      return await fs().absPath([...dir, name]);
    } catch {
      return `${letter}:${[...dir, name].map((p) => sep + p).join('')}`;
    }
  };
  let dlg!: ReturnType<typeof openDialog<string | null>>;
  const pickRow = async (i: number) => {
    const r = rows[i];
    if (!r) return;
    if (r.dir) {
      dir = [...dir, r.name];
      wanted = null;
      await relist();
    } else dlg.close(await absOf(r.name));
  };
  const draw = () => {
    list.replaceChildren();
    rows.forEach((r, i) =>
      list.append(
        makeElement(
          'div',
          {
            cls: `pick-row${i === sel ? ' on' : ''}`,
            attrs: { role: 'option', 'aria-selected': i === sel ? 'true' : 'false' },
            on: {
              click: () => {
                sel = i;
                draw();
              },
              dblclick: () => void pickRow(i),
            },
          },
          makeElement('span', { text: `${r.dir ? '📁 ' : '⚙️ '}${r.name}` }),
          r.dir && makeElement('span', { cls: 'muted pick-hint', text: translate('folder') }),
        ),
      ),
    );
    list.querySelector('.pick-row.on')?.scrollIntoView({ block: 'nearest' });
  };
  const relist = async () => {
    pathLine.textContent = `${letter}:${dir.map((p) => sep + p).join('')}${dir.length ? '' : sep}`;
    up.disabled = dir.length === 0;
    list.replaceChildren(makeElement('div', { cls: 'muted', text: translate('Loading...') }));
    try {
      rows = pickerRows(await fs().list(dir), all.checked, mac);
    } catch (e) {
      rows = [];
      sel = -1;
      list.replaceChildren(makeElement('div', { cls: 'err', text: errorText(e) }));
      return;
    }
    sel = wanted ? rows.findIndex((r) => r.name === wanted) : rows.length ? 0 : -1;
    if (!rows.length) {
      list.replaceChildren(makeElement('div', { cls: 'pick-empty', text: translate('Nothing here.') }));
      return;
    }
    draw();
  };
  driveSel.addEventListener('change', () => {
    letter = driveSel.value;
    dir = [];
    wanted = null;
    void relist();
  });
  up.addEventListener('click', () => {
    if (!dir.length) return;
    dir = dir.slice(0, -1);
    wanted = null;
    void relist();
  });
  all.addEventListener('change', () => void relist());
  dlg = openDialog<string | null>(translate('Choose the external editor'), body, {
    cls: 'wide-ish',
    buttons: [
      { label: translate('Choose'), value: '\u0000choose', primary: true },
      { label: translate('Cancel'), value: null },
    ],
    focus: () => list,
    keys: (e) => {
      if (e.target instanceof HTMLSelectElement) return false;
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        if (rows.length) sel = Math.max(0, Math.min(rows.length - 1, sel + (e.key === 'ArrowDown' ? 1 : -1)));
        draw();
        return true;
      }
      if (e.key === 'Enter' && e.target === list) {
        void pickRow(sel);
        return true;
      }
      return false;
    },
  });
  void relist().catch((e: unknown) => void showMessage(translate('Choose the external editor'), errorText(e)));
  const v = await dlg;
  if (v !== '\u0000choose') return v ?? null;
  const r = rows[sel];
  return r ? absOf(r.name) : null;
}
