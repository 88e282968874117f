// The read-only viewer: text (cut at 4 MiB), hex, pictures, sound, video and PDF of the files
// of one folder, stepping with n and p.
import { errorText } from '../../bridge/bridge';
import { dialogOpen } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount } from '../../bridge/kit/format';
import { translate } from '../../bridge/i18n/i18n';
import type { Path, Vfs } from '../../vfs/vfs';
import { openOverlayBox } from './overlay';
import { headRequest, hexDump, looksBinary, mediaType, viewerText, viewKind, type ViewKind } from './bytes';

export interface ViewerTarget {
  vfs: Vfs;
  dir: Path;
  names: string[];
  index: number;
}

type FileUrlFn = (path: Path) => Promise<string | null>;

/** The location's loadable address of a file, where it has one. */
export function fileUrlOf(vfs: Vfs): FileUrlFn | null {
  const f = vfs['fileUrl'];
  return typeof f === 'function' ? (f as FileUrlFn).bind(vfs) : null;
}

/** The element that shows a picture, sound, video or PDF from an address. */
/** Largest sound or video read into memory when the web view cannot play it from its file address. */
export const MEDIA_READ_MAX = 256 * 1024 * 1024;

export function mediaElement(
  kind: ViewKind,
  url: string,
  name: string,
  cls: { img: string; pdf: string; media: string },
  fallback?: () => Promise<string | null>,
): HTMLElement {
  if (kind === 'image') return makeElement('img', { cls: cls.img, attrs: { src: url, alt: name } });
  if (kind === 'pdf')
    // No allow-same-origin: the document in the frame cannot reach the page.
    return makeElement('iframe', { cls: cls.pdf, attrs: { src: url, title: name, sandbox: 'allow-scripts' } });
  const el = makeElement(kind === 'video' ? 'video' : 'audio', { cls: cls.media, attrs: { controls: '', preload: 'metadata', src: url } });
  // Some web views play no media from a custom scheme (the GStreamer player of WebKitGTK asks
  // no scheme but http, https and blob): such a file is read whole into an object address.
  if (fallback && !url.startsWith('blob:'))
    el.addEventListener(
      'error',
      () => {
        void fallback().then((u) => {
          if (u && el.isConnected) el.src = u;
        });
      },
      { once: true },
    );
  return el;
}

/** The line under a PDF frame: its size, and the way out when the frame stays empty. */
export function pdfHint(size: number): string {
  return translate('{size}. If the document does not appear here, this window cannot show PDF files: Enter in the panel opens it with its program.', {
    size: sizeText(size),
  });
}

function sizeText(n: number): string {
  return translate('{n} bytes', { n: formatCount(n) });
}

