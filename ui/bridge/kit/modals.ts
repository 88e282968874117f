// What holds a page's keyboard: its dialogs, the menu bar, the popup menu and the viewer's
// full-window box. While a dialog, the menu bar or a viewer is open the panels' keys, the
// paste handler and the automatic refresh stand still.
export type ModalKind = 'dialog' | 'menu' | 'popup' | 'overlay';

export class Modals {
  private readonly open = new Map<ModalKind, number>();

  /** Counts one more open box of a kind until the answer is called; a second call does nothing. */
  hold(kind: ModalKind): () => void {
    this.open.set(kind, (this.open.get(kind) ?? 0) + 1);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.open.set(kind, (this.open.get(kind) ?? 1) - 1);
    };
  }

  isOpen(kind: ModalKind): boolean {
    return (this.open.get(kind) ?? 0) > 0;
  }

  /** A dialog, the menu bar or a viewer holds the keyboard (an open popup menu takes its own keys). */
  blocking(): boolean {
    return this.isOpen('dialog') || this.isOpen('menu') || this.isOpen('overlay');
  }
}

// The boxes open them through the kit's free functions from many places; they all count in
// the page's one instance, which the page's context hands on.
const page = new Modals();

export function pageModals(): Modals {
  return page;
}
