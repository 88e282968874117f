// The list view of a panel: a header row with sort marks and a virtual list of rows with
// the name, extension, size and date cells and the custom columns. Only the rows in view
// (and a margin) exist; a cursor move touches the old and the new cursor row only, and a
// scroll keeps the rows that stay in view and builds just the ones that come in.
import { makeElement } from '../bridge/kit/dom';
import { coloredIcons, dropIconTemplates, kindIcon } from './icons';
import { iconKind } from './thumbs_rules';
import { formatDate, formatSize } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import { scrollToShowWhole, visibleRange, type Entry, type SortKey } from './model';
import {
  BASE_HEAD,
  GIT_BADGE,
  META_LABEL,
  dimText,
  gitKind,
  gitTint,
  headSign,
  listMinWidth,
  rowClasses,
  rowHeightOf,
  ROW_H,
  sizeCell,
  splitName,
  type EntryMeta,
} from './listrules';
import { gridColumns, type MetaCol } from './views';

// What the list view reads of its panel.
export interface ListSource {
  readonly el: HTMLElement;
  readonly active: boolean;
  entries(): readonly Entry[];
  cursor(): number;
  marked(name: string): boolean;
  sortKey(): SortKey;
  asc(): boolean;
  dirSize(name: string): number | undefined;
  metaCols(): readonly MetaCol[];
  meta(name: string): EntryMeta | undefined;
  git(name: string): string | undefined;
  hasGit(): boolean;
  hash(name: string): string | undefined;
  tagFilter(): string;
  tagColor(tag: string): string;
  editingName(): string | null;
  /** The icon to draw for an entry in place of the built-in one, where the system gives one. */
  iconFor?(e: Entry, builtIn: SVGElement): Element;
}

const SVG = 'http://www.w3.org/2000/svg';
const LONG_PRESS_MS = 550;
const DOUBLE_PRESS_MS = 500;
const PRESS_SLOP = 4;
const DRAG_SLOP = 5;
const NO_HEIGHT = 600;

