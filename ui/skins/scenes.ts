// The skins' background pictures, drawn as vector text when the page loads: fixed shapes
// and seeded generators, so every run on every machine paints the same picture and the
// page carries no picture files for them. Nothing here comes from outside the page.

export const SCENE_W = 1200;
export const SCENE_H = 800;

/** One decimal place, halves up. */
export function round1(v: number): number {
  return Math.floor(v * 10 + 0.5) / 10;
}

const r = round1;

/** A linear congruential generator over 32 bits; seed 0 acts as seed 1. */
export function seededRandom(seed: number): () => number {
  let state = seed >>> 0 || 1;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 4294967296;
  };
}

export function sceneUrl(content: string, width = SCENE_W, height = SCENE_H): string {
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">${content}</svg>`;
  return `url("data:image/svg+xml,${encodeURIComponent(svg)}")`;
}

export function scatterDots(
  count: number,
  seed: number,
  x0: number,
  y0: number,
  x1: number,
  y1: number,
  rMin: number,
  rMax: number,
  fill: string,
  strength = 1,
): string {
  const rnd = seededRandom(seed);
  let out = '';
  for (let i = 0; i < count; i++) {
    const x = x0 + rnd() * (x1 - x0);
    const y = y0 + rnd() * (y1 - y0);
    const rad = rMin + rnd() * (rMax - rMin);
    const op = r(strength * (0.45 + rnd() * 0.55) * 10) / 10;
    out += `<circle cx="${r(x)}" cy="${r(y)}" r="${r(rad)}" fill="${fill}" opacity="${op}"/>`;
  }
  return out;
}

export function starPath(cx: number, cy: number, R: number, fill: string, opacity = 1): string {
  const pts: string[] = [];
  for (let k = 0; k < 10; k++) {
    const a = -Math.PI / 2 + (k * Math.PI) / 5;
    const d = k % 2 === 0 ? R : 0.4 * R;
    pts.push(`${r(cx + d * Math.cos(a))} ${r(cy + d * Math.sin(a))}`);
  }
  return `<path d="M${pts.join(' L')} Z" fill="${fill}"${opacity !== 1 ? ` opacity="${opacity}"` : ''}/>`;
}

export function ridgeProfile(seed: number, base: number, amplitude: number, waves: number, samples = 70, power = 2.4): number[] {
  const rnd = seededRandom(seed);
  const ws: { f: number; ph: number; w: number }[] = [];
  for (let i = 0; i < waves; i++) {
    const f = 1 + Math.floor(rnd() * 4);
    const ph = rnd() * 2 * Math.PI;
    const w = 0.35 + rnd();
    ws.push({ f, ph, w });
  }
  const total = ws.reduce((a, b) => a + b.w, 0);
  const ys: number[] = [];
  for (let i = 0; i < samples; i++) {
    const p = i / (samples - 1);
    const u = ws.reduce((a, b) => a + b.w * Math.abs(Math.sin(Math.PI * p * b.f + b.ph)), 0) / total;
    ys.push(base - amplitude * u ** power);
  }
  return ys;
}

export function mountainProfile(seed: number, base: number, amplitude: number, peaks: number, samples = 120, jitter = 0): number[] {
  const rnd = seededRandom(seed);
  const ctl: { x: number; h: number }[] = [];
  for (let k = 0; k < peaks; k++) ctl.push({ x: k / (peaks - 1), h: 0.25 + rnd() ** 1.35 * 0.75 });
  ctl[0]!.h = 0.15 + rnd() * 0.2;
  ctl[peaks - 1]!.h = 0.15 + rnd() * 0.2;
  const ys: number[] = [];
  for (let i = 0; i < samples; i++) {
    const x = i / (samples - 1);
    let j = ctl.findIndex((c) => c.x >= x);
    if (j <= 0) j = Math.max(1, j);
    const a = ctl[j - 1]!;
    const b = ctl[j]!;
    const w = b.x - a.x === 0 ? 0.000001 : b.x - a.x;
    const h = a.h + ((b.h - a.h) * (x - a.x)) / w;
    let y = base - amplitude * h;
    if (jitter !== 0) y += (rnd() - 0.5) * jitter;
    ys.push(y);
  }
  return ys;
}

export function profileArea(ys: readonly number[], width = SCENE_W, height = SCENE_H): string {
  const n = ys.length;
  const pts = ys.map((y, i) => `${r((i * width) / (n - 1))} ${r(y)}`);
  return `M${pts.join(' L')} L${width} ${height} L0 ${height} Z`;
}

