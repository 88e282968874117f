// Archives in the panels: Enter opens an archive as a frame, Alt+F5 packs, Alt+F9 unpacks,
// split and combine, the formats box and the extra-formats switch, the browser download,
// files opened from inside an archive, and the copy out of an own-format archive.
import { errorText, isCancel, isDesktop, type Backend } from '../../bridge/bridge';
import { askChoice, askConfirm, askForm, askText, openDialog, showMessage, validName, type Field } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatSize } from '../../bridge/kit/format';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import { copyItems, freeName } from '../../jobs/copy_engine';
import { copyToTemp, packTar, packZip, unpackByCopy } from '../../jobs/pack';
import type { JobControl, JobResult } from '../../jobs/runner';
import { combineFiles, parseSize, partCount, partName, planCombine, SIZE_PRESETS, splitFile, MAX_PARTS, tooManyPartsText } from '../../jobs/split';
import {
  archiveKind,
  createVexArchive,
  extraArchivesOn,
  extractVexArchive,
  findSevenZip,
  firstVolume,
  openArchiveFs,
  SEVEN_ZIP_SITE,
  VexArchiveFs,
  volumeBaseName,
  vexReadOnlyText,
  withArchiveLock,
  type ArchiveAsk,
  type VexProgress,
} from '../../vfs/archives';
import { MemoryFs } from '../../vfs/memory';
import type { Location, MountTable, Path, Vfs } from '../../vfs/vfs';
import type { Entry } from '../model';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';
import { viewEntry } from '../../tools/viewer/actions';

// --- questions ----------------------------------------------------------------------------

export async function askPassword(name: string, again: boolean): Promise<string | null> {
  const label = (again ? translate('Wrong password, try again.') + '\n' : '') + translate('Password of "{name}":', { name });
  return askText(translate('Password'), label, '', { password: true, ok: translate('Open') });
}

export function askOverwrite(): Promise<'rename' | 'overwrite' | 'skip' | null> {
  return askChoice(translate('Existing files'), translate('What should happen to files that already exist in the destination?'), [
    { label: translate('Keep both (rename)'), value: 'rename' as const, primary: true, key: 'K' },
    { label: translate('Overwrite'), value: 'overwrite' as const, key: 'O' },
    { label: translate('Skip'), value: 'skip' as const, key: 'S' },
    { label: translate('Cancel'), value: null },
  ]);
}

async function askLegal(name: string, text: string, cover: string | null): Promise<boolean> {
  const body = makeElement(
    'div',
    { cls: 'legal' },
    cover && makeElement('img', { cls: 'legal-cover', attrs: { src: cover, alt: translate('Cover'), width: '160', height: '160' } }),
    makeElement('p', { text: translate('"{name}" comes with a legal statement. Read it, then approve it to open the archive.', { name }) }),
    makeElement('pre', { cls: 'legal-text', text }),
  );
  const v = await openDialog<boolean>(translate('Legal statement'), body, {
    cls: 'wide-ish',
    buttons: [
      { label: translate('I approve'), value: true, primary: true },
      { label: translate('Cancel'), value: false },
    ],
  });
  return v === true;
}

export const archiveAsk: ArchiveAsk = { password: askPassword, legal: askLegal };

// --- where a panel is -------------------------------------------------------------------------

const onDrive = (p: Panel) => p.tab.frames.length === 1 && typeof p.frame.vfs['drive'] === 'string' && !p.frame.vfs.branch;
const inArchive = (p: Panel) => p.tab.frames.slice(1).some((f) => !f.vfs.branch);
const driveOf = (v: Vfs) => v['drive'] as string;

/**
 * Opening runs under the panel's Loader: its overlay (after a moment) shows the share read and
 * its Cancel, or Esc, ends the wait; the password and legal-statement questions are dialogs,
 * which take the keys while they are up.
 */
function withLoader<T>(panel: Panel, work: (c: { cancelled(): boolean }, share: (s: number | null) => void) => Promise<T>): Promise<T> {
  return panel.withLoader((ctl) => work(ctl, (s) => ctl.progress(s ?? 0)));
}

