// Draws the dashboard's artwork (logo tile, favicon, category emblem, backdrop pattern) from the SVG below into web/ui/ as PNGs,
// and the Windows program's icon (the logo tile at 16 to 256 px) into packaging/windows/tolvane-studio.ico.
//
// Usage: node scripts/make-ui-art.mjs   (uses Debian's Chromium, or TOLVANE_CHROMIUM; ImageMagick's convert for the icon)
// Run it again after changing a drawing, then rebuild the program so that the new files are embedded.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { repoRoot } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

const green = '#7cff1f';

// The mark: three stumps under a bail that reads as a "T", on a dark tile.
const mark = (size, radius) => `
<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 64 64">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#1b2b16"/><stop offset="1" stop-color="#070b06"/>
    </linearGradient>
    <filter id="glow" x="-30%" y="-30%" width="160%" height="160%">
      <feGaussianBlur stdDeviation="1.6" result="b"/><feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge>
    </filter>
  </defs>
  <rect x="1" y="1" width="62" height="62" rx="${radius}" fill="url(#bg)" stroke="${green}" stroke-opacity="0.55" stroke-width="2"/>
  <g filter="url(#glow)" fill="${green}">
    <path d="M15 14h34l-2.2 6H12.8z"/>
    <path d="M27.2 22h9.6l-3.4 29h-9.6z"/>
    <path d="M17.4 24h5.6l-3 22h-5.6z" opacity="0.55"/>
    <path d="M41 24h5.6l-3 22h-5.6z" opacity="0.55"/>
  </g>
</svg>`;

// The category emblem: a bat crossing a ball with its seam, outlined in neon, on transparency.
const emblem = `
<svg xmlns="http://www.w3.org/2000/svg" width="280" height="200" viewBox="0 0 140 100">
  <g fill="none" stroke="${green}" stroke-width="3.2" stroke-linecap="round" stroke-linejoin="round">
    <g transform="rotate(34 78 50)">
      <rect x="69" y="6" width="18" height="58" rx="7"/>
      <path d="M78 64v22"/>
      <path d="M74.5 72h7M74.5 78h7M74.5 84h7" stroke-width="2.2"/>
    </g>
    <circle cx="40" cy="62" r="17"/>
    <path d="M28.5 49.5c6 7 6 18 0 25.5M51.5 49.5c-6 7-6 18 0 25.5" stroke-width="2.2"/>
    <path d="M24 92h92" stroke-opacity="0.5" stroke-width="2.2"/>
  </g>
  <g fill="${green}">
    <path d="M14 20l3-9 3 9 9 3-9 3-3 9-3-9-9-3z" opacity="0.8"/>
    <path d="M122 16l2-6 2 6 6 2-6 2-2 6-2-6-6-2z" opacity="0.6"/>
  </g>
</svg>`;

// A tileable backdrop pattern: faint diagonal pitch stripes with a neon seam dot, on transparency.
const pattern = `
<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">
  <g stroke="${green}" stroke-width="2" stroke-opacity="0.07">
    <path d="M-24 24L24 -24M0 48L48 0M24 72L72 24M48 96L96 48M72 120L120 72M-24 72L24 24M0 96L96 0"/>
  </g>
  <circle cx="48" cy="48" r="2" fill="${green}" fill-opacity="0.16"/>
  <circle cx="0" cy="0" r="2" fill="${green}" fill-opacity="0.16"/>
  <circle cx="96" cy="0" r="2" fill="${green}" fill-opacity="0.16"/>
  <circle cx="0" cy="96" r="2" fill="${green}" fill-opacity="0.16"/>
  <circle cx="96" cy="96" r="2" fill="${green}" fill-opacity="0.16"/>
</svg>`;

const art = [
    { file: 'logo-tile.png', svg: mark(128, 14), width: 128, height: 128 },
    { file: 'favicon.png', svg: mark(64, 14), width: 64, height: 64 },
    { file: 'emblem.png', svg: emblem, width: 280, height: 200 },
    { file: 'pattern-b.png', svg: pattern, width: 96, height: 96 },
];

// Windows shows the icon from 16 px (lists, the notification area) to 256 px (large Explorer views); a drawing per size
// stays sharp where a scaled 128 px tile would blur. The corner radius grows a little at small sizes so it survives.
const iconSizes = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256];

const outDir = path.join(repoRoot, 'web', 'ui');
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
    const iconDir = mkdtempSync(path.join(os.tmpdir(), 'tolvane-icon-'));
    try {
        const pngs = [];
        for (const size of iconSizes) {
            await page.setViewportSize({ width: size, height: size });
            await page.setContent(`<!doctype html><style>html,body{margin:0;background:transparent}svg{display:block}</style>${mark(size, size < 48 ? 12 : 14)}`);
            const file = path.join(iconDir, `${size}.png`);
            await page.locator('svg').screenshot({ path: file, omitBackground: true });
            pngs.push(file);
        }
        const ico = path.join(repoRoot, 'packaging', 'windows', 'tolvane-studio.ico');
        mkdirSync(path.dirname(ico), { recursive: true });
        execFileSync('convert', [...pngs, ico]);
        console.log(ico);
    } finally {
        rmSync(iconDir, { recursive: true, force: true });
    }
} finally {
    await browser.close();
}