/** Opens the viewer; resolves when it closes. onEdit gets the current name when the user asked to edit. */
export function openViewer(target: ViewerTarget, onEdit?: (name: string) => void): Promise<void> {
  const { vfs, dir, names } = target;
  let index = Math.max(0, Math.min(target.index, names.length - 1));
  let forcedHex = false;
  let url: string | null = null;
  let bytes: Uint8Array | null = null;
  let seq = 0;
  let resolve!: () => void;
  const done = new Promise<void>((r) => (resolve = r));

  const close = (edit = false) => {
    revoke();
    document.removeEventListener('keydown', onKey);
    ui.remove();
    resolve();
    if (edit) onEdit?.(names[index]!);
  };
  const ui = openOverlayBox('v-viewer', () => close());
  ui.foot.append(
    makeElement('span', { cls: 'muted', text: translate('Esc/F3/q close   n next   p previous   h hex   F4/e edit') }),
    makeElement('span', { cls: 'gap' }),
    makeElement('button', { cls: 'btn', text: translate('Close'), attrs: { type: 'button' }, on: { click: () => close() } }),
  );

  const revoke = () => {
    if (url) URL.revokeObjectURL(url);
    url = null;
  };

  const showText = () => {
    if (!bytes) return;
    const hex = forcedHex || looksBinary(bytes);
    const pre = makeElement('pre', {
      cls: hex ? 'v-text wrap hex' : 'v-text wrap',
      text: hex ? hexDump(bytes) : viewerText(bytes),
      attrs: { tabindex: 0 },
    });
    ui.content.replaceChildren(pre);
    pre.focus();
  };

  const showMedia = (kind: ViewKind, src: string, name: string, size = 0) => {
    const mine = seq;
    const path = [...dir, name];
    const readWhole = async (): Promise<string | null> => {
      if (size > MEDIA_READ_MAX || mine !== seq) return null;
      const f = await vfs.read(path).catch(() => null);
      if (!f || mine !== seq) return null;
      revoke();
      url = URL.createObjectURL(new Blob([f.bytes as Uint8Array<ArrayBuffer>], { type: mediaType(name) }));
      return url;
    };
    const el = mediaElement(kind, src, name, { img: 'v-img', pdf: 'v-pdf', media: 'v-media' }, readWhole);
    ui.content.replaceChildren(el);
    // A frame that took the focus would take the viewer's keys with it.
    if (kind === 'pdf') {
      // Not every web view draws PDF documents in a frame (WebKitGTK here shows an empty page,
      // with or without the sandbox), and none says so: the hint is always there.
      ui.content.append(makeElement('div', { cls: 'v-hint muted', text: pdfHint(size) }));
      ui.content.tabIndex = -1;
      ui.content.focus();
      return;
    }
    el.setAttribute('tabindex', '0');
    el.focus();
  };

  const load = async () => {
    const mine = ++seq;
    revoke();
    bytes = null;
    const name = names[index]!;
    const path = [...dir, name];
    ui.title.textContent = `${name}   (${index + 1}/${names.length})`;
    ui.info.textContent = '';
    ui.content.replaceChildren(makeElement('div', { cls: 'v-loading muted', text: translate('Loading...') }));
    const kind = viewKind(name);
    const fileUrl = fileUrlOf(vfs);
    try {
      if (fileUrl && kind !== 'text') {
        const st = await vfs.stat(path);
        const src = await fileUrl(path);
        if (mine !== seq) return;
        if (src) {
          ui.info.textContent = sizeText(st?.size ?? 0);
          showMedia(kind, src, name, st?.size ?? 0);
          return;
        }
      }
      if (typeof vfs.readHead === 'function' && kind === 'text') {
        const st = await vfs.stat(path);
        if (mine !== seq) return;
        ui.info.textContent = sizeText(st?.size ?? 0);
        const head = await vfs.readHead(path, headRequest(st?.size ?? 0));
        if (mine !== seq) return;
        bytes = head;
        showText();
        return;
      }
      const file = await vfs.read(path);
      if (mine !== seq) return;
      ui.info.textContent = sizeText(file.size);
      if (kind !== 'text') {
        const blob = new Blob([file.bytes as Uint8Array<ArrayBuffer>], { type: mediaType(name) });
        url = URL.createObjectURL(blob);
        showMedia(kind, url, name, file.size);
        return;
      }
      bytes = file.bytes;
      showText();
    } catch (e) {
      if (mine !== seq) return;
      ui.content.replaceChildren(makeElement('div', { cls: 'v-error err', text: translate('Cannot open: {err}', { err: errorText(e) }) }));
    }
  };

  const scroller = (): HTMLElement | null => (ui.content.firstElementChild as HTMLElement | null) ?? null;

  const onKey = (e: KeyboardEvent) => {
    // A question opened over the viewer owns the keys.
    if (!ui.root.isConnected || dialogOpen()) return;
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    const k = e.key;
    const el = scroller();
    const handled = () => {
      e.preventDefault();
      e.stopPropagation();
    };
    // Media controls keep their own keys for playing and seeking.
    const inMedia = e.target instanceof HTMLMediaElement && (k === ' ' || k === 'ArrowLeft' || k === 'ArrowRight');
    if (inMedia) return;
    switch (k) {
      case 'Escape':
      case 'F3':
      case 'q':
      case 'Q':
        handled();
        close();
        return;
      case 'n':
      case 'N':
      case 'ArrowRight':
        handled();
        if (index < names.length - 1) {
          index++;
          void load();
        }
        return;
      case 'p':
      case 'P':
      case 'ArrowLeft':
        handled();
        if (index > 0) {
          index--;
          void load();
        }
        return;
      case 'h':
      case 'H':
        handled();
        if (bytes) {
          forcedHex = !forcedHex;
          showText();
        }
        return;
      case 'F4':
      case 'e':
      case 'E':
        handled();
        close(true);
        return;
      case 'Home':
        handled();
        if (el) el.scrollTop = 0;
        return;
      case 'End':
        handled();
        if (el) el.scrollTop = el.scrollHeight;
        return;
      case ' ':
        handled();
        if (el) el.scrollTop += el.clientHeight * 0.9;
        return;
      default:
        if (k.length > 1 && k.startsWith('F')) handled();
    }
  };
  document.addEventListener('keydown', onKey);
  void load();
  return done;
}
