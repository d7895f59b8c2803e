// Takes screenshots of the dashboard's main pages at a desktop and a phone size, and of overlays at their
// design sizes (with the settings each picture needs), for people to look at.
//
// Usage: node scripts/screenshots.mjs [output folder]   (default: screenshots/)
// Runs the program named by TOLVANE_BIN (default build/tolvane-studio) with a fresh data folder and Debian's
// Chromium (TOLVANE_CHROMIUM to use another). Not part of the test command.
import { mkdirSync, rmSync } from 'node:fs';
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
];

// Overlay pages at their design sizes: settings merged over the overlay's stored ones before the picture.
const scoreDay = {
    title: 'T20 · Final',
    score: { runs: 142, wickets: 4, overs: '17.2', totalOvers: 20, target: 171 },
    batters: [{ name: 'Harry Brook', runs: 58, balls: 33, striker: true }, { name: 'Liam Livingstone', runs: 21, balls: 14, striker: false }],
    bowler: { name: 'Jasprit Bumrah', overs: '3.2', runs: 24, wickets: 2 },
    thisOver: '1 4 0 wd W 6',
};
const overlayShots = [
    { name: 'cricket-score-landscape', id: 'cricket-score', size: { width: 1920, height: 150 }, settings: { ...scoreDay, layout: 'auto' } },
    { name: 'cricket-score-portrait', id: 'cricket-score', size: { width: 1080, height: 364 }, settings: { ...scoreDay, layout: 'auto' } },
    { name: 'field-simple', id: 'field-positions', size: { width: 600, height: 600 }, settings: { style: 'simple' } },
    { name: 'field-detailed', id: 'field-positions', size: { width: 600, height: 704 },
        settings: { style: 'detailed', hand: 'LH', bowlers: [{ name: 'Jofra Archer', LH: { name: 'New ball', fielders: [] }, RH: { name: 'New ball', fielders: [] } }] } },
    { name: 'cricket-bar', id: 'cricket-bar', size: { width: 1080, height: 1920 }, settings: { headline: 'England v *India*' } },
];

/** Fills a detailed field's empty sets with a ready-made field (the page script knows the presets). */
async function withFields(page, settings) {
    if (!settings.bowlers) return settings;
    const ids = await page.evaluate(() => FieldPos.PRESETS[0].ids);
    const fielders = await page.evaluate((list) => FieldPos.fromIds(list), ids);
    for (const b of settings.bowlers) for (const h of ['RH', 'LH']) b[h].fielders = fielders;
    return settings;
}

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
            await sleep(800);
            const file = path.join(outDir, `${p.name}-${size.width}x${size.height}.png`);
            await page.screenshot({ path: file });
            console.log(file);
            await page.close();
        }
    }
    for (const shot of overlayShots) {
        const page = await browser.newPage();
        await page.setViewportSize(shot.size);
        await page.goto(`${program.url}/#/home`);
        const stored = await (await program.fetch(`/api/overlays/${shot.id}/settings`)).json();
        const settings = { ...stored, ...(await withFields(page, structuredClone(shot.settings))) };
        await program.fetch(`/api/overlays/${shot.id}/settings`, { method: 'POST', body: JSON.stringify(settings) });
        await page.goto(`${program.url}/overlay/${shot.id}/`);
        await page.waitForFunction(() => window.Overlay && Overlay.settings);
        await sleep(1200);
        const file = path.join(outDir, `${shot.name}.png`);
        await page.screenshot({ path: file, omitBackground: true });
        console.log(file);
        await page.close();
    }
    // The scoring pad on the banner's Customize page.
    const pad = await browser.newPage();
    await pad.setViewportSize({ width: 1440, height: 900 });
    await pad.goto(`${program.url}/#/customize/cricket-score`);
    await pad.locator('.cpad').waitFor();
    await sleep(600);
    const padFile = path.join(outDir, 'scoring-pad.png');
    await pad.locator('.cpad').locator('xpath=ancestor::section[1]').screenshot({ path: padFile });
    console.log(padFile);
    await pad.close();
} finally {
    await browser.close();
    await program.stop();
    rmSync(path.dirname(program.data), { recursive: true, force: true });
}