function svgEl(tag: string, attrs: Record<string, string | number>): SVGElement {
  const el = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

const iconTemplates = new Map<string, SVGElement>();

// The 16-unit entry icon of the chosen set, with the hidden mark at its upper right and the
// git badge at its lower right while the listing has git statuses.
export function entryIcon(e: Pick<Entry, 'isDir' | 'up'> & Partial<Pick<Entry, 'name' | 'link' | 'hidden'>>, git: string | undefined, withBadge: boolean): SVGElement {
  const kind = iconKind({ name: e.name ?? '', isDir: e.isDir, ...(e.up ? { up: true } : {}), ...(e.link ? { link: true } : {}) });
  const hidden = !e.up && (e.hidden === true || (e.name ?? '').startsWith('.'));
  const badge = withBadge && !e.up ? gitKind(git) : null;
  const colored = coloredIcons();
  const link = e.link === true && !e.up;
  const key = `${kind}|${colored ? 1 : 0}|${hidden ? 1 : 0}|${badge ?? ''}|${link ? 'l' : ''}`;
  let t = iconTemplates.get(key);
  if (!t) {
    t = kindIcon(kind, { colored, hidden });
    // A symbolic link carries the usual shortcut arrow in its lower corner.
    if (link) {
      t.classList.add('ic-link');
      t.append(svgEl('rect', { x: 0.5, y: 9.5, width: 6, height: 6, rx: 1, class: 'ic-link-box' }));
      t.append(svgEl('path', { d: 'M2 14 L5 11 M3 11 H5 V13', class: 'ic-link-arrow' }));
    }
    if (badge) {
      const b = GIT_BADGE[badge];
      const g = svgEl('g', { class: `git-badge git-${badge}` });
      g.append(svgEl('circle', { cx: 12.5, cy: 12.5, r: 3.5, fill: b.color }));
      const mark = svgEl('text', { x: 12.5, y: 14.6, 'text-anchor': 'middle', 'font-size': 5.5, fill: '#fff', 'font-weight': 700 });
      mark.textContent = b.mark;
      g.append(mark);
      t.append(g);
    }
    iconTemplates.set(key, t);
  }
  return t.cloneNode(true) as SVGElement;
}

/** Forgets the drawn icons, after the icon set changed. */
export function dropEntryIcons(): void {
  iconTemplates.clear();
  dropIconTemplates();
}

export interface ListEvents {
  sort(key: SortKey): void;
  press(i: number, e: MouseEvent): void;
  enter(i: number): void;
  longPress(i: number): void;
  tagChip(tag: string): void;
  dragOut(i: number): void;
}

export class ListView {
  readonly header: HTMLElement;
  readonly rowsEl: HTMLElement;
  rowH = ROW_H;
  // The drawn rows, first..last in document order.
  private drawn = new Map<number, HTMLElement>();
  private first = 0;
  private last = -1;
  private headKey = '';
  private headX = 0;
  // The last press, with the listing it was on: a press on another folder's row at the same
  // index is a first press, not the second of a double press.
  private lastPress: { i: number; at: number; list: readonly Entry[] | null } = { i: -1, at: 0, list: null };
  private stopPress: (() => void) | null = null;

  constructor(
    private readonly src: ListSource,
    private readonly viewport: HTMLElement,
    private readonly spacer: HTMLElement,
    private readonly on: ListEvents,
  ) {
    this.header = makeElement('div', { cls: 'row head', attrs: { role: 'row' } });
    this.rowsEl = makeElement('div', { cls: 'rows', attrs: { role: 'listbox' } });
    this.header.addEventListener('click', (e) => {
      const key = (e.target as HTMLElement).closest<HTMLElement>('[data-sort]')?.dataset['sort'];
      if (key) this.on.sort(key as SortKey);
    });
    this.rowsEl.addEventListener('mousedown', (e) => {
      // A press marks and may drag the entries out; it never selects the page's text. With a
      // rename field open the press keeps its default, so the field loses the focus and ends.
      if (e.button === 0 && this.src.editingName() === null) e.preventDefault();
      this.onMouseDown(e);
    });
    // A scroll that comes to rest between two rows settles on the nearer row boundary.
    let settle: ReturnType<typeof setTimeout> | null = null;
    this.viewport.addEventListener(
      'scroll',
      () => {
        if (settle) clearTimeout(settle);
        settle = setTimeout(() => {
          settle = null;
          const v = this.viewport;
          const off = v.scrollTop % this.rowH;
          if (!this.rowsEl.isConnected || off < 0.5 || this.rowH - off < 0.5) return;
          if (v.scrollTop + v.clientHeight >= v.scrollHeight - 1) return;
          v.scrollTop = Math.round(v.scrollTop / this.rowH) * this.rowH;
        }, 140);
      },
      { passive: true },
    );
    // The header follows the rows when a wide set of columns scrolls sideways.
    this.viewport.addEventListener(
      'scroll',
      () => {
        const x = this.viewport.scrollLeft;
        if (x !== this.headX) {
          this.headX = x;
          this.header.style.transform = x ? `translateX(${-x}px)` : '';
        }
      },
      { passive: true },
    );
  }

  // Measures the row height again (after a size or skin change).
  relayout(): void {
    this.rowH = rowHeightOf(getComputedStyle(this.src.el).getPropertyValue('--row-h'));
  }

  private viewHeight(): number {
    return this.viewport.clientHeight || NO_HEIGHT;
  }

  pageRows(): number {
    return Math.max(1, Math.floor(this.viewHeight() / this.rowH) - 1);
  }

  // Everything again: the grid, the header and every row in view.
  draw(): void {
    const cols = this.src.metaCols();
    const grid = gridColumns(cols);
    this.src.el.style.setProperty('--grid-cols', grid);
    this.src.el.style.setProperty('--list-min-w', `${listMinWidth(grid)}px`);
    this.drawHeader();
    this.spacer.style.height = `${this.src.entries().length * this.rowH}px`;
    if (this.rowsEl.parentElement !== this.spacer) this.spacer.append(this.rowsEl);
    this.drawRows(true);
  }

  drawHeader(): void {
    const cols = this.src.metaCols();
    const key = `${this.src.sortKey()}|${this.src.asc()}|${cols.join(',')}`;
    if (key === this.headKey) return;
    this.headKey = key;
    const cells = BASE_HEAD.map((h) => {
      const sign = headSign(h.key, this.src.sortKey(), this.src.asc());
      return makeElement(
        'span',
        {
          cls: `c-${h.key === 'mtime' ? 'date' : h.key}${sign ? ' sorted' : ''}`,
          text: sign ? `${translate(h.label)} ` : translate(h.label),
          attrs: { 'data-sort': h.key, role: 'columnheader' },
        },
        ...(sign ? [makeElement('span', { cls: 'sign', text: sign })] : []),
      );
    });
    for (const c of cols) cells.push(makeElement('span', { cls: `c-${c}`, text: translate(META_LABEL[c]), attrs: { role: 'columnheader' } }));
    this.header.replaceChildren(...cells);
  }

  // The rows in view; with force every one is built again, else only those that came in.
  drawRows(force = false): void {
    const entries = this.src.entries();
    const r = visibleRange(this.viewport.scrollTop, this.viewHeight(), this.rowH, entries.length);
    if (!force && r.first === this.first && r.last === this.last) return;
    const overlap = !force && r.first <= this.last && r.last >= this.first && this.drawn.size > 0;
    if (!overlap) {
      const rows: HTMLElement[] = [];
      const old = this.drawn;
      this.drawn = new Map();
      for (let i = r.first; i <= r.last; i++) {
        const row = this.keptEditingRow(old, i) ?? this.rowFor(entries[i]!, i);
        this.drawn.set(i, row);
        rows.push(row);
      }
      this.rowsEl.replaceChildren(...rows);
    } else {
      for (let i = this.first; i < r.first; i++) this.dropRow(i);
      for (let i = r.last + 1; i <= this.last; i++) this.dropRow(i);
      const before: HTMLElement[] = [];
      for (let i = r.first; i < this.first; i++) before.push(this.addRow(entries, i));
      const after: HTMLElement[] = [];
      for (let i = this.last + 1; i <= r.last; i++) after.push(this.addRow(entries, i));
      if (before.length) this.rowsEl.prepend(...before);
      if (after.length) this.rowsEl.append(...after);
    }
    this.first = r.first;
    this.last = r.last;
    this.rowsEl.style.transform = `translateY(${r.first * this.rowH}px)`;
  }

  // The row that holds an open rename field is kept as it is (moved to its new index).
  private keptEditingRow(old: Map<number, HTMLElement>, i: number): HTMLElement | null {
    const name = this.src.editingName();
    if (name === null || this.src.entries()[i]?.name !== name) return null;
    const row = [...old.values()].find((r) => r.dataset['name'] === name && r.querySelector('.nm-edit'));
    if (!row) return null;
    row.dataset['i'] = String(i);
    this.restyle(row, i);
    return row;
  }

  private addRow(entries: readonly Entry[], i: number): HTMLElement {
    const row = this.rowFor(entries[i]!, i);
    this.drawn.set(i, row);
    return row;
  }

  private dropRow(i: number): void {
    this.drawn.get(i)?.remove();
    this.drawn.delete(i);
  }

  // The rows in view again with the same range (metadata, git or many marks changed); a
  // row with an open rename keeps its field.
  refreshRows(): void {
    this.drawRows();
    const entries = this.src.entries();
    const editing = this.src.editingName();
    for (const [i, row] of this.drawn) {
      const e = entries[i];
      if (!e) continue;
      if (editing !== null && e.name === editing && row.querySelector('.nm-edit')) {
        this.restyle(row, i);
        continue;
      }
      const next = this.rowFor(e, i);
      row.replaceWith(next);
      this.drawn.set(i, next);
    }
  }

  // The cursor left one row for another: only those two rows change.
  cursorMoved(from: number, to: number): void {
    if (from !== to) this.restyleAt(from);
    this.restyleAt(to);
  }

  // One row's mark (or cursor) changed.
  restyleAt(i: number): void {
    const row = this.drawn.get(i);
    if (row) this.restyle(row, i);
  }

  private restyle(row: HTMLElement, i: number): void {
    const e = this.src.entries()[i];
    if (!e) return;
    const marked = !e.up && this.src.marked(e.name);
    row.className = rowClasses(e, i, { cursor: i === this.src.cursor(), marked, meta: this.src.meta(e.name), git: this.src.git(e.name) });
    row.setAttribute('aria-selected', marked ? 'true' : 'false');
  }

  showCursor(): void {
    const top = scrollToShowWhole(this.src.cursor(), this.viewport.scrollTop, this.viewHeight(), this.rowH);
    if (top !== this.viewport.scrollTop) this.viewport.scrollTop = top;
  }

  rowAt(i: number): HTMLElement | undefined {
    return this.drawn.get(i);
  }

  rowIndexOf(t: EventTarget | null): number {
    const row = (t as HTMLElement | null)?.closest?.('.row[data-i]') as HTMLElement | null;
    return row && this.rowsEl.contains(row) ? Number(row.dataset['i']) : -1;
  }

  private rowFor(e: Entry, i: number): HTMLElement {
    const s = this.src;
    const meta = e.up ? undefined : s.meta(e.name);
    const git = e.up ? undefined : s.git(e.name);
    const marked = !e.up && s.marked(e.name);
    const row = makeElement('div', {
      cls: rowClasses(e, i, { cursor: i === s.cursor(), marked, meta, git }),
      attrs: { role: 'option', 'data-i': i, 'data-name': e.name, 'aria-selected': marked ? 'true' : 'false' },
    });
    const tags = meta?.tags;
    if (tags?.length) row.style.setProperty('--tag-tint', s.tagColor(tags[0]!));
    const tint = gitTint(git);
    if (tint) row.style.setProperty('--git-tint', tint);

    const parts = splitName(e);
    const builtIn = entryIcon(e, git, s.hasGit());
    const name = makeElement('span', { cls: 'c-name' }, s.iconFor ? s.iconFor(e, builtIn) : builtIn);
    if (parts.prefix) {
      name.append(makeElement('span', { cls: 'nm-pre', text: parts.prefix }));
      name.title = e.name;
    } else if (e.link) name.title = translate('{name} is a symbolic link', { name: e.name });
    name.append(makeElement('span', { cls: 'nm', text: parts.stem }));
    const size = sizeCell(e, s.dirSize(e.name), formatSize, translate('dir'));
    row.append(
      name,
      makeElement('span', { cls: 'c-ext', text: parts.ext }),
      makeElement('span', { cls: `c-size${size.dim ? ' dim' : ''}`, text: size.text }),
      makeElement('span', { cls: 'c-date', text: e.up ? '' : formatDate(e.mtime) }),
    );
    for (const c of s.metaCols()) row.append(this.metaCell(c, e, meta, git));
    return row;
  }

  private metaCell(c: MetaCol, e: Entry, meta: EntryMeta | undefined, git: string | undefined): HTMLElement {
    const cell = makeElement('span', { cls: `c-${c}` });
    if (e.up) return cell;
    switch (c) {
      case 'dim':
        cell.textContent = dimText(meta);
        break;
      case 'owner':
        if (meta?.owner) {
          cell.textContent = meta.owner;
          cell.title = meta.owner;
        }
        break;
      case 'links':
        if (typeof meta?.links === 'number') cell.textContent = String(meta.links);
        break;
      case 'tags': {
        const filter = this.src.tagFilter();
        for (const t of meta?.tags ?? [])
          cell.append(
            makeElement('span', {
              cls: `tag-chip${t === filter ? ' on' : ''}`,
              text: t,
              attrs: { 'data-tag': t, title: translate('Show only files with this tag') },
            }),
          );
        for (const chip of cell.children) (chip as HTMLElement).style.setProperty('--chip', this.src.tagColor((chip as HTMLElement).dataset['tag']!));
        break;
      }
      case 'git':
        if (git) {
          cell.textContent = git;
          cell.title = git;
        }
        break;
      case 'hash': {
        const h = this.src.hash(e.name);
        if (h) {
          cell.textContent = h;
          cell.title = h;
        }
        break;
      }
    }
    return cell;
  }

  // --- the mouse ---------------------------------------------------------------------------

  private onMouseDown(e: MouseEvent): void {
    if (e.button !== 0) return;
    const target = e.target as HTMLElement;
    if (target.closest('.nm-edit')) return;
    const chip = target.closest<HTMLElement>('.tag-chip');
    if (chip) {
      e.preventDefault();
      this.on.tagChip(chip.dataset['tag'] ?? '');
      return;
    }
    const i = this.rowIndexOf(target);
    if (i < 0) return;
    const now = performance.now();
    const list = this.src.entries();
    const again = this.lastPress.i === i && this.lastPress.list === list && now - this.lastPress.at < DOUBLE_PRESS_MS;
    this.lastPress = again ? { i: -1, at: 0, list: null } : { i, at: now, list };
    this.on.press(i, e);
    if (again) {
      this.cancelLongPress();
      this.on.enter(i);
      return;
    }
    const entry = this.src.entries()[i];
    if (!entry || entry.up) return;
    this.trackPress(i, e, !(e.ctrlKey || e.shiftKey || e.altKey || e.metaKey));
  }

  // While the button is held: a still press becomes a rename after a while, a move of more
  // than a few pixels drags the entries out instead.
  private trackPress(i: number, down: MouseEvent, mayRename: boolean): void {
    this.cancelLongPress();
    let renamed = false;
    const far = (m: MouseEvent, d: number) => Math.abs(m.clientX - down.clientX) > d || Math.abs(m.clientY - down.clientY) > d;
    const move = (m: MouseEvent) => {
      if (timer !== null && far(m, PRESS_SLOP)) {
        clearTimeout(timer);
        timer = null;
      }
      if (!renamed && (m.buttons & 1) === 1 && far(m, DRAG_SLOP)) {
        this.cancelLongPress();
        this.on.dragOut(i);
      }
    };
    const up = () => this.cancelLongPress();
    window.addEventListener('mousemove', move, true);
    window.addEventListener('mouseup', up, true);
    let timer: ReturnType<typeof setTimeout> | null = mayRename
      ? setTimeout(() => {
          timer = null;
          renamed = true;
          this.lastPress = { i: -1, at: 0, list: null };
          this.on.longPress(i);
        }, LONG_PRESS_MS)
      : null;
    this.stopPress = () => {
      if (timer !== null) clearTimeout(timer);
      window.removeEventListener('mousemove', move, true);
      window.removeEventListener('mouseup', up, true);
    };
  }

  private cancelLongPress(): void {
    this.stopPress?.();
    this.stopPress = null;
  }
}
