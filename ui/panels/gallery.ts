// The gallery view: the entries as square tiles in a grid, only the grid rows in view (and
// one each side) in the page. A tile is kept while its entry is unchanged, so a picture once
// shown is not fetched again when the grid scrolls back or the cursor moves.
import { makeElement } from '../bridge/kit/dom';
import { extensionOf } from '../bridge/kit/format';
import { gitKind } from './listrules';
import { entryIcon } from './listview';
import { thumbsOf } from './thumbs';
import { tileKind } from './thumbs_rules';
import { scrollToShow, type Entry } from './model';
import { styleLength, type PanelView, type ViewHost } from './view_kit';
import { galleryGrid, galleryRange, type Gallery } from './views';

const IMAGE_EXTS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'svg', 'avif', 'ico']);

/** Whether a file is a picture the viewer can show from a tile click. */
export function isImageName(name: string): boolean {
  return IMAGE_EXTS.has(extensionOf(name));
}

/** The identity a tile keeps across redraws. */
export function tileKey(i: number, e: Entry): string {
  return `${i}|${e.name}|${e.mtime}|${e.size}`;
}

/**
 * Where tile i sits in the grid (pixels from the spacer's top left). Right to left, the
 * first tile of a row is at the right edge of a list listWidth wide.
 */
export function tilePosition(
  i: number,
  columns: number,
  tileW: number,
  gap: number,
  rowHeight: number,
  rtl = false,
  listWidth = 0,
): { x: number; y: number } {
  const row = Math.floor(i / columns);
  const col = i % columns;
  const x = 10 + col * (tileW + gap);
  return { x: rtl ? listWidth - x - tileW : x, y: row * rowHeight + gap / 2 };
}

/** Whole grid rows in a viewport height, less one, at least 1. */
export function galleryPageRows(viewport: number, rowHeight: number): number {
  return Math.max(1, Math.floor(viewport / rowHeight) - 1);
}

interface Tile {
  key: string;
  el: HTMLElement;
}

// A press that may become a plain click: released near where it went down, soon, alone.
interface Press {
  i: number;
  x: number;
  y: number;
  at: number;
  plain: boolean;
}