/** Enter on a file: an archive becomes a new frame of the tab. False when the file is no archive. */
export async function openArchiveEntry(_ctx: AppContext, panel: Panel, entry: Entry): Promise<boolean> {
  const f = panel.frame;
  const drive = onDrive(panel);
  const vex = await firstVolume(f.vfs, f.path, entry.name, drive);
  if (vex) {
    if (!drive || !isDesktop()) throw new Error(translate('.vex archives can only be opened by the desktop app, from a real drive.'));
    try {
      const fs = await withLoader(panel, (c, share) =>
        VexArchiveFs.open(f.vfs, [...f.path, vex], archiveAsk, { lock: { cancelled: () => c.cancelled() }, progress: share }),
      );
      await panel.navigate((fr) => [...fr, { vfs: fs, path: [], title: vex }]);
    } catch (e) {
      if (!isCancel(e)) throw e;
    }
    return true;
  }
  const kind = archiveKind(entry.name);
  if (!kind) return false;
  try {
    const fs = await withLoader(panel, () =>
      openArchiveFs(f.vfs, f.path, entry.name, { ask: archiveAsk, inArchive: panel.tab.frames.length > 1, sizeHint: entry.size }),
    );
    await panel.navigate((fr) => [...fr, { vfs: fs, path: [], title: entry.name }]);
  } catch (e) {
    if (!isCancel(e)) throw e;
  }
  return true;
}

// --- opening a file from inside an archive ----------------------------------------------------

// Found once per mount table, since the folder's file system is that table's.
const tempRoots = new WeakMap<MountTable, Promise<{ vfs: Vfs; dir: Path } | null>>();
const tempCache = new Map<string, { path: Path; size: number; mtime: number }>();

/**
 * The private folder for files opened from archives: $XDG_RUNTIME_DIR/Quorvantile, else the
 * user's cache folder, never the shared temporary folder.
 */
export function archiveTemp(mounts: MountTable): Promise<{ vfs: Vfs; dir: Path } | null> {
  let found = tempRoots.get(mounts);
  found ??= (async () => {
    try {
      const [runtime, cache, home] = (await mounts.backend.checked('sys_env_vars', { names: ['XDG_RUNTIME_DIR', 'XDG_CACHE_HOME', 'HOME'] })) as (string | null)[];
      const base = runtime || cache || (home ? `${home.replace(/\/+$/, '')}/.cache` : '');
      if (!base) return null;
      const [loc] = (await mounts.backend.checked('fs_locate', { paths: [base] })) as ({ drive: string; path: Path } | null)[];
      if (!loc) return null;
      if (!mounts.byLetter(loc.drive)) await mounts.refresh();
      const m = mounts.byLetter(loc.drive);
      if (!m) return null;
      const vfs = mounts.vfsFor(m);
      const dir = [...loc.path, 'Quorvantile'];
      // The cache folder itself may not exist yet in a fresh home.
      for (let i = 1; i <= dir.length; i++) if (!(await vfs.stat(dir.slice(0, i)))) await vfs.mkdir(dir.slice(0, i));
      return { vfs, dir };
    } catch {
      return null;
    }
  })();
  tempRoots.set(mounts, found);
  return found;
}

export async function openFromArchive(ctx: AppContext, panel: Panel, entry: Entry): Promise<void> {
  const f = panel.frame;
  const path = [...f.path, entry.name];
  const temp = await archiveTemp(ctx.page.mounts);
  if (!temp || typeof temp.vfs.open !== 'function') {
    // Nowhere private to put a copy: the built-in viewer reads the entry in place.
    await viewEntry(ctx, panel, entry.name);
    return;
  }
  try {
    const key = `${f.vfs.id}|${path.join('/')}`;
    const hit = tempCache.get(key);
    let copy: Path | null = null;
    if (hit && hit.size === entry.size && hit.mtime === entry.mtime) {
      const st = await temp.vfs.stat(hit.path).catch(() => null);
      if (st && !st.isDir && st.size === entry.size) copy = hit.path;
    }
    if (!copy) {
      copy = await ctx.jobs.runOp(textKey('Opening archive'), () => copyToTemp(f.vfs, path, temp.vfs, temp.dir, panel.tab.frames[panel.tab.frames.length - 1]!.vfs.label));
      tempCache.set(key, { path: copy, size: entry.size, mtime: entry.mtime });
    }
    await temp.vfs.open!(copy);
    ctx.toast(translate('Opened {name}', { name: entry.name }));
  } catch (e) {
    if (!isCancel(e)) ctx.toast(errorText(e), true);
  }
}

// --- pack -------------------------------------------------------------------------------------

export interface PackFormat {
  value: 'vex' | 'zip' | 'tgz' | 'tar' | '7z';
  ext: string;
  label: string;
}

