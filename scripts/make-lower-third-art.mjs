// Draws the three lower thirds' bar artwork (web/overlays/lower-third-N/assets/bar.png) from SVG in Chromium.
//
// Usage: node scripts/make-lower-third-art.mjs   (uses Debian's Chromium and pngquant)
// Each picture is green (every coloured part in hue 92°, which the renderer shifts to the chosen bar colour) and has its label
// tab, headline plate and side frames where the page's LOWER_THIRD layout says. Run it again after changing a
// drawing, then rebuild the program so that the new files are embedded.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import path from 'node:path';

import { repoRoot } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

const neon = 'hsl(92, 100%, 56.1%)';
const glowDefs = `
  <filter id="glow" x="-20%" y="-60%" width="140%" height="220%">
    <feGaussianBlur stdDeviation="5" result="b"/>
    <feMerge><feMergeNode in="b"/><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge>
  </filter>
  <filter id="soft" x="-10%" y="-40%" width="120%" height="180%"><feGaussianBlur stdDeviation="10"/></filter>
  <linearGradient id="body" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="hsl(92, 58%, 9.4%)"/><stop offset=".55" stop-color="hsl(92, 57%, 4.5%)"/><stop offset="1" stop-color="#030702"/>
  </linearGradient>
  <linearGradient id="tab" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="hsl(92, 100%, 71.6%)"/><stop offset=".5" stop-color="${neon}"/><stop offset="1" stop-color="hsl(92, 87%, 41.2%)"/>
  </linearGradient>
  <linearGradient id="plate" x1="0" y1="0" x2="0" y2="1">
    <stop offset="0" stop-color="hsl(92, 42%, 6.1%)"/><stop offset="1" stop-color="#010301"/>
  </linearGradient>`;

/** Neon Edge Bar, 1672 x 206: angular bar, top-centre tab, dark headline plate, two slanted side frames. */
const edge = {
    id: 'lower-third-1', w: 1672, h: 206, svg: `
  <defs>${glowDefs}</defs>
  <polygon points="70,66 1602,66 1650,128 1602,194 70,194 22,128" fill="url(#body)" opacity=".94"/>
  <polygon points="70,66 1602,66 1650,128 1602,194 70,194 22,128" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  <polyline points="90,182 560,182 580,190 1092,190 1112,182 1582,182" fill="none" stroke="${neon}" stroke-width="3" opacity=".8" filter="url(#glow)"/>
  <g fill="${neon}" opacity=".9" filter="url(#glow)">
    <polygon points="40,128 78,78 96,78 58,128 96,178 78,178"/>
    <polygon points="1632,128 1594,78 1576,78 1614,128 1576,178 1594,178"/>
    <polygon points="410,74 470,74 458,86 398,86"/><polygon points="1262,74 1202,74 1214,86 1274,86"/>
  </g>
  <polygon points="190,56 392,56 372,172 170,172" fill="#020502" opacity=".85"/>
  <polygon points="190,56 392,56 372,172 170,172" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  <polygon points="1280,56 1482,56 1502,172 1300,172" fill="#020502" opacity=".85"/>
  <polygon points="1280,56 1482,56 1502,172 1300,172" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  <polygon points="540,70 1172,70 1152,180 520,180" fill="url(#plate)"/>
  <polygon points="540,70 1172,70 1152,180 520,180" fill="none" stroke="${neon}" stroke-width="2.5" opacity=".9" filter="url(#glow)"/>
  <polygon points="636,12 1052,12 1032,64 656,64" fill="url(#tab)" filter="url(#glow)"/>
  <polygon points="620,12 630,12 650,64 640,64" fill="${neon}" opacity=".7"/><polygon points="1068,12 1058,12 1038,64 1048,64" fill="${neon}" opacity=".7"/>`,
};

