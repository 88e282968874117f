// What a feature module may use of the window's application object: the panels, the job
// runner, the command table with its keys, and the few services every command shares. A
// feature module registers the actions of its own commands (by command id) and is handed
// this context, so it never reaches into the application object or another feature.
import type { JobRunner } from '../../jobs/runner';
import type { KeyMap } from '../../bridge/kit/keys';
import type { Panel } from '../panel';
import type { SessionLayout } from '../layout';
import type { Vfs, Path } from '../../vfs/vfs';
import type { MetaCol } from '../views';
import type { UndoJournal } from '../../jobs/undo';
import type { CommandLine } from '../commandline';
import type { Frame } from '../model';
import type { PageContext } from '../page';

/** Files put on the in-app clipboard by Ctrl+C or Ctrl+X. */
export interface FileClip {
  vfs: Vfs;
  path: Path;
  names: string[];
  cut: boolean;
}

export interface Command {
  id: string;
  title: string;
  menu: string | null;
  keys: string[];
  /** The key name that chose the command, or nothing for a menu, palette or bar. */
  run: (key?: string) => unknown;
}

/** A feature's actions by command id. */
export type Actions = Record<string, (key?: string) => unknown>;

export interface AppContext {
  /** The page's shared state: its drives, its browser storage. */
  readonly page: PageContext;
  readonly panels: readonly Panel[];
  readonly active: Panel;
  readonly other: Panel;
  readonly jobs: JobRunner;
  readonly commands: readonly Command[];
  readonly keymap: KeyMap;
  /** Type-ahead: typed characters jump to names until Esc. */
  typeAhead: boolean;
  /** Whether hidden files are shown (both panels). */
  hidden: boolean;
  /** The custom columns both panels show. */
  metaCols: MetaCol[];
  toast(text: string, error?: boolean): void;
  exec(id: string, key?: string): Promise<void>;
  /** Builds the key map again from the defaults and the stored keys. */
  rebuildKeymap(): void;
  activate(panel: Panel): void;
  /** Something the saved layout holds changed. */
  changed(): void;
  saveLayout(): void;
  /** From now on nothing is saved (the page reloads after a reset). */
  stopSaving(): void;
  currentLayout(): SessionLayout;
  applySession(layout: SessionLayout | null, start?: { vfs: Vfs; path: Path }): Promise<{ restored: boolean; failure: string | null; sides: string[] }>;
  /** Lists both panels again. */
  refreshBoth(): Promise<void>;
  /** Starts (or stops) the timer of the automatic refresh after its setting changed. */
  restartAutoRefresh(): void;
  /** Opens the menu bar on its menu number start. */
  openMenu(start: number): Promise<void>;
  /** The operations that can be taken back. */
  readonly journal: UndoJournal;
  /** The line in the bottom bar. */
  readonly cmdline: CommandLine;
  /** The line's text or mode changed: draw it again. */
  lineChanged(): void;
  /** The files on the in-app clipboard. */
  fileClip: FileClip | null;
  /** The frame stack a typed path names from a panel. */
  resolveDir(text: string, panel: Panel): Promise<Frame[]>;
  /** Moves a panel to a stack, remembering the folder it leaves on its drive. */
  goFrames(panel: Panel, frames: Frame[]): Promise<void>;
  /** The folder last shown on each mount (by mount id) by a panel that left it. */
  readonly lastPath: Map<string, Path>;
}

/** A feature module: the actions of its commands, made for one window's context. */
export type Feature = (ctx: AppContext) => Actions;

/**
 * Every feature's actions in one map. An id registered twice, or one the command table does
 * not know, is a fault of the page and stops the start, not a command that silently acts
 * otherwise than it says.
 */
export function collectActions(features: readonly Feature[], ctx: AppContext, known: ReadonlySet<string>): Actions {
  const out: Actions = {};
  for (const f of features)
    for (const [id, run] of Object.entries(f(ctx))) {
      if (id in out) throw new Error(`command ${id} has two actions`);
      if (!known.has(id)) throw new Error(`command ${id} is not in the command table`);
      out[id] = run;
    }
  return out;
}