export function packFormats(o: { bothDrives: boolean; extra: boolean; sevenZip: boolean }): PackFormat[] {
  const out: PackFormat[] = [];
  if (o.bothDrives) out.push({ value: 'vex', ext: '.vex', label: translate('.vex (VexArc: best compression, optional encryption)') });
  out.push({ value: 'zip', ext: '.zip', label: translate('.zip (opens everywhere)') });
  if (o.extra) {
    out.push({ value: 'tgz', ext: '.tar.gz', label: translate('.tar.gz (Linux, macOS)') });
    out.push({ value: 'tar', ext: '.tar', label: translate('.tar (no compression)') });
    if (o.bothDrives && o.sevenZip) out.push({ value: '7z', ext: '.7z', label: translate('.7z (made by 7-Zip)') });
  }
  return out;
}

/** The name field after a change of format: a name without the new extension trades its old one for it. */
export function switchExtension(name: string, ext: string): string {
  if (name.toLowerCase().endsWith(ext)) return name;
  return name.replace(/\.(tar\.gz|tgz|tar|7z|zip|vex)$/i, '') + ext;
}

/** The typed name completed with the format's extension. */
export function completeName(name: string, ext: string): string {
  const t = name.trim();
  if (ext === '.zip') return /\.(zip|jar|cbz)$/i.test(t) ? t : t + '.zip';
  return t.toLowerCase().endsWith(ext) ? t : t + ext;
}

export function defaultBase(items: readonly string[], folder: Path): string {
  if (items.length === 1) {
    const n = items[0]!.split('/').pop()!;
    const dot = n.lastIndexOf('.');
    return dot > 0 ? n.slice(0, dot) : n;
  }
  return folder[folder.length - 1] || 'archive';
}

export function coverAndLegal(names: readonly { name: string; isDir: boolean }[]): { cover: string; legal: string } {
  const files = names.filter((e) => !e.isDir).map((e) => e.name);
  return {
    cover: files.find((n) => /^(cover|folder|artwork)\.(png|jpe?g|webp|bmp|gif)$/i.test(n)) ?? '',
    legal: files.find((n) => /^(terms|legal|licence|license|eula)[^/\\]*\.txt$/i.test(n)) ?? '',
  };
}

export const LEVELS: readonly [string, string][] = [
  ['5', textKey('Maximum (LZMA2 / PPMd, slowest)')],
  ['4', textKey('High (zstd 15 + Office / PDF recompression)')],
  ['3', textKey('Medium (zstd 9)')],
  ['2', textKey('Fast (zstd 3)')],
  ['1', textKey('Fastest (zstd 1)')],
  ['0', textKey('Store (no compression)')],
];

export function phaseText(p: VexProgress): string {
  const n = (x: number) => x.toLocaleString();
  if (p.phase === 1 && p.filesDone > 0) return translate('Analysing files: {n} / {total}', { n: n(p.filesDone), total: n(p.filesTotal) });
  if (p.phase === 1) return translate('Scanning: {n} files found...', { n: n(p.filesTotal) });
  if (p.phase === 3) return translate('Finishing...');
  return translate('Compressing...');
}

function unmark(p: Panel, names: readonly string[]): void {
  for (const n of names) p.tab.sel.delete(n);
  p.draw();
}

