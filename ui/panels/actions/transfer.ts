// F5, F6 and Shift+F5: copying and moving the marked items (else the one under the cursor)
// to the other panel or within the same folder, and the transfer speed limit.
import { askConfirm, askText, pickFromList, showMessage, validName } from '../../bridge/kit/dialog';
import { formatRate, formatSize } from '../../bridge/kit/format';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { readSetting, writeSetting } from '../../bridge/settings/settings';
import { copyItems, existingNames } from '../../jobs/copy_engine';
import { leafOf } from '../listrules';
import { expandVars } from './cmdline';
import type { Actions, AppContext } from './context';
import { rememberTransfer } from './undo';
import { vexCopyOut } from './archives';
import type { Location } from '../../jobs/copy_engine';

/** The rates the speed-limit picker offers, bytes per second (0: unlimited). */
export const SPEED_RATES = [0, 262_144, 524_288, 1_048_576, 2_097_152, 5_242_880, 10_485_760, 26_214_400, 104_857_600];

async function copyMove(ctx: AppContext, move: boolean, sameFolder = false): Promise<void> {
  const src = ctx.active;
  const dst = sameFolder ? src : ctx.other;
  const names = src.targets();
  if (!names.length) {
    ctx.toast(move ? translate('Nothing to move.') : translate('Nothing to copy.'), true);
    return;
  }
  const verb = move ? textKey('Move') : textKey('Copy');
  const loc = dst.describeLoc();
  let rename: string | undefined;
  if (names.length === 1) {
    const name = names[0]!;
    const leaf = leafOf(name);
    const key = sameFolder ? translate('same folder') : move ? 'F6' : 'F5';
    const typed = await askText(`${translate(verb)} (${key})`, translate('{verb} "{name}" to {loc} as:', { verb: translate(verb), name: leaf, loc }), leaf, {
      ok: translate(verb),
      select: 'base',
    });
    if (typed === null) return;
    const t = typed.trim();
    const complaint = validName(t);
    if (complaint) {
      await showMessage(translate(verb), [complaint]);
      return;
    }
    const full = sameFolder ? name.slice(0, name.length - leaf.length) + t : t;
    if (sameFolder && full === name) {
      await showMessage(translate(verb), [translate('Choose a different name.')]);
      return;
    }
    if (full !== (sameFolder ? name : leaf)) rename = full;
  } else {
    const yes = await askConfirm(
      translate('{verb} {n} items', { verb: translate(verb), n: names.length }),
      [translate('From: {loc}', { loc: src.describeLoc() }), translate('To: {loc}', { loc })],
      translate(verb),
    );
    if (!yes) return;
  }
  const from = { vfs: src.frame.vfs, path: [...src.frame.path] };
  const to = { vfs: dst.frame.vfs, path: [...dst.frame.path] };
  if (await vexCopyOut(ctx, move, from, names, to, rename)) return;
  src.tab.sel.clear();
  await runTransfer(ctx, move, from, names, to, rename);
}

// The top-level names the items get in the target folder.
function targetNames(from: Location, names: readonly string[], to: Location, move: boolean, rename?: string): string[] {
  if (names.length === 1 && rename !== undefined) return [rename];
  const flat = from.vfs['flatName'] as ((n: string) => string) | undefined;
  return names.map((n) => (flat && !(move && from.vfs === to.vfs) ? flat.call(from.vfs, n) : n));
}

// A queued background copy or move, recorded for undo when anything was done.
async function runTransfer(ctx: AppContext, move: boolean, from: Location, names: string[], to: Location, rename?: string): Promise<void> {
  const targets = targetNames(from, names, to, move, rename);
  const existed = await existingNames(to, targets);
  const { result } = await ctx.jobs.runBg(
    move ? textKey('Moving') : textKey('Copying'),
    (c) => copyItems(from, names, to, c, { move, ...(rename !== undefined ? { rename } : {}) }),
    true,
  );
  if (result.done > 0) rememberTransfer(ctx, move, from, to, names, targets, existed);
  await ctx.refreshBoth();
  await ctx.jobs.report(move ? textKey('Move') : textKey('Copy'), result);
}

