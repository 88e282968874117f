import { describe, expect, it } from 'vitest';
import en from '../../guide/en.md?raw';
import { guideOutlineProblems, guidePictures } from '../../dev/guide_outline.mjs';
import { renderGuide } from '../../tools/guide/render';

const PICTURES = ['background', 'black', 'bright', 'conflict', 'drives', 'guide', 'help', 'language', 'main', 'matrix', 'menu', 'pack', 'rename', 'skins', 'viewer'];

describe('the English guide', () => {
  it('keeps the outline and shows each of the 15 pictures once', () => {
    expect(guideOutlineProblems(en)).toEqual([]);
    expect([...guidePictures(en)].sort()).toEqual(PICTURES);
  });

  it('renders with the shared anchors, and its inner links all land on a heading', () => {
    const r = renderGuide(en, (n) => `./guide/img/en/${n}.webp`);
    const ids = new Set(r.headings.map((h) => h.id));
    for (const a of ['whats-new', 'keys', 'gallery', 'notes']) expect(ids).toContain(a);
    expect(ids.size).toBe(r.headings.length);
    for (const m of r.html.html.matchAll(/href="#([^"]*)"/g)) expect(ids).toContain(m[1]);
    // Nothing of the Markdown is left over as text.
    expect(r.html.html).not.toMatch(/\*\*|\]\(|^#|\{#/m);
  });
});

describe('the outline check', () => {
  const swap = (from: string, to: string) => en.replace(from, to);
  it.each([
    ['a chapter without its anchor', swap('## Archives {#archives}', '## Archives'), /chapters/],
    ['chapters out of order', swap('## Languages {#languages}', '## Languages {#skins2}'), /chapters/],
    ['a picture in the wrong chapter', swap('![Packing the marked files into an archive](pack)', '').replace('## Notes and limits {#notes}', '## Notes and limits {#notes}\n\n![x](pack)'), /chapter archives: pictures/],
    ['main not after the opening paragraph', en.replace(/^!\[The main window.*$/m, '').replace('{#screen}', '{#screen}\n\n![Main](main)'), /"main"/],
    ['the gallery anchor missing', swap('{#gallery}', ''), /anchor gallery/],
    ['a missing section', swap('### When a file already exists', 'When a file already exists'), /level-3 sections/],
  ])('finds %s', (_, text, problem) => {
    expect(guideOutlineProblems(text).join('\n')).toMatch(problem);
  });
});
