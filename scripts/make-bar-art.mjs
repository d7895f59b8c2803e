// Draws the Neon Cricket Bar's artwork into web/overlays/cricket-bar/assets/: the bar (941 x 235: a top tab
// for the social handle, the headline plate and the ticker strip) and the two bat-and-ball emblems (150 x 145).
// Everything is drawn in one green (hue 92°): the overlay page tints it to the user's colour with CSS filters.
//
// Usage: node scripts/make-bar-art.mjs   (uses Debian's Chromium, or TOLVANE_CHROMIUM, and pngquant)
// Run it again after changing a drawing, then rebuild the program so that the new files are embedded.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { repoRoot } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

// Every colour is hue 92 (or neutral): the page turns hue 92 into the user's colour, so anything of another hue
// would come out in a wrong colour. h(s, l, a) is that hue at a saturation and lightness.
const h = (s, l, a = 1) => (a === 1 ? `hsl(92, ${s}%, ${l}%)` : `hsla(92, ${s}%, ${l}%, ${a})`);
const green = h(100, 55);
const bright = h(100, 72);
const deep = h(100, 22);

const glow = (id, blur, strength = 1) => `
    <filter id="${id}" x="-20%" y="-60%" width="140%" height="220%">
      <feGaussianBlur stdDeviation="${blur}" result="b"/>
      <feMerge>${'<feMergeNode in="b"/>'.repeat(strength)}<feMergeNode in="SourceGraphic"/></feMerge>
    </filter>`;

// The body's outline: a flat top between the two emblem sockets, angled shoulders, wings under the emblems.
const body = 'M112 76 H829 L858 104 L926 150 V196 L904 222 H37 L15 196 V150 L83 104 Z';
// The same outline 7 px inside, for the inner rim.
const inner = 'M115 83 H826 L852 109 L919 154 V193 L901 215 H40 L22 193 V154 L89 109 Z';

/** Three slanted speed stripes between the headline plate and an emblem; mirrored for the right side. */
const stripes = (x, dir) => [0, 1, 2].map((i) => {
    const a = x + dir * i * 22;
    const pts = dir > 0
        ? `${a},92 ${a + 12},92 ${a - 4},140 ${a - 16},140`
        : `${a},92 ${a - 12},92 ${a + 4},140 ${a + 16},140`;
    return `<polygon points="${pts}" fill="${green}" opacity="${(0.55 - i * 0.17).toFixed(2)}"/>`;
}).join('');

/** A round socket framing an emblem's place (the emblem disc is 58 px around its turning point). */
const socket = (cx) => `
  <circle cx="${cx}" cy="105" r="67" fill="url(#socket)"/>
  <circle cx="${cx}" cy="105" r="67" fill="none" stroke="${green}" stroke-width="3" filter="url(#g)"/>
  <circle cx="${cx}" cy="105" r="61" fill="none" stroke="${green}" stroke-opacity="0.35" stroke-width="1.5"/>
  <path d="M${cx - 40} ${105 + 53} A67 67 0 0 0 ${cx + 40} ${105 + 53}" fill="none" stroke="${bright}" stroke-width="5" stroke-linecap="round" filter="url(#g2)"/>`;

