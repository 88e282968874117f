// Tile pictures of the gallery: pictures show themselves, videos a poster frame, and both are
// kept as small JPEG files in a hidden ".thumb" folder so the next visit shows them at once.
import { errorText, fileUrl } from '../bridge/bridge';
import { makeElement } from '../bridge/kit/dom';
import { extensionOf } from '../bridge/kit/format';
import { translate } from '../bridge/i18n/i18n';
import { readSetting } from '../bridge/settings/settings';
import { fileObject, type Path, type Vfs } from '../vfs/vfs';
import type { Entry } from './model';
import { coloredIcons, kindIcon } from './icons';
import {
  bestPoster,
  containerHint,
  fallbackTime,
  iconKind,
  PICTURE_POSTER_MAX,
  POSTER_QUALITY,
  posterFailure,
  posterName,
  posterSize,
  posterTime,
  THUMB_DIR,
  tileKind,
  VIDEO_READ_MAX,
} from './thumbs_rules';

const MAX_FRAMES = 800;
const FAIL_KEEP_MS = 60_000;
const POSTER_LIMIT_MS = 60_000;
const MAX_EXTRACTIONS = 3;

export function showThumbDir(): boolean {
  return readSetting<boolean>('showThumbDir', false) === true;
}

interface FolderInfo {
  abs: Promise<string | null>;
  names: Promise<string[] | null>;
  writable: 'unknown' | 'yes' | 'no';
  kept: string[] | null;
  /** Poster names being written now, so that a tile drawn twice writes once. */
  writing: Set<string>;
}

/** What a tile needs of its panel. */
export interface ThumbHost {
  readonly frame: { readonly vfs: Vfs; readonly path: Path };
  preview(entry: Entry): void;
}

type FileUrlFn = (path: Path) => Promise<string | null>;
const fileUrlFn = (vfs: Vfs): FileUrlFn | null => (typeof vfs['fileUrl'] === 'function' ? (vfs['fileUrl'] as FileUrlFn).bind(vfs) : null);
const hasAbs = (vfs: Vfs): boolean => typeof vfs.absPath === 'function';

function dataUrlBytes(url: string): Uint8Array | null {
  const m = /^data:[^;,]*;base64,(.*)$/.exec(url);
  if (!m) return null;
  const bin = atob(m[1]!);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function dpr(): number {
  return Math.min(2, window.devicePixelRatio || 1);
}

// --- frame grabs in the web view ------------------------------------------------------

const videoPool: HTMLVideoElement[] = [];
let videosMade = 0;
const videoWaiters: ((v: HTMLVideoElement) => void)[] = [];

function takeVideo(): Promise<HTMLVideoElement> {
  const free = videoPool.pop();
  if (free) return Promise.resolve(free);
  if (videosMade < 2) {
    videosMade++;
    const v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.preload = 'metadata';
    v.crossOrigin = 'anonymous';
    v.setAttribute('aria-hidden', 'true');
    v.style.cssText = 'position:fixed;left:-10px;top:-10px;width:1px;height:1px;opacity:0;pointer-events:none';
    document.body.append(v);
    return Promise.resolve(v);
  }
  return new Promise((r) => videoWaiters.push(r));
}

function giveVideo(v: HTMLVideoElement): void {
  v.pause();
  v.removeAttribute('src');
  v.load();
  const next = videoWaiters.shift();
  if (next) next(v);
  else videoPool.push(v);
}

function waitEvent(el: HTMLMediaElement, ok: string, ms: number): Promise<boolean> {
  return new Promise((resolve) => {
    const done = (v: boolean) => {
      clearTimeout(t);
      el.removeEventListener(ok, yes);
      el.removeEventListener('error', no);
      resolve(v);
    };
    const yes = () => done(true);
    const no = () => done(false);
    const t = setTimeout(() => done(false), ms);
    el.addEventListener(ok, yes);
    el.addEventListener('error', no);
  });
}

class GrabError extends Error {}

// A seek is done before its frame is painted into the element; drawing earlier gives black.
function presented(v: HTMLVideoElement): Promise<void> {
  const rvfc = (v as HTMLVideoElement & { requestVideoFrameCallback?: (cb: () => void) => number }).requestVideoFrameCallback;
  if (typeof rvfc !== 'function') return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(resolve, 1000);
    rvfc.call(v, () => {
      clearTimeout(t);
      resolve();
    });
  });
}

