// The page's own checks, beyond the type checker:
//  - outside text never becomes markup: innerHTML and its kin appear only in the one
//    helper that takes `Markup`, and hand-made markup only in the modules that draw
//    pictures from constants;
//  - every text the page shows goes through translate, and every translated literal is
//    a key of the English catalogue (assets/i18n/en.json); other catalogues have exactly
//    the same keys.
//  - once any other language exists, all 19 do: catalogues, guides and guide pictures
//    (dev/i18n_check.mjs).
// `node dev/lint.mjs --update-keys` adds missing keys to en.json and drops unused ones.
// Closes with a plain "N passed, N failed" line.
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import ts from 'typescript';
import { checkGuides } from './guide_outline.mjs';
import { checkTranslations } from './i18n_check.mjs';
import { REVIEW_FILE, catalogues, reviewText } from './i18n_review.mjs';

const ROOT = new URL('..', import.meta.url).pathname;
const SOURCE_DIRS = ['.', 'bridge', 'panels', 'vfs', 'jobs', 'tools', 'skins'];
const MARKUP_SINKS = new Set(['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'createContextualFragment', 'srcdoc', 'write', 'writeln']);
const SINK_ALLOWED = new Set(['bridge/kit/dom.ts']);
const CODE_MARKUP_ALLOWED = new Set(['bridge/kit/dom.ts', 'bridge/i18n/i18n.ts', 'panels/icons.ts', 'skins/scenes.ts']);
// The guide's Markdown renderer is the one module that turns outside text into markup.
const RENDERED_MARKUP_ALLOWED = new Set(['bridge/kit/dom.ts', 'tools/guide/render.ts']);
const DISPLAY_PROPS = new Set(['text', 'title', 'label', 'placeholder', 'hint', 'empty', 'help', 'aria-label', 'alt']);
const UNTRANSLATED_OK = new Set(['Quorvantile', 'i']);
// Fixed texts of the back end that the page shows through errorText.
const BACKEND_TEXTS = [
  'Not found',
  'Access denied',
  'Already exists',
  'The folder is not empty',
  'The drive is read-only',
  'The disk is full',
  'The file is in use by another program',
  'Refusing to delete a drive root',
  'Refusing to delete the root of the server',
  'Only http(s) links can be opened',
  'Bad drive',
  'Bad window label',
  'The connection was closed: connect again.',
];

const update = process.argv.includes('--update-keys');
const problems = [];
let checks = 0;

function sources() {
  const out = [];
  const walk = (dir) => {
    let names;
    try {
      names = readdirSync(dir);
    } catch {
      return;
    }
    for (const n of names) {
      const p = join(dir, n);
      if (statSync(p).isDirectory()) walk(p);
      else if (n.endsWith('.ts') && !n.endsWith('.d.ts')) out.push(p);
    }
  };
  for (const d of SOURCE_DIRS) {
    if (d !== '.') walk(join(ROOT, d));
    else for (const n of readdirSync(ROOT)) if (n.endsWith('.ts') && !n.endsWith('.d.ts') && statSync(join(ROOT, n)).isFile()) out.push(join(ROOT, n));
  }
  return out;
}

function literalText(node) {
  if (ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) return node.text;
  if (ts.isTemplateExpression(node)) return node.head.text + node.templateSpans.map((s) => s.literal.text).join('');
  return null;
}

const used = new Map(); // key -> first place
const plurals = new Map(); // "one\0many" -> [one, many]
const imports = new Map(); // module -> the modules it imports (relative, without extension)
for (const file of sources()) {
  const rel = relative(ROOT, file);
  if (rel.startsWith('dev/') || rel === 'vite.config.ts') continue;
  const text = readFileSync(file, 'utf8');
  const sf = ts.createSourceFile(file, text, ts.ScriptTarget.ES2022, true);
  const lines = text.split('\n');
  const where = (n) => {
    const { line } = sf.getLineAndCharacterOfPosition(n.getStart());
    return { at: `${rel}:${line + 1}`, allowed: /lint-allow-text/.test(lines[line] ?? '') };
  };
  const deps = [];
  for (const st of sf.statements) {
    if ((ts.isImportDeclaration(st) || ts.isExportDeclaration(st)) && st.moduleSpecifier && ts.isStringLiteral(st.moduleSpecifier)) {
      const spec = st.moduleSpecifier.text;
      if (spec.startsWith('.')) deps.push(relative(ROOT, join(dirname(file), spec)).replace(/\.ts$/, ''));
    }
  }
  imports.set(rel.replace(/\.ts$/, ''), deps);
  const visit = (n) => {
    // markup sinks
    if ((ts.isPropertyAccessExpression(n) && MARKUP_SINKS.has(n.name.text)) || (ts.isIdentifier(n) && n.text === 'DOMParser')) {
      const name = ts.isIdentifier(n) ? n.text : n.name.text;
      const isDocWrite = (name === 'write' || name === 'writeln') && ts.isPropertyAccessExpression(n) && n.expression.getText() === 'document';
      if ((name !== 'write' && name !== 'writeln') || isDocWrite) {
        checks++;
        if (!SINK_ALLOWED.has(rel)) problems.push(`${where(n).at}: ${name} outside bridge/kit/dom.ts (use makeElement text, or Markup)`);
      }
    }
    if (ts.isCallExpression(n) && ts.isIdentifier(n.expression)) {
      const fn = n.expression.text;
      if (fn === 'codeMarkup') {
        checks++;
        if (!CODE_MARKUP_ALLOWED.has(rel)) problems.push(`${where(n).at}: codeMarkup outside the picture modules`);
      }
      if (fn === 'renderedMarkup') {
        checks++;
        if (!RENDERED_MARKUP_ALLOWED.has(rel)) problems.push(`${where(n).at}: renderedMarkup outside the guide's renderer`);
      }
      if (fn === 'translate' || fn === 'translatePlural' || fn === 'textKey') {
        const args = fn === 'translatePlural' ? n.arguments.slice(0, 2) : n.arguments.slice(0, 1);
        if (fn === 'translatePlural' && args.length === 2 && args.every((a) => ts.isStringLiteral(a) || ts.isNoSubstitutionTemplateLiteral(a)))
          plurals.set(`${args[0].text}\0${args[1].text}`, [args[0].text, args[1].text]);
        for (const a of args) {
          if (ts.isStringLiteral(a) || ts.isNoSubstitutionTemplateLiteral(a)) {
            checks++;
            if (!used.has(a.text)) used.set(a.text, where(a).at);
          } else if (ts.isTemplateExpression(a)) {
            problems.push(`${where(a).at}: ${fn} of a template with values; pass params instead`);
          }
        }
      }
    }
    // display texts that skip translate
    let shown = null;
    if (ts.isPropertyAssignment(n)) {
      const name = ts.isIdentifier(n.name) || ts.isStringLiteral(n.name) ? n.name.text : null;
      if (name && DISPLAY_PROPS.has(name)) shown = n.initializer;
    }
    if (ts.isBinaryExpression(n) && n.operatorToken.kind === ts.SyntaxKind.EqualsToken && ts.isPropertyAccessExpression(n.left)) {
      if (['textContent', 'innerText', 'title', 'placeholder'].includes(n.left.name.text)) shown = n.right;
    }
    if (shown) {
      const t = literalText(shown);
      if (t !== null && /\p{L}/u.test(t) && !UNTRANSLATED_OK.has(t.trim())) {
        checks++;
        const w = where(shown);
        if (!w.allowed) problems.push(`${w.at}: shown text ${JSON.stringify(t)} does not go through translate`);
      }
    }
    ts.forEachChild(n, visit);
  };
  visit(sf);
}

// No import circles among the page's modules (type-only imports count too: a circle of
// types is the same tangle of knowledge).
{
  const state = new Map(); // module -> 1 visiting, 2 done
  const stack = [];
  const seen = new Set();
  const dfs = (m) => {
    state.set(m, 1);
    stack.push(m);
    for (const d of imports.get(m) ?? []) {
      if (!imports.has(d)) continue;
      if (state.get(d) === 1) {
        const circle = [...stack.slice(stack.indexOf(d)), d].join(' -> ');
        const key = [...stack.slice(stack.indexOf(d))].sort().join();
        if (!seen.has(key)) {
          seen.add(key);
          problems.push(`import circle: ${circle}`);
        }
      } else if (!state.has(d)) dfs(d);
    }
    stack.pop();
    state.set(m, 2);
  };
  for (const m of [...imports.keys()].sort()) {
    checks++;
    if (!state.has(m)) dfs(m);
  }
}

// The English catalogue: exactly the keys in use, plus the back end's fixed texts.
const enPath = join(ROOT, 'assets/i18n/en.json');
let en = [];
try {
  en = JSON.parse(readFileSync(enPath, 'utf8'));
} catch {
  en = [];
}
if (!Array.isArray(en)) en = [];
const wanted = new Set([...used.keys(), ...BACKEND_TEXTS]);
if (update) {
  en = [...wanted].sort();
  writeFileSync(enPath, JSON.stringify(en, null, 2) + '\n');
  console.log(`en.json: ${en.length} keys`);
}
const enSet = new Set(en);
for (const [k, at] of used) {
  checks++;
  if (!enSet.has(k)) problems.push(`${at}: ${JSON.stringify(k)} is not a key of assets/i18n/en.json (run with --update-keys)`);
}
for (const k of BACKEND_TEXTS) {
  checks++;
  if (!enSet.has(k)) problems.push(`en.json lacks the back-end text ${JSON.stringify(k)}`);
}
for (const k of en) {
  checks++;
  if (!wanted.has(k)) problems.push(`en.json key ${JSON.stringify(k)} is no longer used (run with --update-keys)`);
}
// The other languages' catalogues, guides and pictures.
{
  const t = checkTranslations(ROOT, { en, plurals: [...plurals.values()] });
  checks += t.checks;
  problems.push(...t.problems);
  checks++;
  let review = '';
  try {
    review = readFileSync(join(ROOT, REVIEW_FILE), 'utf8');
  } catch {
    // reported below
  }
  if (review !== reviewText([...plurals.values()], catalogues(ROOT))) problems.push(`${REVIEW_FILE} is not current: run node dev/i18n_review.mjs`);
}

// The guides keep one outline in every language.
{
  const g = checkGuides(ROOT);
  checks += g.checks;
  problems.push(...g.problems);
}

// The type checker, strict.
checks++;
const tsc = spawnSync(process.execPath, ['node_modules/typescript/bin/tsc', '--noEmit', '-p', 'tsconfig.json'], {
  cwd: ROOT,
  encoding: 'utf8',
});
if (tsc.status !== 0) problems.push(`type check failed:\n${tsc.stdout}${tsc.stderr}`);

for (const p of problems) console.log(p);
const failed = problems.length;
console.log(`${Math.max(0, checks - failed)} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
