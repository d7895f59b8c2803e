// Takes screenshots of the dashboard's main pages at a desktop and a phone size, of each built-in overlay at
// its design size with its default settings, then of the nets scorecards at their export size (see-through PNGs)
// and the video scoring screen in big mode, for people to look at.
//
// Usage: node scripts/screenshots.mjs [output folder]   (default: screenshots/)
// Runs the program named by TOLVANE_BIN (default build/tolvane-studio) with a fresh data folder and Debian's
// Chromium (TOLVANE_CHROMIUM to use another). Home shows a sample news feed served from a local server; Assets
// holds a few images; Stream setup is also taken in each state of its web links; Stream Deck & buttons with its
// trigger URLs turned on; the scorer's phone page at 390 x 844. Not part of the test command.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync } from 'node:fs';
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
    // The goal pad and the connections panel, with the webhook card open.
    { name: 'customize-follower-goal', hash: '#/customize/follower-goal', prepare: (page) => page.click('.cn-card[data-platform=webhook] .cn-head') },
    { name: 'assets', hash: '#/assets' },
    { name: 'setup', hash: '#/setup', full: true },
    // The trigger URLs for button tools, turned on.
    { name: 'buttons', hash: '#/buttons', prepare: async (page) => {
        await page.getByLabel('Turn on trigger URLs').check();
        await page.locator('.sd-row').first().waitFor();
    } },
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
    // The tinted artwork in other bar colours: red, blue and a light grey (which turns it grey).
    ...['cricket-bar', 'lower-third-1', 'lower-third-2', 'lower-third-3'].flatMap((id) => {
        const meta = overlays.find((o) => o.id === id).meta;
        return Object.entries({ red: '#ff2a2a', blue: '#2a8cff', grey: '#e8e8e8' }).map(([tint, theme]) => ({
            name: `${id}-${tint}`, id, size: { width: meta.canvas.width, height: meta.canvas.height },
            settings: { colors: { ...meta.defaults.colors, theme } },
        }));
    }),
];

/** Fills a detailed field's empty sets with a ready-made field (the page script knows the presets). */
async function withFields(page, settings) {
    if (!settings.bowlers) return settings;
    const ids = await page.evaluate(() => FieldPos.PRESETS[0].ids);
    const fielders = await page.evaluate((list) => FieldPos.fromIds(list), ids);
    for (const b of settings.bowlers) for (const h of ['RH', 'LH']) b[h].fielders = fielders;
    return settings;
}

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
            if (p.prepare) await p.prepare(page);
            await sleep(800);
            const file = path.join(outDir, `${p.name}-${size.width}x${size.height}.png`);
            await shoot(page, file, p.full);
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
    for (const { id, meta } of overlays) {
        // Each overlay as a new user first sees it: its defaults, whatever the shots above saved.
        await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: '{}' });
        const page = await browser.newPage();
        await page.setViewportSize({ width: meta.canvas?.width || 1080, height: meta.canvas?.height || 1920 });
        await page.goto(`${program.url}/overlay/${id}/`);
        await sleep(overlaySettle[id] ?? 1500);
        const file = path.join(outDir, `overlay-${id}.png`);
        await page.screenshot({ path: file });
        console.log(file);
        await page.close();
    }
    await netsShots();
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
    await phoneShot();
    await tunnelStates();
} finally {
    await browser.close();
    await program.stop();
    feedServer.close();
    helperServer.close();
    rmSync(path.dirname(program.data), { recursive: true, force: true });
}

