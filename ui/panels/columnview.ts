// The columns view: one column per folder level of the last frame, from its root to the
// current folder. The earlier columns show their folder's listing as the file system gives
// it (cached per location); the last column is the panel's own entries, in the panel's
// order and filter, with the cursor and the marks, drawn as a virtual list.
import { makeElement } from '../bridge/kit/dom';
import { translate } from '../bridge/i18n/i18n';
import type { FsEntry, Path } from '../vfs/vfs';
import { entryIcon } from './listview';
import { isShown, pageRows, scrollToShow, visibleRange, type Entry } from './model';
import { styleLength, type PanelView, type ViewHost } from './view_kit';

/** Entries an earlier column shows before its "… +" line. */
export const COLUMN_LIMIT = 1000;

/** The columnCache key of one level: the Vfs id, the depth and the path to it. */
export function columnKey(vfsId: string, path: Path, depth: number): string {
  return `${vfsId}|${depth}|${path.slice(0, depth).join('/')}`;
}

/** What an earlier column draws of its listing: the shown rows and the number left out. */
export function columnRows(raw: readonly FsEntry[], showHidden: boolean, showThumbDir = false): { rows: FsEntry[]; more: number } {
  const shown = raw.filter((e) => isShown(e, showHidden, showThumbDir));
  return { rows: shown.slice(0, COLUMN_LIMIT), more: Math.max(0, shown.length - COLUMN_LIMIT) };
}

interface Earlier {
  id: string; // the cache key, the folder shown next and the hidden flag
  el: HTMLElement;
}

export class ColumnView implements PanelView {
  readonly mode = 'columns' as const;
  private readonly strip: HTMLElement;
  private readonly lastCol: HTMLElement;
  private readonly lastHead: HTMLElement;
  private readonly lastBody: HTMLElement;
  private readonly lastSpacer: HTMLElement;
  private readonly lastRows: HTMLElement;
  private cache = new Map<string, { raw: FsEntry[]; token: number }>();
  private tokens = 0;
  private pending = new Set<string>();
  private earlier: Earlier[] = [];
  private rowH = 27;
  private drawn = { first: 0, last: -1 };
  private rowByIndex = new Map<number, HTMLElement>();

  constructor(private readonly panel: ViewHost) {
    this.lastHead = makeElement('div', { cls: 'col-head' });
    this.lastRows = makeElement('div', { cls: 'col-rows', attrs: { role: 'listbox' } });
    this.lastSpacer = makeElement('div', { cls: 'col-spacer' }, this.lastRows);
    this.lastBody = makeElement('div', { cls: 'col-body' }, this.lastSpacer);
    this.lastCol = makeElement('div', { cls: 'col last' }, this.lastHead, this.lastBody);
    this.strip = makeElement('div', { cls: 'col-strip' }, this.lastCol);
    this.lastBody.addEventListener('scroll', () => this.drawRows(false));
    this.lastBody.addEventListener('mousedown', (e) => {
      if (e.button !== 0) return;
      const i = this.indexAt(e.target);
      if (i >= 0) this.panel.pressAt(i, e, true);
    });
  }

  attach(): void {
    this.panel.spacer.style.height = '0px';
    this.panel.viewport.append(this.strip);
  }

  detach(): void {
    this.strip.remove();
    this.lastRows.replaceChildren();
    this.rowByIndex.clear();
    this.drawn = { first: 0, last: -1 };
  }

  /** The panel arrived at a new location: every level is listed again. */
  dropCache(): void {
    this.cache.clear();
    this.pending.clear();
  }

  draw(): void {
    this.rowH = styleLength(this.panel.el, '--row-h', 27, (v) => v > 8);
    this.panel.spacer.style.height = '0px';
    this.drawEarlier();
    const f = this.panel.frame;
    const head = f.path.length ? f.path[f.path.length - 1]! : f.vfs.label;
    this.lastHead.textContent = head;
    this.lastHead.title = head;
    this.lastSpacer.style.height = `${this.panel.tab.entries.length * this.rowH}px`;
    this.lastRows.style.setProperty('--col-row-h', `${this.rowH}px`);
    this.drawRows(true);
  }

