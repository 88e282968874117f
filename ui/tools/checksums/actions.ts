// The checksum commands: the Checksums window, the SHA-256 column, creating and verifying
// .md5 and .sfv files.
import { errorText, isCancel } from '../../bridge/bridge';
import { askChoice, askConfirm, askText, showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import { fileObject, type Path, type Vfs } from '../../vfs/vfs';
import type { Actions, AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import {
  PAGE_HASH_LIMIT,
  crc32Hex,
  defaultSumName,
  failLine,
  hashWindowText,
  joinCrLf,
  kindOfSumFile,
  md5Hex,
  parseChecksumText,
  sumLine,
  verifyEntries,
  verifyText,
  type HashSet,
  type SumKind,
} from './digest';

import { backendHash, checksumOf, type HashingVfs } from './sums';

function preText(text: string): HTMLElement {
  return makeElement('pre', { cls: 'tool-pre', text });
}

async function digest(algo: 'SHA-1' | 'SHA-256', bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest(algo, bytes as Uint8Array<ArrayBuffer>));
  return [...d].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function hashWindow(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  if (!e || e.isDir || e.up) return;
  const f = p.frame;
  const vfs = f.vfs as HashingVfs;
  const path = [...f.path, e.name];
  let set: HashSet;
  if (typeof vfs.hash === 'function') {
    const got = await ctx.jobs.runOp(textKey('Computing checksums'), async (c) => {
      c.progress({ file: e.name, done: 0, total: 1, bytesDone: 0, bytesTotal: 0 });
      return vfs.hash!(path, () => c.cancelled());
    });
    set = backendHash(got);
  } else {
    if (e.size > PAGE_HASH_LIMIT) {
      ctx.toast(translate('File is too large to hash in the browser.'), true);
      return;
    }
    const file = await vfs.read(path);
    if (file.size > PAGE_HASH_LIMIT) {
      ctx.toast(translate('File is too large to hash in the browser.'), true);
      return;
    }
    ctx.toast(translate('Computing checksum...'));
    const bytes = new Uint8Array(await file.arrayBuffer());
    const [sha256, sha1] = await Promise.all([digest('SHA-256', bytes), digest('SHA-1', bytes)]);
    set = { sha256, sha1, md5: md5Hex(bytes), crc32: crc32Hex(bytes) };
  }
  await showMessage(translate('Checksums'), preText(hashWindowText(e.name, set)));
}

async function hashColumn(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const files = p.tab.entries.filter((e) => !e.isDir && !e.up).map((e) => e.name);
  if (!files.length) {
    ctx.toast(translate('There is no file in this folder.'));
    return;
  }
  const f = p.frame;
  const vfs = f.vfs as HashingVfs;
  if (typeof vfs.hash !== 'function') {
    ctx.toast(translate('Hashes are calculated on real drives.'));
    return;
  }
  if (!ctx.metaCols.includes('hash')) {
    ctx.metaCols = [...ctx.metaCols, 'hash'];
    ctx.panels.forEach((q) => q.draw());
  }
  const folder = [...f.path];
  const tab = p.tab;
  const values: Record<string, string> = {};
  const { result } = await ctx.jobs.runBg(textKey('Computing checksums'), async (c) => {
    let done = 0;
    for (let i = 0; i < files.length; i++) {
      if (c.cancelled()) break;
      const name = files[i]!;
      c.progress({ file: name, done: i, total: files.length, bytesDone: 0, bytesTotal: 0 });
      try {
        const h = backendHash(await vfs.hash!([...folder, name], () => c.cancelled()));
        values[name] = h.sha256;
        if (p.tab === tab) p.setHashes({ [name]: h.sha256 });
        done++;
      } catch (e) {
        if (isCancel(e)) break;
      }
    }
    return done;
  });
  if (p.tab === tab) p.setHashes(values);
  ctx.toast(translatePlural('{n} hash written to the column.', '{n} hashes written to the column.', result));
}

async function flushAndShow(ctx: AppContext, p: Panel, vfs: Vfs, name: string): Promise<void> {
  await (vfs as HashingVfs).flush?.call(vfs);
  await Promise.all([p.reload(name).catch(() => {}), ...ctx.panels.filter((q) => q !== p).map((q) => q.reload().catch(() => {}))]);
}

/** Asks before a file of that name is replaced; answers whether to go on. */
export async function mayReplace(vfs: Vfs, path: Path, title: string): Promise<boolean> {
  const name = path[path.length - 1] ?? '';
  const st = await vfs.stat(path).catch(() => null);
  if (!st) return true;
  if (st.isDir) {
    await showMessage(title, [translate('A folder named {name} is already there.', { name })]);
    return false;
  }
  return askConfirm(title, [translate('{name} already exists. Replace it?', { name })], translate('Replace'), true);
}

async function createChecksums(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const marked = p.tab.entries.filter((e) => p.tab.sel.has(e.name) && !e.isDir && !e.up);
  let files = (marked.length ? marked : p.tab.entries.filter((e) => !e.isDir && !e.up)).map((e) => e.name);
  if (!files.length) {
    ctx.toast(translate('There are no files in this folder.'), true);
    return;
  }
  const kind = await askChoice<SumKind>(translate('Create checksum file'), translate('What should the file contain?'), [
    { label: translate('MD5 (.md5)'), value: 'md5', key: 'm', primary: true },
    { label: translate('CRC-32 (.sfv)'), value: 'crc32', key: 'c' },
    { label: translate('Cancel'), value: null as unknown as SumKind },
  ]);
  if (!kind) return;
  const f = p.frame;
  const folder = [...f.path];
  const vfs = f.vfs as HashingVfs;
  const typed = await askText(translate('Checksum file name'), translate('Checksum file name'), defaultSumName(folder, kind), { select: 'base' });
  const name = typed?.trim() ?? '';
  if (!name) return;
  if (name.includes('/')) {
    ctx.toast(translate('A file name cannot hold "/".'), true);
    return;
  }
  if (!(await mayReplace(vfs, [...folder, name], translate('Create checksum file')))) return;
  // The list never names itself: its old content is not what it will hold.
  files = files.filter((n) => n !== name);
  const out = await ctx.jobs.runOp(textKey('Computing checksums'), async (c) => {
    const lines: string[] = [];
    for (let i = 0; i < files.length; i++) {
      if (c.cancelled()) return null;
      const n = files[i]!;
      c.progress({ file: n, done: i, total: files.length, bytesDone: 0, bytesTotal: 0 });
      try {
        lines.push(sumLine(kind, n, await checksumOf(vfs, [...folder, n], kind, () => c.cancelled())));
      } catch (e) {
        if (isCancel(e) || errorText(e) === 'Cancelled') return null;
        lines.push(failLine(n, errorText(e)));
      }
    }
    return c.cancelled() ? null : lines;
  });
  if (!out) return;
  const bytes = new TextEncoder().encode(joinCrLf(out));
  await vfs.write([...folder, name], fileObject(name, bytes, Date.now()));
  await flushAndShow(ctx, p, vfs, name);
  ctx.toast(translate('Checksum file {name} written.', { name }));
}

async function verifyChecksums(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const e = p.current();
  const kind = e && !e.isDir && !e.up ? kindOfSumFile(e.name) : null;
  if (!e || !kind) {
    ctx.toast(translate('Put the cursor on a .md5 or .sfv file first.'), true);
    return;
  }
  const f = p.frame;
  const folder = [...f.path];
  const vfs = f.vfs as HashingVfs;
  const file = await vfs.read([...folder, e.name]);
  const text = new TextDecoder().decode(new Uint8Array(await file.arrayBuffer()));
  const entries = parseChecksumText(text, kind);
  if (!entries.length) {
    ctx.toast(translate('No checksums found in {name}.', { name: e.name }), true);
    return;
  }
  const report = await ctx.jobs.runOp(textKey('Verifying checksums'), (c) =>
    verifyEntries(entries, kind, {
      checksum: (parts, k) => checksumOf(vfs, [...folder, ...parts], k, () => c.cancelled()),
      cancelled: () => c.cancelled(),
      progress: (name, done, total) => c.progress({ file: name, done, total, bytesDone: 0, bytesTotal: 0 }),
      isCancel,
      errorText,
      invalidName: translate('Invalid name'),
    }),
  );
  const body = verifyText(report, { ok: translate('OK:'), different: translate('Different:'), missing: translate('Missing:'), none: translate('none') });
  await showMessage(translate('Checksums verified'), preText(body));
}

export function checksumActions(ctx: AppContext): Actions {
  return {
    hash: () => hashWindow(ctx),
    'files.hashes': () => hashColumn(ctx),
    'checksums.create': () => createChecksums(ctx),
    'checksums.verify': () => verifyChecksums(ctx),
  };
}