/**
 * Stadium Lights Bar, 1672 x 190: floodlit ground at night, stumps and a ball at each end, brush-stroke label. The
 * stumps and the white ball are neutral greys so that they stay white in every bar colour.
 */
function stumps(x) {
    return `<g fill="#f4f4f4" filter="url(#glow)">
      <rect x="${x}" y="86" width="7" height="84" rx="2"/><rect x="${x + 16}" y="86" width="7" height="84" rx="2"/>
      <rect x="${x + 32}" y="86" width="7" height="84" rx="2"/><rect x="${x - 2}" y="82" width="22" height="5" rx="2"/>
      <rect x="${x + 19}" y="82" width="22" height="5" rx="2"/></g>`;
}
const stadium = {
    id: 'lower-third-2', w: 1672, h: 190, svg: `
  <defs>${glowDefs}
    <linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="hsl(92, 46%, 5.1%)"/><stop offset=".6" stop-color="hsl(92, 48%, 9.0%)"/><stop offset="1" stop-color="hsl(92, 45%, 12.9%)"/>
    </linearGradient>
    <radialGradient id="flood" cx=".5" cy="0" r=".6"><stop offset="0" stop-color="hsl(92, 100%, 90.8%)" stop-opacity=".55"/><stop offset="1" stop-color="hsl(92, 100%, 90.8%)" stop-opacity="0"/></radialGradient>
    <linearGradient id="grass" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="hsl(92, 71%, 35.3%)"/><stop offset="1" stop-color="hsl(92, 77%, 13.5%)"/></linearGradient>
    <radialGradient id="ball" cx=".35" cy=".35" r=".7"><stop offset="0" stop-color="#ffffff"/><stop offset=".6" stop-color="#cfcfcf"/><stop offset="1" stop-color="#5a5a5a"/></radialGradient>
    <filter id="brush" x="-5%" y="-30%" width="110%" height="160%">
      <feTurbulence type="fractalNoise" baseFrequency=".035 .22" numOctaves="3" seed="7"/>
      <feDisplacementMap in="SourceGraphic" scale="14" xChannelSelector="R" yChannelSelector="G"/>
    </filter>
    <clipPath id="round"><rect x="6" y="40" width="1660" height="146" rx="18"/></clipPath>
  </defs>
  <g clip-path="url(#round)">
    <rect x="0" y="0" width="1672" height="190" fill="url(#sky)"/>
    <ellipse cx="240" cy="40" rx="340" ry="120" fill="url(#flood)"/><ellipse cx="836" cy="30" rx="420" ry="110" fill="url(#flood)" opacity=".7"/>
    <ellipse cx="1432" cy="40" rx="340" ry="120" fill="url(#flood)"/>
    <g fill="hsl(92, 44%, 7.1%)" opacity=".9"><path d="M0 120 Q120 96 240 112 T480 104 T720 114 T960 102 T1200 112 T1440 100 T1672 114 V190 H0Z"/></g>
    <rect x="0" y="150" width="1672" height="40" fill="url(#grass)"/>
    <g stroke="hsl(92, 64%, 45.7%)" stroke-width="2" opacity=".35"><path d="M0 162 H1672"/><path d="M0 174 H1672"/></g>
  </g>
  <rect x="6" y="40" width="1660" height="146" rx="18" fill="none" stroke="${neon}" stroke-width="3" opacity=".85" filter="url(#glow)"/>
  ${stumps(40)}${stumps(1593)}
  <circle cx="92" cy="160" r="9" fill="url(#ball)"/><circle cx="1580" cy="160" r="9" fill="url(#ball)"/>
  <rect x="108" y="50" width="238" height="100" rx="6" fill="#020602" opacity=".82"/>
  <rect x="108" y="50" width="238" height="100" rx="6" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  <rect x="1326" y="50" width="240" height="100" rx="6" fill="#020602" opacity=".82"/>
  <rect x="1326" y="50" width="240" height="100" rx="6" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  <rect x="540" y="50" width="598" height="114" rx="10" fill="url(#plate)" opacity=".92"/>
  <rect x="540" y="50" width="598" height="114" rx="10" fill="none" stroke="${neon}" stroke-width="2.5" opacity=".8" filter="url(#glow)"/>
  <path d="M662 8 L1028 6 L1020 52 L654 54 Z" fill="${neon}" filter="url(#brush)"/>
  <path d="M672 12 L1016 10 L1010 48 L668 50 Z" fill="url(#tab)"/>`,
};