async function pack(ctx: AppContext): Promise<void> {
  const src = ctx.active;
  const dst = ctx.other;
  const items = src.targets();
  if (!items.length) return;
  const bothDrives = onDrive(src) && onDrive(dst) && isDesktop();
  const extra = extraArchivesOn();
  const sevenZip = extra && bothDrives ? await findSevenZip(ctx.page.backend) : null;
  const formats = packFormats({ bothDrives, extra, sevenZip: !!sevenZip });
  const first = formats[0]!;
  const defaults = coverAndLegal(src.tab.raw);
  const stored = readSetting<unknown>('vexLevel', '5');
  const level = typeof stored === 'string' && LEVELS.some(([v]) => v === stored) ? stored : '5';
  const vexOffered = formats.some((f) => f.value === 'vex');
  const fields: Field[] = [{ name: 'name', label: translate('Archive name:'), type: 'text', value: defaultBase(items, src.frame.path) + first.ext, select: 'base' }];
  if (formats.length > 1) fields.push({ name: 'format', label: translate('Format:'), type: 'select', value: first.value, options: formats.map((f) => ({ value: f.value, label: f.label })) });
  if (vexOffered)
    fields.push(
      { name: 'level', label: translate('Compression (.vex):'), type: 'select', value: level, options: LEVELS.map(([v, l]) => ({ value: v, label: translate(l) })) },
      { name: 'password', label: translate('Password (.vex, optional, at least 8 characters):'), type: 'password', value: '' },
      { name: 'cover', label: translate('Cover picture (.vex, optional: a picture in this folder):'), type: 'text', value: defaults.cover, hint: translate('cover.jpg') },
      { name: 'legal', label: translate('Legal statement (.vex, optional: a .txt file in this folder, approved before opening):'), type: 'text', value: defaults.legal, hint: translate('terms.txt') },
    );
  let lastFormat = first.value as string;
  const intro =
    translatePlural('Pack {n} item from {from}', 'Pack {n} items from {from}', items.length, { from: src.describeLoc() }) +
    '\n' +
    translate('into {to}', { to: dst.describeLoc() });
  const v = await askForm(translate('Pack (Alt+F5)'), intro, fields, {
    ok: translate('Pack'),
    onChange: (vals, els) => {
      const fmt = String(vals['format'] ?? first.value);
      if (fmt !== lastFormat) {
        lastFormat = fmt;
        const ext = formats.find((f) => f.value === fmt)!.ext;
        (els['name'] as HTMLInputElement).value = switchExtension(String(vals['name']), ext);
      }
      for (const k of ['level', 'password', 'cover', 'legal']) if (els[k]) els[k].disabled = fmt !== 'vex';
    },
  });
  if (!v) return;
  const format = formats.find((f) => f.value === String(v['format'] ?? first.value))!;
  let name = completeName(String(v['name']), format.ext);
  const complaint = validName(name);
  if (complaint) {
    ctx.toast(complaint, true);
    return;
  }
  const to: Location = { vfs: dst.frame.vfs, path: [...dst.frame.path] };
  const from: Location = { vfs: src.frame.vfs, path: [...src.frame.path] };
  let overwrite = false;
  if (await to.vfs.stat([...to.path, name]).catch(() => null)) {
    const c = await askChoice(translate('File exists'), makeElement('div', { cls: 'msg' }, makeElement('p', { text: translate('"{name}" already exists.', { name }) }), makeElement('p', { text: translate('Replace it, or keep it and give the new archive a numbered name?') })), [
      { label: translate('Keep both'), value: 'keep' as const, primary: true, key: 'B' },
      { label: translate('Overwrite'), value: 'overwrite' as const, danger: true, key: 'O' },
      { label: translate('Cancel'), value: null },
    ]);
    if (!c) return;
    if (c === 'keep') name = await freeName(name, async (n) => (await to.vfs.stat([...to.path, n]).catch(() => null)) !== null);
    else overwrite = true;
  }
  let result: JobResult;
  let background = false;
  if (format.value === 'vex') {
    const pw = String(v['password'] ?? '');
    if (pw && pw.length < 8) {
      ctx.toast(translate('The password needs at least 8 characters.'), true);
      return;
    }
    if (pw) {
      const again = await askText(translate('Password'), translate('Type the password again:'), '', { password: true });
      if (again === null) return;
      if (again !== pw) {
        ctx.toast(translate('The passwords do not match.'), true);
        return;
      }
    }
    writeSetting('vexLevel', String(v['level']));
    const srcDrive = driveOf(from.vfs);
    const pick = (t: string) => {
      const s = t.trim();
      return s ? { drive: srcDrive, path: [...from.path, ...s.split(/[\\/]+/).filter(Boolean)] } : null;
    };
    const cover = pick(String(v['cover'] ?? ''));
    const legal = pick(String(v['legal'] ?? ''));
    unmark(src, items);
    const archive = name;
    const r = await ctx.jobs.runBg(textKey('Packing'), async (c) => {
      const res: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
      let filesDone = 0;
      try {
        await withArchiveLock(c, () =>
          createVexArchive(
            to.vfs,
            [...to.path, archive],
            items.map((n) => ({ drive: srcDrive, path: [...from.path, ...n.split('/')] })),
            Number(v['level']),
            pw || null,
            (p) => {
              filesDone = p.filesDone;
              c.progress({ file: `${archive}  -  ${phaseText(p)}`, done: p.filesDone, total: p.filesTotal, bytesDone: p.done, bytesTotal: p.total });
            },
            () => c.cancelled(),
            { legal, cover },
          ),
        );
        res.done = filesDone || items.length;
      } catch (e) {
        if (isCancel(e)) res.cancelled = true;
        else res.errors.push(errorText(e));
      }
      return res;
    });
    result = r.result;
    background = r.background;
  } else if (format.value === 'tar' || format.value === 'tgz') {
    unmark(src, items);
    const r = await ctx.jobs.runBg(textKey('Packing'), (c) => packTar(from, items, to, name, c, { gzip: format.value === 'tgz' }));
    result = r.result;
    background = r.background;
  } else if (format.value === '7z') {
    unmark(src, items);
    const archive = name;
    const r = await ctx.jobs.runBg(textKey('Packing'), (c) => sevenZipPack(ctx.page.backend, c, from, items, to, archive, overwrite));
    result = r.result;
    background = r.background;
  } else {
    unmark(src, items);
    const r = await ctx.jobs.runBg(textKey('Packing'), (c) => packZip(from, items, to, name, c, { overwrite }));
    result = r.result;
    background = r.background;
  }
  await ctx.refreshBoth();
  if (!background) await dst.reload(name).catch(() => {});
  await ctx.jobs.report(textKey('Packed'), result);
}

