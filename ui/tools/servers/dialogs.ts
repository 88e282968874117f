// The server list, the server form, the password form and the host-key questions.
import type { Backend } from '../../bridge/bridge';
import { askChoice, askConfirm, askForm, pickFromList, showMessage, type FormValues } from '../../bridge/kit/dialog';
import { makeElement } from '../../bridge/kit/dom';
import { translate } from '../../bridge/i18n/i18n';
import {
  DEFAULT_PORTS,
  displayAddress,
  isProto,
  newServerId,
  PROTOS,
  RemoteFs,
  removeServer,
  savedServers,
  saveServer,
  type HostKeyError,
  type Proto,
  type SavedServer,
} from '../../vfs/remote';
import { checkServerForm, fillsFromHost, parseServerAddress, serverHint, wantsParse, HOST_EXAMPLE, type ServerFormValues } from './rules';

export interface ServerChoice {
  remote: SavedServer;
  password?: string;
  savePassword: boolean;
}

const PROTO_LABELS: Readonly<Record<Proto, string>> = {
  sftp: 'SFTP (SSH)',
  ftps: 'FTPS (FTP + TLS)',
  ftp: 'FTP',
  davs: 'WebDAV (https)',
  dav: 'WebDAV (http)',
};

/** Plain FTP and WebDAV over http carry the password as it is typed. */
export function clearTextNote(proto: Proto): string | null {
  return proto === 'ftp' || proto === 'dav'
    ? translate('This protocol sends the password over the network unencrypted.')
    : null;
}

function newServer(): SavedServer {
  return { id: newServerId(), name: '', proto: 'sftp', host: '', user: '', path: '' };
}

function formValues(s: SavedServer): ServerFormValues {
  return {
    name: s.name,
    proto: s.proto,
    host: s.host,
    port: s.port ? String(s.port) : '',
    user: s.user,
    password: '',
    savePassword: false,
    path: s.path,
    keyFile: s.keyFile ?? '',
  };
}

function asFormValues(v: FormValues): ServerFormValues {
  const t = (k: string) => (typeof v[k] === 'string' ? (v[k] as string) : '');
  return {
    name: t('name'),
    proto: t('proto'),
    host: t('host'),
    port: t('port'),
    user: t('user'),
    password: t('password'),
    savePassword: v['savePassword'] === true,
    path: t('path'),
    keyFile: t('keyFile'),
  };
}

/** The server form; a refused value opens it again with everything as typed. */
export async function editServer(backend: Backend, existing?: SavedServer): Promise<ServerChoice | null> {
  const base = existing ?? newServer();
  const held = existing ? await RemoteFs.hasPassword(backend, existing) : false;
  let typed = formValues(base);
  let first = true;
  for (;;) {
    const startProto: Proto = isProto(typed.proto) ? typed.proto : 'sftp';
    const note = makeElement('div', { cls: 'muted clear-text-note', text: clearTextNote(startProto) ?? '' });
    note.hidden = clearTextNote(startProto) === null;
    const v = await askForm(
      existing ? translate('Edit server') : translate('New server connection'),
      translate("Passwords are never written in Quorvantile's settings."),
      [
        { name: 'name', label: translate('Name (shown in the list):'), type: 'text', value: typed.name },
        {
          name: 'proto',
          label: translate('Protocol:'),
          type: 'select',
          value: startProto,
          options: PROTOS.map((p) => ({ value: p, label: PROTO_LABELS[p] })),
        },
        {
          name: 'host',
          label: translate('Server (a name or address such as {example}, or a whole address such as sftp://user@{example}:2222/folder):', {
            example: HOST_EXAMPLE,
          }),
          type: 'text',
          value: typed.host,
        },
        { name: 'port', label: translate('Port (empty = usual one):'), type: 'text', value: typed.port },
        { name: 'user', label: translate('User name (empty for anonymous FTP):'), type: 'text', value: typed.user },
        {
          name: 'password',
          label: held ? translate('Password (empty = keep the saved one):') : translate('Password (or the passphrase of the key file):'),
          type: 'password',
          value: '',
        },
        {
          name: 'savePassword',
          label: translate('Save the password in the system credential store (Windows Credential Manager, Keychain)'),
          type: 'checkbox',
          value: first ? held : typed.savePassword,
        },
        { name: 'path', label: translate('Folder to open (empty = the home folder on the server):'), type: 'text', value: typed.path },
        {
          name: 'keyFile',
          label: translate('SFTP private key file (optional; ~/.ssh keys are tried by themselves):'),
          type: 'text',
          value: typed.keyFile,
        },
      ],
      {
        ok: translate('Save and connect'),
        extra: note,
        onChange: (vals, els) => {
          const proto = els['proto'] as HTMLSelectElement;
          const host = els['host'] as HTMLInputElement;
          const text = host.value;
          if (wantsParse(text)) {
            const p = parseServerAddress(text, proto.value as Proto);
            if (p && fillsFromHost(text, p)) {
              host.value = p.host;
              proto.value = p.proto;
              if (p.port !== undefined) (els['port'] as HTMLInputElement).value = String(p.port);
              if (p.user !== undefined) (els['user'] as HTMLInputElement).value = p.user;
              if (p.path !== undefined) (els['path'] as HTMLInputElement).value = p.path;
            }
          }
          const cur: Proto = isProto(proto.value) ? proto.value : 'sftp';
          (els['port'] as HTMLInputElement).placeholder = String(DEFAULT_PORTS[cur]);
          (els['keyFile'] as HTMLInputElement).disabled = cur !== 'sftp';
          const n = clearTextNote(cur);
          note.textContent = n ?? '';
          note.hidden = n === null;
          void vals;
        },
      },
    );
    if (!v) return null;
    first = false;
    const values = asFormValues(v);
    const password = values.password;
    values.password = '';
    const checked = checkServerForm(base.id, values);
    if ('title' in checked) {
      await showMessage(checked.title, checked.text);
      typed = values;
      continue;
    }
    if (!password && !values.savePassword && held) await RemoteFs.forgetPassword(backend, checked).catch(() => {});
    return { remote: checked, ...(password ? { password } : {}), savePassword: values.savePassword };
  }
}