/** A JPEG data address of the frame at the poster time, cut square. */
export async function grabFrame(url: string, px: number, cancelled: () => boolean, limitMs = 8000): Promise<string | null> {
  if (/jsdom/i.test(navigator.userAgent)) throw new GrabError('no media decoder here');
  const v = await takeVideo();
  const start = performance.now();
  const left = () => Math.max(1000, limitMs - (performance.now() - start));
  try {
    v.src = url;
    if (!(await waitEvent(v, 'loadedmetadata', limitMs)) || v.readyState < 1) throw new GrabError('the video did not start decoding');
    if (cancelled()) return null;
    const d = v.duration;
    const t = Number.isFinite(d) && d > 0 ? posterTime(d) : 0;
    if (t > 0.05) {
      v.currentTime = t;
      let ok = await waitEvent(v, 'seeked', left());
      if (!ok) {
        const f = fallbackTime(d);
        if (f < t - 1) {
          v.currentTime = f;
          ok = await waitEvent(v, 'seeked', left());
        }
      }
      if (!ok) throw new GrabError('the film could not be moved to the frame');
    }
    if (v.readyState < 2 && !(await waitEvent(v, 'loadeddata', 3000))) throw new GrabError('the frame was not decoded');
    await presented(v);
    if (cancelled()) return null;
    const w = v.videoWidth;
    const h = v.videoHeight;
    if (!w || !h) throw new GrabError('no frame size');
    const side = Math.round(px * dpr());
    const c = document.createElement('canvas');
    c.width = side;
    c.height = side;
    const g = c.getContext('2d');
    if (!g) throw new GrabError('no 2D context');
    const scale = Math.max(side / w, side / h);
    g.drawImage(v, (side - w * scale) / 2, (side - h * scale) / 2, w * scale, h * scale);
    try {
      return c.toDataURL('image/jpeg', POSTER_QUALITY);
    } catch {
      throw new GrabError('the canvas was tainted by a cross-origin video');
    }
  } catch (e) {
    if (e instanceof GrabError) throw e;
    throw new GrabError(e instanceof Error && e.message ? e.message : 'decode error');
  } finally {
    giveVideo(v);
  }
}

// --- poster extraction, three at a time --------------------------------------------------

let running = 0;
const queue: (() => void)[] = [];

async function slot<T>(work: () => Promise<T>): Promise<T> {
  if (running >= MAX_EXTRACTIONS) await new Promise<void>((r) => queue.push(r));
  running++;
  try {
    return await work();
  } finally {
    running--;
    queue.shift()?.();
  }
}

function within<T>(p: Promise<T>, ms: number, onLate: () => T | Promise<T>): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => Promise.resolve(onLate()).then(resolve, reject), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}

const reasonOf = (e: unknown) => (e instanceof Error ? e.message : errorText(e));

