// The comparing commands: Compare files, Compare folders (marks) and Synchronize folders.
import { errorText, isCancel } from '../../bridge/bridge';
import { showMessage, usesWindowsNames } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { formatSize } from '../../bridge/kit/format';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { readRecord } from '../../bridge/settings/settings';
import { copyItems } from '../../jobs/copy_engine';
import { removeItems } from '../../jobs/remove';
import type { Actions, AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import { REFUSE_LIMIT, compareFiles, type DiffOptions } from './diff';
import { openDiffWindow, preloadDiffFont } from './diff_window';
import { SYNC_DEFAULTS, compareFolders, type SyncWork } from './folders';
import { pickTwoFiles } from './pick';
import { openSyncDialog } from './sync_dialog';

const DIFF_DEFAULTS: DiffOptions = { ignoreCase: false, ignoreSpace: false };

function sideOf(p: Panel) {
  return {
    entries: p.tab.entries.filter((e) => !e.up),
    marked: p.tab.entries.filter((e) => !e.up && p.tab.sel.has(e.name)),
    current: p.current()?.up ? undefined : p.current(),
  };
}

async function compareTwoFiles(ctx: AppContext): Promise<void> {
  const active = ctx.active;
  const other = ctx.other;
  const pick = pickTwoFiles(sideOf(active), sideOf(other));
  if ('notice' in pick) {
    ctx.toast(translate(pick.notice), true);
    return;
  }
  // The left panel's file is always the first side.
  const activeIsLeft = ctx.panels[0] === active;
  const sides = pick.sameFolder
    ? [
        { panel: active, entry: pick.first },
        { panel: active, entry: pick.second },
      ]
    : activeIsLeft
      ? [
          { panel: active, entry: pick.first },
          { panel: other, entry: pick.second },
        ]
      : [
          { panel: other, entry: pick.second },
          { panel: active, entry: pick.first },
        ];
  for (const s of sides)
    if (s.entry.size > REFUSE_LIMIT) {
      ctx.toast(translate('"{name}" is too big to compare here ({size}).', { name: s.entry.name, size: formatSize(s.entry.size) }), true);
      return;
    }
  const labels: [string, string] = [sides[0]!.panel.pathOf(sides[0]!.entry.name), sides[1]!.panel.pathOf(sides[1]!.entry.name)];
  preloadDiffFont();
  let bytes: [Uint8Array, Uint8Array];
  try {
    bytes = await ctx.jobs.runOp(textKey('Reading'), async (c) => {
      c.progress({ file: sides[0]!.entry.name, done: 0, total: 2, bytesDone: 0, bytesTotal: 0 });
      const read = async (s: (typeof sides)[number]) => {
        // The comparison only reads the bytes, and at once: no copy of them is needed.
        const f = await s.panel.frame.vfs.read([...s.panel.frame.path, s.entry.name]);
        return f.bytes;
      };
      return Promise.all([read(sides[0]!), read(sides[1]!)]) as Promise<[Uint8Array, Uint8Array]>;
    });
  } catch (e) {
    if (!isCancel(e)) ctx.toast(errorText(e), true);
    return;
  }
  for (const [i, b] of bytes.entries())
    if (b.length > REFUSE_LIMIT) {
      ctx.toast(translate('"{name}" is too big to compare here ({size}).', { name: sides[i]!.entry.name, size: formatSize(b.length) }), true);
      return;
    }
  const o = readRecord('diffOptions', { ...DIFF_DEFAULTS });
  const out = compareFiles(bytes[0], bytes[1], labels, o);
  if (out.kind === 'message') {
    await showMessage(translate('Compare files'), makeElement('div', { cls: 'msg' }, ...out.lines.map((t) => makeElement('p', { text: t || '\u00a0' }))));
    return;
  }
  await openDiffWindow({ label: labels[0], text: out.left }, { label: labels[1], text: out.right }, out.diff, o);
}

async function compareDirs(ctx: AppContext): Promise<void> {
  const [lp, rp] = ctx.panels as [Panel, Panel];
  const left = { vfs: lp.frame.vfs, path: [...lp.frame.path] };
  const right = { vfs: rp.frame.vfs, path: [...rp.frame.path] };
  let rows;
  try {
    rows = await ctx.jobs.runOp(textKey('Comparing'), (c) => compareFolders(left, right, { ...SYNC_DEFAULTS, subdirs: false }, c, { windowsNames: usesWindowsNames() }));
  } catch (e) {
    if (!isCancel(e)) await showMessage(translate('Compare'), [errorText(e)]);
    return;
  }
  lp.tab.sel.clear();
  rp.tab.sel.clear();
  let l = 0;
  let r = 0;
  for (const row of rows) {
    if (row.left && (row.state === 'leftOnly' || row.state === 'leftNewer' || row.state === 'differ')) {
      lp.tab.sel.add(row.left.name);
      l++;
    }
    if (row.right && (row.state === 'rightOnly' || row.state === 'rightNewer' || row.state === 'differ')) {
      rp.tab.sel.add(row.right.name);
      r++;
    }
  }
  lp.draw();
  rp.draw();
  ctx.toast(
    l + r
      ? translate('Different or missing on the other side: {l} marked on the left, {r} on the right.', { l, r })
      : translate('The two folders are identical (sub-folders not compared).'),
  );
}

const WORK: SyncWork = {
  copy: (src, names, dst, control) => copyItems(src, names, dst, control),
  remove: (vfs, folder, names, control, o) => removeItems(vfs, folder, names, control, o),
};

async function syncDirs(ctx: AppContext): Promise<void> {
  const [lp, rp] = ctx.panels as [Panel, Panel];
  await openSyncDialog({
    left: { vfs: lp.frame.vfs, path: [...lp.frame.path] },
    right: { vfs: rp.frame.vfs, path: [...rp.frame.path] },
    leftLabel: lp.describeLoc(),
    rightLabel: rp.describeLoc(),
    runOp: (title, job) => ctx.jobs.runOp(title, job),
    refresh: () => ctx.refreshBoth(),
    work: WORK,
  });
}

export function compareActions(ctx: AppContext): Actions {
  return {
    'compare.files': () => compareTwoFiles(ctx),
    'compare.dirs': () => compareDirs(ctx),
    'sync.dirs': () => syncDirs(ctx),
  };
}
