// The outline every guide under guide/ keeps, whatever its language: a title, an opening
// paragraph and the main picture, then the same chapters with the same anchors in the same
// order, each picture in its chapter, and every picture a guide names present in the
// language's picture folder once that folder exists.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const CHAPTERS = [
  ['whats-new', []],
  ['screen', []],
  ['drives', ['drives']],
  ['select', []],
  ['copy', ['background', 'conflict']],
  ['view', ['viewer']],
  ['archives', ['pack']],
  ['search', ['rename']],
  ['command-line', []],
  ['workflow', []],
  ['menus', ['menu']],
  ['skins', ['skins', 'bright', 'black', 'matrix']],
  ['languages', ['language']],
  ['keys', ['help']],
  ['help', ['guide']],
  ['notes', []],
];
// Level-3 sections a chapter has: how many, and the anchors among them that must be given.
const SECTIONS = { copy: [2, []], view: [1, ['gallery']], search: [1, []] };

const HEADING = /^(#{1,4})\s+(.*?)(?:\s*\{#([A-Za-z0-9_-]+)\})?\s*$/;
const FIGURE = /^!\[(.*)\]\(([^\s()]+)\)$/;

/** The outline problems of one guide's text (an empty list when it keeps the outline). */
export function guideOutlineProblems(text) {
  const problems = [];
  const blocks = []; // {kind: 'h', level, anchor} | {kind: 'fig', name} | {kind: 'text'}
  let fence = false;
  let inPara = false;
  for (const raw of text.split(/\r\n|\r|\n/)) {
    const line = raw.trimEnd();
    if (line.startsWith('```')) {
      fence = !fence;
      inPara = false;
      continue;
    }
    if (fence) continue;
    if (!line.trim()) {
      inPara = false;
      continue;
    }
    const h = HEADING.exec(line);
    const f = FIGURE.exec(line.trim());
    if (h) blocks.push({ kind: 'h', level: h[1].length, anchor: h[3] ?? null, text: h[2] });
    else if (f) blocks.push({ kind: 'fig', name: f[2] });
    else if (!inPara) blocks.push({ kind: 'text' });
    inPara = !h && !f;
  }
  if (blocks[0]?.kind !== 'h' || blocks[0].level !== 1) problems.push('the guide does not start with a level-1 title');
  if (blocks[1]?.kind !== 'text') problems.push('no opening paragraph after the title');
  if (blocks[2]?.kind !== 'fig' || blocks[2].name !== 'main') problems.push('the picture "main" does not follow the opening paragraph');

  const chapters = [];
  let cur = null;
  for (const b of blocks.slice(3)) {
    if (b.kind === 'h' && b.level === 1) problems.push(`a second level-1 heading: ${b.text}`);
    if (b.kind === 'h' && b.level === 2) {
      cur = { anchor: b.anchor, text: b.text, figs: [], sections: [] };
      chapters.push(cur);
    } else if (!cur) {
      if (b.kind !== 'text') problems.push('something other than text between the main picture and the first chapter');
    } else if (b.kind === 'h' && b.level === 3) cur.sections.push(b.anchor);
    else if (b.kind === 'fig') cur.figs.push(b.name);
  }
  const got = chapters.map((c) => c.anchor ?? `(no anchor: ${c.text})`);
  const want = CHAPTERS.map(([a]) => a);
  if (got.join() !== want.join()) problems.push(`chapters ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
  for (const [anchor, pictures] of CHAPTERS) {
    const c = chapters.find((x) => x.anchor === anchor);
    if (!c) continue;
    if (c.figs.join() !== pictures.join()) problems.push(`chapter ${anchor}: pictures ${JSON.stringify(c.figs)}, expected ${JSON.stringify(pictures)}`);
    const [count, anchors] = SECTIONS[anchor] ?? [0, []];
    if (c.sections.length !== count) problems.push(`chapter ${anchor}: ${c.sections.length} level-3 sections, expected ${count}`);
    for (const a of anchors) if (!c.sections.includes(a)) problems.push(`chapter ${anchor}: no section with the anchor ${a}`);
  }
  return problems;
}

/** The picture names a guide shows. */
export function guidePictures(text) {
  return text
    .split(/\r\n|\r|\n/)
    .map((l) => FIGURE.exec(l.trim())?.[2])
    .filter((n) => n !== undefined);
}

/** Every guide of the page: its outline, and its pictures once its picture folder is there. */
export function checkGuides(root) {
  const problems = [];
  let checks = 0;
  const dir = join(root, 'guide');
  const files = existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith('.md')).sort() : [];
  checks++;
  if (!files.includes('en.md')) problems.push('guide/en.md is missing');
  for (const n of files) {
    checks++;
    const text = readFileSync(join(dir, n), 'utf8');
    for (const p of guideOutlineProblems(text)) problems.push(`guide/${n}: ${p}`);
    const img = join(root, 'assets/static/guide/img', n.replace(/\.md$/, ''));
    if (!existsSync(img)) continue;
    for (const name of guidePictures(text)) {
      checks++;
      if (!existsSync(join(img, `${name}.webp`))) problems.push(`guide/${n}: the picture ${name}.webp is not in ${img}`);
    }
  }
  return { checks, problems };
}
