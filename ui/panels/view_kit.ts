// What a panel asks of the view that draws its entries (the list, the gallery or the
// columns). The panel owns the state (entries, cursor, marks); a view only renders it and
// maps pointer targets back to entry indices.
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