async function extractPoster(vfs: Vfs, path: Path, e: Entry, px: number, cancelled: () => boolean): Promise<string> {
  let grabWhy = '';
  let sysWhy = '';
  const toUrl = fileUrlFn(vfs);
  const drive = vfs['drive'];
  if (toUrl) {
    const src = await toUrl(path).catch(() => null);
    if (src) {
      try {
        const got = await grabFrame(src, px, cancelled, e.size > 104_857_600 ? 20_000 : 8000);
        if (got) return got;
      } catch (err) {
        grabWhy = reasonOf(err);
      }
    }
  }
  const backend = vfs.backend;
  if (typeof drive === 'string' && vfs.native && backend) {
    try {
      const v = await within(backend.call('sys_video_frame', { drive, path, share: 0.25, px }), 8000, () => null);
      if (typeof v === 'string' && v) return v;
    } catch (err) {
      grabWhy ||= errorText(err);
    }
    try {
      const v = (await within(backend.call('sys_video_thumb', { drive, path, px }), 6000, () => {
        throw new Error(translate('The system took too long to answer.'));
      })) as { image?: string | null; why?: string | null } | null;
      if (v && typeof v.image === 'string' && v.image) return v.image;
      if (v && typeof v.why === 'string') sysWhy = v.why;
    } catch (err) {
      sysWhy = errorText(err);
    }
  }
  if (e.size <= VIDEO_READ_MAX) {
    try {
      const f = await vfs.read(path);
      const url = URL.createObjectURL(new Blob([f.bytes as Uint8Array<ArrayBuffer>], { type: `video/${extensionOf(e.name) || 'mp4'}` }));
      try {
        const got = await grabFrame(url, px, cancelled);
        if (got) return got;
      } finally {
        URL.revokeObjectURL(url);
      }
    } catch (err) {
      const r = reasonOf(err);
      if (r) grabWhy = r;
    }
  }
  let hint = '';
  try {
    const head = typeof vfs.readHead === 'function' ? await vfs.readHead(path, 512) : (await vfs.read(path)).bytes.subarray(0, 512);
    hint = containerHint(head);
  } catch {
    hint = '';
  }
  throw new Error(posterFailure(sysWhy, grabWhy, hint));
}

// --- the per-panel caches ------------------------------------------------------------------

export class PanelThumbs {
  private thumbCache = new Map<string, string>();
  private objectUrls = new Set<string>();
  private knownThumbs = new Map<string, { url: string; mtime: number; size: number }>();
  private posterJobs = new Map<string, Promise<string>>();
  private posterFail = new Map<string, { at: number; why: string }>();
  private frameEls = new Map<string, HTMLImageElement>();
  private folders = new Map<string, FolderInfo>();
  /** Poster scalings running, per key and poster name, so a tile drawn again shares the first. */
  private pictureJobs = new Map<string, Promise<void>>();
  /** The picture box that last drew each key: a poster is saved while that box is on the page. */
  private tileOf = new Map<string, HTMLElement>();

  constructor(private readonly host: ThumbHost) {}

  private folderKey(vfs: Vfs, dir: Path): string {
    return `${vfs.id}|${dir.join('/')}`;
  }

  private key(vfs: Vfs, dir: Path, name: string): string {
    return `${vfs.id}|${[...dir, name].join('/')}`;
  }

  private folder(vfs: Vfs, dir: Path): FolderInfo {
    const k = this.folderKey(vfs, dir);
    let f = this.folders.get(k);
    if (!f) {
      const abs = hasAbs(vfs) ? vfs.absPath!(dir).catch(() => null) : Promise.resolve(null);
      const names = vfs
        .list([...dir, THUMB_DIR])
        .then((l) => l.map((x) => x.name))
        // No ".thumb" yet holds no poster; only a folder that cannot be read is guessed in.
        .catch((e: unknown) => (errorText(e) === translate('Not found') ? [] : null));
      f = { abs, names, writable: 'unknown', kept: null, writing: new Set() };
      void names.then((n) => (f!.kept = n));
      this.folders.set(k, f);
    }
    return f;
  }

  /** Forgets every picture of one folder that is no longer listed. */
  prune(vfs: Vfs, dir: Path, names: readonly string[]): void {
    const prefix = `${vfs.id}|${dir.length ? `${dir.join('/')}/` : ''}`;
    const live = new Set(names.map((n) => prefix + n));
    const drop = (m: Map<string, unknown>) => {
      for (const k of [...m.keys()]) {
        const entryKey = k.split('\n')[0]!;
        if (entryKey.startsWith(prefix) && !entryKey.slice(prefix.length).includes('/') && !live.has(entryKey)) {
          const v = m.get(k);
          if (typeof v === 'string' && this.objectUrls.delete(v)) URL.revokeObjectURL(v);
          m.delete(k);
        }
      }
    };
    drop(this.thumbCache);
    drop(this.knownThumbs);
    drop(this.frameEls);
    drop(this.posterFail);
    drop(this.tileOf);
  }

  /** Raised by clearAll, so that a view drops the tiles it keeps. */
  generation = 0;

