// The list picker's rules without the page: filtering and moving the highlight.

export interface PickItem<V = unknown> {
  label: string;
  hint?: string;
  icon?: import('./dom').Markup;
  value: V;
}

export function filterItems<V>(items: readonly PickItem<V>[], typed: string): PickItem<V>[] {
  const q = typed.trim().toLowerCase();
  if (q === '') return [...items];
  return items.filter((it) => `${it.label} ${it.hint ?? ''}`.toLowerCase().includes(q));
}

export type PickMove = 'down' | 'up' | 'pagedown' | 'pageup' | 'first' | 'last';

export const PAGE_STEP = 8;

export function moveHighlight(current: number, count: number, move: PickMove): number {
  if (count <= 0) return 0;
  switch (move) {
    case 'down':
      return (current + 1) % count;
    case 'up':
      return (current - 1 + count) % count;
    case 'pagedown':
      return Math.min(count - 1, current + PAGE_STEP);
    case 'pageup':
      return Math.max(0, current - PAGE_STEP);
    case 'first':
      return 0;
    case 'last':
      return count - 1;
  }
}

export function clampIndex(i: number, count: number): number {
  return count <= 0 ? 0 : Math.min(Math.max(0, i), count - 1);
}

// The selection of a name without its extension: up to the last dot unless that dot is
// the first character.
export function baseSelection(text: string): [number, number] {
  const dot = text.lastIndexOf('.');
  return dot > 0 ? [0, dot] : [0, text.length];
}
