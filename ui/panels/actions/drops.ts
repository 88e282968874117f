// Files dropped onto the window from other programs: the panel under the pointer shows
// that it takes them, and the drop copies them there from their drives.
import { errorText } from '../../bridge/bridge';
import { dialogOpen, showMessage } from '../../bridge/kit/dialog';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { shellApi } from '../../bridge/transport';
import { copyItems } from '../../jobs/copy_engine';
import type { JobResult } from '../../jobs/runner';
import { fileObject, type Path } from '../../vfs/vfs';
import { importFiles, type ImportItem } from '../../jobs/import';
import type { Panel } from '../panel';
import type { AppContext } from './context';

export interface DropGroup {
  drive: string;
  folder: Path;
  names: string[];
}

/** The located drops grouped by drive and parent folder, in order of first appearance. */
export function dropGroups(located: readonly unknown[]): DropGroup[] {
  const out: DropGroup[] = [];
  for (const l of located) {
    const d = l as { drive?: unknown; path?: unknown } | null;
    if (!d || typeof d.drive !== 'string' || !d.drive || !Array.isArray(d.path) || !d.path.length) continue;
    const path = d.path.map(String);
    const folder = path.slice(0, -1);
    const name = path[path.length - 1]!;
    const g = out.find((x) => x.drive === d.drive && x.folder.length === folder.length && x.folder.every((p, i) => p === folder[i]));
    if (g) g.names.push(name);
    else out.push({ drive: d.drive, folder, names: [name] });
  }
  return out;
}

/** Copies dropped absolute paths into a panel's folder. */
export async function dropNative(ctx: AppContext, panel: Panel, paths: readonly string[]): Promise<void> {
  const located = (await ctx.page.backend.call('fs_locate', { paths: [...paths] })) as unknown[];
  const groups = dropGroups(Array.isArray(located) ? located : []);
  if (!groups.length) {
    await showMessage(translate('Copy'), [translate('These items cannot be copied (not on a drive).')]);
    return;
  }
  const to = { vfs: panel.frame.vfs, path: [...panel.frame.path] };
  const sum: JobResult = { done: 0, skipped: 0, errors: [], cancelled: false };
  let refreshed = false;
  for (const g of groups) {
    let m = ctx.page.mounts.byLetter(g.drive);
    if (!m && !refreshed) {
      refreshed = true;
      await ctx.page.mounts.refresh().catch(() => []);
      m = ctx.page.mounts.byLetter(g.drive);
    }
    if (!m) {
      sum.errors.push(translate('Drive {d}: is not available.', { d: g.drive }));
      continue;
    }
    const from = { vfs: ctx.page.mounts.vfsFor(m), path: g.folder };
    const { result } = await ctx.jobs.runBg(textKey('Copying'), (c) => copyItems(from, g.names, to, c), true);
    sum.done += result.done;
    sum.skipped += result.skipped;
    sum.errors.push(...result.errors);
    if (result.cancelled) {
      sum.cancelled = true;
      break;
    }
  }
  ctx.activate(panel);
  await ctx.refreshBoth();
  await ctx.jobs.report(textKey('Copied'), sum);
}

interface DragEvent {
  type?: string;
  position?: { x?: number; y?: number };
  paths?: unknown;
}

/** Listens for the shell's drag-and-drop events (desktop only). */
export async function listenNativeDrops(ctx: AppContext): Promise<void> {
  const api = shellApi();
  if (!api) return;
  const under = (e: DragEvent): Panel | undefined => {
    const ratio = window.devicePixelRatio || 1;
    const x = (e.position?.x ?? -1) / ratio;
    const y = (e.position?.y ?? -1) / ratio;
    const el = document.elementFromPoint(x, y);
    return ctx.panels.find((p) => el && p.el.contains(el));
  };
  const mark = (p: Panel | undefined) => ctx.panels.forEach((q) => q.el.classList.toggle('drop', q === p));
  await api.window.onDragDrop((raw) => {
    const e = (raw ?? {}) as DragEvent;
    if (e.type === 'over') mark(under(e));
    else if (e.type === 'leave') mark(undefined);
    else if (e.type === 'drop') {
      const target = under(e) ?? ctx.active;
      mark(undefined);
      if (dialogOpen() || ctx.jobs.busy) return;
      const paths = Array.isArray(e.paths) ? e.paths.filter((p): p is string => typeof p === 'string') : [];
      if (paths.length)
        dropNative(ctx, target, paths).catch((err: unknown) => {
          ctx.toast(errorText(err), true);
        });
    }
  });
}

