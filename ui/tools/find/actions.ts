// Find files (Alt+F7) and instant search (Alt+Shift+F7) for a window: the roots and services
// the dialog is handed, showing a hit, feeding results to the panel, and the instant picker.
import { errorText, isCancel } from '../../bridge/bridge';
import { pickFromList, type PickItem } from '../../bridge/kit/dialog';
import { formatCount } from '../../bridge/kit/format';
import { translate } from '../../bridge/i18n/i18n';
import type { Path, Vfs } from '../../vfs/vfs';
import type { Actions, AppContext } from '../../panels/actions/context';
import type { Panel } from '../../panels/panel';
import { dosPath } from '../../panels/commandline';
import { openFindDialog } from './dialog';
import type { FindHit, FindRoot } from './engine';
import { INDEX_PAUSE_MS, InstantPacer, WALK_PAUSE_MS, instantRun, type InstantHit, type InstantResult, type InstantState } from './instant';
import { FindResults, STATUS_SEP } from './results';

/** Goes to a folder of a location with the cursor on a name: inside the panel's stack when the location is one of its frames. */
async function goTo(p: Panel, vfs: Vfs, folder: Path, name: string): Promise<void> {
  const at = p.tab.frames.findIndex((f) => f.vfs === vfs);
  await p.navigate((fr) => {
    if (at < 0) return [{ vfs, path: [...folder], title: '' }];
    const kept = fr.slice(0, at + 1);
    kept[at]!.path = [...folder];
    return kept;
  }, name);
}

/** The engine of the computer's search index for a panel, or null where it cannot serve. */
export async function indexFor(p: Panel): Promise<string | null> {
  if (p.inArchive) return null;
  const v = p.frame.vfs as Vfs & { indexEngine?: () => Promise<string | null> };
  if (typeof v.indexEngine !== 'function' || typeof v['indexSearch'] !== 'function') return null;
  return v.indexEngine().catch(() => null);
}

async function search(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const { vfs, path } = p.frame;
  const home: FindRoot = { vfs, path: [...path], label: p.describeLoc() };
  await openFindDialog({
    home,
    linePath: dosPath(p.tab.frames, ctx.page.mounts),
    resolve: async (item) => {
      const frames = await ctx.resolveDir(item, p);
      const last = frames[frames.length - 1]!;
      return { vfs: last.vfs, path: [...last.path] };
    },
    drives: () => ctx.page.mounts.list().map((m) => ({ label: `${m.letter}:`, hint: m.label })),
    marked: () => {
      const keys = new Set<string>();
      const folders: { vfs: Vfs; path: Path; name: string }[] = [];
      for (const e of p.tab.entries) {
        if (e.up || !p.tab.sel.has(e.name)) continue;
        keys.add(`${vfs.id}|${[...path, e.name].join('/')}`);
        if (e.isDir) folders.push({ vfs, path: [...path, e.name], name: e.name });
      }
      return { keys, folders };
    },
    absPath: async (root) => {
      const f = root.vfs.absPath;
      return root.vfs.native && typeof f === 'function' ? f.call(root.vfs, root.path) : null;
    },
    showHit: async (roots, hit) => {
      ctx.activate(p);
      await goTo(p, roots[hit.root]!.vfs, hit.path.slice(0, -1), hit.name);
    },
    feed: async (roots, hits) => {
      ctx.activate(p);
      const results = new FindResults(roots, hits);
      await p.navigate((fr) => [...fr, { vfs: results, path: [], title: translate('Find') }], results.entries[0]?.name);
      // The count in digit groups, which translatePlural would replace with the bare number.
      const n = formatCount(hits.length);
      ctx.toast(hits.length === 1 ? translate('{n} result put in the panel', { n }) : translate('{n} results put in the panel', { n }));
    },
    help: () => void ctx.exec('guide'),
  });
}

function instantHelp(r: InstantResult, ms: number): string {
  const n = formatCount(r.hits.length);
  const parts = [r.hits.length === 1 ? translate('{n} result in {ms} ms', { n, ms: String(ms) }) : translate('{n} results in {ms} ms', { n, ms: String(ms) })];
  if (r.engine) parts.push(translate('from {engine}', { engine: r.engine }));
  if (r.truncated) parts.push(translate('more exist: narrow the search'));
  return parts.join(STATUS_SEP);
}

async function instantSearch(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const { vfs, path } = p.frame;
  const engine = await indexFor(p);
  const state: InstantState = { vfs, path: [...path], engine, cancelled: () => false };
  const idle = () => (state.engine ? translate('Results come from {engine} as you type.', { engine: state.engine }) : translate('Results come as you type (the folders are scanned).'));
  let handle: { setHelp(t: string): void; setItems(items: PickItem<InstantHit>[], keep?: boolean): void } | null = null;
  let started = 0;
  const pacer = new InstantPacer(
    { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    () => (state.engine ? INDEX_PAUSE_MS : WALK_PAUSE_MS),
    (typed, cancelled) => {
      started = performance.now();
      const walking = () => {
        state.engine = null;
        handle?.setHelp(translate('Searching the folders...'));
      };
      return instantRun(typed, { ...state, cancelled, walking });
    },
    (answer) => {
      if (!handle) return;
      if (!answer.ok) {
        if (!isCancel(answer.error)) handle.setHelp(errorText(answer.error));
        return;
      }
      const r = answer.value as InstantResult | null;
      if (!r) {
        handle.setItems([], false);
        handle.setHelp(idle());
        return;
      }
      handle.setItems(
        r.hits.map((h) => ({ label: h.isDir ? `${h.name}/` : h.name, hint: h.folder, value: h })),
        false,
      );
      handle.setHelp(instantHelp(r, Math.round(performance.now() - started)));
    },
  );
  try {
    const hit = await pickFromList<InstantHit>(translate('Instant search in {loc}', { loc: p.describeLoc() }), [], {
      placeholder: translate('Part of a name (several words: all of them), or *.jpg; *.png'),
      empty: translate('Nothing found yet.'),
      help: idle(),
      onInput: (text, h) => {
        handle = h;
        pacer.input(text);
      },
    });
    pacer.close();
    handle = null;
    if (hit) await goTo(p, vfs, hit.path.slice(0, -1), hit.name);
  } finally {
    pacer.close();
  }
}

export function findActions(ctx: AppContext): Actions {
  return {
    search: () => search(ctx),
    'search.instant': () => instantSearch(ctx),
  };
}

export type { FindHit };