/**
 * 7-Zip refuses an existing target, so "Overwrite" packs under a free temporary name, and only
 * when that archive is complete is the old one removed and the new one renamed onto its name.
 */
async function sevenZipPack(backend: Backend, c: JobControl, from: Location, items: string[], to: Location, name: string, overwrite: boolean): Promise<JobResult> {
  const res: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
  c.progress({ file: `${name}  -  ${translate('7-Zip is compressing...')}`, done: 0, total: items.length, bytesDone: 0, bytesTotal: 0 });
  let made = name;
  if (overwrite) made = await freeName(`${name}.tmp`, async (n) => (await to.vfs.stat([...to.path, n]).catch(() => null)) !== null, true);
  try {
    const op = backend.nextOpId();
    await backend.watchCancel(
      op,
      () => c.cancelled(),
      backend.checked('sz_create', { drive: driveOf(to.vfs), path: [...to.path, made], srcDrive: driveOf(from.vfs), srcDir: from.path, names: items, level: 5, op }),
    );
    if (made !== name) {
      await to.vfs.remove([...to.path, name]);
      if (!(await to.vfs.rename([...to.path, made], [...to.path, name]))) throw new Error(translate('Cannot rename "{from}" to "{to}".', { from: made, to: name }));
    }
    res.done = items.length;
  } catch (e) {
    if (isCancel(e) || (e instanceof Error && e.message.includes('Cancelled'))) res.cancelled = true;
    else res.errors.push(errorText(e));
    if (made !== name) await to.vfs.remove([...to.path, made]).catch(() => {});
  }
  return res;
}

// --- unpack -----------------------------------------------------------------------------------

async function unpack(ctx: AppContext): Promise<void> {
  const src = ctx.active;
  const dst = ctx.other;
  const f = src.frame;
  const archives: string[] = [];
  for (const n of src.targets()) {
    if (!archiveKind(n)) continue;
    const a = volumeBaseName(n) ?? n;
    if (!archives.includes(a)) archives.push(a);
  }
  const openArchive = !archives.length && inArchive(src);
  if (!archives.length && !openArchive) {
    ctx.toast(translate('Select one or more archives first (zip, .vex).'), true);
    return;
  }
  const openVex = openArchive && f.vfs instanceof VexArchiveFs;
  const vexCount = archives.filter((a) => archiveKind(a) === 'vex').length;
  if ((openVex || vexCount) && (!onDrive(dst) || (vexCount > 0 && !onDrive(src)) || !isDesktop())) {
    ctx.toast(translate('.vex archives can only be unpacked by the desktop app, onto a real drive.'), true);
    return;
  }
  const title = src.tab.frames[src.tab.frames.length - 1]!.title;
  const intro =
    (openArchive ? translate('Unpack the open archive "{name}"', { name: title }) : translatePlural('Unpack {n} archive', 'Unpack {n} archives', archives.length)) +
    '\n' +
    translate('into {to}', { to: dst.describeLoc() });
  const fields: Field[] = [];
  if (!openArchive) fields.push({ name: 'sub', label: translate('Create a sub-folder for each archive'), type: 'checkbox', value: archives.length > 1 });
  fields.push({ name: 'ask', label: translate('Existing files: you will be asked what to do'), type: 'checkbox', value: true });
  const v = await askForm(translate('Unpack (Alt+F9)'), intro, fields, { ok: translate('Unpack') });
  if (!v) return;
  let mode: string = 'rename';
  if (openVex || vexCount) {
    const m = await askOverwrite();
    if (!m) return;
    mode = m;
  }
  const sub = v['sub'] === true;
  if (!openArchive) unmark(src, src.targets());
  const from: Location = { vfs: f.vfs, path: [...f.path] };
  const to: Location = { vfs: dst.frame.vfs, path: [...dst.frame.path] };
  const { result } = await ctx.jobs.runBg(textKey('Unpacking'), async (c) => {
    const res: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
    if (openArchive) {
      const root = src.tab.frames[src.tab.frames.length - 1]!;
      if (root.vfs instanceof VexArchiveFs) {
        const vfs = root.vfs;
        c.progress({ file: title, done: 0, total: 1, bytesDone: 0, bytesTotal: 0 });
        try {
          await withArchiveLock(c, () => vfs.extractTo([], null, to.vfs, to.path, mode, () => c.cancelled()));
          res.done = vfs.totals().files;
        } catch (e) {
          if (isCancel(e)) res.cancelled = true;
          else res.errors.push(errorText(e));
        }
        return res;
      }
      const names = (await root.vfs.list([])).map((e) => e.name);
      return copyItems({ vfs: root.vfs, path: [] }, names, to, c);
    }
    const others = archives.filter((a) => archiveKind(a) !== 'vex');
    const vexes = archives.filter((a) => archiveKind(a) === 'vex');
    if (others.length) {
      const r = await unpackByCopy(from, others, to, sub, c);
      res.done += r.done;
      res.skipped += r.skipped;
      res.errors.push(...r.errors);
      if (r.cancelled) return { ...res, cancelled: true };
    }
    for (let i = 0; i < vexes.length; i++) {
      if (c.cancelled()) {
        res.cancelled = true;
        break;
      }
      const a = vexes[i]!;
      c.progress({ file: a, done: i, total: vexes.length, bytesDone: 0, bytesTotal: 0 });
      const target = sub ? [...to.path, a.replace(/\.vex$/i, '') || a] : to.path;
      try {
        await withArchiveLock(c, () => extractVexArchive(from.vfs, [...from.path, a], to.vfs, target, mode, archiveAsk, () => c.cancelled()));
        res.done++;
      } catch (e) {
        if (isCancel(e)) {
          res.cancelled = true;
          break;
        }
        res.errors.push(`${a}: ${errorText(e)}`);
      }
    }
    return res;
  });
  await ctx.refreshBoth();
  await ctx.jobs.report(textKey('Unpacked'), result);
}