  /** Forgets everything: the next draw makes every picture anew. */
  clearAll(): void {
    this.generation++;
    for (const u of this.objectUrls) URL.revokeObjectURL(u);
    this.objectUrls.clear();
    this.thumbCache.clear();
    this.knownThumbs.clear();
    this.posterFail.clear();
    this.frameEls.clear();
    this.folders.clear();
    this.tileOf.clear();
  }

  /**
   * After the folder's ".thumb" was removed: its list is known to be empty. Guessing names
   * there would show the web view's cached copies of the removed posters.
   */
  folderEmptied(vfs: Vfs, dir: Path): void {
    const f = this.folder(vfs, dir);
    f.names = Promise.resolve([]);
    f.kept = [];
    f.writable = 'unknown';
  }

  private async diskThumb(vfs: Vfs, dir: Path, e: Entry, px: number): Promise<string | null> {
    if (!hasAbs(vfs)) return null;
    const f = this.folder(vfs, dir);
    const [abs, names] = await Promise.all([f.abs, f.names]);
    if (!abs) return null;
    const wanted = posterName(e, px);
    const name = names === null ? wanted : bestPoster(names, e, px);
    if (!name) return null;
    const base = abs.replace(/[/\\]+$/, '');
    const sep = base.includes('\\') ? '\\' : '/';
    return fileUrl(`${base}${sep}${THUMB_DIR}${sep}${name}`);
  }

  private async saveThumb(vfs: Vfs, dir: Path, e: Entry, px: number, dataUrl: string): Promise<void> {
    if (!hasAbs(vfs)) return;
    const f = this.folder(vfs, dir);
    if (f.writable === 'no') return;
    const bytes = dataUrlBytes(dataUrl);
    if (!bytes) return;
    const name = posterName(e, px);
    const names = f.kept ?? (await f.names);
    if (names?.includes(name) || f.writing.has(name)) return;
    f.writing.add(name);
    try {
      if (f.writable === 'unknown' && typeof vfs['setFolderHidden'] === 'function')
        await (vfs['setFolderHidden'] as (p: Path, h: boolean) => Promise<void>).call(vfs, [...dir, THUMB_DIR], !showThumbDir());
      const file = fileObject(name, bytes, e.mtime);
      await vfs.write([...dir, THUMB_DIR, name], file);
      f.writable = 'yes';
      f.kept = [...(f.kept ?? names ?? []), name];
    } catch {
      f.writable = 'no';
    } finally {
      f.writing.delete(name);
    }
  }

  private plate(pic: HTMLElement, e: Entry, fail?: string): void {
    const ext = extensionOf(e.name).toUpperCase().slice(0, 5);
    const icon = kindIcon(iconKind(e), { colored: coloredIcons(), hidden: false, px: 46 });
    const plate = makeElement('div', { cls: fail !== undefined ? 'th-plate fail' : 'th-plate' }, icon, ext ? makeElement('span', { cls: 'th-ext', text: ext }) : null);
    if (fail !== undefined) plate.title = fail;
    pic.replaceChildren(plate, ...[...pic.querySelectorAll('.th-play, .th-hid, .th-git')]);
  }

  // A picture decoded off the page first, so tiles do not flash.
  private draw(pic: HTMLElement, key: string, url: string, known: boolean, cls: string, onError: () => void): void {
    const cacheKey = `${key}\n${url}`;
    const keep = this.frameEls.get(cacheKey);
    const put = (img: HTMLImageElement) => {
      if (!pic.isConnected && pic.dataset['key'] !== key) return;
      pic.replaceChildren(img, ...[...pic.querySelectorAll('.th-play, .th-hid, .th-git')]);
    };
    if (keep) return put(keep.cloneNode() as HTMLImageElement);
    const img = new Image();
    // The same request mode as the poster scaler's, so that it finds this picture loaded
    // instead of fetching and decoding it a second time.
    img.crossOrigin = 'anonymous';
    img.className = cls;
    img.alt = '';
    img.decoding = 'async';
    img.onerror = () => {
      this.frameEls.delete(cacheKey);
      onError();
    };
    img.src = url;
    const remember = () => {
      this.frameEls.set(cacheKey, img);
      if (this.frameEls.size > MAX_FRAMES) this.frameEls.delete(this.frameEls.keys().next().value!);
    };
    if (known) {
      put(img);
      img.addEventListener('load', remember, { once: true });
      return;
    }
    img.decode().then(
      () => {
        remember();
        put(img);
      },
      () => {
        if (img.complete && img.naturalWidth) put(img);
        else onError();
      },
    );
  }

