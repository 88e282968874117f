// The undo journal: the last file operations that can be taken back, each with its own
// action, kept for the life of the page.
import { translate, translatePlural } from '../bridge/i18n/i18n';
import type { Path, Vfs } from '../vfs/vfs';

export interface UndoEntry {
  id: number;
  label: string;
  at: number;
  undo: () => Promise<void>;
}

export const UNDO_DEPTH = 20;

export class UndoJournal {
  private entries: UndoEntry[] = [];
  private nextId = 1;

  constructor(readonly depth = UNDO_DEPTH) {}

  push(label: string, undo: () => Promise<void>, at = Date.now()): UndoEntry {
    const e: UndoEntry = { id: this.nextId++, label, at, undo };
    this.entries.push(e);
    if (this.entries.length > this.depth) this.entries.splice(0, this.entries.length - this.depth);
    return e;
  }

  get last(): UndoEntry | undefined {
    return this.entries[this.entries.length - 1];
  }

  /** Newest first. */
  list(): UndoEntry[] {
    return [...this.entries].reverse();
  }

  get length(): number {
    return this.entries.length;
  }

  /** Runs the newest entry's action; it leaves the journal only when it succeeded. */
  async undoLast(): Promise<{ entry?: UndoEntry; error?: unknown }> {
    const entry = this.last;
    if (!entry) return {};
    try {
      await entry.undo();
    } catch (error) {
      return { entry, error };
    }
    this.entries = this.entries.filter((e) => e.id !== entry.id);
    return { entry };
  }
}

/** A transfer target as the journal names it: "C:/home/user". */
export function locName(vfs: Vfs, path: Path): string {
  return path.length ? `${vfs.label}:/${path.join('/')}` : `${vfs.label}:`;
}

export function transferLabel(move: boolean, n: number, loc: string): string {
  const what = `${translatePlural('{n} item', '{n} items', n)} ${translate('to {loc}', { loc })}`;
  return move ? translate('Move of {what}', { what }) : translate('Copy of {what}', { what });
}
