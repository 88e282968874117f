import { afterEach, describe, expect, it } from 'vitest';
import { setSettingsStore, readSetting } from '../../bridge/settings/settings';
import { DriveFs } from '../../vfs/drive';
import { MemoryFs } from '../../vfs/memory';
import { displayAddress, HostKeyError, RemoteFs, removeServer, savedServers, saveServer, usableName, type SavedServer } from '../../vfs/remote';
import { checkServerForm, connectWithPrompts, fillsFromHost, MAX_ATTEMPTS, parseServerAddress, wantsParse, type ServerFormValues } from '../../tools/servers/rules';
import { fakeBackend, MemoryStore } from './fake';

afterEach(() => setSettingsStore(null));

describe('typed server addresses', () => {
  it.each([
    ['https://anna@files.example.org:8443/shared/docs', 'sftp', { proto: 'davs', host: 'files.example.org', user: 'anna', port: 8443, path: 'shared/docs' }],
    ['SFTP://h', 'ftp', { proto: 'sftp', host: 'h' }],
    ['webdav://h:8080', 'sftp', { proto: 'dav', host: 'h', port: 8080 }],
    ['dav://h', 'sftp', { proto: 'dav', host: 'h' }],
    ['webdavs://h', 'sftp', { proto: 'davs', host: 'h' }],
    ['http://h', 'sftp', { proto: 'dav', host: 'h' }],
    ['ftps://@h', 'sftp', { proto: 'ftps', host: 'h', user: '' }],
    ['bob%40corp@h/my%20folder', 'ftp', { proto: 'ftp', host: 'h', user: 'bob@corp', path: 'my folder' }],
    ['[2001:db8::1]:2222', 'sftp', { proto: 'sftp', host: '[2001:db8::1]', port: 2222 }],
    ['  host.lan  ', 'dav', { proto: 'dav', host: 'host.lan' }],
  ])('%s under %s', (text, cur, want) => expect(parseServerAddress(text, cur as 'sftp')).toEqual(want));

  it.each(['gopher://h', 'h:123456', 'a b', 'h:port', 'h:', '', 'h/%zz'])('refuses %j', (text) =>
    expect(parseServerAddress(text, 'sftp')).toBeNull(),
  );

  it('fills the form only for texts that say more than a host', () => {
    expect(wantsParse('[::1]:22')).toBe(false);
    expect(wantsParse('h:22')).toBe(true);
    expect(fillsFromHost('h:22', parseServerAddress('h:22', 'sftp'))).toBe(true);
    expect(fillsFromHost('sftp://h', parseServerAddress('sftp://h', 'ftp'))).toBe(true);
    expect(fillsFromHost('h', parseServerAddress('h', 'ftp'))).toBe(false);
  });
});

describe('display addresses', () => {
  it.each([
    [{ proto: 'dav', host: 'h', port: 80, user: '' }, 'http://h'],
    [{ proto: 'dav', host: 'h', port: 8080, user: '' }, 'http://h:8080'],
    [{ proto: 'davs', host: 'h', port: 443, user: 'u' }, 'https://u@h'],
    [{ proto: 'sftp', host: 'h', port: 2222, user: 'u' }, 'sftp://u@h:2222'],
    [{ proto: 'ftps', host: 'h', user: '' }, 'ftps://h'],
  ])('%j', (s, want) => expect(displayAddress(s as SavedServer)).toBe(want));
});

const form = (over: Partial<ServerFormValues>): ServerFormValues => ({
  name: '',
  proto: 'sftp',
  host: 'h',
  port: '',
  user: '',
  password: '',
  savePassword: false,
  path: '',
  keyFile: '',
  ...over,
});