  /** Fills a tile's picture box for an entry. */
  fill(pic: HTMLElement, e: Entry, tileW: number): void {
    const kind = tileKind(e);
    const hidden = !e.up && (e.hidden === true || e.name.startsWith('.'));
    pic.replaceChildren();
    if (hidden) pic.append(makeElement('span', { cls: 'th-hid', text: '!', attrs: { title: translate('Hidden') } }));
    if (kind === 'icon') {
      pic.prepend(kindIcon(iconKind(e), { colored: coloredIcons(), hidden: false, px: 42 }));
      return;
    }
    const { vfs, path: dir } = this.host.frame;
    const px = posterSize(tileW);
    const key = this.key(vfs, dir, e.name);
    pic.dataset['key'] = key;
    this.tileOf.set(key, pic);
    if (kind === 'video')
      pic.append(
        makeElement('button', {
          cls: 'th-play',
          text: '▶',
          attrs: { type: 'button', title: translate('Play the video') },
          on: {
            mousedown: (ev) => ev.stopPropagation(),
            click: (ev) => {
              ev.stopPropagation();
              this.host.preview(e);
            },
          },
        }),
      );
    this.plate(pic, e);
    if (kind === 'image') void this.image(pic, vfs, dir, e, key, px);
    else void this.video(pic, vfs, dir, e, key, px);
  }

  private async image(pic: HTMLElement, vfs: Vfs, dir: Path, e: Entry, key: string, px: number): Promise<void> {
    const hit = this.thumbCache.get(key);
    if (hit) {
      this.draw(pic, key, hit, true, 'th-img', () => (this.thumbCache.delete(key), void this.image(pic, vfs, dir, e, key, px)));
      // The tile that made the picture may have left the page before its poster was ready.
      if (e.size <= PICTURE_POSTER_MAX && hasAbs(vfs)) this.pictureFor(vfs, dir, e, key, px, hit).catch(() => {});
      return;
    }
    const known = this.knownThumbs.get(key);
    const make = () => void this.makePicture(pic, vfs, dir, e, key, px);
    if (known && known.mtime === e.mtime && known.size === e.size) return this.draw(pic, key, known.url, true, 'th-img', make);
    const disk = await this.diskThumb(vfs, dir, e, px).catch(() => null);
    if (disk) {
      this.knownThumbs.set(key, { url: disk, mtime: e.mtime, size: e.size });
      return this.draw(pic, key, disk, false, 'th-img', () => (this.knownThumbs.delete(key), make()));
    }
    make();
  }

  private async makePicture(pic: HTMLElement, vfs: Vfs, dir: Path, e: Entry, key: string, px: number): Promise<void> {
    const failText = translate('No preview — the picture could not be read.');
    try {
      const path = [...dir, e.name];
      const toUrl = fileUrlFn(vfs);
      let url = toUrl ? await toUrl(path) : null;
      if (!url) {
        const f = await vfs.read(path);
        url = URL.createObjectURL(new Blob([f.bytes as Uint8Array<ArrayBuffer>], { type: `image/${extensionOf(e.name) === 'svg' ? 'svg+xml' : extensionOf(e.name)}` }));
        this.objectUrls.add(url);
      }
      this.thumbCache.set(key, url);
      this.draw(pic, key, url, false, 'th-img', () => this.plate(pic, e, failText));
      if (e.size <= PICTURE_POSTER_MAX) await this.pictureFor(vfs, dir, e, key, px, url);
    } catch {
      this.plate(pic, e, failText);
    }
  }