// The bar, 941 x 235. Text goes in the social slot (330..620 x 39..66, on the bright top tab), the headline box
// (262..686 x 82..144, on the dark plate) and the ticker (46..894 x 170..208, on the strip); the emblems
// (150 x 145 at x 0 and 791, y 25) sit in the two round sockets.
const bar = `
<svg xmlns="http://www.w3.org/2000/svg" width="941" height="235" viewBox="0 0 941 235">
  <defs>
    ${glow('g', 4, 2)}
    ${glow('g2', 2)}
    <filter id="soft" x="-10%" y="-100%" width="120%" height="300%"><feGaussianBlur stdDeviation="7"/></filter>
    <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${h(45, 11)}"/><stop offset=".5" stop-color="${h(40, 5)}"/><stop offset="1" stop-color="${h(30, 2)}"/>
    </linearGradient>
    <linearGradient id="sheen" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${green}" stop-opacity=".22"/><stop offset=".35" stop-color="${green}" stop-opacity="0"/>
    </linearGradient>
    <pattern id="hatch" width="9" height="9" patternUnits="userSpaceOnUse" patternTransform="skewX(-30)">
      <path d="M0 0 V9" stroke="${green}" stroke-width="1" opacity=".09"/>
    </pattern>
    <linearGradient id="tab" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${h(100, 80)}"/><stop offset=".45" stop-color="${h(100, 60)}"/><stop offset="1" stop-color="${h(100, 42)}"/>
    </linearGradient>
    <linearGradient id="plate" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${h(35, 9)}"/><stop offset="1" stop-color="${h(20, 2)}"/>
    </linearGradient>
    <linearGradient id="plateEdge" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="${green}" stop-opacity=".25"/><stop offset=".5" stop-color="${bright}"/>
      <stop offset="1" stop-color="${green}" stop-opacity=".25"/>
    </linearGradient>
    <linearGradient id="strip" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${h(20, 1)}"/><stop offset="1" stop-color="${h(35, 6)}"/>
    </linearGradient>
    <radialGradient id="socket" cx=".5" cy=".45" r=".55">
      <stop offset="0" stop-color="${h(45, 12)}"/><stop offset=".8" stop-color="${h(35, 4)}"/><stop offset="1" stop-color="${h(30, 2)}"/>
    </radialGradient>
    <clipPath id="bodyclip"><path d="${body}"/></clipPath>
  </defs>
  <!-- soft light under the bar -->
  <path d="M60 214 H880" stroke="${green}" stroke-width="10" opacity=".45" filter="url(#soft)"/>
  <!-- body: dark fill, a faint hatch, a sheen along the top, neon rim and a dim inner rim -->
  <path d="${body}" fill="url(#body)" fill-opacity="0.95"/>
  <g clip-path="url(#bodyclip)">
    <rect x="0" y="70" width="941" height="160" fill="url(#hatch)"/>
    <rect x="0" y="76" width="941" height="90" fill="url(#sheen)"/>
  </g>
  <path d="${body}" fill="none" stroke="${green}" stroke-width="3.5" stroke-linejoin="round" filter="url(#g)"/>
  <path d="${inner}" fill="none" stroke="${green}" stroke-opacity=".3" stroke-width="1.5" stroke-linejoin="round"/>
  <!-- speed stripes beside the plate -->
  ${stripes(226, -1)}${stripes(715, 1)}
  <!-- headline plate with a bright top edge and corner brackets -->
  <path d="M252 79 H700 L690 149 H242 Z" fill="url(#plate)" fill-opacity=".96"/>
  <path d="M252 79 H700 L690 149 H242 Z" fill="none" stroke="${green}" stroke-opacity=".55" stroke-width="1.5"/>
  <path d="M262 80 H690" stroke="url(#plateEdge)" stroke-width="2.5" filter="url(#g2)"/>
  <g fill="none" stroke="${bright}" stroke-width="3" stroke-linecap="square" filter="url(#g2)">
    <path d="M246 106 L252 79 H280"/><path d="M696 106 L700 79 H672"/>
    <path d="M246 122 L242 149 H270"/><path d="M686 122 L690 149 H662"/>
  </g>
  <!-- ticker strip: sunk below the plate, lit along its top edge, with arrow caps -->
  <rect x="40" y="164" width="861" height="48" rx="7" fill="url(#strip)" fill-opacity=".95"/>
  <rect x="40" y="164" width="861" height="48" rx="7" fill="none" stroke="${green}" stroke-opacity=".45" stroke-width="1.5"/>
  <path d="M70 164.5 H871" stroke="${green}" stroke-width="2.5" filter="url(#g2)"/>
  <g fill="${green}" filter="url(#g2)">
    <polygon points="31,176 25,188 31,200 36,200 30,188 36,176"/><polygon points="910,176 916,188 910,200 905,200 911,188 905,176"/>
  </g>
  <!-- emblem sockets -->
  ${socket(75)}${socket(866)}
  <!-- top tab for the social handle, with a gloss and side slashes -->
  <path d="M318 70 H624" stroke="${green}" stroke-width="6" opacity=".7" filter="url(#soft)"/>
  <path d="M310 31 H640 L622 74 H328 Z" fill="url(#tab)" filter="url(#g2)"/>
  <path d="M316 33 H634 L630 43 H320 Z" fill="${h(100, 92)}" opacity=".45"/>
  <g fill="${green}">
    <polygon points="292,31 302,31 320,74 310,74" opacity=".8"/><polygon points="276,31 284,31 302,74 294,74" opacity=".45"/>
    <polygon points="658,31 648,31 630,74 640,74" opacity=".8"/><polygon points="674,31 666,31 648,74 656,74" opacity=".45"/>
  </g>
</svg>`;