export function snowCaps(ys: readonly number[], snowLine: number, width = SCENE_W, shade = '#7E93A4'): string {
  const n = ys.length;
  const xAt = (i: number) => (i * width) / (n - 1);
  let out = '';
  for (let i = 1; i < n - 1; i++) {
    const y = ys[i]!;
    if (!(y <= ys[i - 1]! && y < ys[i + 1]!) || y > snowLine) continue;
    let left = i;
    let right = i;
    while (left > 0 && ys[left - 1]! <= snowLine) left--;
    while (right < n - 1 && ys[right + 1]! <= snowLine) right++;
    const lx = xAt(left);
    const rx = xAt(right);
    if (rx - lx < 12) continue;
    const px = xAt(i);
    out += `<path d="M${r(lx)} ${r(snowLine)} L${r(px)} ${r(y)} L${r(rx)} ${r(snowLine)} Z" fill="#C6D5E2"/>`;
    out += `<path d="M${r(px)} ${r(y)} L${r(rx)} ${r(snowLine)} L${r((px + rx) / 2)} ${r(snowLine)} Z" fill="${shade}" opacity="0.45"/>`;
  }
  return out;
}

export function treeRow(ys: readonly number[], count: number, height: number, fill: string, width = SCENE_W): string {
  const rnd = seededRandom(count * 31 + Math.round(height * 1000));
  const n = ys.length;
  let out = '';
  for (let k = 0; k < count; k++) {
    const c = (k + 0.5) / count;
    const x = c * width + (rnd() - 0.5) * (width / count) * 0.7;
    const ground = ys[Math.round(c * (n - 1))]!;
    const th = height * (0.7 + rnd() * 0.6);
    out += `<path d="M${r(x - 0.34 * th)} ${r(ground + 2)} L${r(x)} ${r(ground - th)} L${r(x + 0.34 * th)} ${r(ground + 2)} Z" fill="${fill}"/>`;
  }
  return out;
}

// --- the pictures ---------------------------------------------------------------------

const grad = (id: string, stops: [string, string][], vertical = true) =>
  `<linearGradient id="${id}" x1="0" y1="0" x2="${vertical ? 0 : 1}" y2="${vertical ? 1 : 0}">${stops
    .map(([o, c]) => `<stop offset="${o}" stop-color="${c}"/>`)
    .join('')}</linearGradient>`;
const radial = (id: string, stops: [string, string, number][]) =>
  `<radialGradient id="${id}">${stops.map(([o, c, a]) => `<stop offset="${o}" stop-color="${c}" stop-opacity="${a}"/>`).join('')}</radialGradient>`;
const blur = (id: string, sd: number) => `<filter id="${id}" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="${sd}"/></filter>`;
const text = (x: number, y: number, size: number, fill: string, t: string, extra = '') =>
  `<text x="${x}" y="${y}" font-family="monospace" font-size="${size}" font-weight="700" fill="${fill}"${extra}>${t}</text>`;
const glowText = (x: number, y: number, size: number, fill: string, t: string, anchor = 'middle') =>
  `<g text-anchor="${anchor}">${text(x, y, size, fill, t, ' filter="url(#glow)" opacity="0.8"')}${text(x, y, size, fill, t)}</g>`;

function moon(): string {
  let s = `<defs>${radial('halo', [['0', '#FFF6DA', 0.35], ['1', '#FFF6DA', 0]])}${grad('mface', [['0', '#FFF8E2'], ['1', '#E8DDBE']])}</defs>`;
  s += scatterDots(230, 11, 0, 0, 1200, 560, 0.4, 1.6, '#FFFFFF');
  s += `<circle cx="820" cy="212" r="300" fill="url(#halo)"/><circle cx="820" cy="212" r="132" fill="url(#mface)"/>`;
  for (const [x, y, rad] of [[780, 180, 22], [860, 240, 30], [840, 160, 12], [790, 260, 16], [880, 190, 10]] as const)
    s += `<circle cx="${x}" cy="${y}" r="${rad}" fill="#B9B29E" opacity="0.55"/>`;
  for (const [y, op] of [[430, 0.5], [520, 0.65], [620, 0.8]] as const)
    s += `<path d="${profileArea(ridgeProfile(y, y + 40, 60, 3), 1200, 800)}" fill="#0A0F22" opacity="${op}"/>`;
  return s;
}

