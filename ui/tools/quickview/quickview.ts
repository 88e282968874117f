// The quick view: the inactive panel shows the entry under the active panel's cursor.
import { errorText } from '../../bridge/bridge';
import { makeElement } from '../../bridge/kit/dom';
import { formatBytes, formatDate, formatSize, extensionOf } from '../../bridge/kit/format';
import { translate, translatePlural } from '../../bridge/i18n/i18n';
import type { Path, Vfs } from '../../vfs/vfs';
import type { AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import type { Entry } from '../../panels/model';
import { hexDump, looksBinary, mediaType, viewKind } from '../viewer/bytes';
import { fileUrlOf, MEDIA_READ_MAX, mediaElement, pdfHint } from '../viewer/viewer';

export const QV_HEAD = 262_144;
export const QV_HEX = 16_384;
export const QV_DELAY_MS = 90;
export const QV_WALK_LIMIT = 200_000;

export interface QvTarget {
  vfs: Vfs;
  dir: Path;
  entry: Entry | null;
  inArchive: boolean;
}

export interface FolderTotals {
  size: number;
  files: number;
  dirs: number;
  partial: boolean;
}

/** The own-format archive a name stands for: itself, or the .vex of a volume "name.vNN"; null for other names. */
export function coverArchiveName(name: string): string | null {
  if (extensionOf(name) === 'vex') return name;
  const m = /^(.*)\.v(\d\d)$/i.exec(name);
  return m && m[1] ? `${m[1]}.vex` : null;
}

/** Totals of a folder by walking it, stopping when stale or past the entry limit. */
export async function walkTotals(vfs: Vfs, dir: Path, stale: () => boolean, limit = QV_WALK_LIMIT): Promise<FolderTotals> {
  const t: FolderTotals = { size: 0, files: 0, dirs: 0, partial: false };
  const stack: Path[] = [dir];
  while (stack.length) {
    if (stale() || t.files + t.dirs > limit) {
      t.partial = true;
      break;
    }
    const at = stack.pop()!;
    let list;
    try {
      list = await vfs.list(at);
    } catch {
      continue;
    }
    for (const e of list) {
      if (e.isDir) {
        t.dirs++;
        if (!e.link) stack.push([...at, e.name]);
      } else {
        t.files++;
        t.size += e.size;
      }
    }
  }
  return t;
}

/** The rows of a folder's totals. */
export function totalRows(t: FolderTotals): [string, string][] {
  const plus = t.partial ? ' +' : '';
  return [
    [translate('Size'), `${formatSize(t.size)}  (${formatBytes(t.size)})${plus}`],
    [translate('Files'), translatePlural('{n} file', '{n} files', t.files) + plus],
    [translate('Folders'), translatePlural('{n} folder', '{n} folders', t.dirs) + plus],
  ];
}

/** The line under a head that is shorter than the file; null when the head is the whole file. */
export function moreLine(size: number, headLength: number): string | null {
  return size > headLength ? translate('First {size} shown — F3 or Alt+F3 opens the whole file.', { size: formatSize(headLength) }) : null;
}

export class QuickView {
  readonly el: HTMLElement;
  private readonly title: HTMLElement;
  private readonly info: HTMLElement;
  private readonly body: HTMLElement;
  token = 0;
  private url: string | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor() {
    this.title = makeElement('span', { cls: 'qv-title' });
    this.info = makeElement('span', { cls: 'qv-info' });
    this.body = makeElement('div', { cls: 'qv-body' });
    this.el = makeElement(
      'div',
      { cls: 'qv', attrs: { role: 'region', 'aria-label': translate('Quick view') } },
      makeElement('div', { cls: 'qv-bar' }, makeElement('span', { cls: 'qv-badge', text: translate('Quick view') }), this.title, this.info),
      this.body,
      makeElement('div', { cls: 'qv-foot', text: translate('Ctrl+Q closes · F3 edits · Alt+F3 opens the full viewer') }),
    );
    this.el.addEventListener('mousedown', (e) => e.stopPropagation());
  }

  show(target: QvTarget | null, delay = QV_DELAY_MS): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    const mine = ++this.token;
    if (delay <= 0) void this.load(target, mine);
    else this.timer = setTimeout(() => void this.load(target, mine), delay);
  }

  clear(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.token++;
    this.release();
    this.body.replaceChildren();
  }

  release(): void {
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.body.querySelectorAll('audio, video').forEach((m) => (m as HTMLMediaElement).pause());
  }

  private note(text: string, cls: string): void {
    this.body.replaceChildren(makeElement('div', { cls, text }));
  }

  private async load(target: QvTarget | null, mine: number): Promise<void> {
    const stale = () => mine !== this.token;
    if (stale()) return;
    this.release();
    this.body.className = 'qv-body';
    const e = target?.entry;
    if (!target || !e || e.up) {
      this.title.textContent = '';
      this.title.removeAttribute('title');
      this.info.textContent = '';
      this.note(translate('Move the cursor onto a file to see it here.'), 'qv-empty muted');
      return;
    }
    this.title.textContent = e.isDir ? `[${e.name}]` : e.name;
    this.title.title = e.name;
    this.info.textContent = e.isDir ? formatDate(e.mtime) : `${formatBytes(e.size)} · ${formatDate(e.mtime)}`;
    this.note(translate('Loading...'), 'qv-loading muted');
    const path = [...target.dir, e.name];
    try {
      if (e.isDir) {
        this.body.replaceChildren(makeElement('div', { cls: 'qv-folder-icon', text: '📁' }), makeElement('div', { cls: 'muted', text: translate('Counting...') }));
        let t: FolderTotals;
        if (typeof target.vfs.du === 'function') {
          const r = await target.vfs.du(path, stale);
          t = { ...r, partial: stale() };
        } else t = await walkTotals(target.vfs, path, stale);
        if (stale()) return;
        this.body.replaceChildren(
          makeElement('div', { cls: 'qv-folder-icon', text: '📁' }),
          ...totalRows(t).map(([k, v]) => makeElement('div', { cls: 'qv-row' }, makeElement('b', { text: k }), makeElement('span', { text: v }))),
        );
        return;
      }
      const vex = coverArchiveName(e.name);
      const drive = target.vfs['drive'];
      const backend = target.vfs.backend;
      if (vex && target.vfs.native && !target.inArchive && typeof drive === 'string' && backend) {
        let cover: unknown = null;
        try {
          cover = await backend.call('vex_cover', { drive, path: [...target.dir, vex] });
        } catch {
          cover = null;
        }
        if (stale()) return;
        const src = coverSource(cover);
        if (src) {
          this.body.classList.add('qv-media');
          this.body.replaceChildren(makeElement('img', { cls: 'qv-img', attrs: { src, alt: e.name } }));
          return;
        }
      }
      const kind = viewKind(e.name);
      if (kind !== 'text') {
        const fileUrl = target.inArchive ? null : fileUrlOf(target.vfs);
        let src = fileUrl ? await fileUrl(path) : null;
        if (!src) {
          const f = await target.vfs.read(path);
          if (stale()) return;
          src = URL.createObjectURL(new Blob([f.bytes as Uint8Array<ArrayBuffer>], { type: mediaType(e.name) }));
          this.url = src;
        }
        if (stale()) return;
        this.body.classList.add('qv-media');
        const readWhole = async (): Promise<string | null> => {
          if (e.size > MEDIA_READ_MAX || stale()) return null;
          const f = await target.vfs.read(path).catch(() => null);
          if (!f || stale()) return null;
          this.url = URL.createObjectURL(new Blob([f.bytes as Uint8Array<ArrayBuffer>], { type: mediaType(e.name) }));
          return this.url;
        };
        this.body.replaceChildren(mediaElement(kind, src, e.name, { img: 'qv-img', pdf: 'qv-pdf', media: 'qv-media-el' }, readWhole));
        if (kind === 'pdf') this.body.append(makeElement('div', { cls: 'qv-more', text: pdfHint(e.size) }));
        return;
      }
      const head =
        typeof target.vfs.readHead === 'function' ? await target.vfs.readHead(path, QV_HEAD) : (await target.vfs.read(path)).bytes.subarray(0, QV_HEAD);
      if (stale()) return;
      const bin = looksBinary(head);
      const pre = makeElement('pre', {
        cls: bin ? 'qv-text hex' : 'qv-text',
        text: bin ? hexDump(head, QV_HEX) : new TextDecoder('utf-8').decode(head),
      });
      const more = moreLine(e.size, head.length);
      this.body.replaceChildren(pre, ...(more ? [makeElement('div', { cls: 'qv-more', text: more })] : []));
    } catch (err) {
      if (stale()) return;
      this.body.className = 'qv-body';
      this.note(translate('Cannot open: {err}', { err: errorText(err) }), 'qv-empty err');
    }
  }
}