  /**
   * Scales a picture into its poster and saves it while a tile of the key is on the page; one
   * scaling per key and poster at a time. Settles at once when the poster is already kept.
   */
  private pictureFor(vfs: Vfs, dir: Path, e: Entry, key: string, px: number, url: string): Promise<void> {
    if (!hasAbs(vfs)) return scalePicture(url, px).then(() => {});
    const f = this.folder(vfs, dir);
    const name = posterName(e, px);
    if (f.writable === 'no' || f.writing.has(name) || f.kept?.includes(name)) return Promise.resolve();
    const jobKey = `${key}\n${name}`;
    let job = this.pictureJobs.get(jobKey);
    if (!job) {
      job = (async () => {
        const poster = await scalePicture(url, px);
        if (poster && this.tileOf.get(key)?.isConnected) await this.saveThumb(vfs, dir, e, px, poster);
      })();
      this.pictureJobs.set(jobKey, job);
      void job.finally(() => this.pictureJobs.delete(jobKey)).catch(() => {});
    }
    return job;
  }

  private async video(pic: HTMLElement, vfs: Vfs, dir: Path, e: Entry, key: string, px: number): Promise<void> {
    const again = () => {
      this.thumbCache.delete(key);
      this.knownThumbs.delete(key);
      void this.extract(pic, vfs, dir, e, key, px);
    };
    const hit = this.thumbCache.get(key);
    if (hit) return this.draw(pic, key, hit, true, 'th-frame', again);
    const known = this.knownThumbs.get(key);
    if (known && known.mtime === e.mtime && known.size === e.size) return this.draw(pic, key, known.url, true, 'th-frame', again);
    const failed = this.posterFail.get(key);
    if (failed && Date.now() - failed.at < FAIL_KEEP_MS) return this.plate(pic, e, failed.why);
    const disk = await this.diskThumb(vfs, dir, e, px).catch(() => null);
    if (disk) {
      this.knownThumbs.set(key, { url: disk, mtime: e.mtime, size: e.size });
      return this.draw(pic, key, disk, false, 'th-frame', again);
    }
    await this.extract(pic, vfs, dir, e, key, px);
  }

  private async extract(pic: HTMLElement, vfs: Vfs, dir: Path, e: Entry, key: string, px: number): Promise<void> {
    let job = this.posterJobs.get(key);
    if (!job) {
      let late = false;
      job = slot(() =>
        within(
          extractPoster(vfs, [...dir, e.name], e, px, () => late),
          POSTER_LIMIT_MS,
          () => {
            late = true;
            throw new Error(translate('The thumbnail took too long.'));
          },
        ),
      );
      this.posterJobs.set(key, job);
      void job.finally(() => this.posterJobs.delete(key)).catch(() => {});
    }
    try {
      const url = await job;
      this.thumbCache.set(key, url);
      this.draw(pic, key, url, false, 'th-frame', () => {
        const why = translate('The frame would not draw.');
        this.posterFail.set(key, { at: Date.now(), why });
        this.plate(pic, e, why);
      });
      await this.saveThumb(vfs, dir, e, px, url);
    } catch (err) {
      const why = reasonOf(err);
      this.posterFail.set(key, { at: Date.now(), why });
      this.plate(pic, e, why);
    }
  }
}

/** A JPEG data address of a picture scaled to the poster size, never enlarged. */
async function scalePicture(url: string, px: number): Promise<string | null> {
  const img = new Image();
  img.crossOrigin = 'anonymous';
  img.src = url;
  await img.decode();
  const w = img.naturalWidth;
  const h = img.naturalHeight;
  if (!w || !h) return null;
  const max = px * dpr();
  const scale = Math.min(1, max / Math.max(w, h));
  const c = document.createElement('canvas');
  c.width = Math.max(1, Math.round(w * scale));
  c.height = Math.max(1, Math.round(h * scale));
  const g = c.getContext('2d');
  if (!g) return null;
  g.drawImage(img, 0, 0, c.width, c.height);
  return c.toDataURL('image/jpeg', POSTER_QUALITY);
}

// --- the panel's side: one cache per panel ---------------------------------------------------

const perHost = new WeakMap<object, PanelThumbs>();

export function thumbsOf(host: ThumbHost): PanelThumbs {
  let t = perHost.get(host);
  if (!t) {
    t = new PanelThumbs(host);
    perHost.set(host, t);
  }
  return t;
}

