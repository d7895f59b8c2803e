// Captures one thumbnail per built-in overlay into web/ui/thumbs/<id>.png for the Home page's "What's inside"
// tiles: each overlay page is opened in the built program with its default settings at its design size, taken
// on transparency once it has settled, cut down to what it draws, and placed centred on a dark neutral backdrop
// with the tile's proportions. The files are palette PNGs to keep the embedded tree light.
//
// Usage: node scripts/make-thumbs.mjs [overlay id …]   (default: every built-in overlay)
// Runs the program named by TOLVANE_BIN (default build/tolvane-studio) with a fresh data folder, Debian's
// Chromium (TOLVANE_CHROMIUM to use another) and ImageMagick's `convert`. Rebuild the program afterwards so the
// new files are embedded. Not part of the test command.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { repoRoot, sleep, startProgram } from '../tests/e2e/lib/program.mjs';
import { launchOverlayBrowser } from '../tests/browser/lib/overlays.mjs';

// The tile is about 210 × 110 CSS pixels at desktop width; thumbnails are drawn at twice that for sharp screens.
const thumb = { width: 420, height: 220, margin: 18 };
const backdrop = { top: '#1d2226', bottom: '#0e1113' };
// Overlays that move in after loading are taken once they have arrived (milliseconds after load).
const settle = { 'phone-spin': 3200 };

const overlaysDir = path.join(repoRoot, 'web', 'overlays');
const outDir = path.join(repoRoot, 'web', 'ui', 'thumbs');
const wanted = process.argv.slice(2);
const overlays = readdirSync(overlaysDir)
    .filter((id) => !wanted.length || wanted.includes(id))
    .map((id) => ({ id, meta: JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8')) }));

function convert(args) {
    const r = spawnSync('convert', args, { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`convert ${args.join(' ')}: ${r.stderr || r.error}`);
    return r.stdout;
}

// Thin strips (lower thirds, tickers, the score banner, the landscape batter card) would be a line across the tile
// when shown whole: they are cut to a window stripAspect wide per unit of height, from their left end where
// their label sits or around their middle, so that the overlay fills the tile. Other wide pictures (the cricket
// bar) are shown whole across nearly the tile's width.
const strips = {
    'lower-third-1': 'Center', 'lower-third-2': 'Center', 'lower-third-3': 'Center',
    'news-ticker': 'West', 'sponsor-ticker': 'West', 'cricket-score': 'West', 'nets-video': 'West',
};
const stripAspect = 3.6;
const wideFrom = 2.5;

/** Width and height of an image file. */
function size(file) {
    const [w, h] = convert([file, '-format', '%w %h', 'info:']).trim().split(' ').map(Number);
    return { w, h };
}

/**
 * Trims a see-through capture to its drawn pixels, cuts a wide strip down to its window, and centres the result
 * on the backdrop at the thumbnail size.
 */
function compose(id, shot, file) {
    const trimmed = `${shot}.trim.png`;
    convert([shot, '-alpha', 'set', '-channel', 'A', '-fuzz', '2%', '-trim', '+repage', '+channel', trimmed]);
    const { w, h } = size(trimmed);
    const strip = id in strips && w / h > stripAspect;
    const cut = strip ? ['-gravity', strips[id], '-crop', `${Math.round(h * stripAspect)}x${h}+0+0`, '+repage'] : [];
    // A strip runs off the tile's sides, a wide picture nearly reaches them; anything else keeps a margin all round.
    const margin = strip ? 0 : w / h > wideFrom ? thumb.margin / 3 : thumb.margin;
    const inner = `${thumb.width - 2 * margin}x${thumb.height - 2 * thumb.margin}`;
    convert([
        '-size', `${thumb.width}x${thumb.height}`, `gradient:${backdrop.top}-${backdrop.bottom}`,
        '(', trimmed, ...cut, '-filter', 'Lanczos', '-resize', `${inner}>`, ')',
        // A strip cut from its left end starts a little inside the tile, so that its label shows whole.
        ...(strip && strips[id] === 'West' ? ['-gravity', 'west', '-geometry', '+12+0'] : ['-gravity', 'center']),
        '-compose', 'over', '-composite',
        '-strip', '-dither', 'FloydSteinberg', '-colors', '128', '-define', 'png:compression-level=9', `PNG8:${file}`,
    ]);
}

mkdirSync(outDir, { recursive: true });
const work = path.join(os.tmpdir(), `tolvane-thumbs-${process.pid}`);
mkdirSync(work, { recursive: true });
const program = await startProgram();
const browser = await launchOverlayBrowser();
try {
    for (const { id, meta } of overlays) {
        // Taken at twice the design size, so that a strip's window is cut from enough pixels.
        const page = await browser.newPage({ deviceScaleFactor: 2 });
        await page.setViewportSize({ width: meta.canvas?.width || 1080, height: meta.canvas?.height || 1920 });
        await page.goto(`${program.url}/overlay/${id}/`);
        await page.waitForFunction(() => window.Overlay && Overlay.settings);
        await sleep(settle[id] ?? 1500);
        const shot = path.join(work, `${id}.png`);
        await page.screenshot({ path: shot, omitBackground: true });
        await page.close();
        const file = path.join(outDir, `${id}.png`);
        compose(id, shot, file);
        console.log(file);
    }
} finally {
    await browser.close();
    await program.stop();
    rmSync(work, { recursive: true, force: true });
}
