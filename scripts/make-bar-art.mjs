// Draws the Neon Cricket Bar's artwork into web/overlays/cricket-bar/assets/: the bar (941 x 235: a top tab
// for the social handle, the headline plate and the ticker strip) and the two bat-and-ball emblems (150 x 145).
// Everything is drawn in one green (hue 92°): the overlay page tints it to the user's colour with CSS filters.
//
// Usage: node scripts/make-bar-art.mjs   (uses Debian's Chromium, or TOLVANE_CHROMIUM)
// Run it again after changing a drawing, then rebuild the program so that the new files are embedded.
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { repoRoot } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

const green = 'hsl(92, 100%, 55%)';
const deep = 'hsl(92, 100%, 22%)';

const glow = (id, blur) => `
    <filter id="${id}" x="-20%" y="-40%" width="140%" height="180%">
      <feGaussianBlur stdDeviation="${blur}" result="b"/><feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>`;

// The bar: the social tab on top (330..620 x 39..66 is its text slot), the headline plate (262..686 x 82..144)
// and the ticker strip (46..894 x 170..208), all in one dark body with a neon rim.
const bar = `
<svg xmlns="http://www.w3.org/2000/svg" width="941" height="235" viewBox="0 0 941 235">
  <defs>
    ${glow('g', 4)}
    ${glow('g2', 2)}
    <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#0e1a08"/><stop offset="1" stop-color="#050a03"/>
    </linearGradient>
    <linearGradient id="tab" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="hsl(92, 100%, 62%)"/><stop offset="1" stop-color="hsl(92, 100%, 44%)"/>
    </linearGradient>
    <linearGradient id="plate" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="${deep}" stop-opacity="0.15"/><stop offset="0.5" stop-color="${deep}" stop-opacity="0.55"/>
      <stop offset="1" stop-color="${deep}" stop-opacity="0.15"/>
    </linearGradient>
  </defs>
  <!-- body -->
  <path d="M120 74 H821 L846 100 L924 160 L910 222 H31 L17 160 L95 100 Z" fill="url(#body)" fill-opacity="0.94"/>
  <path d="M120 74 H821 L846 100 L924 160 L910 222 H31 L17 160 L95 100 Z" fill="none" stroke="${green}" stroke-width="3.5" filter="url(#g)"/>
  <!-- top tab -->
  <path d="M312 34 H638 L622 72 H328 Z" fill="url(#tab)" filter="url(#g2)"/>
  <path d="M300 70 H640" stroke="${green}" stroke-width="3" filter="url(#g2)"/>
  <!-- headline plate -->
  <path d="M250 80 H698 L688 148 H240 Z" fill="url(#plate)" stroke="${green}" stroke-opacity="0.55" stroke-width="1.5"/>
  <!-- ticker strip -->
  <rect x="40" y="166" width="860" height="46" rx="6" fill="#030602" fill-opacity="0.9" stroke="${green}" stroke-opacity="0.7" stroke-width="2"/>
  <path d="M60 166 H880" stroke="${green}" stroke-width="2" filter="url(#g2)"/>
  <!-- rim accents -->
  <path d="M95 100 L17 160" stroke="${green}" stroke-width="6" stroke-linecap="round" filter="url(#g)"/>
  <path d="M846 100 L924 160" stroke="${green}" stroke-width="6" stroke-linecap="round" filter="url(#g)"/>
</svg>`;

// A bat crossing a ball, in neon outline on a dark disc, facing inwards on each side.
const emblem = (flip) => `
<svg xmlns="http://www.w3.org/2000/svg" width="150" height="145" viewBox="0 0 150 145">
  <defs>${glow('e', 3)}
    <radialGradient id="disc" cx="0.5" cy="0.5" r="0.5">
      <stop offset="0" stop-color="#102108"/><stop offset="1" stop-color="#040803"/>
    </radialGradient>
  </defs>
  <g transform="${flip ? 'translate(150 0) scale(-1 1)' : ''}">
    <circle cx="75" cy="80" r="58" fill="url(#disc)" stroke="${green}" stroke-width="4" filter="url(#e)"/>
    <g fill="none" stroke="${green}" stroke-width="5" stroke-linecap="round" stroke-linejoin="round" filter="url(#e)">
      <g transform="rotate(35 82 78)">
        <rect x="71" y="26" width="22" height="66" rx="8" fill="${deep}" fill-opacity="0.6"/>
        <path d="M82 92 V122"/>
      </g>
      <circle cx="50" cy="98" r="16" fill="${deep}" fill-opacity="0.6"/>
      <path d="M39 87 c6 7 6 16 0 22 M61 87 c-6 7 -6 16 0 22" stroke-width="2.6"/>
    </g>
    <path d="M112 36 l3 -8 3 8 8 3 -8 3 -3 8 -3 -8 -8 -3 z" fill="${green}"/>
  </g>
</svg>`;

const art = [
    { file: 'bar.png', svg: bar, width: 941, height: 235 },
    { file: 'emb-left.png', svg: emblem(false), width: 150, height: 145 },
    { file: 'emb-right.png', svg: emblem(true), width: 150, height: 145 },
];

const outDir = path.join(repoRoot, 'web', 'overlays', 'cricket-bar', 'assets');
mkdirSync(outDir, { recursive: true });
const browser = await launchBrowser();
try {
    const page = await browser.newPage();
    for (const a of art) {
        await page.setViewportSize({ width: a.width, height: a.height });
        await page.setContent(`<!doctype html><style>html,body{margin:0;background:transparent}svg{display:block}</style>${a.svg}`);
        await page.locator('svg').screenshot({ path: path.join(outDir, a.file), omitBackground: true });
        console.log(path.join(outDir, a.file));
    }
} finally {
    await browser.close();
}