describe('the server form', () => {
  it.each([
    [{ host: '' }, 'Server'],
    [{ host: 'a b' }, 'Server'],
    [{ host: 'a/b' }, 'Server'],
    [{ host: 'u@h' }, 'Server'],
    [{ host: 'h?x' }, 'Server'],
    [{ port: '0' }, 'Port'],
    [{ port: '70000' }, 'Port'],
    [{ port: '22x' }, 'Port'],
    [{ port: '-1' }, 'Port'],
  ])('refuses %j', (over, title) => {
    const r = checkServerForm('id', form(over));
    expect('title' in r && r.title).toBe(title);
  });

  it('names, trims and keeps only what belongs to the protocol', () => {
    expect(checkServerForm('id1', form({ host: ' h ', user: ' u ', port: ' 2222 ', keyFile: ' ~/.ssh/k ' }))).toEqual({
      id: 'id1',
      name: 'u@h',
      proto: 'sftp',
      host: 'h',
      user: 'u',
      path: '',
      port: 2222,
      keyFile: '~/.ssh/k',
    });
    const ftp = checkServerForm('id2', form({ proto: 'ftp', keyFile: 'k', name: ' mine ' }));
    expect(ftp).toEqual({ id: 'id2', name: 'mine', proto: 'ftp', host: 'h', user: '', path: '' });
    expect('port' in ftp).toBe(false);
  });
});

describe('the connection loop', () => {
  const server: SavedServer = { id: 'x', name: 'n', proto: 'sftp', host: 'h', user: 'u', path: '' };

  function script(outcomes: (Error | 'ok')[]) {
    const seen: { password: string | null; save: boolean; trust: string | null }[] = [];
    return {
      seen,
      attempt: async (o: { password: string | null; save: boolean; trust: string | null }) => {
        seen.push({ ...o });
        const next = outcomes.shift() ?? new Error('Wrong user name or password');
        if (next === 'ok') return 'connected';
        throw next;
      },
    };
  }

  it('trusts a new key, then logs in with the typed password', async () => {
    const s = script([new HostKeyError('SHA256:abc', false), new Error('Wrong user name or password'), 'ok']);
    const questions: string[] = [];
    const r = await connectWithPrompts(server, {}, s.attempt, {
      trust: async (e) => e.fingerprint === 'SHA256:abc' && !e.changed,
      password: async (_s, q) => (questions.push(q), { password: 'pw', save: true }),
    });
    expect(r).toBe('connected');
    expect(s.seen).toEqual([
      { password: null, save: false, trust: null },
      { password: null, save: false, trust: 'SHA256:abc' },
      { password: 'pw', save: true, trust: 'SHA256:abc' },
    ]);
    expect(questions).toEqual(['Log in to h.']);
  });

  it('asks again with the server text after a wrong password, and ends quietly on cancel', async () => {
    const s = script([new Error('Wrong user name or password'), new Error('Wrong user name or password')]);
    const questions: string[] = [];
    let n = 0;
    const r = await connectWithPrompts(server, { password: 'first' }, s.attempt, {
      trust: async () => true,
      password: async (_s, q) => (questions.push(q), ++n === 1 ? { password: 'second', save: false } : null),
    });
    expect(r).toBeNull();
    expect(questions).toEqual(['Wrong user name or password', 'Wrong user name or password']);
  });

  it('a refused key ends without an error; other errors pass on; eight attempts at most', async () => {
    expect(
      await connectWithPrompts(server, {}, script([new HostKeyError('f', true)]).attempt, {
        trust: async () => false,
        password: async () => null,
      }),
    ).toBeNull();
    await expect(
      connectWithPrompts(server, {}, script([new Error('Cannot connect to h: refused')]).attempt, {
        trust: async () => true,
        password: async () => null,
      }),
    ).rejects.toThrow('Cannot connect to h: refused');
    const s = script([]);
    expect(await connectWithPrompts(server, {}, s.attempt, { trust: async () => true, password: async () => ({ password: 'p', save: false }) })).toBeNull();
    expect(s.seen.length).toBe(MAX_ATTEMPTS);
  });

  it.each(['The server refused the key', 'Cannot read the key file: x', 'the key is password-protected', 'Bad passphrase'])(
    '%s asks for a password',
    async (text) => {
      let asked = false;
      await connectWithPrompts(server, {}, script([new Error(text), 'ok']).attempt, {
        trust: async () => true,
        password: async () => ((asked = true), { password: 'p', save: false }),
      });
      expect(asked).toBe(true);
    },
  );
});

