// What a panel asks of the view that draws its entries (the list, the gallery or the
// columns). The panel owns the state (entries, cursor, marks); a view only renders it and
// maps pointer targets back to entry indices.
import type { Entry } from './model';
import type { Path, Vfs } from '../vfs/vfs';
import type { ViewMode } from './views';

export interface PanelView {
  readonly mode: ViewMode;
  /** Becomes the shown view: puts its elements into the panel body. */
  attach(): void;
  /** Stops being shown: takes its elements out again. */
  detach(): void;
  /** Measures again and redraws everything shown (after a listing, a sort or a resize). */
  draw(): void;
  /** Redraws the items in view; without force only when the range in view changed. */
  drawRows(force: boolean): void;
  /** The cursor moved without a scroll: only the two items concerned change. */
  cursorMoved(from: number, to: number): void;
  /** One item's mark (or cursor) changed. */
  restyleAt(i: number): void;
  /** The items in view again with the same range (marks, sizes or metadata changed). */
  refreshRows(): void;
  /** The element holding an item's name, where an inline rename opens; null where none. */
  nameCell(i: number): { cell: HTMLElement; hide: HTMLElement[] } | null;
  /** Scrolls so that the cursor's item is in view; true when the position changed. */
  showCursor(): boolean;
  /** The element that scrolls the items, whose offset a refresh keeps. */
  scroller(): HTMLElement;
  /** The entry index of a pointer target inside the view, or -1. */
  indexAt(target: EventTarget | null): number;
  /** Rows one page step moves. */
  pageRows(): number;
  /** Entries per row: the gallery's columns, 1 elsewhere. */
  perRow(): number;
}

/** Reads a pixel length from a style variable, or the fallback when it fails the test. */
export function styleLength(el: Element, name: string, fallback: number, ok: (v: number) => boolean): number {
  const raw = getComputedStyle(el).getPropertyValue(name).trim();
  const v = Number.parseFloat(raw);
  return raw !== '' && Number.isFinite(v) && ok(v) ? v : fallback;
}

/**
 * What the gallery and the columns view may ask of the panel they draw for: its elements,
 * the shown tab and frame, and the few actions a press in the view starts. The panel is
 * the only implementation; the views never see the panel itself.
 */
export interface ViewHost {
  /** The panel's element (style variables are read from it) and its scrolling body. */
  readonly el: HTMLElement;
  readonly viewport: HTMLElement;
  readonly spacer: HTMLElement;
  /** The shown tab's entries, cursor and marks. */
  readonly tab: { readonly entries: readonly Entry[]; readonly cursor: number; readonly sel: ReadonlySet<string> };
  /** The last frame of the shown tab. */
  readonly frame: { readonly vfs: Vfs; readonly path: Path };
  /** The listing counter, so that a view's own side listings can see they are stale. */
  readonly listSeq: number;
  /** Whether the listing has git statuses (every icon is then badged) and an entry's status. */
  readonly hasGitStatus: boolean;
  gitStatus(name: string): string | undefined;
  showHidden(): boolean;
  /** Whether this view is the one shown now. */
  isShown(view: PanelView): boolean;
  /** A press on entry i (marks with Shift and Ctrl; a second press soon enters it). */
  pressAt(i: number, e: MouseEvent, filesOnly?: boolean): void;
  /** Opens the inline name field on entry i. */
  startRename(i: number): boolean;
  /** Another folder of the last frame, with the cursor on a name. */
  goInCurrent(path: Path, focus?: string): Promise<void>;
  /** Makes this panel the active one. */
  activate(): void;
  /** Opens a picture in the viewer (a plain click on an image tile). */
  preview(entry: Entry): void;
}