function america(): string {
  let s = scatterDots(90, 23, 0, 0, 1200, 440, 0.5, 1.5, '#FFFFFF');
  for (let row = 0; row < 5; row++) {
    const shift = row % 2 === 1 ? 35 : 0;
    for (let c = 0; c < 7 - (row % 2); c++) s += starPath(80 + shift + c * 70, 80 + row * 60, 16, '#FFFFFF', 0.85);
  }
  s += starPath(880, 220, 170, '#3C5BD6', 0.25);
  for (let i = 0; i < 7; i++) {
    const y = 452 + i * 50;
    const c = ['#B22234', '#A81F30', '#9C1C2C', '#8F1928', '#821624', '#741320', '#66101C'][i]!;
    s += `<rect x="0" y="${y}" width="1200" height="25" fill="${c}" opacity="0.8"/>`;
  }
  return s;
}

function pattaya(): string {
  const rnd = seededRandom(8);
  let s = `<defs>${blur('glow', 6)}${radial('pk', [['0', '#FF2FA8', 0.45], ['1', '#FF2FA8', 0]])}${radial('cy', [['0', '#3CF2FF', 0.35], ['1', '#3CF2FF', 0]])}</defs>`;
  s += `<circle cx="300" cy="500" r="360" fill="url(#pk)"/><circle cx="930" cy="460" r="320" fill="url(#cy)"/>`;
  let x = 0;
  while (x < 1200) {
    const w = 60 + rnd() * 90;
    const h = 180 + rnd() * 320;
    s += `<rect x="${r(x)}" y="${r(700 - h)}" width="${r(w - 6)}" height="${r(h)}" fill="#120A22"/>`;
    for (let wy = 700 - h + 14; wy < 680; wy += 22)
      for (let wx = x + 8; wx < x + w - 16; wx += 16) if (rnd() < 0.35) s += `<rect x="${r(wx)}" y="${r(wy)}" width="7" height="9" fill="#FFD27A" opacity="0.7"/>`;
    x += w;
  }
  const sign = (sx: number, word: string, c: string) =>
    `<g filter="url(#glow)">${[...word].map((ch, i) => text(sx, 260 + i * 46, 40, c, ch, ' text-anchor="middle"')).join('')}</g>${[...word]
      .map((ch, i) => text(sx, 260 + i * 46, 40, c, ch, ' text-anchor="middle"'))
      .join('')}`;
  s += sign(220, 'HOTEL', '#FF4FB8') + sign(620, 'BAR', '#4CF4FF') + sign(980, 'CLUB', '#FFE45C');
  const palm = (px: number) =>
    `<path d="M${px} 800 Q${px + 14} 660 ${px + 4} 540" stroke="#05030A" stroke-width="12" fill="none"/>` +
    [-60, -25, 20, 55].map((d) => `<path d="M${px + 4} 540 q${d} -30 ${d * 2} 10" stroke="#05030A" stroke-width="9" fill="none"/>`).join('');
  s += palm(90) + palm(1100);
  for (let i = 0; i < 6; i++)
    s += `<rect x="${120 + i * 180}" y="${730 + (i % 3) * 14}" width="90" height="3" fill="${i % 2 ? '#4CF4FF' : '#FF4FB8'}" opacity="0.5" filter="url(#glow)"/>`;
  return s;
}

function burgers(): string {
  // The tiled wall as one pattern: two rows of tiles, the second shifted by half a tile.
  let s = `<defs>${blur('glow', 7)}<pattern id="tiles" width="40" height="80" patternUnits="userSpaceOnUse">`;
  s += `<rect width="38" height="38" fill="#2A1414" opacity="0.55"/><rect x="20" y="40" width="38" height="38" fill="#2A1414" opacity="0.55"/>`;
  s += `<rect x="-20" y="40" width="38" height="38" fill="#2A1414" opacity="0.55"/></pattern></defs><rect width="1200" height="800" fill="url(#tiles)"/>`;
  s += `<circle cx="600" cy="380" r="210" fill="none" stroke="#FF3D7F" stroke-width="10" filter="url(#glow)"/><circle cx="600" cy="380" r="210" fill="none" stroke="#FF8AB5" stroke-width="4"/>`;
  s += `<path d="M460 360 Q600 220 740 360 Z" fill="#E7A04A"/>`;
  s += scatterDots(14, 3, 500, 300, 700, 350, 2, 3.5, '#FFF3D0');
  s += `<rect x="450" y="365" width="300" height="18" rx="9" fill="#4FB83A"/><rect x="455" y="383" width="290" height="30" rx="12" fill="#6B2E1A"/>`;
  s += `<rect x="450" y="410" width="300" height="12" rx="6" fill="#FFC83D"/><path d="M460 422 H740 Q740 470 600 470 Q460 470 460 422 Z" fill="#D9903F"/>`;
  s += glowText(600, 680, 84, '#FF3D7F', 'BURGERS') + glowText(600, 150, 60, '#4CF4FF', 'TOKYO');
  return s;
}

