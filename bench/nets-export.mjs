#!/usr/bin/env node
// Nets export benchmark: a long scored session (BALLS balls for two batters, a batter change every over and
// a field change every FIELD_EVERY balls) exported from the dashboard's scoring screen in headless Chromium,
// end to end: drawing every still, encoding the PNGs, the upload and the program writing the folder. Prints,
// per card, the time from the click on "Export for Premiere Pro" to "Saved …" and the number of stills.
//
// Usage: node bench/nets-export.mjs        (BALLS=120 FIELD_EVERY=30 ROUNDS=3)
// Environment: TOLVANE_BIN (the program, default build/tolvane-studio), TOLVANE_CHROMIUM.
import { rmSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { launchBrowser } from '../tests/browser/lib/browser.mjs';
import { startProgram, tempDir } from '../tests/e2e/lib/program.mjs';

const BALLS = Number(process.env.BALLS || 120);
const FIELD_EVERY = Number(process.env.FIELD_EVERY || 30);
const ROUNDS = Number(process.env.ROUNDS || 3);

const home = tempDir('tolvane-nets-bench-');
const app = await startProgram({ env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
const browser = await launchBrowser();

/** A session: a ball every 4 s, the next batter after every six balls, a new field every FIELD_EVERY balls. */
async function session() {
    const fp = await (await app.fetch('/api/overlays/field-positions/settings')).json();
    const fielders = fp.bowlers[0].RH.fielders;
    const kinds = ['1', '0', '4', '2', 'wd', '6', '0', '1', 'W', '3', 'nb', '0'];
    const events = [];
    let t = 2;
    for (let i = 0; i < BALLS; i++) {
        if (i % FIELD_EVERY === 0) {
            const hand = (i / FIELD_EVERY) % 2 ? 'LH' : 'RH';
            events.push({ t: t - 1, k: 'field', f: { hand, bowler: `Bowler ${1 + (i / FIELD_EVERY)}`, name: 'Pace · standard', fielders } });
        }
        events.push({ t, k: kinds[i % kinds.length] });
        if (i % 6 === 5) events.push({ t: t + 2, k: 'next' });
        t += 4;
    }
    return { events, videoDuration: t + 2 };
}

const players = [{ name: 'Aarav Patel', color: '#1f6bff', username: 'aarav' }, { name: 'Mia Jones', color: '#a22bff', username: 'mia' }];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
    const s = await session();
    const rows = [];
    for (const [id, extra] of [['nets-video', { frame: '1920x1080' }], ['nets-video-portrait', {}]]) {
        const defaults = await (await app.fetch(`/api/overlays/${id}/settings`)).json();
        await app.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify({ ...defaults, ...extra, ...s, players }) });
        const page = await browser.newPage();
        await page.setViewportSize({ width: 1440, height: 900 });
        await page.goto(`${app.url}/#/customize/${id}`);
        await page.locator('.vt').waitFor();
        const times = [];
        let stills = 0;
        let layers = '';
        for (let r = 0; r < ROUNDS; r++) {
            const status = page.locator('.vt-status');
            const t0 = performance.now();
            await page.getByRole('button', { name: 'Export for Premiere Pro' }).click();
            await status.filter({ hasText: /^(Saved|Couldn't)/ }).waitFor({ timeout: 600000 });
            times.push(performance.now() - t0);
            const text = await status.textContent();
            const m = /^Saved (\d+) graphics and (.*?) to: (.*)$/.exec(text);
            if (!m) throw new Error(`${id}: ${text}`);
            stills = Number(m[1]);
            layers = m[2];
            rmSync(m[3], { recursive: true, force: true });
        }
        rows.push({ id, stills, layers, median: median(times), all: times });
        await page.close();
    }
    console.log(`${BALLS} balls, two batters, a field change every ${FIELD_EVERY} balls; ${ROUNDS} rounds each`);
    for (const r of rows) {
        console.log(`${r.id.padEnd(20)} ${String(r.stills).padStart(4)} stills  click to "Saved": median ${(r.median / 1000).toFixed(2)} s `
            + `(${r.all.map((x) => (x / 1000).toFixed(2)).join(', ')})  ${(r.median / r.stills).toFixed(1)} ms a still  [${r.layers}]`);
    }
} finally {
    await browser.close();
    await app.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(path.dirname(app.data), { recursive: true, force: true });
}