describe('the server file system', () => {
  const spec = { proto: 'sftp' as const, host: 'h', user: 'u', path: '', port: null, keyFile: '' };

  it('sends empty ports and key files as null and turns host-key texts into HostKeyError', async () => {
    const t = fakeBackend((c) => {
      if (c.command !== 'remote_connect') return null;
      const a = c.args as { trust: string | null };
      if (!a.trust) return Promise.reject('HOSTKEY_CHANGED:SHA256:xyz');
      return { id: 7, home: ['home', 'u', '..', ''], warning: null };
    });
    const e = await RemoteFs.connect(t.backend, spec).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(HostKeyError);
    expect([(e as HostKeyError).fingerprint, (e as HostKeyError).changed]).toEqual(['SHA256:xyz', true]);
    const fs = await RemoteFs.connect(t.backend, spec, { password: 'pw', save: true, trust: 'SHA256:xyz' });
    expect(t.named('remote_connect')[1]!.args).toEqual({
      spec: { proto: 'sftp', host: 'h', port: null, user: 'u', path: '', keyFile: null },
      password: 'pw',
      save: true,
      trust: 'SHA256:xyz',
    });
    expect([fs.id, fs.label, fs.home]).toEqual(['remote:7:sftp://u@h', 'sftp://u@h', ['home', 'u']]);
  });

  it('passes a wrong password on as it is', async () => {
    const t = fakeBackend(() => Promise.reject('Wrong user name or password'));
    await expect(RemoteFs.connect(t.backend, spec)).rejects.toThrow(/^Wrong user name or password$/);
    expect(await RemoteFs.hasPassword(t.backend, spec)).toBe(false);
  });

  it('forces the root to a folder and drops names that cannot be files here', async () => {
    const t = fakeBackend((c) => {
      if (c.command === 'remote_stat') return { name: '', isDir: false, size: 0, mtime: 0 };
      if (c.command === 'remote_list')
        return ['ok', '', '.', '..', 'a/b', 'nul\u0000x'].map((name) => ({ name, isDir: false, size: 1, mtime: 0 }));
      return null;
    });
    const fs = new RemoteFs(3, spec, [], null, t.backend);
    expect((await fs.stat([]))?.isDir).toBe(true);
    expect((await fs.list(['x'])).map((e) => e.name)).toEqual(['ok']);
    expect(['ok', '', '.', '..', 'a/b'].map(usableName)).toEqual([true, false, false, false, false]);
  });

  it('transfers with a drive in one back-end command each way, and refuses other targets', async () => {
    const t = fakeBackend(() => null);
    const fs = new RemoteFs(3, spec, [], null, t.backend);
    expect(await fs.copyWithin(['r', 'f'], new DriveFs('D', t.backend), ['l', 'f'])).toBe(true);
    expect(t.named('remote_download')[0]!.args).toMatchObject({ id: 3, path: ['r', 'f'], drive: 'D', lpath: ['l', 'f'] });
    expect(await fs.copyWithin(['r', 'f'], new MemoryFs(), ['x'])).toBe(false);
    expect(await new DriveFs('C', t.backend).copyWithin(['a'], fs, ['up', 'a'])).toBe(true);
    expect(t.named('remote_upload')[0]!.args).toMatchObject({ drive: 'C', lpath: ['a'], id: 3, path: ['up', 'a'] });
    const ops = [...t.named('remote_download'), ...t.named('remote_upload')].map((c) => (c.args as { op: number }).op);
    expect(t.named('fs_op_done').map((c) => (c.args as { op: number }).op)).toEqual(ops);
  });
});

describe('saved servers', () => {
  it('replace in place, keep the order, never store a password, and forget it on removal', async () => {
    setSettingsStore(new MemoryStore());
    const t = fakeBackend(() => null);
    const a: SavedServer = { id: 'a', name: 'A', proto: 'sftp', host: 'ha', user: '', path: '' };
    const b: SavedServer = { id: 'b', name: 'B', proto: 'ftp', host: 'hb', user: 'u', path: '', port: 2121 };
    saveServer(a);
    saveServer(b);
    saveServer({ ...a, name: 'A2', password: 'secret' } as SavedServer);
    expect(savedServers().map((s) => s.name)).toEqual(['A2', 'B']);
    expect(JSON.stringify(readSetting('remotes', []))).not.toContain('secret');
    await removeServer(t.backend, b);
    expect(savedServers().map((s) => s.id)).toEqual(['a']);
    expect(t.named('remote_forget_password')[0]!.args).toEqual({ spec: { proto: 'ftp', host: 'hb', port: 2121, user: 'u', path: '' } });
  });
});