  drawRows(force: boolean): void {
    const tab = this.panel.tab;
    const range = visibleRange(this.lastBody.scrollTop, this.lastBody.clientHeight || 600, this.rowH, tab.entries.length);
    if (!force && range.first === this.drawn.first && range.last === this.drawn.last) return;
    this.drawn = range;
    const rows: HTMLElement[] = [];
    this.rowByIndex.clear();
    for (let i = range.first; i <= range.last; i++) {
      const r = this.lastRow(tab.entries[i]!, i);
      this.rowByIndex.set(i, r);
      rows.push(r);
    }
    this.lastRows.style.transform = `translateY(${range.first * this.rowH}px)`;
    this.lastRows.replaceChildren(...rows);
  }

  cursorMoved(from: number, to: number): void {
    if (from !== to) this.restyleAt(from);
    this.restyleAt(to);
  }

  restyleAt(i: number): void {
    const old = this.rowByIndex.get(i);
    const e = this.panel.tab.entries[i];
    if (!old || !e) return;
    const row = this.lastRow(e, i);
    old.replaceWith(row);
    this.rowByIndex.set(i, row);
  }

  refreshRows(): void {
    this.drawRows(true);
  }

  // Names are not edited in place in this view.
  nameCell(): null {
    return null;
  }

  scroller(): HTMLElement {
    return this.lastBody;
  }

  // The last column comes into view sideways; within it the cursor row scrolls into view.
  showCursor(): boolean {
    // Measured on screen, so that a right-to-left strip scrolls the right way too.
    const col = this.lastCol.getBoundingClientRect();
    const vp = this.panel.viewport.getBoundingClientRect();
    if (col.left < vp.left - 1 || col.right > vp.right + 1) this.lastCol.scrollIntoView({ block: 'nearest', inline: 'nearest' });
    const body = this.lastBody;
    const top = scrollToShow(this.panel.tab.cursor, body.scrollTop, body.clientHeight || 600, this.rowH);
    if (top === body.scrollTop) return false;
    body.scrollTop = top;
    return true;
  }

  indexAt(target: EventTarget | null): number {
    const row = (target as HTMLElement | null)?.closest?.('.col-row[data-i]') as HTMLElement | null;
    return row && this.lastRows.contains(row) ? Number(row.dataset['i']) : -1;
  }

  pageRows(): number {
    return pageRows(this.lastBody.clientHeight || 600, this.rowH);
  }

  perRow(): number {
    return 1;
  }

  private lastRow(e: Entry, i: number): HTMLElement {
    const tab = this.panel.tab;
    const marked = !e.up && tab.sel.has(e.name);
    let cls = 'col-row';
    if (e.isDir) cls += ' dir';
    if (e.link) cls += ' link';
    if (i === tab.cursor) cls += ' cur';
    if (marked) cls += ' sel';
    return makeElement(
      'div',
      { cls, attrs: { role: 'option', 'data-name': e.name, 'data-i': i, 'aria-selected': marked ? 'true' : 'false' } },
      entryIcon(e, this.panel.gitStatus(e.name), this.panel.hasGitStatus),
      makeElement('span', { cls: 'col-name', text: e.name }),
    );
  }

