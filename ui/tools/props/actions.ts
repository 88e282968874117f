// Properties, attributes, tags, collections and the folder-tree export of a panel's entries.
import { errorText, isCancel, isDesktop, type Backend } from '../../bridge/bridge';
import { askForm, askText, pickFromList, showMessage, type Field, type PickItem } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatCount, formatDate, formatSize, parseDateText, shownPath } from '../../bridge/kit/format';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { cleanCollections, readSetting, writeSetting, type Collection } from '../../bridge/settings/settings';
import { copyItems } from '../../jobs/copy_engine';
import { nameCollator } from '../../panels/model';
import { folderSize } from '../../panels/sizes';
import { fileObject, type MountTable, type Path, type Vfs } from '../../vfs/vfs';
import type { Actions, AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import { mayReplace } from '../checksums/actions';
import {
  addTarget,
  addToCollection,
  attrChange,
  folderTree,
  itemHint,
  knownTags,
  labelLines,
  removeItem,
  splitTags,
  startChoice,
  treeFileName,
  treeText,
  triState,
  typeText,
  windowsAgent,
  type AttrChoice,
  type AttrName,
  type Attrs,
  type Item,
  type Totals,
} from './logic';

type ToolVfs = Vfs & {
  attrs?: (path: Path) => Promise<unknown>;
  setAttrs?: (path: Path, change: unknown) => Promise<void>;
  meta?: (path: Path, names: string[]) => Promise<Record<string, unknown>>;
  flush?: () => Promise<void>;
};

const pre = (text: string) => makeElement('pre', { cls: 'tool-pre', text });

// --- properties --------------------------------------------------------------------------

async function props(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  const f = p.frame;
  const vfs = f.vfs;
  const folder = [...f.path];
  const entries = names.map((n) => p.tab.entries.find((e) => e.name === n)).filter((e) => e !== undefined);
  const totals = await ctx.jobs.runOp(textKey('Measuring'), async (c) => {
    const t: Totals = { size: 0, files: 0, dirs: 0 };
    for (let i = 0; i < entries.length; i++) {
      if (c.cancelled()) break;
      const e = entries[i]!;
      c.progress({ file: e.name, done: i, total: entries.length, bytesDone: 0, bytesTotal: 0 });
      if (e.isDir) {
        try {
          addTarget(t, { entry: e, below: await folderSize(vfs, [...folder, e.name], () => c.cancelled()) });
        } catch (err) {
          if (isCancel(err)) break;
          addTarget(t, { entry: e });
        }
      } else addTarget(t, { entry: e });
    }
    return t;
  });
  const rows: [string, string][] = [];
  if (entries.length === 1) {
    const e = entries[0]!;
    let loc = p.describeLoc();
    if (vfs.absPath && p.tab.frames.length === 1) loc = await vfs.absPath([...folder, e.name]).catch(() => p.describeLoc());
    rows.push([translate('Name:'), shownPath(e.name)], [translate('Location:'), shownPath(loc)], [translate('Type:'), typeText(e, translate)]);
    if (e.mtime) rows.push([translate('Modified:'), formatDate(e.mtime)]);
  }
  rows.push(
    [translate('Size:'), `${formatSize(totals.size)} (${translate('{n} bytes', { n: formatCount(totals.size) })})`],
    [translate('Contains:'), translate('{files} files, {dirs} folders', { files: formatCount(totals.files), dirs: formatCount(totals.dirs) })],
  );
  const head = entries.length === 1 ? '' : `${translate('{n} items selected in {loc}', { n: entries.length, loc: p.describeLoc() })}\n`;
  await showMessage(translate('Properties'), pre(head + labelLines(rows)));
}

// --- attributes --------------------------------------------------------------------------

function readAttrs(v: unknown): Attrs | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  return { readonly: r['readonly'] === true, hidden: r['hidden'] === true, system: r['system'] === true, archive: r['archive'] === true, mtime: Number(r['mtime'] ?? 0), atime: Number(r['atime'] ?? 0) };
}

