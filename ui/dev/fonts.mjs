// Writes skins/fonts.css from the installed font packages: the @font-face rules of exactly
// the families, weights and subsets below (the build then ships only those files), and
// copies each package's licence text to assets/static/licenses/fonts/. Run it in ui/ after
// changing a font package or this table: `node dev/fonts.mjs`.
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const ROOT = new URL('..', import.meta.url).pathname;
const L = ['latin', 'latin-ext'];
const C = ['cyrillic', 'cyrillic-ext'];
const G = ['greek', 'greek-ext'];

// [package, weights (static) or null (variable), subsets]
const FONTS = [
  ['@fontsource/inter', [300, 400, 500, 600], [...L, 'cyrillic']],
  ['@fontsource/jetbrains-mono', [400, 500], ['latin']],
  ['@fontsource-variable/ibm-plex-sans', null, [...L, ...C, 'greek', 'vietnamese']],
  ['@fontsource-variable/source-sans-3', null, [...L, ...C, ...G, 'vietnamese']],
  ['@fontsource-variable/nunito-sans', null, [...L, ...C, 'vietnamese']],
  ['@fontsource-variable/nunito', null, [...L, ...C, 'vietnamese']],
  ['@fontsource/fira-sans', [400, 600], [...L, ...C, ...G, 'vietnamese']],
  ['@fontsource-variable/roboto-slab', null, [...L, ...C, 'greek', 'vietnamese']],
  ['@fontsource-variable/exo-2', null, [...L, ...C, 'vietnamese']],
  ['@fontsource-variable/montserrat', null, [...L, ...C, 'vietnamese']],
  ['@fontsource-variable/libre-franklin', null, [...L, ...C, 'vietnamese']],
  ['@fontsource/alegreya-sans', [400, 500, 700], [...L, ...C, ...G, 'vietnamese']],
  ['@fontsource/poppins', [400, 600], [...L, 'devanagari']],
  ['@fontsource-variable/work-sans', null, [...L, 'vietnamese']],
  ['@fontsource-variable/saira', null, [...L, 'vietnamese']],
  ['@fontsource-variable/lexend', null, [...L, 'vietnamese']],
  ['@fontsource-variable/fredoka', null, [...L, 'hebrew']],
  ['@fontsource-variable/cabin', null, [...L, 'vietnamese']],
  ['@fontsource-variable/manrope', null, [...L, 'cyrillic', 'greek', 'vietnamese']],
  ['@fontsource/barlow', [400, 600], [...L, 'vietnamese']],
  ['@fontsource-variable/dm-sans', null, L],
  ['@fontsource-variable/baloo-2', null, [...L, 'devanagari', 'vietnamese']],
  ['@fontsource-variable/rubik', null, [...L, ...C, 'hebrew']],
  ['@fontsource-variable/merriweather-sans', null, [...L, 'vietnamese']],
  ['@fontsource-variable/quicksand', null, [...L, 'vietnamese']],
  ['@fontsource-variable/signika', null, [...L, 'vietnamese']],
  ['@fontsource-variable/space-grotesk', null, [...L, 'vietnamese']],
  ['@fontsource/titillium-web', [400, 600], L],
  ['@fontsource-variable/jost', null, [...L, 'cyrillic']],
  ['@fontsource-variable/figtree', null, L],
  ['@fontsource-variable/outfit', null, L],
  ['@fontsource/comic-neue', [400, 700], ['latin']],
  ['@fontsource/atkinson-hyperlegible', [400, 700], L],
  ['@fontsource/ibm-plex-mono', [400, 600], [...L, ...C, 'vietnamese']],
  ['@fontsource/share-tech-mono', [400], ['latin']],
  ['@fontsource/ubuntu-mono', [400, 700], [...L, ...C, ...G]],
  ['@fontsource/vt323', [400], [...L, 'vietnamese']],
  ['@fontsource/press-start-2p', [400], [...L, ...C, 'greek']],
  ['@fontsource/rye', [400], L],
  ['@fontsource/nosifer', [400], L],
  ['@fontsource/creepster', [400], ['latin']],
  ['@fontsource/mountains-of-christmas', [700], ['latin']],
  ['@fontsource-variable/orbitron', null, ['latin']],
  ['@fontsource-variable/playfair-display', null, [...L, 'cyrillic', 'vietnamese']],
];

// The @font-face blocks of a package's CSS text, by their "/* name */" comment.
function blocks(css) {
  const out = new Map();
  for (const m of css.matchAll(/\/\* ([a-z0-9-]+) \*\/\s*(@font-face \{[^}]*\})/g)) out.set(m[1], m[2]);
  return out;
}

const rules = [];
const problems = [];
mkdirSync(join(ROOT, 'assets/static/licenses/fonts'), { recursive: true });
for (const [pkg, weights, subsets] of FONTS) {
  const dir = join(ROOT, 'node_modules', pkg);
  const base = pkg.split('/')[1];
  const rel = `../node_modules/${pkg}/files/`;
  const wanted = [];
  if (weights === null) {
    const all = blocks(readFileSync(join(dir, 'wght.css'), 'utf8'));
    for (const s of subsets) wanted.push([`${base}-${s}-wght-normal`, all]);
  } else {
    // A weight's own file holds every subset with its unicode-range; the per-subset files
    // leave the range out, and a face without one stands for every character: the web view
    // then loads all subsets of a family for any text, and lays text out with the stack's
    // fallback fonts (a system font look-up each) until the last of them has come.
    for (const w of weights) {
      const file = join(dir, `${w}.css`);
      if (!existsSync(file)) {
        problems.push(`${pkg}: no ${w}.css`);
        continue;
      }
      const all = blocks(readFileSync(file, 'utf8'));
      for (const s of subsets) wanted.push([`${base}-${s}-${w}-normal`, all]);
    }
  }
  for (const [name, all] of wanted) {
    const rule = all.get(name);
    if (!rule) {
      problems.push(`${pkg}: no rule ${name}`);
      continue;
    }
    if (!/font-display: swap/.test(rule)) problems.push(`${name}: not font-display swap`);
    if (!/unicode-range:/.test(rule)) problems.push(`${name}: no unicode-range`);
    rules.push(`/* ${name} */\n${rule.replaceAll('url(./files/', `url(${rel}`)}`);
  }
  copyFileSync(join(dir, 'LICENSE'), join(ROOT, 'assets/static/licenses/fonts', `${base}.txt`));
}
if (problems.length) {
  console.error(problems.join('\n'));
  process.exit(1);
}
const head = '/* Generated by dev/fonts.mjs from the font packages: the skins\' web fonts, by script subset. */\n';
writeFileSync(join(ROOT, 'skins/fonts.css'), head + rules.join('\n\n') + '\n');
console.log(`${rules.length} font faces from ${FONTS.length} families`);
