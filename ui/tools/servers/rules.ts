// The rules of server connections without the DOM: typed addresses, the server form's
// checks, and the connection loop with its questions handed in.
import { translate } from '../../bridge/i18n/i18n';
import { displayAddress, HostKeyError, isProto, type Proto, type SavedServer } from '../../vfs/remote';

export interface ParsedAddress {
  proto: Proto;
  host: string;
  user?: string;
  port?: number;
  path?: string;
}

const SCHEME_PROTOS: Readonly<Record<string, Proto>> = {
  sftp: 'sftp',
  ftp: 'ftp',
  ftps: 'ftps',
  http: 'dav',
  dav: 'dav',
  webdav: 'dav',
  https: 'davs',
  davs: 'davs',
  webdavs: 'davs',
};

// [scheme "://"] [user "@"] host [":" port] ["/" path]; host a bracketed address or a run
// without ":", "/" and blanks; the user without "/" and blanks.
const ADDRESS = /^(?:([A-Za-z][A-Za-z0-9+.-]*):\/\/)?(?:([^/\s@]*)@)?(\[[^\]]*\]|[^:/\s]+)(?::(\d{1,5}))?(?:\/(.*))?$/s;

function decode(s: string): string | null {
  try {
    return decodeURIComponent(s);
  } catch {
    return null;
  }
}

export function parseServerAddress(text: string, current: Proto): ParsedAddress | null {
  const m = ADDRESS.exec(text.trim());
  if (!m) return null;
  const [, scheme, user, host, port, path] = m;
  let proto = current;
  if (scheme !== undefined) {
    const p = SCHEME_PROTOS[scheme.toLowerCase()];
    if (!p) return null;
    proto = p;
  }
  const out: ParsedAddress = { proto, host: host! };
  if (user !== undefined) {
    const u = decode(user);
    if (u === null) return null;
    out.user = u;
  }
  if (port !== undefined) out.port = Number(port);
  if (path !== undefined) {
    const p = decode(path);
    if (p === null) return null;
    out.path = p;
  }
  return out;
}

/** Whether the server field's text should fill the other fields as it is typed. */
export function fillsFromHost(text: string, parsed: ParsedAddress | null): boolean {
  if (!parsed) return false;
  return parsed.port !== undefined || parsed.user !== undefined || parsed.path !== undefined || text.includes('://');
}

export function wantsParse(text: string): boolean {
  return /[:/@]/.test(text) && !text.startsWith('[');
}

export interface ServerFormValues {
  name: string;
  proto: string;
  host: string;
  port: string;
  user: string;
  password: string;
  savePassword: boolean;
  path: string;
  keyFile: string;
}

export const HOST_EXAMPLE = 'files.example.com';

/**
 * The server the form describes, or the message that sends the user back to it (title and
 * text). The id is kept from the record being edited.
 */
export function checkServerForm(id: string, v: ServerFormValues): SavedServer | { title: string; text: string } {
  const host = v.host.trim();
  if (!host || /[\s/\\@?#]/.test(host))
    return {
      title: translate('Server'),
      text: translate('Type the name or the address of the server, for example {example}.', { example: HOST_EXAMPLE }),
    };
  const portText = v.port.trim();
  let port: number | undefined;
  if (portText) {
    const n = /^\d+$/.test(portText) ? Number(portText) : NaN;
    if (!Number.isInteger(n) || n < 1 || n > 65535) return { title: translate('Port'), text: translate('The port is a number from 1 to 65535.') };
    port = n;
  }
  const proto: Proto = isProto(v.proto) ? v.proto : 'sftp';
  const user = v.user.trim();
  const name = v.name.trim() || (user ? `${user}@${host}` : host);
  const s: SavedServer = { id, name, proto, host, user, path: v.path.trim() };
  if (port !== undefined) s.port = port;
  const key = v.keyFile.trim();
  if (proto === 'sftp' && key) s.keyFile = key;
  return s;
}

const PASSWORD_ERRORS = ['wrong user name or password', 'refused the key', 'cannot read the key file', 'password-protected', 'passphrase'];

export function asksPassword(text: string): boolean {
  const t = text.toLowerCase();
  return PASSWORD_ERRORS.some((p) => t.includes(p));
}

export const MAX_ATTEMPTS = 8;

export interface PromptAnswers {
  /** Trust the key? Only the trust button counts as yes. */
  trust(e: HostKeyError, host: string): Promise<boolean>;
  /** The password form: null for cancel. */
  password(server: SavedServer, question: string): Promise<{ password: string; save: boolean } | null>;
}

/**
 * Tries to connect up to 8 times, asking for trust in a new or changed host key and for a
 * password where the server's answer calls for one. Other failures are passed on; a refused
 * question or the last failed attempt answers null.
 */
export async function connectWithPrompts<T>(
  server: SavedServer,
  first: { password?: string | null; save?: boolean },
  attempt: (o: { password: string | null; save: boolean; trust: string | null }) => Promise<T>,
  ask: PromptAnswers,
): Promise<T | null> {
  let password = first.password ? first.password : null;
  let save = !!first.save;
  let trust: string | null = null;
  for (let i = 0; i < MAX_ATTEMPTS; i++) {
    try {
      return await attempt({ password, save, trust });
    } catch (e) {
      if (e instanceof HostKeyError) {
        if (!(await ask.trust(e, server.host))) return null;
        trust = e.fingerprint;
        continue;
      }
      const text = e instanceof Error ? e.message : String(e);
      if (!asksPassword(text)) throw e;
      const question = password === null ? translate('Log in to {host}.', { host: server.host }) : text;
      const answer = await ask.password(server, question);
      // the typed password lives only in this loop and the one call it is sent with
      password = null;
      if (!answer) return null;
      password = answer.password;
      save = answer.save;
    }
  }
  return null;
}

/** The list row's hint: the display address followed by the folder. */
export function serverHint(s: SavedServer): string {
  return displayAddress(s) + (s.path ? (s.path.startsWith('/') ? s.path : `/${s.path}`) : '');
}