function sushi(): string {
  let s = `<defs>${radial('lamp', [['0', '#FFD9A0', 0.45], ['1', '#FFD9A0', 0]])}${grad('wood', [['0', '#6B4428'], ['1', '#3A2414']])}</defs>`;
  s += `<circle cx="600" cy="180" r="520" fill="url(#lamp)"/><rect x="0" y="470" width="1200" height="330" fill="url(#wood)"/>`;
  for (let i = 0; i < 9; i++) s += `<rect x="0" y="${490 + i * 34}" width="1200" height="2" fill="#2A180C" opacity="0.35"/>`;
  const maki = (cx: number) =>
    `<ellipse cx="${cx}" cy="540" rx="58" ry="22" fill="#1B2A1A"/><rect x="${cx - 58}" y="490" width="116" height="50" fill="#1B2A1A"/>` +
    `<ellipse cx="${cx}" cy="490" rx="58" ry="22" fill="#1B2A1A"/><ellipse cx="${cx}" cy="490" rx="48" ry="17" fill="#F6F1E6"/>` +
    `<ellipse cx="${cx}" cy="490" rx="18" ry="8" fill="#F07A4A"/>` +
    scatterDots(8, cx, cx - 40, 480, cx + 40, 500, 1, 1.8, '#D8C9A0');
  s += maki(300) + maki(440) + maki(580);
  s += `<ellipse cx="830" cy="540" rx="90" ry="26" fill="#F6F1E6"/><path d="M740 530 Q830 470 920 530 Q830 550 740 530 Z" fill="#F58A5A"/>`;
  for (let i = 0; i < 4; i++) s += `<path d="M${770 + i * 36} 515 q10 -12 22 0" stroke="#FFD2B8" stroke-width="3" fill="none"/>`;
  s += `<path d="M220 640 L980 600" stroke="#C89A5A" stroke-width="9" stroke-linecap="round"/><path d="M220 660 L980 628" stroke="#B88A4A" stroke-width="9" stroke-linecap="round"/>`;
  s += `<ellipse cx="1040" cy="560" rx="70" ry="24" fill="#E8E2D6"/><ellipse cx="1040" cy="558" rx="52" ry="15" fill="#3A1A0A"/>`;
  return s;
}

function amiga(): string {
  let s = `<rect x="0" y="0" width="1200" height="800" fill="#5A7AB8" opacity="0.35"/>`;
  const win = (x: number, y: number, w: number, h: number, title: string) =>
    `<rect x="${x}" y="${y}" width="${w}" height="${h}" fill="#AAB4C8" stroke="#FFFFFF" stroke-width="3"/>` +
    `<rect x="${x}" y="${y}" width="${w}" height="28" fill="#0055AA"/>` +
    text(x + 12, y + 21, 18, '#FFFFFF', title);
  s += win(90, 90, 520, 320, 'WORKBENCH') + win(660, 160, 440, 260, 'VEXARC');
  const disk = (x: number, y: number, label: string) =>
    `<rect x="${x}" y="${y}" width="70" height="70" fill="#2A2A2A"/><rect x="${x + 14}" y="${y}" width="42" height="24" fill="#C8C8C8"/>` +
    `<rect x="${x + 10}" y="${y + 36}" width="50" height="30" fill="#F0F0F0"/>` +
    text(x + 35, y + 100, 16, '#FFFFFF', label, ' text-anchor="middle"');
  s += disk(140, 170, 'VEXARC') + disk(260, 170, 'DISK');
  const cx = 880;
  const cy = 560;
  const R = 120;
  s += `<defs><clipPath id="ball"><circle cx="${cx}" cy="${cy}" r="${R}"/></clipPath>${radial('hl', [['0', '#FFFFFF', 0.7], ['1', '#FFFFFF', 0]])}</defs><g clip-path="url(#ball)">`;
  for (let i = 0; i < 8; i++)
    for (let j = 0; j < 8; j++)
      s += `<rect x="${cx - R + i * 30}" y="${cy - R + j * 30}" width="30" height="30" fill="${(i + j) % 2 ? '#FFFFFF' : '#E02020'}"/>`;
  s += `</g><circle cx="${cx - 40}" cy="${cy - 45}" r="40" fill="url(#hl)"/>`;
  s += `<rect x="0" y="740" width="1200" height="60" fill="#9A9A9A"/>` + text(30, 780, 24, '#1A1A1A', 'QUORVANTILE 2');
  return s;
}

