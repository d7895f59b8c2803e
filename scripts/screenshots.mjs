// Takes screenshots of the dashboard's main pages at a desktop and a phone size, and of each built-in overlay
// at its design size with its default settings, for people to look at.
//
// Usage: node scripts/screenshots.mjs [output folder]   (default: screenshots/)
// Runs the program named by TOLVANE_BIN (default build/tolvane-studio) with a fresh data folder and Debian's
// Chromium (TOLVANE_CHROMIUM to use another). Not part of the test command.
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';

import { repoRoot, sleep, startProgram } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

const outDir = path.resolve(process.argv[2] || path.join(repoRoot, 'screenshots'));
const sizes = [
    { width: 1440, height: 900 },
    { width: 390, height: 844 },
];
const pages = [
    { name: 'gallery', hash: '#/gallery' },
    { name: 'category', hash: '#/c/lower-thirds' },
    { name: 'customize', hash: '#/customize/cricket-bar' },
    // The goal pad and the connections panel, with the webhook card open.
    { name: 'customize-follower-goal', hash: '#/customize/follower-goal', prepare: (page) => page.click('.cn-card[data-platform=webhook] .cn-head') },
];
// The follower goal itself at its design size: a count set through the webhook, then one more change to play.
const goalShots = [
    { name: 'follower-goal-default' },
    { name: 'follower-goal-mid', query: 'count=57&user=Ann' },
    { name: 'follower-goal-celebration', query: 'count=99', then: 'n=1&user=Ravi', until: '#banner.play', wait: 500 },
];

// Overlays that move in after loading are taken once they have arrived (milliseconds after load).
const overlaySettle = { 'phone-spin': 3200 };
const overlaysDir = path.join(repoRoot, 'web', 'overlays');
const overlays = readdirSync(overlaysDir).map((id) => ({ id, meta: JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8')) }));

mkdirSync(outDir, { recursive: true });
const program = await startProgram();
const browser = await launchBrowser();
try {
    for (const size of sizes) {
        for (const p of pages) {
            const page = await browser.newPage();
            await page.setViewportSize(size);
            await page.goto(`${program.url}/${p.hash}`);
            await page.locator('.page').first().waitFor();
            // Give the live previews in view time to report where they draw.
            await page.locator('.pv.ready').first().waitFor({ timeout: 5000 }).catch(() => {});
            if (p.prepare) await p.prepare(page);
            await sleep(800);
            const file = path.join(outDir, `${p.name}-${size.width}x${size.height}.png`);
            await page.screenshot({ path: file });
            console.log(file);
            await page.close();
        }
    }
    for (const shot of goalShots) {
        if (shot.query) await program.fetch(`/api/goal/follow?${shot.query}`);
        const page = await browser.newPage();
        await page.setViewportSize({ width: 1100, height: 170 });
        await page.goto(`${program.url}/overlay/follower-goal/`);
        await page.evaluate(() => document.fonts.ready);
        await sleep(600);
        if (shot.then) {
            await program.fetch(`/api/goal/follow?${shot.then}`);
            await page.locator(shot.until).waitFor({ state: 'attached', timeout: 5000 });
            await sleep(shot.wait);
        }
        const file = path.join(outDir, `${shot.name}-1100x170.png`);
        await page.screenshot({ path: file, omitBackground: true });
        console.log(file);
        await page.close();
    }
    for (const { id, meta } of overlays) {
        const page = await browser.newPage();
        await page.setViewportSize({ width: meta.canvas?.width || 1080, height: meta.canvas?.height || 1920 });
        await page.goto(`${program.url}/overlay/${id}/`);
        await sleep(overlaySettle[id] ?? 1500);
        const file = path.join(outDir, `overlay-${id}.png`);
        await page.screenshot({ path: file });
        console.log(file);
        await page.close();
    }
} finally {
    await browser.close();
    await program.stop();
    rmSync(path.dirname(program.data), { recursive: true, force: true });
}