async function setAttributes(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  const f = p.frame;
  const vfs = f.vfs as ToolVfs;
  if (typeof vfs.attrs !== 'function' || typeof vfs.setAttrs !== 'function' || p.tab.frames.length > 1) {
    ctx.toast(translate('Attributes can only be changed on a real drive.'));
    return;
  }
  const folder = [...f.path];
  const read = await Promise.all(names.map((n) => vfs.attrs!([...folder, n]).then(readAttrs, () => null)));
  const items = read.filter((a): a is Attrs => a !== null);
  if (!items.length) {
    ctx.toast(translate('Cannot read the attributes of these items.'), true);
    return;
  }
  const shown: [AttrName, string][] = [['readonly', translate('Read-only')]];
  if (windowsAgent(globalThis.navigator?.userAgent ?? ''))
    shown.push(['hidden', translate('Hidden')], ['system', translate('System')], ['archive', translate('Archive')]);
  const fields: Field[] = shown.map(([name, label]) => {
    const s = triState(items, name);
    return {
      name,
      label,
      type: 'select',
      value: startChoice(s),
      options: [
        { value: 'keep', label: s === 'mixed' ? translate('Keep each one as it is (mixed)') : translate('Keep as it is') },
        { value: 'yes', label: translate('Yes') },
        { value: 'no', label: translate('No') },
      ],
    };
  });
  const single = names.length === 1 ? items[0] : undefined;
  fields.push({
    name: 'mtime',
    label: translate('Modified date'),
    type: 'text',
    value: '',
    hint: single ? formatDate(single.mtime) : translate('{n} items, each keeps its own date', { n: names.length }),
  });
  const intro = translatePlural('Setting the attributes of {n} item in {loc}.', 'Setting the attributes of {n} items in {loc}.', names.length, {
    loc: p.describeLoc(),
  });
  const v = await askForm(translate('Attributes'), intro, fields, { ok: translate('Set') });
  if (!v) return;
  const dateText = String(v['mtime'] ?? '').trim();
  let mtime: number | null = null;
  if (dateText) {
    mtime = parseDateText(dateText);
    if (mtime === null) {
      ctx.toast(translate('That is not a date. Write it like 2024-05-17 14:30.'), true);
      return;
    }
  }
  const choices: Partial<Record<AttrName, AttrChoice>> = {};
  for (const [name] of shown) choices[name] = v[name] as AttrChoice;
  const change = attrChange(choices, mtime);
  if (!Object.keys(change).length) return;
  const failures: string[] = [];
  for (const n of names) {
    try {
      await vfs.setAttrs!([...folder, n], change);
    } catch (e) {
      failures.push(`${n}: ${errorText(e)}`);
    }
  }
  await p.reload().catch(() => {});
  if (failures.length) await showMessage(translate('Attributes'), failures.slice(0, 12));
  else ctx.toast(translatePlural('Attributes set on {n} item.', 'Attributes set on {n} items.', names.length));
}

// --- tags --------------------------------------------------------------------------------

export async function setTags(backend: Backend, path: string, tags: readonly string[]): Promise<void> {
  if (!isDesktop()) return;
  await backend.call('tags_set', { path, tags: tags.map((t) => t.trim()).filter((t) => t) });
}

export async function allTags(backend: Backend): Promise<string[]> {
  if (!isDesktop()) return [];
  try {
    const all = await backend.call('tags_all', {});
    return Array.isArray(all) ? all.filter((t): t is string => typeof t === 'string') : [];
  } catch {
    return [];
  }
}