/** A cover answer as a picture address: a data or asset address, or bytes. */
function coverSource(v: unknown): string | null {
  if (typeof v === 'string' && v) return v;
  if (v && typeof v === 'object') {
    const r = v as Record<string, unknown>;
    for (const k of ['url', 'image', 'dataUrl', 'data']) if (typeof r[k] === 'string' && r[k]) return r[k] as string;
  }
  if (v instanceof ArrayBuffer && v.byteLength) return URL.createObjectURL(new Blob([v], { type: 'image/jpeg' }));
  return null;
}

// --- the application's side -------------------------------------------------------

const views = new WeakMap<AppContext, QuickView>();

export function quickViewPanel(ctx: AppContext): Panel | null {
  const qv = views.get(ctx);
  return qv ? (ctx.panels.find((p) => p.el.contains(qv.el)) ?? null) : null;
}

function targetOf(ctx: AppContext): QvTarget | null {
  const p = ctx.active;
  const entry = p.current() ?? null;
  if (!entry) return null;
  return { vfs: p.frame.vfs, dir: [...p.frame.path], entry, inArchive: p.tab.frames.length > 1 };
}

export function refreshQuickView(ctx: AppContext, delay = QV_DELAY_MS): void {
  views.get(ctx)?.show(targetOf(ctx), delay);
}

/** Puts the quick view into the panel opposite the cursor. */
export function mountQuickView(ctx: AppContext): void {
  const qv = views.get(ctx);
  if (!qv) return;
  const host = ctx.other;
  ctx.active.el.classList.remove('qv-on');
  host.el.classList.add('qv-on');
  if (qv.el.parentElement !== host.el) host.el.append(qv.el);
  refreshQuickView(ctx, 0);
}

export function toggleQuickView(ctx: AppContext): void {
  const qv = views.get(ctx);
  if (qv) {
    qv.clear();
    qv.el.remove();
    ctx.panels.forEach((p) => p.el.classList.remove('qv-on'));
    views.delete(ctx);
    return;
  }
  views.set(ctx, new QuickView());
  mountQuickView(ctx);
}

export function quickViewCursorMoved(ctx: AppContext, p: Panel): void {
  if (views.has(ctx) && p === ctx.active) refreshQuickView(ctx);
}

export function quickViewActivated(ctx: AppContext): void {
  if (views.has(ctx)) mountQuickView(ctx);
}
