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
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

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

/** Trims a see-through capture to its drawn pixels and centres it on the backdrop at the thumbnail size. */
function compose(shot, file) {
    const inner = `${thumb.width - 2 * thumb.margin}x${thumb.height - 2 * thumb.margin}`;
    convert([
        '-size', `${thumb.width}x${thumb.height}`, `gradient:${backdrop.top}-${backdrop.bottom}`,
        '(', shot, '-alpha', 'set', '-channel', 'A', '-fuzz', '2%', '-trim', '+repage', '+channel',
        '-filter', 'Lanczos', '-resize', `${inner}>`, ')',
        '-gravity', 'center', '-compose', 'over', '-composite',
        '-strip', '-dither', 'FloydSteinberg', '-colors', '128', '-define', 'png:compression-level=9', `PNG8:${file}`,
    ]);
}

mkdirSync(outDir, { recursive: true });
const work = path.join(os.tmpdir(), `tolvane-thumbs-${process.pid}`);
mkdirSync(work, { recursive: true });
const program = await startProgram();
const browser = await launchBrowser();
try {
    for (const { id, meta } of overlays) {
        const page = await browser.newPage();
        await page.setViewportSize({ width: meta.canvas?.width || 1080, height: meta.canvas?.height || 1920 });
        await page.goto(`${program.url}/overlay/${id}/`);
        await page.waitForFunction(() => window.Overlay && Overlay.settings);
        await sleep(settle[id] ?? 1500);
        const shot = path.join(work, `${id}.png`);
        await page.screenshot({ path: shot, omitBackground: true });
        await page.close();
        const file = path.join(outDir, `${id}.png`);
        compose(shot, file);
        console.log(file);
    }
} finally {
    await browser.close();
    await program.stop();
    rmSync(work, { recursive: true, force: true });
}
