#!/usr/bin/python3
# git_status against git status plus the configuration query, the sides taken in turns
# (one of each per round, 20 rounds after 3 warm-ups), so a drift of a busy machine falls on
# all alike; qvcall's own start (git_add of no names) is subtracted. Medians.
# Usage: taskset -c 4-7 /usr/bin/python3 bench/git_status_paired.py [BUILD_DIR]
import os, sys, subprocess, time, json, statistics, shutil
build = sys.argv[1] if len(sys.argv) > 1 else "build"; W = os.path.join(os.environ.get("BENCH_DIR", "/tmp"), "qv-bench-git-paired")
shutil.rmtree(W, ignore_errors=True); os.makedirs(W + '/home')
env = dict(os.environ, HOME=W + '/home', GIT_CONFIG_NOSYSTEM='1')
R = W + '/repo'; os.mkdir(R)
for d in range(600):
    f = os.path.join(R, 'dir%03d' % d); os.mkdir(f)
    for i in range(100):
        open(os.path.join(f, 'file%03d.txt' % i), 'w').write('line %d %d\n' % (d, i))
g = lambda *a: subprocess.run(['git', '-C', R, *a], env=env, check=True, capture_output=True)
subprocess.run(['git', 'config', '--global', 'user.name', 'B'], env=env); subprocess.run(['git', 'config', '--global', 'user.email', 'b@example.invalid'], env=env)
g('init', '-q', '-b', 'main'); g('add', '-A'); g('commit', '-q', '-m', 'f'); time.sleep(2); g('update-index', '-q', '--refresh')
for i in range(300):
    open(os.path.join(R, 'dir%03d' % (i * 2), 'file%03d.txt' % (i % 100)), 'a').write('changed\n')
    open(os.path.join(R, 'dir%03d' % (i * 2 + 1), 'new%03d.txt' % i), 'w').write('new\n')
time.sleep(2); g('status')
loc = json.dumps({'drive': 'C', 'path': [c for c in R.split('/') if c]})
add = json.dumps({'drive': 'C', 'path': [c for c in R.split('/') if c], 'names': []})
qv = os.path.abspath(build) + '/qvcall'
sides = {
  'git_status': [qv, 'git_status', loc],
  'git status': ['git', '-C', R, 'status', '--porcelain=v1', '-z', '--branch', '--untracked-files=normal'],
  'config query': ['git', '-C', R, 'config', '-z', '--show-scope', '--name-only', '--get-regexp', '^filter\\.'],
  'qvcall start': [qv, 'git_add', add],
}
times = {k: [] for k in sides}
for r in range(3):
    for k, c in sides.items(): subprocess.run(c, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for r in range(20):
    for k, c in sides.items():
        t0 = time.perf_counter(); subprocess.run(c, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL); times[k].append((time.perf_counter() - t0) * 1000)
m = {k: statistics.median(v) for k, v in times.items()}
for k, v in m.items(): print(f'{k}: median {v:.1f} ms')
print(f"ratio (git_status - qvcall start) / (git status + config query) = {(m['git_status'] - m['qvcall start']) / (m['git status'] + m['config query']):.2f}")
shutil.rmtree(W, ignore_errors=True)