export class GalleryView implements PanelView {
  readonly mode = 'thumbs' as const;
  private readonly box: HTMLElement;
  private tiles = new Map<string, Tile>();
  private byIndex = new Map<number, Tile>();
  private grid: Gallery = galleryGrid(600, 0);
  private tileW = 96;
  private gap = 10;
  private nameH = 20;
  private range = { first: 0, last: -1 };
  // The viewport's height as of the last full draw: a size change redraws everything, and
  // not asking the page for it per key keeps a held key from forcing a layout each time.
  private height = 600;
  private width = 600;
  private rtl = false;
  private press: Press | null = null;
  private thumbGen = 0;
  private previewTimer: ReturnType<typeof setTimeout> | null = null;
  private longTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly panel: ViewHost) {
    this.box = makeElement('div', { cls: 'th-grid', attrs: { role: 'listbox' } });
    this.box.addEventListener('mousedown', (e) => this.onPress(e));
    this.box.addEventListener('mouseup', (e) => this.onRelease(e));
    this.box.addEventListener('mousemove', (e) => {
      const p = this.press;
      if (p && this.longTimer && Math.hypot(e.clientX - p.x, e.clientY - p.y) > 4) this.stopLongPress();
    });
  }

  attach(): void {
    this.panel.spacer.append(this.box);
  }

  detach(): void {
    this.box.remove();
    this.box.replaceChildren();
    this.tiles.clear();
    this.byIndex.clear();
    this.range = { first: 0, last: -1 };
  }

  // Sizes come from the skin's style variables and are read again at every full redraw.
  draw(): void {
    const el = this.panel.el;
    this.tileW = styleLength(el, '--thumb-w', 96, (v) => v > 16);
    this.gap = styleLength(el, '--thumb-gap', 10, (v) => v >= 0);
    this.nameH = styleLength(el, '--thumb-name-h', 20, (v) => v > 0);
    const count = this.panel.tab.entries.length;
    this.height = this.panel.viewport.clientHeight || 600;
    this.width = this.panel.viewport.clientWidth || 600;
    this.rtl = getComputedStyle(el).direction === 'rtl';
    this.grid = galleryGrid(this.width, count, this.tileW, this.gap, this.nameH);
    this.panel.spacer.style.height = `${this.grid.height}px`;
    this.box.style.setProperty('--tile-w', `${this.tileW}px`);
    this.box.style.setProperty('--tile-name-h', `${this.nameH}px`);
    const f = this.panel.frame;
    thumbsOf(this.panel).prune(f.vfs, f.path, this.panel.tab.entries.map((e) => e.name));
    this.drawRows(true);
  }

  drawRows(force: boolean): void {
    const tab = this.panel.tab;
    const thumbs = thumbsOf(this.panel);
    if (thumbs.generation !== this.thumbGen) {
      // The previews were refreshed: every tile is made again.
      this.thumbGen = thumbs.generation;
      for (const t of this.tiles.values()) t.el.remove();
      this.tiles.clear();
      this.byIndex.clear();
      force = true;
    }
    const vp = this.panel.viewport;
    const range = galleryRange(this.grid, vp.scrollTop, this.height, tab.entries.length);
    if (!force && range.first === this.range.first && range.last === this.range.last) return;
    this.range = range;
    const keep = new Map<string, Tile>();
    const byIndex = new Map<number, Tile>();
    const fresh: HTMLElement[] = [];
    for (let i = range.first; i <= range.last; i++) {
      const e = tab.entries[i]!;
      const key = tileKey(i, e);
      let t = this.tiles.get(key);
      if (!t) {
        t = { key, el: this.makeTile(e, i) };
        fresh.push(t.el);
      }
      this.place(t.el, i);
      this.dress(t.el, e, i);
      keep.set(key, t);
      byIndex.set(i, t);
    }
    for (const [key, t] of this.tiles) if (!keep.has(key)) t.el.remove();
    this.tiles = keep;
    this.byIndex = byIndex;
    if (fresh.length) this.box.append(...fresh);
  }

  cursorMoved(from: number, to: number): void {
    if (from !== to) this.restyleAt(from);
    this.restyleAt(to);
  }

  restyleAt(i: number): void {
    const t = this.byIndex.get(i);
    const e = this.panel.tab.entries[i];
    if (t && e) this.dress(t.el, e, i);
  }

  // Kept tiles keep their element (and a rename field in it); only their marks change.
  refreshRows(): void {
    this.drawRows(true);
  }

  nameCell(i: number): { cell: HTMLElement; hide: HTMLElement[] } | null {
    const cell = this.byIndex.get(i)?.el.querySelector<HTMLElement>('.th-name');
    return cell ? { cell, hide: [...cell.querySelectorAll<HTMLElement>('.nm')] } : null;
  }

  scroller(): HTMLElement {
    return this.panel.viewport;
  }

  showCursor(): boolean {
    const vp = this.panel.viewport;
    const row = Math.floor(this.panel.tab.cursor / this.grid.columns);
    const top = scrollToShow(row, vp.scrollTop, this.height, this.grid.rowHeight);
    if (top === vp.scrollTop) return false;
    vp.scrollTop = top;
    return true;
  }

  indexAt(target: EventTarget | null): number {
    const cell = (target as HTMLElement | null)?.closest?.('.th-cell[data-i]') as HTMLElement | null;
    return cell && this.box.contains(cell) ? Number(cell.dataset['i']) : -1;
  }

  pageRows(): number {
    return galleryPageRows(this.height, this.grid.rowHeight);
  }

  perRow(): number {
    return this.grid.columns;
  }

  /** The tiles now in the page, by entry index (for tests and the preview loader). */
  tileAt(i: number): HTMLElement | undefined {
    return this.byIndex.get(i)?.el;
  }

  private makeTile(e: Entry, i: number): HTMLElement {
    const leaf = e.name.slice(e.name.lastIndexOf('/') + 1);
    const pic = makeElement('div', { cls: 'th-pic' });
    const kind = tileKind(e);
    if (kind !== 'icon') thumbsOf(this.panel).fill(pic, e, this.tileW);
    return makeElement(
      'div',
      { attrs: { role: 'option', 'data-name': e.name, 'data-i': i, 'data-kind': kind } },
      pic,
      makeElement('div', { cls: 'th-name', attrs: { title: e.name } }, makeElement('span', { cls: 'nm', text: leaf })),
    );
  }

  private place(el: HTMLElement, i: number): void {
    const { x, y } = tilePosition(i, this.grid.columns, this.tileW, this.gap, this.grid.rowHeight, this.rtl, this.width);
    el.style.transform = `translate(${x}px, ${y}px)`;
  }

  private dress(el: HTMLElement, e: Entry, i: number): void {
    const tab = this.panel.tab;
    const marked = !e.up && tab.sel.has(e.name);
    let cls = 'th-cell';
    if (i === tab.cursor) cls += ' cur';
    if (marked) cls += ' sel';
    if (e.isDir) cls += ' dir';
    if (e.link) cls += ' link';
    if (el.className !== cls) el.className = cls;
    el.setAttribute('aria-selected', marked ? 'true' : 'false');
    // The icon follows the listing's git statuses, which may arrive after the tile.
    const p = this.panel;
    const badge = p.hasGitStatus && !e.up ? gitKind(p.gitStatus(e.name)) : '';
    if (el.dataset['kind'] !== 'icon') {
      // A picture tile keeps its picture; the git badge sits over it.
      if (el.dataset['badge'] !== badge) {
        el.dataset['badge'] = badge;
        const pic = el.firstElementChild as HTMLElement | null;
        pic?.querySelector('.th-git')?.remove();
        if (badge && pic) {
          const mark = entryIcon(e, p.gitStatus(e.name), true);
          for (const c of [...mark.children]) if (!c.classList.contains('git-badge')) c.remove();
          mark.classList.add('th-git');
          pic.append(mark);
        }
      }
      return;
    }
    if (el.dataset['badge'] !== badge || !el.firstElementChild?.firstElementChild) {
      el.dataset['badge'] = badge;
      el.firstElementChild?.replaceChildren(entryIcon(e, p.gitStatus(e.name), p.hasGitStatus));
    }
  }

  private onPress(e: MouseEvent): void {
    if (e.button !== 0) return;
    const i = this.indexAt(e.target);
    if (this.previewTimer) {
      clearTimeout(this.previewTimer);
      this.previewTimer = null;
    }
    this.stopLongPress();
    if (i < 0 || (e.target as HTMLElement).closest('.nm-edit')) return;
    const again = this.press !== null && this.press.i === i && Date.now() - this.press.at < 500;
    const plain = !again && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey;
    this.press = { i, x: e.clientX, y: e.clientY, at: Date.now(), plain };
    this.panel.pressAt(i, e);
    // Held still for 550 ms on an entry other than the parent: the name becomes editable.
    if (plain && !this.panel.tab.entries[i]?.up)
      this.longTimer = setTimeout(() => {
        this.longTimer = null;
        if (this.press) this.press.plain = false;
        this.panel.startRename(i);
      }, 550);
  }

  private stopLongPress(): void {
    if (this.longTimer) clearTimeout(this.longTimer);
    this.longTimer = null;
  }

  // A plain click on a picture opens it in the viewer, once it is clear no second press
  // (which enters the entry) is coming.
  private onRelease(e: MouseEvent): void {
    this.stopLongPress();
    const p = this.press;
    if (!p || !p.plain || e.button !== 0 || this.indexAt(e.target) !== p.i) return;
    const held = Date.now() - p.at;
    if (held >= 550 || Math.hypot(e.clientX - p.x, e.clientY - p.y) > 5) return;
    const entry = this.panel.tab.entries[p.i];
    if (!entry || entry.isDir || !isImageName(entry.name)) return;
    this.previewTimer = setTimeout(() => {
      this.previewTimer = null;
      if (this.panel.tab.entries[p.i] === entry) this.panel.preview(entry);
    }, Math.max(0, 500 - held));
  }
}
