// A throwaway sshd on 127.0.0.1 with key login, for the page's server tests and benchmark.
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A fresh folder makes new host and client keys; `again` keeps the client key and the port
// and makes only a new host key (a reinstalled server, as far as a client can tell).
export async function startSshd(dir, again = null) {
  if (!again) {
    rmSync(dir, { recursive: true, force: true });
    mkdirSync(dir, { recursive: true });
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'client')]);
    writeFileSync(join(dir, 'authorized_keys'), readFileSync(join(dir, 'client.pub')));
  }
  mkdirSync('/run/sshd', { recursive: true });
  rmSync(join(dir, 'host'), { force: true });
  rmSync(join(dir, 'host.pub'), { force: true });
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', join(dir, 'host')]);
  const port = again ?? (await freePort());
  writeFileSync(
    join(dir, 'sshd_config'),
    [
      'ListenAddress 127.0.0.1',
      `Port ${port}`,
      `HostKey ${join(dir, 'host')}`,
      'PidFile none',
      `AuthorizedKeysFile ${join(dir, 'authorized_keys')}`,
      'StrictModes no',
      'UsePAM no',
      'PermitRootLogin yes',
      'PasswordAuthentication no',
      'KbdInteractiveAuthentication no',
      'Subsystem sftp internal-sftp',
      '',
    ].join('\n'),
  );
  const child = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(dir, 'sshd_config')], { stdio: ['ignore', 'ignore', 'pipe'] });
  await new Promise((resolve, reject) => {
    let log = '';
    const t = setTimeout(() => reject(new Error(`sshd did not start: ${log}`)), 10000);
    child.stderr.on('data', (d) => {
      log += d;
      if (log.includes('Server listening')) {
        clearTimeout(t);
        resolve();
      }
    });
    child.once('exit', (c) => reject(new Error(`sshd ended (${c}): ${log}`)));
  });
  const ended = new Promise((r) => child.once('exit', r));
  return {
    port,
    key: join(dir, 'client'),
    stop: async () => {
      child.kill('SIGTERM');
      await ended;
    },
  };
}

