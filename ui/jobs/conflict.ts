// The "File exists" question a copy asks where a target file is already there.
import { openDialog } from '../bridge/kit/dialog';
import { makeElement } from '../bridge/kit/dom';
import { formatCount, formatDate } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import type { FsEntry } from '../vfs/vfs';

export type ConflictChoice = 'overwrite' | 'skip' | 'older' | 'rename' | 'cancel' | 'overwriteAll' | 'skipAll' | 'olderAll' | 'renameAll';

/** The answer with the "apply to all" box ticked. */
export function withAll(choice: ConflictChoice, all: boolean): ConflictChoice {
  return all && (choice === 'overwrite' || choice === 'skip' || choice === 'rename' || choice === 'older') ? (`${choice}All` as ConflictChoice) : choice;
}

/** The dialog's hint on which side is newer. */
export function newerText(incoming: number, existing: number): string {
  return incoming > existing ? translate('source is newer') : incoming < existing ? translate('source is older') : translate('same date');
}

/** Asks the user; null when closed with Esc. */
export async function askConflict(name: string, incoming: FsEntry, existing: FsEntry): Promise<ConflictChoice | null> {
  const box = makeElement('input', { attrs: { type: 'checkbox' } });
  const row = (label: string, e: FsEntry) =>
    makeElement(
      'tr',
      {},
      makeElement('th', { text: label }),
      makeElement('td', { text: translate('{n} bytes', { n: formatCount(e.size) }) }),
      makeElement('td', { text: formatDate(e.mtime) }),
    );
  const allLabel = translate('Apply to all the following files');
  const body = makeElement(
    'div',
    { cls: 'conflict' },
    makeElement('p', { text: translate('"{name}" already exists.', { name }) }),
    makeElement('table', { cls: 'conflict-table' }, row(translate('New'), incoming), row(translate('Existing'), existing)),
    makeElement('label', { cls: 'conflict-all' }, box, makeElement('u', { text: allLabel.slice(0, 1) }), allLabel.slice(1)),
    makeElement('p', {
      cls: 'dlg-hint',
      text: translate(
        'Keys: Enter/O overwrite, S skip, R overwrite older only ({newer}), B keep both (the new copy gets a number), A apply to all, Esc cancel.',
        { newer: newerText(incoming.mtime, existing.mtime) },
      ),
    }),
  );
  const answer = await openDialog<ConflictChoice>(translate('File exists'), body, {
    buttons: [
      { label: translate('Overwrite'), value: 'overwrite', primary: true, key: 'o' },
      { label: translate('Skip'), value: 'skip', key: 's' },
      { label: translate('Older only'), value: 'older', key: 'r' },
      { label: translate('Keep both'), value: 'rename', key: 'b' },
      { label: translate('Cancel'), value: 'cancel' },
    ],
    keys: (e) => {
      if (e.ctrlKey || e.altKey || e.metaKey || e.key.toLowerCase() !== 'a') return false;
      box.checked = !box.checked;
      return true;
    },
  });
  return answer === null ? null : withAll(answer, box.checked);
}