// --- drops from the browser's own file chooser or desktop ---------------------------------

interface EntryLike {
  isFile: boolean;
  isDirectory: boolean;
  name: string;
  file?(ok: (f: File) => void, fail: (e: unknown) => void): void;
  createReader?(): { readEntries(ok: (list: EntryLike[]) => void, fail: (e: unknown) => void): void };
}

async function entryFiles(entry: EntryLike, prefix: string, out: { rel: string; file: File }[]): Promise<void> {
  const rel = prefix ? `${prefix}/${entry.name}` : entry.name;
  if (entry.isFile && entry.file) {
    out.push({ rel, file: await new Promise<File>((ok, fail) => entry.file!(ok, fail)) });
    return;
  }
  if (!entry.isDirectory || !entry.createReader) return;
  const reader = entry.createReader();
  // The browser hands a folder's entries over in batches until one comes back empty.
  for (;;) {
    const batch = await new Promise<EntryLike[]>((ok, fail) => reader.readEntries(ok, fail));
    if (!batch.length) break;
    for (const e of batch) await entryFiles(e, rel, out);
  }
}

/** The files of a browser drop with their relative paths, folders read through. */
export async function dropFiles(ctx: AppContext, panel: Panel, data: DataTransfer): Promise<void> {
  const found: { rel: string; file: File }[] = [];
  const entries: EntryLike[] = [];
  for (const i of [...data.items]) {
    const e = (i.webkitGetAsEntry?.() ?? null) as unknown as EntryLike | null;
    if (e) entries.push(e);
  }
  if (entries.length) for (const e of entries) await entryFiles(e, '', found);
  else for (const f of data.files) found.push({ rel: f.name, file: f });
  if (!found.length) return;
  const items: ImportItem[] = await Promise.all(
    found.map(async (f) => ({ rel: f.rel, file: fileObject(f.file.name, new Uint8Array(await f.file.arrayBuffer()), f.file.lastModified) })),
  );
  const at = { vfs: panel.frame.vfs, path: [...panel.frame.path] };
  const { result } = await ctx.jobs.runBg(textKey('Importing'), (c) => importFiles(at.vfs, at.path, items, c));
  ctx.activate(panel);
  await ctx.refreshBoth();
  await ctx.jobs.report(textKey('Imported'), result);
}

/** Browser drops onto the panels (where no shell reports the drops itself). */
export function listenBrowserDrops(ctx: AppContext): void {
  if (shellApi()) return;
  const carriesFiles = (e: globalThis.DragEvent) => !!e.dataTransfer && [...e.dataTransfer.types].includes('Files');
  for (const p of ctx.panels) {
    p.el.addEventListener('dragover', (e) => {
      if (!carriesFiles(e)) return;
      e.preventDefault();
      p.el.classList.add('drop');
    });
    p.el.addEventListener('dragleave', (e) => {
      if (!p.el.contains(e.relatedTarget as Node | null)) p.el.classList.remove('drop');
    });
    p.el.addEventListener('drop', (e) => {
      p.el.classList.remove('drop');
      if (!carriesFiles(e) || !e.dataTransfer) return;
      e.preventDefault();
      if (dialogOpen() || ctx.jobs.busy) return;
      dropFiles(ctx, p, e.dataTransfer).catch((err: unknown) => ctx.toast(errorText(err), true));
    });
  }
}
