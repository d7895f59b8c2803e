// Takes screenshots of the dashboard's main pages at a desktop and a phone size, for people to look at.
//
// Usage: node scripts/screenshots.mjs [output folder]   (default: screenshots/)
// Runs the program named by TOLVANE_BIN (default build/tolvane-studio) with a fresh data folder and Debian's
// Chromium (TOLVANE_CHROMIUM to use another). Home shows a sample news feed served from a local server; Assets
// holds a few images; Stream setup is also taken in each state of its web links. Not part of the test command.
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
const helperServer = http.createServer((req, res) => helperServer.serve(req, res));
await new Promise((resolve) => helperServer.listen(0, '127.0.0.1', resolve));
const program = await startProgram({
    env: {
        QRV_NEWS_FEED: `http://127.0.0.1:${feedServer.address().port}/news.json`,
        TOLVANE_TUNNEL_DOWNLOAD: `http://127.0.0.1:${helperServer.address().port}/cloudflared`,
        TOLVANE_TUNNEL_DOMAIN: 'localhost',
        TOLVANE_TUNNEL_PROBE_WAIT_MS: '200',
    },
});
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
    helperServer.close();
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

/**
 * The Stream setup page in each state of the quick tunnel, driven by a stand-in helper (a shell script that
 * prints an address like the real one) downloaded from the local server; skipped when this build has no tunnel.
 */
async function tunnelStates() {
    const r = await program.fetch('/api/tunnel');
    if (!r.ok) {
        console.log('stream setup states: /api/tunnel not in this build, skipped');
        return;
    }
    for (const size of sizes) {
        await program.fetch('/api/tunnel', { method: 'DELETE' });
        rmSync(path.join(program.data, 'cloudflared'), { force: true });
        let release;
        const held = new Promise((resolve) => (release = resolve));
        helperServer.serve = async (req, res) => {
            const body = standInHelper(false);
            res.writeHead(200, { 'Content-Length': body.length });
            res.write(body.subarray(0, Math.floor(body.length * 0.4)));
            await held;
            res.end(body.subarray(Math.floor(body.length * 0.4)));
        };
        const page = await browser.newPage();
        await page.setViewportSize(size);
        await page.goto(`${program.url}/#/setup`);
        const status = page.locator('.tn-status');
        await page.locator('.tunnel .btn.primary').click();
        const tag = `${size.width}x${size.height}`;
        await status.filter({ hasText: 'downloading' }).waitFor();
        await scrollToLinks(page);
        await shoot(page, path.join(outDir, `setup-downloading-${tag}.png`));
        release();
        await status.filter({ hasText: 'Creating' }).waitFor();
        await shoot(page, path.join(outDir, `setup-starting-${tag}.png`));
        await status.filter({ hasText: 'ready' }).waitFor({ timeout: 20000 });
        await page.locator('.qr canvas[data-url]').waitFor();
        await scrollToLinks(page);
        await shoot(page, path.join(outDir, `setup-ready-${tag}.png`));
        await page.locator('.tunnel .btn.danger').click();
        helperServer.serve = (req, res) => res.end(standInHelper(true));
        rmSync(path.join(program.data, 'cloudflared'), { force: true });
        await page.locator('.tunnel .btn.primary').click();
        await status.filter({ hasText: "Couldn't" }).waitFor({ timeout: 20000 });
        await shoot(page, path.join(outDir, `setup-error-${tag}.png`));
        await page.close();
    }
}

async function scrollToLinks(page) {
    await page.evaluate(() => document.querySelector('.tunnel').scrollIntoView({ block: 'start' }));
    await sleep(200);
}

/** A stand-in for the tunnel helper, over 1 MiB like the real one: prints an address after a moment, or fails. */
function standInHelper(fail) {
    const line = fail ? "echo 'ERR failed to dial to edge' >&2; exit 1" : "echo 'INF |  https://quiet-amber-fox.localhost  |' >&2; exec sleep 600";
    return Buffer.from(`#!/bin/sh\nsleep 1.5\n${line}\n# ${'x'.repeat(1100 * 1024)}\n`);
}