async function tagFile(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const files = p.targets().filter((n) => {
    const e = p.tab.entries.find((x) => x.name === n);
    return e && !e.isDir;
  });
  if (!files.length) {
    ctx.toast(translate('Put the cursor on a file first.'), true);
    return;
  }
  const f = p.frame;
  const vfs = f.vfs as ToolVfs;
  if (!vfs.absPath || p.tab.frames.length > 1) {
    ctx.toast(translate('Tags can only be set on files of a real drive.'), true);
    return;
  }
  const folder = [...f.path];
  let current = '';
  if (typeof vfs.meta === 'function') {
    try {
      const m = (await vfs.meta(folder, [files[0]!]))[files[0]!] as { tags?: unknown } | undefined;
      if (Array.isArray(m?.tags)) current = m.tags.filter((t): t is string => typeof t === 'string').join(', ');
    } catch {
      current = '';
    }
  }
  const known = knownTags(await allTags(ctx.page.backend), current);
  const v = await askForm(
    translatePlural('Tags for {n} file', 'Tags for {n} files', files.length),
    translate('Comma-separated tags. A tag colours the file in the list; the Tags column shows them.'),
    [{ name: 'tags', label: translate('Tags'), type: 'text', value: current, ...(known.length ? { hint: translate('Known tags: {tags}', { tags: known.join(', ') }) } : {}) }],
    { ok: translate('Save') },
  );
  if (!v) return;
  const tags = splitTags(String(v['tags'] ?? ''));
  for (const n of files) await setTags(ctx.page.backend, await vfs.absPath([...folder, n]), tags);
  await ctx.refreshBoth();
  ctx.toast(translatePlural('Tagged {n} file.', 'Tagged {n} files.', files.length));
}

// --- collections -------------------------------------------------------------------------

function readCollections(): Collection[] {
  return cleanCollections(readSetting<unknown>('collections', []));
}

function mountIdOf(mounts: MountTable, vfs: Vfs): string {
  return mounts.mountOf(vfs)?.id ?? vfs.id;
}

async function askCollectionName(): Promise<string | null> {
  const t = await askText(translate('New collection'), translate('Collection name:'), '');
  return t?.trim() || null;
}

async function collectAdd(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const names = p.targets();
  if (!names.length) return;
  if (p.tab.frames.length > 1) {
    ctx.toast(translate('Files inside an archive cannot be collected. Take them out first.'), true);
    return;
  }
  const f = p.tab.frames[0]!;
  const items: Item[] = names.map((n) => ({ mount: mountIdOf(ctx.page.mounts, f.vfs), path: [...f.path, n] }));
  const list = readCollections();
  let name: string | null;
  if (!list.length) name = await askCollectionName();
  else {
    const NEW = '\u0000new';
    const pick = await pickFromList<string>(
      translate('Add to collection'),
      list.map((c) => ({ label: c.name, value: c.name, hint: translatePlural('{n} item', '{n} items', c.items.length) })),
      {
        placeholder: translate('Type to filter...'),
        help: translate('Enter add here   Insert new collection'),
        onKey: (e, h) => {
          if (e.key !== 'Insert') return false;
          h.close(NEW);
          return true;
        },
      },
    );
    name = pick === NEW ? await askCollectionName() : pick;
  }
  if (!name) return;
  writeSetting('collections', addToCollection(list, name, items));
  ctx.toast(translatePlural('Added {n} item to "{name}".', 'Added {n} items to "{name}".', items.length, { name }));
}

