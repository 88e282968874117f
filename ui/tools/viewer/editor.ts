// The built-in text editor. It writes nothing before the first save, and it saves a file back
// in the encoding, byte-order mark and line endings it found, so that an unchanged file stays
// byte for byte the same.
import { errorText } from '../../bridge/bridge';
import { askChoice, dialogOpen, showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount } from '../../bridge/kit/format';
import { translate } from '../../bridge/i18n/i18n';
import { fileObject, type Path, type Vfs } from '../../vfs/vfs';
import { openOverlayBox } from './overlay';
import { decodeText, encodeText, lineCol, looksBinary, TEXT_LIMIT, type Eol, type TextForm } from './bytes';

const NEW_FORM: TextForm = { encoding: 'utf-8', bom: false, eol: '\n', mixed: false };

/** Asks what a file needs before it is edited; null when the user cancelled. */
async function prepare(name: string, bytes: Uint8Array): Promise<{ text: string; form: TextForm } | null> {
  if (bytes.length > TEXT_LIMIT) {
    const go = await askChoice(translate('Large file'), translate('"{name}" is {n} bytes. Editing big files can be slow.', { name, n: formatCount(bytes.length) }), [
      { label: translate('Edit anyway'), value: true, primary: true },
      { label: translate('Cancel'), value: false },
    ]);
    if (go !== true) return null;
  }
  if (looksBinary(bytes)) {
    const go = await askChoice(translate('Binary file'), translate('"{name}" looks like a binary file. Editing it as text can corrupt it.', { name }), [
      { label: translate('Cancel'), value: false, primary: true },
      { label: translate('Edit anyway'), value: true },
    ]);
    if (go !== true) return null;
  }
  let d = decodeText(bytes);
  if (d.invalid && d.form.encoding === 'utf-8') {
    // Editing such bytes as UTF-8 would write replacement characters over them.
    const go = await askChoice(
      translate('Not UTF-8 text'),
      translate('"{name}" holds bytes that are not UTF-8 text. It can be edited as Windows-1252 and saved back in it.', { name }),
      [
        { label: translate('Edit as Windows-1252'), value: true, primary: true },
        { label: translate('Cancel'), value: false },
      ],
    );
    if (go !== true) return null;
    d = decodeText(bytes, true);
  } else if (d.invalid) {
    const go = await askChoice(translate('Binary file'), translate('"{name}" looks like a binary file. Editing it as text can corrupt it.', { name }), [
      { label: translate('Cancel'), value: false, primary: true },
      { label: translate('Edit anyway'), value: true },
    ]);
    if (go !== true) return null;
  }
  if (d.form.mixed) {
    const eol = await askChoice<Eol | 'cancel'>(
      translate('Mixed line endings'),
      translate('"{name}" mixes line endings (CR LF, LF, CR). Which should the saved file use?', { name }),
      [
        { label: translate('CR LF (Windows)'), value: '\r\n', primary: d.form.eol === '\r\n' },
        { label: translate('LF (Linux, macOS)'), value: '\n', primary: d.form.eol !== '\r\n' },
        { label: translate('Cancel'), value: 'cancel' },
      ],
    );
    if (eol === null || eol === 'cancel') return null;
    d = { ...d, form: { ...d.form, eol, mixed: false } };
  }
  return { text: d.text, form: d.form };
}

/** Opens the editor; true when the file was saved at least once. */
export async function openEditor(vfs: Vfs, dir: Path, name: string, isNew = false): Promise<boolean> {
  const path = [...dir, name];
  let text = '';
  let form = NEW_FORM;
  if (!isNew) {
    let bytes: Uint8Array;
    try {
      bytes = (await vfs.read(path)).bytes;
    } catch (e) {
      await showMessage(translate('Cannot open'), errorText(e), translate('OK'));
      return false;
    }
    const r = await prepare(name, bytes);
    if (!r) return false;
    text = r.text;
    form = r.form;
  }
  let saved = text;
  let savedOnce = false;
  let resolve!: (v: boolean) => void;
  const done = new Promise<boolean>((r) => (resolve = r));

  const pos = makeElement('span', { cls: 'v-pos muted' });
  const ui = openOverlayBox('editor', () => void tryClose(), [pos]);
  const ta = makeElement('textarea', { cls: 'ed-ta', attrs: { spellcheck: 'false', wrap: 'soft', autocomplete: 'off' } });
  ta.value = text;
  ui.content.append(ta);
  ui.info.textContent = isNew ? translate('new file') : '';
  ui.foot.append(
    makeElement('span', { cls: 'muted', text: translate('Ctrl+S save   Esc close   Tab inserts a tab character') }),
    makeElement('span', { cls: 'gap' }),
    makeElement('button', { cls: 'btn', text: translate('Close'), attrs: { type: 'button' }, on: { click: () => void tryClose() } }),
  );
  const modified = () => ta.value !== saved;
  const drawTitle = () => {
    ui.title.textContent = modified() ? `* ${name}` : name;
  };
  const drawPos = () => {
    const lc = lineCol(ta.value.slice(0, ta.selectionStart));
    pos.textContent = translate('Ln {line}, Col {col}', { line: lc.line, col: lc.col });
  };
  drawTitle();
  drawPos();

  const save = async (): Promise<boolean> => {
    const now = ta.value;
    try {
      const bytes = encodeText(now, form);
      await vfs.write(path, fileObject(name, bytes, Date.now()));
      const flush = vfs['flush'];
      if (typeof flush === 'function') await (flush as () => Promise<void>).call(vfs);
      saved = now;
      savedOnce = true;
      ui.info.textContent = translate('saved');
      drawTitle();
      return true;
    } catch (e) {
      ui.info.textContent = translate('save failed: ') + errorText(e);
      return false;
    }
  };

  const finish = (v: boolean) => {
    document.removeEventListener('keydown', onKey);
    ui.remove();
    resolve(v);
  };

  let asking = false;
  const tryClose = async () => {
    if (asking) return;
    if (!modified()) return finish(savedOnce);
    asking = true;
    const choice = await askChoice(translate('Unsaved changes'), translate('Save changes to "{name}"?', { name }), [
      { label: translate('Save'), value: 'save', primary: true, key: 's' },
      { label: translate("Don't save"), value: 'drop', key: 'd' },
      { label: translate('Back to editing'), value: 'back' },
    ]);
    asking = false;
    if (choice === 'save') {
      if (await save()) return finish(true);
    } else if (choice === 'drop') return finish(savedOnce);
    ta.focus();
  };

  const onKey = (e: KeyboardEvent) => {
    if (!ui.root.isConnected || dialogOpen()) return;
    const stop = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 's' || e.key === 'S')) {
      stop();
      void save();
      return;
    }
    if (e.key === 'Escape' || e.key === 'F4' || e.key === 'F10') {
      stop();
      void tryClose();
      return;
    }
    if (e.key === 'Tab' && !e.ctrlKey && !e.altKey) {
      stop();
      ta.setRangeText('\t', ta.selectionStart, ta.selectionEnd, 'end');
      drawTitle();
      drawPos();
      return;
    }
    if (/^F\d+$/.test(e.key)) stop();
  };
  document.addEventListener('keydown', onKey);
  ta.addEventListener('input', () => {
    drawTitle();
    drawPos();
  });
  ta.addEventListener('keyup', drawPos);
  ta.addEventListener('click', drawPos);
  ta.focus();
  ta.setSelectionRange(0, 0);
  return done;
}