/** Neon Wave Bar, 1672 x 187: sleek bar with flowing neon curves over a hexagon texture, rounded slanted frames. */
const wave = {
    id: 'lower-third-3', w: 1672, h: 187, svg: `
  <defs>${glowDefs}
    <pattern id="hex" width="24" height="41.6" patternUnits="userSpaceOnUse">
      <path d="M12 0 L24 6.93 V20.8 L12 27.7 L0 20.8 V6.93 Z M12 27.7 V41.6" fill="none" stroke="${neon}" stroke-width="1" opacity=".16"/>
    </pattern>
    <clipPath id="barclip"><rect x="18" y="58" width="1636" height="118" rx="40"/></clipPath>
  </defs>
  <rect x="18" y="58" width="1636" height="118" rx="40" fill="url(#body)" opacity=".95"/>
  <g clip-path="url(#barclip)">
    <rect x="18" y="58" width="1636" height="118" fill="url(#hex)"/>
    <path d="M18 150 C300 90 520 190 836 130 S1380 80 1654 150" fill="none" stroke="${neon}" stroke-width="3" opacity=".75" filter="url(#glow)"/>
    <path d="M18 168 C340 120 560 200 836 156 S1360 110 1654 168" fill="none" stroke="${neon}" stroke-width="2" opacity=".45" filter="url(#glow)"/>
  </g>
  <rect x="18" y="58" width="1636" height="118" rx="40" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  <g transform="translate(187 97) skewX(-10) translate(-187 -97)">
    <rect x="76" y="44" width="222" height="106" rx="18" fill="#020502" opacity=".86"/>
    <rect x="76" y="44" width="222" height="106" rx="18" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  </g>
  <g transform="translate(1452 97) skewX(10) translate(-1452 -97)">
    <rect x="1341" y="44" width="222" height="106" rx="18" fill="#020502" opacity=".86"/>
    <rect x="1341" y="44" width="222" height="106" rx="18" fill="none" stroke="${neon}" stroke-width="4" filter="url(#glow)"/>
  </g>
  <rect x="548" y="62" width="576" height="100" rx="22" fill="url(#plate)"/>
  <rect x="548" y="62" width="576" height="100" rx="22" fill="none" stroke="${neon}" stroke-width="2.5" opacity=".85" filter="url(#glow)"/>
  <path d="M676 8 H1008 Q1026 8 1020 26 L1012 52 Q1008 60 996 60 H688 Q676 60 672 52 L664 26 Q658 8 676 8 Z" fill="url(#tab)" filter="url(#glow)"/>`,
};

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

const browser = await launchBrowser();
try {
    const page = await browser.newPage();
    for (const a of [edge, stadium, wave]) {
        await page.setViewportSize({ width: a.w, height: a.h });
        await page.setContent(`<!doctype html><html><body style="margin:0;background:transparent">
            <svg xmlns="http://www.w3.org/2000/svg" width="${a.w}" height="${a.h}" viewBox="0 0 ${a.w} ${a.h}" style="display:block">${a.svg}</svg>
            </body></html>`);
        const dir = path.join(repoRoot, 'web', 'overlays', a.id, 'assets');
        mkdirSync(dir, { recursive: true });
        const file = path.join(dir, 'bar.png');
        await page.screenshot({ path: file, omitBackground: true });
        squeeze(file);
        console.log(file);
    }
} finally {
    await browser.close();
}