  // The columns before the last: one per level above the current folder. A level is drawn
  // again only when its listing, the folder it leads to or the hidden rule changed.
  private drawEarlier(): void {
    const f = this.panel.frame;
    const showHidden = this.panel.showHidden();
    const next: Earlier[] = [];
    for (let depth = 0; depth < f.path.length; depth++) {
      const key = columnKey(f.vfs.id, f.path, depth);
      const cached = this.cache.get(key);
      const listing = cached?.raw;
      const on = f.path[depth]!;
      const id = `${key}\n${on}\n${showHidden}\n${cached ? cached.token : 'waiting'}`;
      const old = this.earlier[depth];
      // While a level is listed again its former rows stay, so the columns do not flicker.
      const stale = !listing && old !== undefined && old.id.startsWith(`${key}\n${on}\n${showHidden}\n`);
      if (old && (old.id === id || stale)) {
        next.push(old);
        if (!listing) this.request(key, f.path.slice(0, depth));
        continue;
      }
      const head = depth === 0 ? f.vfs.label : f.path[depth - 1]!;
      next.push({ id, el: this.earlierColumn(head, f.path.slice(0, depth), listing, on, showHidden) });
      if (!listing) this.request(key, f.path.slice(0, depth));
    }
    // The last column is never moved: taking it out of the page would lose its scroll offset.
    const els = next.map((c) => c.el);
    for (const old of this.earlier) if (!els.includes(old.el)) old.el.remove();
    let ref: Element = this.lastCol;
    for (let k = els.length - 1; k >= 0; k--) {
      const el = els[k]!;
      if (el.nextElementSibling !== ref) this.strip.insertBefore(el, ref);
      ref = el;
    }
    this.earlier = next;
  }

  private earlierColumn(head: string, path: Path, listing: FsEntry[] | undefined, on: string, showHidden: boolean): HTMLElement {
    const body = makeElement('div', { cls: 'col-body' });
    const col = makeElement('div', { cls: 'col' }, makeElement('div', { cls: 'col-head', text: head, attrs: { title: head } }), body);
    if (!listing) return col;
    const { rows, more } = columnRows(listing, showHidden);
    let onRow: HTMLElement | null = null;
    const els = rows.map((e) => {
      let cls = 'col-row';
      if (e.isDir) cls += ' dir';
      if (e.link) cls += ' link';
      if (e.name === on) cls += ' on';
      const r = makeElement(
        'div',
        { cls, attrs: { 'data-name': e.name } },
        entryIcon(e, undefined, false),
        makeElement('span', { cls: 'col-name', text: e.name }),
      );
      if (e.name === on) onRow = r;
      return r;
    });
    body.append(...els);
    if (more > 0) body.append(makeElement('div', { cls: 'col-more', text: translate('… +{n}', { n: more }) }));
    // A press on an earlier level moves the tab to that folder with the cursor on the name.
    body.addEventListener('mousedown', (ev) => {
      if (ev.button !== 0) return;
      const row = (ev.target as HTMLElement).closest?.('.col-row[data-name]') as HTMLElement | null;
      if (!row) return;
      this.panel.activate();
      void this.panel.goInCurrent(path, row.dataset['name']!);
    });
    // The folder shown next is brought into view within its own column only: scrolling it
    // into view through the page would move the strip away from the last column.
    if (onRow) {
      const row: HTMLElement = onRow;
      requestAnimationFrame(() => {
        const top = row.offsetTop - (body.clientHeight - row.offsetHeight) / 2;
        if (row.offsetTop < body.scrollTop || row.offsetTop + row.offsetHeight > body.scrollTop + body.clientHeight)
          body.scrollTop = Math.max(0, top);
      });
    }
    return col;
  }

  // A level's listing; a failure shows as an empty column, a late answer is dropped.
  private request(key: string, path: Path): void {
    if (this.pending.has(key)) return;
    this.pending.add(key);
    const seq = this.panel.listSeq;
    const vfs = this.panel.frame.vfs;
    vfs.list(path).then(
      (raw) => this.settle(key, seq, raw),
      () => this.settle(key, seq, []),
    );
  }

  // An answer from before the panel's latest listing is dropped; the levels still shown are
  // then asked for again, so a refresh in between cannot leave a column waiting for good.
  private settle(key: string, seq: number, raw: FsEntry[]): void {
    if (!this.pending.delete(key)) return;
    if (seq === this.panel.listSeq) this.cache.set(key, { raw, token: ++this.tokens });
    if (this.panel.isShown(this)) this.drawEarlier();
  }
}