/**
 * F5 out of an own-format archive onto a drive folder: the archive's own extraction does it.
 * Answers false when the general copy road should be taken.
 */
export async function vexCopyOut(ctx: AppContext, move: boolean, from: Location, names: readonly string[], to: Location, rename: string | undefined): Promise<boolean> {
  if (!(from.vfs instanceof VexArchiveFs)) return false;
  if (move) {
    ctx.toast(vexReadOnlyText(), true);
    return true;
  }
  if (rename !== undefined || typeof to.vfs['drive'] !== 'string' || ctx.other.tab.frames.length > 1) return false;
  const vfs = from.vfs;
  let mode: string = 'rename';
  for (const n of names)
    if (await to.vfs.stat([...to.path, n.split('/').pop()!]).catch(() => null)) {
      const m = await askOverwrite();
      if (!m) return true;
      mode = m;
      break;
    }
  unmark(ctx.active, names);
  const { result } = await ctx.jobs.runBg(textKey('Copying'), async (c) => {
    const res: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
    c.progress({ file: names.join(', '), done: 0, total: names.length, bytesDone: 0, bytesTotal: 0 });
    try {
      await withArchiveLock(c, () => vfs.extractTo(from.path, names, to.vfs, to.path, mode, () => c.cancelled()));
      res.done = names.length;
    } catch (e) {
      if (isCancel(e)) res.cancelled = true;
      else res.errors.push(errorText(e));
    }
    return res;
  });
  await ctx.refreshBoth();
  await ctx.jobs.report(textKey('Copy'), result);
  return true;
}

// --- split and combine ------------------------------------------------------------------------