function msx(): string {
  let s = `<defs>${blur('glow', 10)}${radial('scr', [['0', '#3050FF', 0.55], ['1', '#3050FF', 0]])}</defs>`;
  s += `<circle cx="600" cy="380" r="560" fill="url(#scr)"/>`;
  s += `<defs><pattern id="scan" width="8" height="6" patternUnits="userSpaceOnUse"><rect width="8" height="2" fill="#000000" opacity="0.18"/></pattern></defs>`;
  s += `<rect width="1200" height="800" fill="url(#scan)"/>`;
  s += `<g filter="url(#glow)">${text(600, 300, 200, '#FF3030', 'MSX', ' text-anchor="middle"')}</g>${text(600, 300, 200, '#FFFFFF', 'MSX', ' text-anchor="middle"')}`;
  s += text(140, 420, 36, '#FFFFFF', 'BASIC');
  for (let i = 0; i < 4; i++) s += `<rect x="140" y="${450 + i * 34}" width="${420 - i * 70}" height="16" fill="#FFFFFF" opacity="0.6"/>`;
  s += text(140, 630, 36, '#FFFFFF', 'READY') + `<rect x="140" y="645" width="26" height="34" fill="#FFFFFF"/>`;
  s += `<rect x="800" y="460" width="260" height="170" fill="#10145A" stroke="#6A78FF" stroke-width="3"/>`;
  for (let i = 0; i < 3; i++) s += `<rect x="830" y="${495 + i * 40}" width="${200 - i * 40}" height="18" fill="#8FA8FF"/>`;
  return s;
}

function colecovision(): string {
  let s = `<defs>${blur('glow', 8)}</defs>`;
  const colors = ['#FF3B3B', '#FF8A00', '#FFE600', '#3BDC5A', '#3B8CFF', '#A45CFF'];
  colors.forEach((c, i) => {
    const rad = 520 - i * 60;
    s += `<path d="M${600 - rad} 800 A${rad} ${rad} 0 0 1 ${600 + rad} 800" stroke="${c}" stroke-width="26" fill="none" filter="url(#glow)" opacity="0.7"/>`;
    s += `<path d="M${600 - rad} 800 A${rad} ${rad} 0 0 1 ${600 + rad} 800" stroke="${c}" stroke-width="12" fill="none"/>`;
  });
  for (let row = 0; row < 4; row++)
    for (let col = 0; col < 3; col++) s += `<rect x="${960 + col * 62}" y="${110 + row * 62}" width="50" height="50" rx="8" fill="#2A2A2A" stroke="#5A5A5A" stroke-width="2"/>`;
  s += glowText(480, 140, 64, '#FF8A00', 'COLECOVISION');
  return s;
}

function zxSpectrum(): string {
  let s = `<defs><pattern id="grid" width="24" height="24" patternUnits="userSpaceOnUse"><path d="M0 0 H24 M0 0 V24" stroke="#FFFFFF" stroke-width="1" opacity="0.06"/></pattern></defs>`;
  s += `<rect width="1200" height="800" fill="url(#grid)"/>`;
  s += text(80, 140, 34, '#D7D7D7', '10 PRINT "QUORVANTILE"') + text(80, 190, 34, '#D7D7D7', '20 GOTO 10');
  ['#D70000', '#D7D700', '#00D700', '#00D7D7'].forEach((c, i) => {
    const x = 760 + i * 60;
    s += `<path d="M${x} 800 L${x + 300} 380 L${x + 360} 380 L${x + 60} 800 Z" fill="${c}"/>`;
  });
  s += text(80, 720, 56, '#FFFFFF', 'ZX SPECTRUM');
  return s;
}

