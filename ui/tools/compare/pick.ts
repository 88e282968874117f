// Which two files Compare files takes from the panels, without the DOM.
import { textKey } from '../../bridge/i18n/i18n';
import type { FsEntry } from '../../vfs/vfs';

export interface PanelPick {
  /** The panel's entries without "..". */
  entries: readonly FsEntry[];
  marked: readonly FsEntry[];
  current: FsEntry | undefined;
}

export type TwoFiles = { first: FsEntry; second: FsEntry; sameFolder: boolean } | { notice: string };

/**
 * Two marked files of the active panel; else the active panel's one marked file or its
 * cursor entry against the other panel's one marked entry, its cursor entry, or its file of
 * the same name. The notice is a catalogue key.
 */
export function pickTwoFiles(active: PanelPick, other: PanelPick): TwoFiles {
  const markedFiles = active.marked.filter((e) => !e.isDir);
  if (markedFiles.length === 2) return { first: markedFiles[0]!, second: markedFiles[1]!, sameFolder: true };
  const first = markedFiles.length === 1 ? markedFiles[0] : active.current;
  if (!first || first.isDir) return { notice: textKey('Put the cursor on a file, or mark two files.') };
  let second = other.marked.length === 1 ? other.marked[0] : other.current;
  if (!second || second.isDir) second = other.entries.find((e) => !e.isDir && e.name === first.name);
  if (!second || second.isDir) return { notice: textKey('Put the other cursor on the file to compare with, or mark two files in this panel.') };
  return { first, second, sameFolder: false };
}