async function splitCmd(ctx: AppContext): Promise<void> {
  const src = ctx.active;
  const dst = ctx.other;
  const e = src.tab.entries[src.tab.cursor];
  if (!e || e.up || e.isDir) {
    ctx.toast(translate('Put the cursor on a file to split.'), true);
    return;
  }
  const stored = Number(readSetting<unknown>('split.size', '104857600'));
  const preset = SIZE_PRESETS.find(([, b]) => b === stored);
  const v = await askForm(
    translate('Split file'),
    translate('Split "{name}" ({size}) into parts, written to {loc}:', { name: e.name, size: formatSize(e.size), loc: dst.describeLoc() }),
    [
      { name: 'preset', label: translate('Part size:'), type: 'select', value: String(preset ? preset[1] : 104_857_600), options: SIZE_PRESETS.map(([l, b]) => ({ value: String(b), label: translate(l) })) },
      { name: 'custom', label: translate('Or another size (e.g. 300 MB):'), type: 'text', value: preset || !Number.isFinite(stored) || stored < 1 ? '' : formatSize(stored, false) },
    ],
    { ok: translate('Split') },
  );
  if (!v) return;
  const custom = String(v['custom']).trim();
  const part = custom ? parseSize(custom) : Number(v['preset']);
  if (!part) {
    ctx.toast(translate('Invalid size: write it like 300 MB, 1.5 GB or 650000 (bytes).'), true);
    return;
  }
  writeSetting('split.size', String(part));
  if (partCount(e.size, part) > MAX_PARTS) {
    ctx.toast(tooManyPartsText(), true);
    return;
  }
  const from: Location = { vfs: src.frame.vfs, path: [...src.frame.path] };
  const to: Location = { vfs: dst.frame.vfs, path: [...dst.frame.path] };
  const first = partName(e.name, 1);
  let overwrite = false;
  for (const n of [first, `${e.name}.crc`])
    if (await to.vfs.stat([...to.path, n]).catch(() => null)) {
      const yes = await askConfirm(translate('Split file'), translate('{name} is already in {loc}. Replace the parts?', { name: first, loc: dst.describeLoc() }), translate('Replace'), true);
      if (!yes) return;
      overwrite = true;
      break;
    }
  try {
    const r = await ctx.jobs.runOp(textKey('Splitting'), (c) => splitFile(from, e.name, to, part, c, overwrite));
    await dst.reload(r.parts[0]).catch(() => {});
    ctx.toast(translatePlural('{n} part written, with {crc} to check them.', '{n} parts written, with {crc} to check them.', r.parts.length, { crc: r.crcFile }));
  } catch (err) {
    if (!isCancel(err)) ctx.toast(errorText(err), true);
  }
}

const group = (n: number) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ');

async function combineCmd(ctx: AppContext): Promise<void> {
  const src = ctx.active;
  const dst = ctx.other;
  const e = src.tab.entries[src.tab.cursor];
  if (!e || e.up || e.isDir || !/\.\d{3,}$/.test(e.name)) {
    ctx.toast(translate('Put the cursor on the first part of a split file (name.001).'), true);
    return;
  }
  const from: Location = { vfs: src.frame.vfs, path: [...src.frame.path] };
  const to: Location = { vfs: dst.frame.vfs, path: [...dst.frame.path] };
  let plan;
  try {
    plan = await planCombine(from, e.name);
  } catch (err) {
    const m = /^PARTS_MISSING:(\d+):(\d+)$/.exec(errorText(err));
    if (m) await showMessage(translate('Combine files'), translate('Some parts are missing: the .crc file expects {want}, the parts found make {have}.', { want: group(Number(m[1])), have: group(Number(m[2])) }));
    else ctx.toast(errorText(err), true);
    return;
  }
  const exists = (await to.vfs.stat([...to.path, plan.name]).catch(() => null)) !== null;
  const lines = [
    translatePlural('Combine {n} part into "{name}" ({size}) in {loc}?', 'Combine {n} parts into "{name}" ({size}) in {loc}?', plan.parts.length, {
      name: plan.name,
      size: formatSize(plan.size),
      loc: dst.describeLoc(),
    }),
    plan.checked ? translate('The result is checked with the CRC-32 of the .crc file.') : translate('There is no .crc file: the result cannot be checked.'),
  ];
  if (exists) lines.push(translate('{name} is already there and will be replaced.', { name: plan.name }));
  if (!(await askConfirm(translate('Combine files'), lines, translate('Combine'), exists))) return;
  try {
    const r = await ctx.jobs.runOp(textKey('Combining'), (c) => combineFiles(from, e.name, to, c, exists));
    await dst.reload(r.name).catch(() => {});
    ctx.toast(r.checked ? translate('{name} combined and checked.', { name: r.name }) : translate('{name} combined.', { name: r.name }));
  } catch (err) {
    if (isCancel(err)) return;
    if (errorText(err) === 'CRC_BAD')
      await showMessage(translate('Combine files'), translate('The combined file is damaged (its CRC-32 does not match): a part is damaged or belongs to another file. Nothing was written.'));
    else ctx.toast(errorText(err), true);
  }
}

// --- formats and the extra formats ------------------------------------------------------------