function catlife(): string {
  let s = `<defs>${radial('lamp', [['0', '#FFC977', 0.55], ['1', '#FFC977', 0]])}</defs>`;
  s += `<circle cx="980" cy="120" r="520" fill="url(#lamp)"/>`;
  s += `<g fill="#3A2618" opacity="0.85"><ellipse cx="300" cy="620" rx="120" ry="90"/><circle cx="300" cy="490" r="62"/>`;
  s += `<path d="M250 455 L262 395 L292 440 Z"/><path d="M350 455 L338 395 L308 440 Z"/><path d="M410 660 Q520 640 500 540 Q490 510 470 530 Q490 600 400 620 Z"/></g>`;
  const paws: [number, number][] = [[620, 700], [700, 640], [780, 690], [860, 620], [940, 670], [1020, 600]];
  for (const [x, y] of paws)
    s +=
      `<g fill="#8A4A1E" opacity="0.35"><ellipse cx="${x}" cy="${y}" rx="16" ry="13"/>` +
      [-16, -6, 6, 16].map((d, i) => `<circle cx="${x + d}" cy="${y - 18 - (i === 1 || i === 2 ? 5 : 0)}" r="5.5"/>`).join('') +
      '</g>';
  return s;
}

function doglife(): string {
  let s = `<circle cx="960" cy="150" r="80" fill="#FFD24A"/><circle cx="960" cy="150" r="120" fill="#FFD24A" opacity="0.25"/>`;
  s += `<path d="${profileArea(ridgeProfile(4, 560, 120, 3))}" fill="#9FD27A"/>`;
  s += `<path d="${profileArea(ridgeProfile(6, 660, 90, 2))}" fill="#6FB24A"/>`;
  s += `<g fill="#2F3A18" opacity="0.8"><ellipse cx="360" cy="610" rx="110" ry="46"/><circle cx="480" cy="560" r="44"/>`;
  s += `<ellipse cx="505" cy="585" rx="34" ry="20"/><path d="M455 535 Q440 590 470 600 Z"/>`;
  s += `<rect x="280" y="630" width="20" height="70"/><rect x="410" y="630" width="20" height="70"/><path d="M255 590 Q210 540 230 520" stroke="#2F3A18" stroke-width="14" fill="none"/></g>`;
  const bone = (x: number, y: number) =>
    `<g fill="#FFFFFF" opacity="0.85"><rect x="${x}" y="${y - 7}" width="60" height="14" rx="7"/>` +
    `<circle cx="${x}" cy="${y - 8}" r="10"/><circle cx="${x}" cy="${y + 8}" r="10"/><circle cx="${x + 60}" cy="${y - 8}" r="10"/><circle cx="${x + 60}" cy="${y + 8}" r="10"/></g>`;
  s += bone(720, 720) + bone(900, 690) + bone(1060, 740);
  return s;
}

function mario(): string {
  let s = '';
  const cloud = (x: number, y: number) =>
    `<g fill="#FFFFFF"><circle cx="${x}" cy="${y}" r="34"/><circle cx="${x + 40}" cy="${y - 14}" r="42"/><circle cx="${x + 84}" cy="${y}" r="32"/><rect x="${x}" y="${y}" width="84" height="32"/></g>`;
  s += cloud(120, 140) + cloud(720, 90) + cloud(1000, 190);
  const bush = (x: number) =>
    `<g fill="#3CB043"><circle cx="${x}" cy="740" r="40"/><circle cx="${x + 50}" cy="720" r="52"/><circle cx="${x + 100}" cy="740" r="40"/></g>`;
  s += bush(80) + bush(860);
  s += `<rect x="0" y="760" width="1200" height="40" fill="#C84C0C"/>`;
  for (let i = 0; i < 4; i++) {
    const x = 420 + i * 64;
    s += `<rect x="${x}" y="420" width="64" height="64" fill="#C84C0C" stroke="#5A1E00" stroke-width="3"/>`;
    s += `<rect x="${x}" y="450" width="64" height="3" fill="#5A1E00"/><rect x="${x + 30}" y="420" width="3" height="30" fill="#5A1E00"/>`;
  }
  s += `<rect x="676" y="420" width="64" height="64" fill="#F8B800" stroke="#5A1E00" stroke-width="3"/>` + text(708, 470, 46, '#5A1E00', '?', ' text-anchor="middle"');
  return s;
}