type ListPick = { kind: 'choose'; id: string } | { kind: 'new' } | { kind: 'edit'; id: string } | { kind: 'remove'; id: string };

/** The server list: a saved server, a new or edited one with its typed password, or null. */
export async function pickServer(backend: Backend): Promise<ServerChoice | null> {
  let start = 0;
  for (;;) {
    const servers = savedServers();
    const NEW = '\u0000new';
    let action: ListPick | null = null;
    const picked = await pickFromList<string>(
      translate('Connect to a server (Ctrl+F)'),
      [
        ...servers.map((s) => ({ label: s.name || displayAddress(s), hint: serverHint(s), value: s.id })),
        { label: translate('New connection...'), hint: translate('SFTP, FTP, FTPS, WebDAV'), value: NEW },
      ],
      {
        start,
        placeholder: translate('Type to filter...'),
        help: translate('Enter connect   F4 edit   Insert new   Delete remove'),
        onKey: (e, h) => {
          const cur = h.current()?.value;
          if (e.key === 'F4' && cur && cur !== NEW) action = { kind: 'edit', id: cur };
          else if (e.key === 'Insert') action = { kind: 'new' };
          else if (e.key === 'Delete' && cur && cur !== NEW) action = { kind: 'remove', id: cur };
          else return false;
          h.close(null);
          return true;
        },
      },
    );
    if (picked !== null) action = picked === NEW ? { kind: 'new' } : { kind: 'choose', id: picked };
    const a = action as ListPick | null;
    if (!a) return null;
    const s = 'id' in a ? servers.find((x) => x.id === a.id) : undefined;
    start = Math.max(0, s ? servers.indexOf(s) : 0);
    if (a.kind === 'choose' && s) return { remote: s, savePassword: false };
    if (a.kind === 'remove' && s) {
      const name = s.name || displayAddress(s);
      if (
        await askConfirm(
          translate('Remove server'),
          translate('Remove "{name}" from the list? Its saved password is forgotten too.', { name }),
          translate('Remove'),
          true,
        )
      )
        await removeServer(backend, s);
      continue;
    }
    if (a.kind === 'new' || (a.kind === 'edit' && s)) {
      const c = await editServer(backend, a.kind === 'edit' ? s : undefined);
      if (!c) continue;
      saveServer(c.remote);
      return c;
    }
  }
}

/** The login question: the typed password and the box, or null. */
export async function askServerPassword(server: SavedServer, question: string): Promise<{ password: string; save: boolean } | null> {
  const note = clearTextNote(server.proto);
  const v = await askForm(
    displayAddress(server),
    question,
    [
      { name: 'password', label: server.keyFile ? translate('Passphrase of the key file:') : translate('Password:'), type: 'password', value: '' },
      { name: 'save', label: translate('Save the password in the system credential store'), type: 'checkbox', value: false },
    ],
    { ok: translate('Connect'), ...(note ? { extra: makeElement('div', { cls: 'muted', text: note }) } : {}) },
  );
  if (!v) return null;
  const password = typeof v['password'] === 'string' ? v['password'] : '';
  v['password'] = '';
  return { password, save: v['save'] === true };
}

/** Only the trust button answers yes; a changed key's default is Cancel. */
export async function askTrust(e: HostKeyError, host: string): Promise<boolean> {
  const fp = makeElement('p', {}, makeElement('code', { cls: 'fingerprint', text: e.fingerprint }));
  if (!e.changed) {
    const body = makeElement(
      'div',
      { cls: 'msg' },
      makeElement('p', { text: translate('First connection to {host}. Its identity (host key fingerprint) is:', { host }) }),
      fp,
      makeElement('p', {
        text: translate(
          'If your server administrator gave you a fingerprint, compare them. Quorvantile remembers this key and warns you if it ever changes.',
        ),
      }),
    );
    const v = await askChoice<string>(translate('New server'), body, [
      { label: translate('Trust and connect'), value: 'trust', primary: true, key: 't' },
      { label: translate('Cancel'), value: 'cancel' },
    ]);
    return v === 'trust';
  }
  const body = makeElement(
    'div',
    { cls: 'msg' },
    makeElement('p', { cls: 'danger-text', text: translate('WARNING: the identity of {host} has changed!', { host }) }),
    makeElement('p', { text: translate('New host key fingerprint:') }),
    fp,
    makeElement('p', {
      text: translate(
        'Someone could be intercepting the connection, or the server was reinstalled. Only continue if you know why the key changed.',
      ),
    }),
  );
  const v = await askChoice<string>(translate('Host key changed'), body, [
    { label: translate('Cancel'), value: 'cancel', primary: true },
    { label: translate('Trust the new key'), value: 'trust', danger: true },
  ]);
  return v === 'trust';
}