/** The nets cards at their export size, and the scoring screen in big mode over a made-up video. */
async function netsShots() {
    const events = [
        { t: 1, k: '1' }, { t: 2, k: '4' }, { t: 3, k: '0' }, { t: 4, k: 'wd' }, { t: 5, k: '6' }, { t: 6, k: '2' }, { t: 7, k: '1' },
        { t: 8, k: 'field', f: { hand: 'RH', bowler: 'Sam Carter', name: 'Pace · standard', fielders: [] } },
    ];
    const fieldPos = await (await program.fetch('/api/overlays/field-positions/settings')).json();
    const bowler = fieldPos.bowlers?.[0];
    if (bowler?.RH?.fielders) events[7].f.fielders = bowler.RH.fielders;
    const players = [
        { name: 'Aarav Patel', image: '', subtitle: 'Opening bat', color: '#1f6bff', username: 'aarav.bats' },
        { name: 'Mia Jones', image: '', subtitle: '', color: '#a22bff', username: '' },
    ];
    const cards = [
        { name: 'nets-strip', id: 'nets-video', size: [1920, 1080], settings: { frame: '1920x1080', layout: 'landscape', ballLimit: 24 } },
        { name: 'nets-stacked', id: 'nets-video', size: [1080, 1920], settings: { frame: '1080x1920', layout: 'auto', ballLimit: 24, clubLogo: '/ui/logo-tile.png' } },
        { name: 'nets-simple-sticker', id: 'nets-video-portrait', size: [1080, 1920], settings: { ballLimit: 12 } },
        { name: 'nets-simple-box', id: 'nets-video-portrait', size: [1080, 1920], settings: { batStyle: 'box', arrange: 'stacked', clubLogo: '/ui/logo-tile.png' } },
        { name: 'nets-simple-name', id: 'nets-video-portrait', size: [1080, 1920], settings: { batStyle: 'sticker', identity: 'name', namePos: 'below', position: 'middle' } },
    ];
    for (const c of cards) {
        const defaults = (await (await program.fetch(`/api/overlays/${c.id}/settings`)).json());
        const body = { ...defaults, players, events, ...c.settings };
        await program.fetch(`/api/overlays/${c.id}/settings`, { method: 'POST', body: JSON.stringify(body) });
        const page = await browser.newPage();
        await page.setViewportSize({ width: c.size[0], height: c.size[1] });
        await page.goto(`${program.url}/overlay/${c.id}/`);
        await page.waitForFunction(() => document.getElementById('bounds')?.offsetWidth > 0, null, { timeout: 5000 }).catch(() => {});
        await sleep(500);
        const file = path.join(outDir, `${c.name}-${c.size[0]}x${c.size[1]}.png`);
        await page.screenshot({ path: file, omitBackground: true });
        console.log(file);
        await page.close();
    }
    // The scoring screen in big mode, over a test picture made by ffmpeg when it is installed.
    const work = path.join(outDir, '.nets-video');
    mkdirSync(work, { recursive: true });
    const video = path.join(work, 'nets.webm');
    const made = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=960x540:rate=30', '-t', '6',
        '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '600k', video]).status === 0;
    const defaults = await (await program.fetch('/api/overlays/nets-video/settings')).json();
    await program.fetch('/api/overlays/nets-video/settings', {
        method: 'POST', body: JSON.stringify({ ...defaults, players, events: events.slice(0, 7), frame: 'video', ballLimit: 24 }),
    });
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${program.url}/#/customize/nets-video`);
    await page.locator('.vt').waitFor();
    if (made) {
        await page.locator('.vt input[type=file]').setInputFiles(video);
        await page.locator('.vt-transport:not(.off)').waitFor({ timeout: 5000 }).catch(() => {});
    }
    await page.getByRole('button', { name: 'Big scoring mode' }).click();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('6');
    await sleep(600);
    const file = path.join(outDir, 'nets-scoring-big-1440x900.png');
    await page.screenshot({ path: file });
    console.log(file);
    await page.close();
    rmSync(work, { recursive: true, force: true });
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

/** The scorer's phone page at phone size, mid-innings. */
async function phoneShot() {
    const r = await program.fetch('/api/remote', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ phone: { on: true } }) });
    const { token } = (await r.json()).phone;
    const stored = await (await program.fetch('/api/overlays/cricket-score/settings')).json();
    await program.fetch('/api/overlays/cricket-score/settings', { method: 'POST', body: JSON.stringify({ ...stored, ...scoreDay }) });
    const page = await browser.newPage();
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${program.url}/remote/${token}/`);
    await page.locator('[data-test="runs"]').filter({ hasText: '/' }).waitFor();
    await page.evaluate(() => document.fonts.ready);
    await sleep(300);
    const file = path.join(outDir, 'phone-scorer-390x844.png');
    await page.screenshot({ path: file });
    console.log(file);
    await page.close();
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
