// Takes screenshots of the dashboard's main pages at a desktop and a phone size, for people to look at.
//
// Usage: node scripts/screenshots.mjs [output folder]   (default: screenshots/)
// Runs the program named by TOLVANE_BIN (default build/tolvane-studio) with a fresh data folder and Debian's
// Chromium (TOLVANE_CHROMIUM to use another). Home shows a sample news feed served from a local server; Assets
// holds a few images. Not part of the test command.
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { repoRoot, sleep, startProgram } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

const outDir = path.resolve(process.argv[2] || path.join(repoRoot, 'screenshots'));
const sizes = [
    { width: 1440, height: 900 },
    { width: 390, height: 844 },
];
const pages = [
    { name: 'home', hash: '#/home', full: true },
    { name: 'gallery', hash: '#/gallery' },
    { name: 'category', hash: '#/c/lower-thirds' },
    { name: 'customize', hash: '#/customize/cricket-bar' },
    { name: 'assets', hash: '#/assets' },
    { name: 'setup', hash: '#/setup', full: true },
];

/** A sample feed with every section filled. */
function sampleFeed() {
    const soon = new Date(Date.now() + 9 * 86400000).toISOString().slice(0, 10);
    return {
        updated: '2026-12-01',
        banners: [
            { image: '/ui/emblem.png', label: 'Partner', title: 'Club Cricket Live', text: 'Stream your league matches with free scoring for the whole season.', link: 'https://example.com/club', button: 'Find out more' },
            { label: 'Offer', title: 'Bat makers week', text: 'Discounts for streamers from our partners.', link: 'https://example.com/bats', button: 'See offers' },
        ],
        news: [
            { date: '2026-12-01', tag: 'New', title: 'Public web links', text: 'Open any overlay on your phone or in TikTok LIVE Studio with one secure link.', link: '#/setup' },
            { date: '2026-10-13', tag: 'New', title: 'Portrait examples for every overlay', text: 'Every overlay now has a portrait example, sized for phone screens.', link: '#/examples' },
            { date: '2026-10-06', tag: 'Fix', title: 'Follower goal with live follows', text: 'Your follower goal fills up as new follows come in.' },
        ],
        competitions: [
            { title: 'Best overlay setup', text: 'Show us your stream. The winner gets a year of sponsor slots.', image: '/ui/logo-tile.png', ends: soon },
            { title: 'Six-hitting challenge', text: 'Post your biggest six from the nets.' },
        ],
        coming: ['Like and gift goals', 'Starting-soon, be-right-back and ending screens', 'Sponsor slots on the home page'],
        discord: 'https://discord.gg/example',
        app: { latest: '4.9', download: 'https://example.com/download', notes: 'Faster previews and new lower thirds.' },
    };
}

mkdirSync(outDir, { recursive: true });
const feedServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(sampleFeed()));
});
await new Promise((resolve) => feedServer.listen(0, '127.0.0.1', resolve));
const program = await startProgram({ env: { QRV_NEWS_FEED: `http://127.0.0.1:${feedServer.address().port}/news.json` } });
for (const name of ['logo-tile.png', 'emblem.png', 'favicon.png']) {
    const body = readFileSync(path.join(repoRoot, 'web', 'ui', name));
    const label = { 'logo-tile.png': 'Club logo.png', 'emblem.png': 'Sponsor badge.png', 'favicon.png': 'Team crest.png' }[name];
    await program.fetch(`/api/library?name=${encodeURIComponent(label)}`, { method: 'POST', body });
}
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
            await shoot(page, file, p.full);
            await page.close();
        }
    }
    await tunnelStates();
} finally {
    await browser.close();
    await program.stop();
    feedServer.close();
    rmSync(path.dirname(program.data), { recursive: true, force: true });
}

/** Saves the page; `full` takes the main column's whole height. */
async function shoot(page, file, full) {
    if (full) {
        const h = await page.evaluate(() => document.querySelector('#main').scrollHeight);
        await page.setViewportSize({ width: page.viewportSize().width, height: Math.min(Math.max(h, page.viewportSize().height), 4000) });
        await sleep(300);
    }
    await page.screenshot({ path: file });
    console.log(file);
}

/** The Stream setup page in each state of the quick tunnel, when this build has one that can be driven. */
async function tunnelStates() {
    const r = await program.fetch('/api/tunnel');
    if (!r.ok) {
        console.log('stream setup states: /api/tunnel not in this build, skipped');
        return;
    }
}