const MAX_DESTS = 10;

async function displayOf(loc: Location): Promise<string> {
  if (loc.vfs.absPath) {
    try {
      return await loc.vfs.absPath(loc.path);
    } catch {
      // the label form below
    }
  }
  return `${loc.vfs.label}:/${loc.path.join('/')}`;
}

/** The remembered destinations after one more: first, without repeats, at most ten. */
export function rememberDest(list: readonly string[], dest: string): string[] {
  return [dest, ...list.filter((d) => d !== dest)].slice(0, MAX_DESTS);
}

// "Copy to..." and "Move to...": the other panel, a remembered destination or a typed one.
async function copyMoveTo(ctx: AppContext, move: boolean): Promise<void> {
  const src = ctx.active;
  const names = src.targets();
  if (!names.length) {
    ctx.toast(move ? translate('Nothing to move.') : translate('Nothing to copy.'), true);
    return;
  }
  const title = move ? translate('Move to...') : translate('Copy to...');
  const stored = readSetting<unknown>('copyDests', []);
  const dests = Array.isArray(stored) ? stored.filter((d): d is string => typeof d === 'string') : [];
  const OTHER = '\u0000other';
  const ANOTHER = '\u0000another';
  const unique = [...new Set(dests)];
  const pick = await pickFromList<string>(
    title,
    [
      { label: ctx.other.describeLoc(), hint: translate('the other panel'), value: OTHER },
      ...unique.map((d) => {
        const n = Math.max(1, dests.filter((x) => x === d).length);
        return { label: d, hint: n === 1 ? translate('{n} time', { n }) : translate('{n} times', { n }), value: d };
      }),
      { label: translate('Another folder...'), value: ANOTHER },
    ],
    { placeholder: translate('Type to filter...') },
  );
  if (pick === null) return;
  let to: Location;
  if (pick === OTHER) to = { vfs: ctx.other.frame.vfs, path: [...ctx.other.frame.path] };
  else {
    const typed = pick === ANOTHER ? await askText(title, translate('Folder (a drive letter, a path, or a hotlist entry):'), dests[0] ?? '') : pick;
    if (typed === null) return;
    const text = (await expandVars(ctx.page.backend, typed)).trim();
    if (!text) return;
    try {
      const frames = await ctx.resolveDir(text, src);
      const last = frames[frames.length - 1]!;
      to = { vfs: last.vfs, path: [...last.path] };
    } catch (e) {
      await showMessage(title, [e instanceof Error ? e.message : String(e)]);
      return;
    }
    writeSetting('copyDests', rememberDest(dests, await displayOf(to)));
  }
  src.tab.sel.clear();
  await runTransfer(ctx, move, { vfs: src.frame.vfs, path: [...src.frame.path] }, names, to);
}

function rateLabel(r: number): string {
  return r === 0 ? translate('Unlimited') : formatRate(r);
}

async function speedLimitSettings(ctx: AppContext): Promise<void> {
  const cur = ctx.jobs.limiter.rate;
  const pick = await pickFromList<number>(
    translate('Transfer speed limit'),
    SPEED_RATES.map((r) => ({ label: rateLabel(r), value: r })),
    { placeholder: translate('Type to filter...'), start: Math.max(0, SPEED_RATES.indexOf(cur)) },
  );
  if (pick === null) return;
  ctx.jobs.limiter.setRate(pick);
  writeSetting('speedLimit', pick);
  ctx.toast(pick === 0 ? translate('Transfer speed is unlimited.') : translate('Transfer speed limited to {rate}/s.', { rate: formatSize(pick) }));
}

export function transferActions(ctx: AppContext): Actions {
  const stored = Number(readSetting<unknown>('speedLimit', 0));
  ctx.jobs.limiter.setRate(Number.isFinite(stored) ? stored : 0);
  return {
    copy: () => copyMove(ctx, false),
    move: () => copyMove(ctx, true),
    copySame: () => copyMove(ctx, false, true),
    'copy.to': () => copyMoveTo(ctx, false),
    'move.to': () => copyMoveTo(ctx, true),
    'config.speed': () => speedLimitSettings(ctx),
  };
}