async function collectShow(ctx: AppContext): Promise<void> {
  let list = readCollections();
  if (!list.length) {
    await showMessage(translate('Collections'), [translate('No collections yet. Mark some files and use Files > Add to collection.')]);
    return;
  }
  const chosen = await pickFromList<string>(
    translate('Collections (Ctrl+Shift+G)'),
    list.map((c) => ({ label: c.name, value: c.name, hint: translatePlural('{n} item', '{n} items', c.items.length) })),
    {
      placeholder: translate('Type to filter...'),
      help: translate('Enter open   Delete remove collection'),
      onKey: (e, h) => {
        if (e.key !== 'Delete') return false;
        const cur = h.current();
        if (cur) {
          list = list.filter((c) => c.name !== cur.value);
          writeSetting('collections', list);
          h.setItems(h.items.filter((i) => i.value !== cur.value));
        }
        return true;
      },
    },
  );
  if (chosen === null) return;
  const col = list.find((c) => c.name === chosen);
  if (!col) return;
  if (!col.items.length) {
    await showMessage(translate('Collections'), [translate('"{name}" is empty. Add files with Files > Add to collection.', { name: col.name })]);
    return;
  }
  type Act = { what: 'go' | 'copy' | 'move'; index: number };
  const rows = (c: Collection): PickItem<Act>[] =>
    c.items.map((it, index) => ({ label: it.path[it.path.length - 1]!, value: { what: 'go', index }, hint: itemHint(it) }));
  let items = col.items;
  const act = await pickFromList<Act>(col.name, rows(col), {
    placeholder: translate('Type to filter...'),
    help: translate('Enter go   F5 copy to other panel   F6 move   Delete remove'),
    onKey: (e, h) => {
      const cur = h.current();
      if (!cur) return false;
      if (e.key === 'F5' || e.key === 'F6') {
        h.close({ what: e.key === 'F5' ? 'copy' : 'move', index: cur.value.index });
        return true;
      }
      if (e.key !== 'Delete') return false;
      list = removeItem(list, col.name, cur.value.index);
      writeSetting('collections', list);
      const now = list.find((c) => c.name === col.name)!;
      items = now.items;
      if (!now.items.length) h.close(null);
      else h.setItems(rows(now));
      return true;
    },
  });
  if (!act) return;
  const it = items[act.index];
  if (!it) return;
  const vfs = ctx.page.mounts.resolve(it.mount);
  if (!vfs) {
    ctx.toast(translate('That drive is not available any more.'), true);
    return;
  }
  const folder = it.path.slice(0, -1);
  const name = it.path[it.path.length - 1]!;
  if (act.what === 'go') {
    await ctx.active.navigate(() => [{ vfs, path: folder, title: '' }], name);
    return;
  }
  const move = act.what === 'move';
  const to = { vfs: ctx.other.frame.vfs, path: [...ctx.other.frame.path] };
  const { result } = await ctx.jobs.runBg(move ? textKey('Moving') : textKey('Copying'), (c) => copyItems({ vfs, path: folder }, [name], to, c, { move }), true);
  await ctx.refreshBoth();
  await ctx.jobs.report(move ? textKey('Move') : textKey('Copy'), result);
}

// --- folder tree -------------------------------------------------------------------------

async function writeTree(ctx: AppContext, p: Panel, name: string, bytes: Uint8Array): Promise<void> {
  const f = p.frame;
  const vfs = f.vfs as ToolVfs;
  await vfs.write([...f.path, name], fileObject(name, bytes, Date.now()));
  await vfs.flush?.call(vfs);
  await ctx.refreshBoth();
  await p.reload(name).catch(() => {});
}

async function exportTree(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const f = p.frame;
  const folder = [...f.path];
  const rootName = folder[folder.length - 1] ?? (p.tab.frames.length > 1 ? f.title : f.vfs.label);
  const root = await ctx.jobs.runOp(textKey('Listing folders'), (c) => {
    c.progress({ file: rootName, done: 0, total: 1, bytesDone: 0, bytesTotal: 0 });
    return folderTree(folder, rootName, { list: (path) => f.vfs.list(path), showHidden: ctx.hidden, cancelled: () => c.cancelled(), compare: nameCollator.compare });
  });
  const name = treeFileName(rootName);
  const bytes = new TextEncoder().encode(treeText(root).map((l) => `${l}\r\n`).join(''));
  const other = ctx.other;
  const title = translate('Export folder tree');
  // The other panel first; when it cannot take the file, the active panel's own folder.
  for (const target of [other, p]) {
    const tf = target.frame;
    if (!(await mayReplace(tf.vfs, [...tf.path, name], title))) return;
    try {
      await writeTree(ctx, target, name, bytes);
      ctx.toast(translate('Folder tree written to {name}.', { name }));
      return;
    } catch (e) {
      if (target === p) throw e;
    }
  }
}

export function propsActions(ctx: AppContext): Actions {
  return {
    props: () => props(ctx),
    'files.attrs': () => setAttributes(ctx),
    'files.tag': () => tagFile(ctx),
    'collect.add': () => collectAdd(ctx),
    'collect.show': () => collectShow(ctx),
    'files.exportTree': () => exportTree(ctx),
  };
}