async function formatsInfo(backend: Backend): Promise<void> {
  const extra = extraArchivesOn();
  const seven = extra ? await findSevenZip(backend) : null;
  const off = translate('off: Config > Extra archive formats');
  const rows: [string, string, string][] = [
    ['.vex', translate('VexArc archive'), translate('browse, view, extract, create (with encryption); desktop app')],
    ['.zip', translate('Zip archive'), translate('browse, view, extract, create, edit inside')],
    ['.jar .cbz .epub .apk .xpi .war', translate('Zip-based formats'), translate('browse, view, extract, edit inside')],
    ['.tar .tar.gz .tgz .gz', translate('Tar archives'), extra ? translate('browse, view, extract, create (read-only inside)') : off],
    [
      '.7z .rar .iso .cab .xz .bz2 ...',
      translate('Through 7-Zip'),
      !extra ? off : seven ? translate('browse, view, extract, create .7z (read-only inside); 7-Zip: {path}', { path: seven }) : translate('7-Zip is not installed: get it from {site}', { site: SEVEN_ZIP_SITE }),
    ],
  ];
  const table = makeElement(
    'table',
    { cls: 'formats' },
    ...rows.map(([a, b, c]) => makeElement('tr', {}, makeElement('td', { text: a }), makeElement('td', { text: b }), makeElement('td', { text: c }))),
  );
  await showMessage(
    translate('Supported archive formats'),
    makeElement('div', { cls: 'msg' }, makeElement('p', { text: translate('Enter opens an archive like a folder. F5 copies out of it, Alt+F9 unpacks, Alt+F5 packs.') }), table),
  );
}

async function extraArchivesDialog(ctx: AppContext): Promise<void> {
  const seven = await findSevenZip(ctx.page.backend);
  const intro = [
    translate('.vex stays the standard format and zip the second choice.'),
    translate(
      'Switched on, Enter also opens .tar, .tar.gz, .tgz and .gz (built in), and through 7-Zip .7z, .rar, .iso, .cab, .xz, .bz2 and more. These are read-only inside: copy out with F5, unpack with Alt+F9. Alt+F5 can create .tar, .tar.gz and .7z.',
    ),
    seven
      ? translate('7-Zip found: {path}', { path: seven })
      : translate('The tar formats work without 7-Zip; 7z, rar, iso and the like need 7-Zip, from {site}.', { site: SEVEN_ZIP_SITE }),
  ].join('\n\n');
  const v = await askForm(translate('Extra archive formats'), intro, [
    { name: 'on', label: translate('Open tar and 7-Zip formats as folders'), type: 'checkbox', value: extraArchivesOn() },
  ]);
  if (!v) return;
  writeSetting('extraArchives', v['on'] === true);
  await ctx.refreshBoth();
  ctx.toast(v['on'] === true ? translate('Extra archive formats are on.') : translate('Extra archive formats are off: .vex and zip only.'));
}

// --- the browser download ---------------------------------------------------------------------

function handToBrowser(name: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const a = makeElement('a', { attrs: { href: url, download: name } });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 30_000);
}

async function download(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  const f = p.frame;
  if (names.length === 1) {
    const st = await f.vfs.stat([...f.path, ...names[0]!.split('/')]);
    if (st && !st.isDir) {
      const file = await f.vfs.read([...f.path, ...names[0]!.split('/')]);
      handToBrowser(file.name, new Blob([file.bytes as Uint8Array<ArrayBuffer>]));
      return;
    }
  }
  const archive = (names.length === 1 ? names[0]!.split('/').pop()! : 'download') + '.zip';
  const mem = new MemoryFs('download', 'download');
  const result = await ctx.jobs.runOp(textKey('Preparing download'), (c) => packZip({ vfs: f.vfs, path: [...f.path] }, names, { vfs: mem, path: [] }, archive, c, { overwrite: true }));
  if (result.errors.length || result.cancelled) {
    await ctx.jobs.report(textKey('Download'), result);
    return;
  }
  const file = await mem.read([archive]);
  handToBrowser(archive, new Blob([file.bytes as Uint8Array<ArrayBuffer>], { type: 'application/zip' }));
}

export function archiveActions(ctx: AppContext): Actions {
  const guard = (run: () => Promise<void>) => () =>
    run().catch((e: unknown) => {
      if (!isCancel(e)) ctx.toast(errorText(e), true);
    });
  return {
    pack: guard(() => pack(ctx)),
    unpack: guard(() => unpack(ctx)),
    'file.split': guard(() => splitCmd(ctx)),
    'file.combine': guard(() => combineCmd(ctx)),
    formats: guard(() => formatsInfo(ctx.page.backend)),
    'archives.extra': guard(() => extraArchivesDialog(ctx)),
    ...(isDesktop() ? {} : { download: guard(() => download(ctx)) }),
  };
}