function cs(): string {
  const rnd = seededRandom(9);
  let s = `<defs>${radial('sun', [['0', '#FFD27A', 0.9], ['0.3', '#FFB04A', 0.5], ['1', '#FFB04A', 0]])}${blur('dust', 18)}</defs>`;
  s += `<circle cx="900" cy="520" r="300" fill="url(#sun)"/><circle cx="900" cy="520" r="60" fill="#FFE2A0"/>`;
  let x = 0;
  while (x < 1200) {
    const w = 90 + rnd() * 110;
    const h = 120 + rnd() * 160;
    s += `<rect x="${r(x)}" y="${r(620 - h)}" width="${r(w - 8)}" height="${r(h)}" fill="#3A2A18"/>`;
    for (let k = 0; k < 3; k++) if (rnd() < 0.6) s += `<rect x="${r(x + 14 + k * 26)}" y="${r(640 - h)}" width="12" height="16" fill="#FFC870" opacity="0.6"/>`;
    x += w;
  }
  s += `<rect x="0" y="620" width="1200" height="180" fill="#5A4228"/>`;
  for (const [cx, cy, sz] of [[160, 560, 70], [230, 590, 40], [1000, 570, 60]] as const)
    s += `<rect x="${cx}" y="${cy}" width="${sz}" height="${sz}" fill="#9A6A32" stroke="#5A3A18" stroke-width="4"/><path d="M${cx} ${cy} L${cx + sz} ${cy + sz} M${cx + sz} ${cy} L${cx} ${cy + sz}" stroke="#5A3A18" stroke-width="3"/>`;
  s += `<rect x="560" y="470" width="10" height="160" fill="#4A3018"/>`;
  s += `<g stroke="#5CFF5C" stroke-width="3" fill="none" opacity="0.85"><circle cx="600" cy="360" r="36"/><path d="M600 300 V340 M600 380 V420 M540 360 H580 M620 360 H660"/></g>`;
  s += `<g filter="url(#dust)" opacity="0.35">${scatterDots(12, 21, 0, 560, 1200, 760, 30, 70, '#C8A878')}</g>`;
  return s;
}

function chess(): string {
  let s = `<defs>${radial('lamp', [['0', '#FFE2B0', 0.45], ['1', '#FFE2B0', 0]])}</defs>`;
  s += `<circle cx="600" cy="200" r="560" fill="url(#lamp)"/>`;
  // Perspective: rows narrow towards the far edge at y = 380.
  const top = 380;
  const bottom = 800;
  const rowY = (t: number) => top + (bottom - top) * t ** 1.6;
  const halfW = (y: number) => 240 + ((y - top) / (bottom - top)) * 460;
  for (let i = 0; i < 8; i++) {
    const y0 = rowY(i / 8);
    const y1 = rowY((i + 1) / 8);
    for (let j = 0; j < 8; j++) {
      const xa0 = 600 - halfW(y0) + (2 * halfW(y0) * j) / 8;
      const xb0 = 600 - halfW(y0) + (2 * halfW(y0) * (j + 1)) / 8;
      const xa1 = 600 - halfW(y1) + (2 * halfW(y1) * j) / 8;
      const xb1 = 600 - halfW(y1) + (2 * halfW(y1) * (j + 1)) / 8;
      s += `<path d="M${r(xa0)} ${r(y0)} L${r(xb0)} ${r(y0)} L${r(xb1)} ${r(y1)} L${r(xa1)} ${r(y1)} Z" fill="${(i + j) % 2 ? '#6B4428' : '#D8B888'}"/>`;
    }
  }
  const piece = (x: number, base: number, h: number, crown: boolean) => {
    const p = (dx: number, dy: number) => `${r(x + h * dx)} ${r(base - h * dy)}`;
    return (
      `<g fill="#0E0A06" opacity="0.92"><path d="M${p(-0.3, 0)} L${p(0.3, 0)} L${p(0.16, 0.7)} L${p(-0.16, 0.7)} Z"/>` +
      `<circle cx="${r(x)}" cy="${r(base - h * 0.78)}" r="${r(h * 0.14)}"/>` +
      (crown ? `<path d="M${p(-0.14, 0.88)} L${p(-0.1, 1)} L${p(0, 0.92)} L${p(0.1, 1)} L${p(0.14, 0.88)} Z"/>` : '') +
      '</g>'
    );
  };
  s += piece(430, 560, 200, true) + piece(760, 520, 150, false) + piece(900, 620, 120, false);
  s += `<g fill="#0E0A06" opacity="0.92"><path d="M560 640 L620 640 L605 590 L575 590 Z"/><circle cx="590" cy="575" r="20"/></g>`;
  return s;
}

