// Server connections (Ctrl+F, the drive picker's server rows, disconnecting) and, in a
// browser, uploading files from the computer into the active panel.
import { errorText, isCancel, isDesktop } from '../../bridge/bridge';
import { askChoice, showMessage } from '../../bridge/kit/dialog';
import { textKey, translate } from '../../bridge/i18n/i18n';
import { importFiles, type ImportItem } from '../../jobs/import';
import { askServerPassword, askTrust, pickServer, type ServerChoice } from '../../tools/servers/dialogs';
import { connectWithPrompts } from '../../tools/servers/rules';
import { fileObject } from '../../vfs/vfs';
import { isRemote, RemoteFs } from '../../vfs/remote';
import type { Panel } from '../panel';
import type { Actions, AppContext } from './context';

/** The whole connection flow: the list (unless a choice is given), the questions, the panel. */
export async function connectServer(ctx: AppContext, choice?: ServerChoice | null, panel: Panel = ctx.active): Promise<void> {
  if (!isDesktop()) {
    ctx.toast(translate('Network drives (SFTP, FTP, WebDAV) need the desktop app.'), true);
    return;
  }
  try {
    const c = choice ?? (await pickServer(ctx.page.backend));
    if (!c) return;
    const vfs = await connectWithPrompts(
      c.remote,
      { password: c.password ?? null, save: c.savePassword },
      (o) => ctx.jobs.runOp(textKey('Connecting'), () => RemoteFs.connect(ctx.page.backend, c.remote, o)),
      { trust: askTrust, password: askServerPassword },
    );
    c.password = '';
    if (!vfs) return;
    ctx.activate(panel);
    await ctx.goFrames(panel, [{ vfs, path: [...vfs.home], title: '' }]);
    if (vfs.warning) ctx.toast(vfs.warning, true);
    else ctx.toast(translate('Connected to {server}.', { server: vfs.label }));
  } catch (e) {
    if (isCancel(e)) return;
    await showMessage(translate('Cannot connect'), errorText(e));
  }
}

export async function disconnectServer(ctx: AppContext): Promise<void> {
  const vfs = ctx.active.tab.frames[0]?.vfs;
  if (!isRemote(vfs)) {
    ctx.toast(translate('This panel is not on a server.'));
    return;
  }
  const home = ctx.page.mounts.homeLocation();
  const homeVfs = home ? ctx.page.mounts.resolve(home.mountId) : null;
  for (const p of ctx.panels) {
    if (p.tab.frames[0]?.vfs !== vfs) continue;
    if (homeVfs && home) await ctx.goFrames(p, [{ vfs: homeVfs, path: [...home.path], title: '' }]).catch(() => p.draw());
  }
  await vfs.close();
  ctx.toast(translate('Disconnected from {server}.', { server: vfs.label }));
}

// The browser's file chooser for several files or a whole folder; nothing when cancelled.
function chooseFiles(folder: boolean): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.multiple = true;
    if (folder) input.webkitdirectory = true;
    input.addEventListener('change', () => resolve([...(input.files ?? [])]));
    input.addEventListener('cancel', () => resolve([]));
    input.click();
  });
}

async function upload(ctx: AppContext): Promise<void> {
  const panel = ctx.active;
  const how = await askChoice<string>(
    translate('Upload from your computer'),
    translate('Add files into {loc}', { loc: panel.describeLoc() }),
    [
      { label: translate('Files'), value: 'files', primary: true, key: 'f' },
      { label: translate('Folder'), value: 'folder', key: 'o' },
      { label: translate('Cancel'), value: 'cancel' },
    ],
  );
  if (how !== 'files' && how !== 'folder') return;
  const files = await chooseFiles(how === 'folder');
  if (!files.length) return;
  const items: ImportItem[] = await Promise.all(
    files.map(async (f) => ({
      rel: f.webkitRelativePath || f.name,
      file: fileObject(f.name, new Uint8Array(await f.arrayBuffer()), f.lastModified),
    })),
  );
  const at = { vfs: panel.frame.vfs, path: [...panel.frame.path] };
  const { result } = await ctx.jobs.runBg(textKey('Importing'), (c) => importFiles(at.vfs, at.path, items, c));
  await ctx.refreshBoth();
  await ctx.jobs.report(textKey('Imported'), result);
}

export function serverActions(ctx: AppContext): Actions {
  const out: Actions = {
    'net.connect': () => connectServer(ctx),
    'net.disconnect': () => disconnectServer(ctx),
  };
  if (!isDesktop()) out['upload'] = () => upload(ctx).catch((e: unknown) => ctx.toast(errorText(e), true));
  return out;
}
