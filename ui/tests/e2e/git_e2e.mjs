// The git chip and row tints of a panel in a real repository, against the real back end
// (loopback bridge) and Debian's git.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function register({ test, newPage, booted, bridge, assert, SHOTS, home }) {
  const repo = join(home, 'repo');
  // Made when the test runs, so the earlier tests see the home folder as it was.
  function makeRepo() {
    const git = (...args) =>
      execFileSync('git', ['-C', repo, '-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], {
        env: { ...process.env, HOME: home, GIT_CONFIG_NOSYSTEM: '1' },
        stdio: ['ignore', 'pipe', 'pipe'],
      });
    mkdirSync(join(repo, 'src'), { recursive: true });
    mkdirSync(join(repo, 'build'), { recursive: true });
    for (const f of ['README', 'mod.txt', 'staged.txt', 'src/a.c']) writeFileSync(join(repo, f), `first ${f}\n`);
    writeFileSync(join(repo, '.gitignore'), 'build/\n');
    git('init', '-q', '-b', 'main');
    git('add', '-A');
    git('commit', '-q', '-m', 'first');
    for (const f of ['mod.txt', 'staged.txt', 'src/a.c']) writeFileSync(join(repo, f), 'changed\n');
    git('add', '--', 'staged.txt');
    writeFileSync(join(repo, 'new.txt'), 'new\n');
    writeFileSync(join(repo, 'build', 'out.o'), 'o');
  }

  test('git against the real back end: the branch chip and the tinted rows of a repository', async () => {
    makeRepo();
    const { context, page, errors } = await newPage({ desktop: true });
    await page.goto(bridge.base + '/index.html');
    await booted(page);
    await page.waitForSelector('.panel.left .row[data-i]');
    assert(await page.locator('.panel.left .git-chip').isHidden(), 'the home folder is no repository: no chip');
    const names = await page.evaluate(() => [...document.querySelectorAll('.panel.left .rows .row')].map((r) => r.dataset.name));
    const at = names.indexOf('repo');
    assert(at > 0, `the home folder lists repo (${names})`);
    for (let i = 0; i < at; i++) await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/repo'));
    await page.waitForFunction(() => !document.querySelector('.panel.left .git-chip').hidden, null, { timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('.panel.left .row[data-name="mod.txt"] .git-badge'), null, { timeout: 10000 });
    const chip = await page.evaluate(() => {
      const c = document.querySelector('.panel.left .git-chip');
      return [c.textContent, c.title];
    });
    assert(JSON.stringify(chip) === '["main  ·  3+1","3 changed, 1 untracked"]', `chip ${JSON.stringify(chip)}`);
    const rows = await page.evaluate(() =>
      Object.fromEntries(
        [...document.querySelectorAll('.panel.left .rows .row')].map((r) => [
          r.dataset.name,
          {
            git: r.classList.contains('git'),
            tint: r.style.getPropertyValue('--git-tint'),
            badge: [...(r.querySelector('.git-badge')?.classList ?? [])].find((c) => c.startsWith('git-') && c !== 'git-badge') ?? null,
          },
        ]),
      ),
    );
    const want = {
      src: { git: true, tint: '#f2a13c', badge: 'git-modified' },
      'mod.txt': { git: true, tint: '#f2a13c', badge: 'git-modified' },
      'staged.txt': { git: true, tint: '#f2a13c', badge: 'git-staged' },
      'new.txt': { git: true, tint: '#46a758', badge: 'git-untracked' },
      README: { git: false, tint: '', badge: 'git-clean' },
      build: { git: false, tint: '#3fb8a6', badge: 'git-ignored' },
    };
    for (const [name, w] of Object.entries(want))
      assert(JSON.stringify(rows[name]) === JSON.stringify(w), `${name}: ${JSON.stringify(rows[name])}, expected ${JSON.stringify(w)}`);
    await page.screenshot({ path: join(SHOTS, 'git-real-repo.png') });
    // Back in the home folder the chip goes again.
    await page.keyboard.press('Backspace');
    await page.waitForFunction(() => !document.querySelector('.panel.left .panel-path')?.textContent.endsWith('/repo'));
    await page.waitForFunction(() => document.querySelector('.panel.left .git-chip').hidden, null, { timeout: 10000 });
    assert(errors.length === 0, `page errors: ${errors.join('; ')}`);
    await context.close();
  });
}