function rockies(): string {
  let s = `<defs>${radial('sun', [['0', '#FFB27A', 0.8], ['1', '#FF8A4A', 0]])}</defs>`;
  s += scatterDots(46, 41, 0, 0, 1200, 300, 0.5, 1.5, '#FFFFFF');
  s += `<circle cx="820" cy="470" r="260" fill="url(#sun)"/><circle cx="820" cy="470" r="46" fill="#FFD2A0"/>`;
  const ranges: { seed: number; base: number; amp: number; peaks: number; fill: string; snow?: number }[] = [
    { seed: 3, base: 520, amp: 260, peaks: 7, fill: '#4A5A78', snow: 340 },
    { seed: 5, base: 580, amp: 230, peaks: 6, fill: '#38455E', snow: 410 },
    { seed: 7, base: 660, amp: 200, peaks: 8, fill: '#252F42' },
    { seed: 13, base: 740, amp: 160, peaks: 5, fill: '#141B28' },
  ];
  for (const g of ranges) {
    const ys = mountainProfile(g.seed, g.base, g.amp, g.peaks);
    s += `<path d="${profileArea(ys)}" fill="${g.fill}"/>`;
    if (g.snow !== undefined) s += snowCaps(ys, g.snow);
    if (g.seed === 13) s += treeRow(ys, 28, 46, '#0B1119') + treeRow(ys.map((y) => y + 30), 36, 34, '#070B12');
  }
  return s;
}

function lightning(): string {
  const rnd = seededRandom(9);
  let s = `<defs>${blur('b1', 14)}${blur('b2', 5)}</defs>`;
  // The streaks in one group that carries their colour and width.
  s += '<g stroke="#9FB4FF" stroke-width="1">';
  for (let i = 0; i < 300; i++) {
    const x = rnd() * 1260 - 30;
    const y = rnd() * 800;
    const len = 14 + rnd() * 26;
    s += `<path d="M${r(x)} ${r(y)}l-6 ${r(len)}" opacity="${r(0.15 + rnd() * 0.3)}"/>`;
  }
  s += '</g>';
  const bolt = 'M640 0 L600 160 L660 170 L580 360 L640 370 L540 600';
  const branch = 'M600 160 L520 250 L540 300 M580 360 L690 460 L680 520';
  for (const [w, f, op] of [[28, 'b1', 0.5], [12, 'b2', 0.7]] as const)
    s += `<path d="${bolt} ${branch}" stroke="#BFD0FF" stroke-width="${w}" fill="none" filter="url(#${f})" opacity="${op}"/>`;
  s += `<path d="${bolt} ${branch}" stroke="#FFFFFF" stroke-width="3.5" fill="none" stroke-linejoin="round"/>`;
  s += `<path d="${profileArea(ridgeProfile(5, 760, 110, 4))}" fill="#04050E"/>`;
  return s;
}

const DRAWINGS: Record<string, () => string> = {
  moon,
  america,
  pattaya,
  burgers,
  sushi,
  amiga,
  msx,
  colecovision,
  'zx-spectrum': zxSpectrum,
  catlife,
  doglife,
  mario,
  cs,
  chess,
  rockies,
  lightning,
};

// Each drawing is timed for the start-up figures (the share of the page's start the scenes
// take): one "qv-scene" measure per picture, named in its detail.
const timed = typeof performance !== 'undefined' && typeof performance.measure === 'function';

function drawScene(id: string): string {
  const start = timed ? performance.now() : 0;
  const url = sceneUrl(DRAWINGS[id]!());
  if (timed) performance.measure('qv-scene', { start, end: performance.now(), detail: id });
  return url;
}

/**
 * The 16 pictures, by skin id. Each is drawn the first time it is read, which is before its
 * skin is first painted, and kept for the life of the page: a start with a skin without a
 * scene draws none of them, and every later read is the stored text.
 */
export const skinScenes: Readonly<Record<string, string>> = Object.freeze(
  Object.defineProperties(
    {},
    Object.fromEntries(
      Object.keys(DRAWINGS).map((id) => {
        let made: string | undefined;
        return [id, { enumerable: true, get: () => (made ??= drawScene(id)) }];
      }),
    ),
  ) as Record<string, string>,
);
