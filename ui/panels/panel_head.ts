// A panel's header and drive bar: the drive label and the crumbs of the path (a click goes
// to that level, a double click opens the path field), the drive selector and the free-space
// gauge. The crumbs' text reads as the location's own text, so the header is that text too.
import { makeElement, whenPainted } from '../bridge/kit/dom';
import { formatSize } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import { mountTitle, type MountTable } from '../vfs/vfs';
import { dosPath } from './commandline';
import type { Frame } from './model';

export interface HeadHost {
  /** The page's drives, for the selector, the gauge's label and the path field. */
  readonly mounts: MountTable;
  frames(): readonly Frame[];
  describeLoc(): string;
  goRoot(): void;
  /** Keeps the frames up to index and cuts the last one's path to depth. */
  goCrumb(index: number, depth: number): void;
  goTyped(text: string): void;
  switchDrive(id: string): void;
  /** The path field is open (the automatic refresh waits). */
  setEditing(on: boolean): void;
}

/** The gauge's texts for a free-space answer, or only the label part when nothing is known. */
export function gaugeTexts(
  label: string,
  space: { total: number; free: number } | null,
  exact: (n: number) => string = (n) => n.toLocaleString(),
): { text: string; title: string; used: number | null } {
  const head = label ? `[${label}]` : '';
  if (!space || !(space.total > 0)) return { text: head, title: head, used: null };
  const sep = head ? `${head}  ` : '';
  const text = sep + translate('{free} free of {total}', { free: formatSize(space.free), total: formatSize(space.total) });
  const title = sep + translate('{free} free of {total}', { free: `${exact(space.free)} B`, total: `${exact(space.total)} B` });
  const used = Math.round(((space.total - space.free) / space.total) * 1000) / 10;
  return { text, title, used };
}

export class PanelHead {
  readonly pathEl = makeElement('div', { cls: 'panel-path' });
  readonly driveSel = makeElement('select', { cls: 'drive-select', attrs: { 'aria-label': translate('Drive') } });
  readonly gauge = makeElement('div', { cls: 'space-gauge' });
  private gaugeText = makeElement('span', { cls: 'space-text' });
  private gaugeBar = makeElement('span', { cls: 'space-bar' });
  private field: HTMLInputElement | null = null;
  private selKey = '';
  private spaceKey = '';

  constructor(private readonly host: HeadHost) {
    this.gauge.append(makeElement('span', { cls: 'space-track' }, this.gaugeBar), this.gaugeText);
    this.pathEl.addEventListener('dblclick', (e) => {
      e.preventDefault();
      this.openField();
    });
    this.driveSel.addEventListener('mousedown', () => {
      void this.host.mounts.refresh().then(
        () => this.drawSelector(true),
        () => {},
      );
    });
    this.driveSel.addEventListener('change', () => {
      const id = this.driveSel.value;
      this.driveSel.blur();
      this.host.switchDrive(id);
    });
    this.driveSel.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' || e.key === 'Tab') {
        e.preventDefault();
        this.driveSel.blur();
        document.getElementById('app')?.focus();
      }
    });
  }

  draw(): void {
    if (this.field) return;
    const frames = this.host.frames();
    const first = frames[0]!;
    const m = this.host.mounts.mountOf(first.vfs);
    const label = m ? `${m.letter}:` : first.vfs.label;
    const parts: HTMLElement[] = [
      makeElement('span', {
        cls: 'crumb drive',
        text: label.endsWith(':') ? label : `${label}:`,
        attrs: { title: translate('Go to the root folder') },
        on: { click: () => this.host.goRoot() },
      }),
    ];
    frames.forEach((f, i) => {
      if (i > 0)
        parts.push(
          makeElement('span', { cls: 'crumb arc', text: `/${f.title || '…'}`, on: { click: () => this.host.goCrumb(i, 0) } }),
        );
      f.path.forEach((n, d) =>
        parts.push(makeElement('span', { cls: 'crumb', text: `/${n}`, on: { click: () => this.host.goCrumb(i, d + 1) } })),
      );
    });
    if (frames.length === 1 && first.path.length === 0) parts.push(makeElement('span', { cls: 'crumb', text: '/', on: { click: () => this.host.goRoot() } }));
    this.pathEl.replaceChildren(...parts);
    this.pathEl.title = this.host.describeLoc();
    this.drawSelector(false);
  }

  private drawSelector(force: boolean): void {
    const first = this.host.frames()[0]!;
    const cur = this.host.mounts.mountOf(first.vfs);
    const list = this.host.mounts.list();
    const key = `${cur?.id ?? first.vfs.id}|${list.map((m) => `${m.id}=${mountTitle(m)}`).join(',')}`;
    if (!force && key === this.selKey) return;
    this.selKey = key;
    const opts = list.map((m) => makeElement('option', { text: mountTitle(m), attrs: { value: m.id } }));
    // A place that is no drive (a server) is shown first so the selector names where the panel is.
    if (!cur) opts.unshift(makeElement('option', { text: first.vfs.label, attrs: { value: '' } }));
    this.driveSel.replaceChildren(...opts);
    this.driveSel.value = cur?.id ?? '';
  }

  /** The free-space gauge, asked again only when the first frame's place changed, or when forced. */
  async drawSpace(force: boolean): Promise<void> {
    const first = this.host.frames()[0]!;
    const key = `${first.vfs.id}|${first.path.join('/')}`;
    if (!force && key === this.spaceKey) return;
    this.spaceKey = key;
    const m = this.host.mounts.mountOf(first.vfs);
    const label = m?.label ?? '';
    let space: { total: number; free: number } | null = null;
    if (typeof first.vfs.space === 'function') {
      try {
        space = await first.vfs.space([...first.path]);
      } catch {
        space = null;
      }
    }
    if (key !== this.spaceKey) return;
    const g = gaugeTexts(label, space, String);
    this.gaugeText.textContent = g.text;
    // The tooltip's exact counts take the locale's number formatter, whose first making would
    // fall within the panels' first frame: the tooltip is written once that frame is drawn.
    this.gauge.title = g.used === null ? g.title : '';
    if (g.used !== null)
      whenPainted(() => {
        if (key === this.spaceKey) this.gauge.title = gaugeTexts(label, space).title;
      });
    this.gauge.classList.toggle('known', g.used !== null);
    this.gauge.classList.toggle('full', g.used !== null && g.used > 90);
    this.gaugeBar.style.width = g.used === null ? '0' : `${g.used.toFixed(1)}%`;
  }

  private openField(): void {
    if (this.field) return;
    const input = makeElement('input', {
      cls: 'path-field input',
      attrs: { type: 'text', spellcheck: 'false', autocomplete: 'off', 'aria-label': translate('Path') },
    });
    input.value = dosPath(this.host.frames(), this.host.mounts);
    this.field = input;
    this.host.setEditing(true);
    let done = false;
    const close = (go: boolean) => {
      if (done) return;
      done = true;
      const text = input.value.trim();
      this.field = null;
      this.host.setEditing(false);
      input.remove();
      this.pathEl.hidden = false;
      this.draw();
      document.getElementById('app')?.focus();
      if (go && text) this.host.goTyped(text);
    };
    input.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Enter') {
        e.preventDefault();
        close(true);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        close(false);
      }
    });
    input.addEventListener('blur', () => close(false));
    this.pathEl.hidden = true;
    this.pathEl.after(input);
    input.focus();
    input.select();
  }

  /** Closes the path field without going anywhere. */
  closeField(): void {
    this.field?.blur();
  }
}