// A cricket bat crossing a ball on a dark disc with a neon ring, facing inwards on each side. The disc is centred
// on the point the page turns the emblem about (50 % across, 55 % down).
const emblem = (flip) => `
<svg xmlns="http://www.w3.org/2000/svg" width="150" height="145" viewBox="0 0 150 145">
  <defs>${glow('e', 3)}${glow('e2', 1.5)}
    <radialGradient id="disc" cx="0.45" cy="0.4" r="0.6">
      <stop offset="0" stop-color="${h(45, 14)}"/><stop offset=".75" stop-color="${h(40, 5)}"/><stop offset="1" stop-color="${h(30, 2)}"/>
    </radialGradient>
    <linearGradient id="blade" x1="0" y1="0" x2="1" y2="0">
      <stop offset="0" stop-color="${h(100, 38)}"/><stop offset=".35" stop-color="${h(100, 72)}"/><stop offset=".6" stop-color="${h(100, 58)}"/>
      <stop offset="1" stop-color="${h(100, 34)}"/>
    </linearGradient>
    <radialGradient id="ball" cx=".35" cy=".32" r=".75">
      <stop offset="0" stop-color="${h(100, 85)}"/><stop offset=".45" stop-color="${h(100, 55)}"/><stop offset="1" stop-color="${h(100, 24)}"/>
    </radialGradient>
  </defs>
  <g transform="${flip ? 'translate(150 0) scale(-1 1)' : ''}">
    <circle cx="75" cy="80" r="58" fill="url(#disc)"/>
    <circle cx="75" cy="80" r="58" fill="none" stroke="${green}" stroke-width="4" filter="url(#e)"/>
    <circle cx="75" cy="80" r="51" fill="none" stroke="${green}" stroke-opacity=".35" stroke-width="1.5" stroke-dasharray="3 5"/>
    <!-- bat: handle with grip rings, shoulders, a flat face with a lit edge -->
    <g transform="translate(67 83) rotate(40) scale(.88)" filter="url(#e2)">
      <rect x="-4.5" y="-64" width="9" height="32" rx="4" fill="${h(100, 28)}" stroke="${green}" stroke-width="1.5"/>
      <path d="M-4.5 -57 H4.5 M-4.5 -51 H4.5 M-4.5 -45 H4.5 M-4.5 -39 H4.5" stroke="${h(100, 62)}" stroke-width="1.6"/>
      <path d="M-4.5 -33 Q-13 -31 -14 -21 L-14 36 Q-14 44 -6 44 H6 Q14 44 14 36 L14 -21 Q13 -31 4.5 -33 Z"
        fill="${h(100, 50)}" stroke="${h(100, 16)}" stroke-width="1.8"/>
      <path d="M-9 -20 Q-9 -26 -3 -27 H3 Q9 -26 9 -20 V34 Q9 38 5 38 H-5 Q-9 38 -9 34 Z" fill="url(#blade)"/>
      <path d="M-6 -18 V30" stroke="${h(100, 92)}" stroke-width="2" stroke-linecap="round" opacity=".75"/>
      <path d="M-14 -10 H14" stroke="${h(100, 18)}" stroke-width="1.2" opacity=".5"/>
    </g>
    <!-- ball with its seam and stitches -->
    <g filter="url(#e2)">
      <circle cx="100" cy="107" r="14" fill="url(#ball)" stroke="${h(100, 18)}" stroke-width="1.5"/>
      <path d="M91.5 96 Q102 107 91.5 118" fill="none" stroke="${h(100, 16)}" stroke-width="1.6"/>
      <path d="M95.5 94.5 Q106 107 95.5 119.5" fill="none" stroke="${h(100, 16)}" stroke-width="1.6"/>
      <path d="M90.5 100 l3.3 -.8 M92.8 104.5 l3.6 -.3 M93 109.5 l3.6 .3 M91.2 114 l3.3 .8" stroke="${h(100, 90)}" stroke-width="1.1"/>
    </g>
    <path d="M117 56 l2.6 -7.5 2.6 7.5 7.5 2.6 -7.5 2.6 -2.6 7.5 -2.6 -7.5 -7.5 -2.6 z" fill="${bright}" filter="url(#e2)"/>
    <path d="M40 58 l1.6 -4.5 1.6 4.5 4.5 1.6 -4.5 1.6 -1.6 4.5 -1.6 -4.5 -4.5 -1.6 z" fill="${bright}" opacity=".8"/>
  </g>
</svg>`;

const art = [
    { file: 'bar.png', svg: bar, width: 941, height: 235 },
    { file: 'emb-left.png', svg: emblem(false), width: 150, height: 145 },
    { file: 'emb-right.png', svg: emblem(true), width: 150, height: 145 },
];

/**
 * Cuts a drawn PNG down to a palette of its own colours with pngquant (Debian package "pngquant"), a quarter of the
 * size with no visible change; a picture it cannot keep at that quality stays as drawn.
 */
function squeeze(file) {
    const r = spawnSync('pngquant', ['--quality', '80-98', '--speed', '1', '--strip', '--force', '--output', file, file], { encoding: 'utf8' });
    if (r.error) throw new Error(`pngquant: ${r.error.message} (apt-get install pngquant)`);
    if (r.status === 99) console.warn(`${file}: kept as drawn (pngquant could not keep the quality)`);
    else if (r.status !== 0) throw new Error(`pngquant ${file}: ${r.stderr}`);
}

const outDir = path.join(repoRoot, 'web', 'overlays', 'cricket-bar', 'assets');
mkdirSync(outDir, { recursive: true });
const browser = await launchBrowser();
try {
    const page = await browser.newPage();
    for (const a of art) {
        await page.setViewportSize({ width: a.width, height: a.height });
        await page.setContent(`<!doctype html><style>html,body{margin:0;background:transparent}svg{display:block}</style>${a.svg}`);
        await page.locator('svg').screenshot({ path: path.join(outDir, a.file), omitBackground: true });
        squeeze(path.join(outDir, a.file));
        console.log(path.join(outDir, a.file));
    }
} finally {
    await browser.close();
}
