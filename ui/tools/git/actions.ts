// The commit dialog: tick the changed files of the repository, write a message, and the
// back end runs "git add" and "git commit" on the repository's top folder.
import { errorText } from '../../bridge/bridge';
import { openDialog, showMessage } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { textKey, translate, translatePlural } from '../../bridge/i18n/i18n';
import type { Path, Vfs } from '../../vfs/vfs';
import type { Actions, AppContext } from '../../panels/actions/context';
import { commitCount, commitRows, gitCodeColor, gitWordLabel, namesToAdd, repoTop, type CommitRow } from './logic';

type GitVfs = Vfs & {
  gitStatus?: (path: Path) => Promise<{ branch: string; entries: { name: string; status: string }[] } | null>;
  gitAdd?: (path: Path, names: string[]) => Promise<void>;
  gitCommit?: (path: Path, message: string) => Promise<void>;
};

const COMMIT = 'commit';

function commitDialog(branch: string, rows: CommitRow[]): Promise<{ ticked: Set<string>; message: string } | null> {
  const boxes = new Map<string, HTMLInputElement>();
  const list = makeElement('div', { cls: 'git-rows' });
  for (const r of rows) {
    const box = makeElement('input', { cls: 'chk', attrs: { type: 'checkbox' } });
    box.checked = true;
    if (r.locked) box.disabled = true;
    boxes.set(r.name, box);
    list.append(
      makeElement(
        'label',
        { cls: `git-row${r.locked ? ' locked' : ''}`, attrs: r.locked ? { title: translate('already staged: committed with the others') } : {} },
        box,
        makeElement('span', { cls: 'git-code', text: r.status, attrs: { style: `color:${gitCodeColor(r.status)}` } }),
        makeElement('span', { cls: 'git-name', text: r.name, attrs: { title: r.name } }),
        makeElement(
          'span',
          { cls: 'git-word' },
          gitWordLabel(r.status, translate),
          r.locked && makeElement('span', { cls: 'git-note', text: translate('already staged: committed with the others') }),
        ),
      ),
    );
  }
  const setAll = (on: boolean) => boxes.forEach((b) => (b.checked = b.disabled ? true : on));
  const message = makeElement('textarea', {
    cls: 'input git-msg',
    attrs: { rows: '4', placeholder: translate('Commit message...'), spellcheck: 'false' },
  });
  const body = makeElement(
    'div',
    { cls: 'form git-commit' },
    makeElement('p', { cls: 'intro', text: translate('Branch {branch}: tick the files to commit. Quorvantile runs git add and git commit only — never push, never amend.', { branch }) }),
    makeElement(
      'div',
      { cls: 'git-sel' },
      makeElement('button', { cls: 'btn', text: translate('Select all'), attrs: { type: 'button' }, on: { click: () => setAll(true) } }),
      makeElement('button', { cls: 'btn', text: translate('Select none'), attrs: { type: 'button' }, on: { click: () => setAll(false) } }),
    ),
    list,
    makeElement('label', { cls: 'lbl', text: translate('Commit message') }, message),
  );
  const p = openDialog<string>(translatePlural('Commit {n} file', 'Commit {n} files', rows.length), body, {
    cls: 'wide-ish',
    buttons: [
      { label: translate('Commit'), value: COMMIT, primary: true },
      { label: translate('Cancel'), value: null },
    ],
    focus: () => message,
  });
  return p.then((v) => {
    if (v !== COMMIT) return null;
    const ticked = new Set([...boxes].filter(([, b]) => b.checked).map(([n]) => n));
    return { ticked, message: message.value.trim() };
  });
}

async function gitCommit(ctx: AppContext): Promise<void> {
  const p = ctx.active;
  const vfs = p.tab.frames[0]!.vfs as GitVfs;
  if (typeof vfs.gitStatus !== 'function' || typeof vfs.gitAdd !== 'function' || typeof vfs.gitCommit !== 'function') {
    ctx.toast(translate('Git commits need the desktop app and a real drive.'), true);
    return;
  }
  if (p.tab.frames.length > 1) {
    ctx.toast(translate('Git commits work on real folders, not inside an archive.'), true);
    return;
  }
  const folder = [...p.tab.frames[0]!.path];
  let status: Awaited<ReturnType<NonNullable<GitVfs['gitStatus']>>>;
  try {
    status = await vfs.gitStatus(folder);
  } catch (e) {
    ctx.toast(errorText(e), true);
    return;
  }
  if (!status) {
    ctx.toast(translate('This folder is not inside a git repository.'), true);
    return;
  }
  if (!status.entries.length) {
    ctx.toast(translate('Nothing to commit: no changed or new files in this repository.'));
    return;
  }
  // The status names are relative to the repository's top, so add and commit run there.
  const top = (await repoTop(folder, async (path) => (await vfs.stat(path).catch(() => null)) !== null)) ?? folder;
  const rows = commitRows(status.entries);
  const answer = await commitDialog(status.branch, rows);
  if (!answer) return;
  if (!answer.message) {
    ctx.toast(translate('Write a commit message first.'), true);
    return;
  }
  const count = commitCount(rows, answer.ticked);
  if (!count) {
    ctx.toast(translate('Tick at least one file to commit.'), true);
    return;
  }
  const add = namesToAdd(rows, answer.ticked);
  try {
    await ctx.jobs.runOp(textKey('Committing'), async (c) => {
      c.progress({ file: translate('git add'), done: 0, total: 2, bytesDone: 0, bytesTotal: 0 });
      if (add.length) await vfs.gitAdd!(top, add);
      c.progress({ file: translate('git commit'), done: 1, total: 2, bytesDone: 0, bytesTotal: 0 });
      await vfs.gitCommit!(top, answer.message);
    });
  } catch (e) {
    await showMessage(translate('Commit failed'), [errorText(e)]);
    return;
  }
  await ctx.refreshBoth();
  ctx.toast(translatePlural('Committed {n} file to {branch}.', 'Committed {n} files to {branch}.', count, { branch: status.branch }));
}

export function gitCommitActions(ctx: AppContext): Actions {
  return { 'git.commit': () => gitCommit(ctx) };
}
