#!/usr/bin/env node
// Nets export benchmark: a long scored session (BALLS balls for two batters, a batter change every over and
// a field change every FIELD_EVERY balls) exported from the dashboard's scoring screen in headless Chromium,
// end to end: drawing every still, encoding the PNGs, the upload and the program writing the folder.
//
// Per card, in one run and in turns: the dashboard as it is ("new") and the dashboard of OLD_REF ("old": its
// index.html and nets renderer from git, served in place of the program's own), each timed from the click on
// "Export for Premiere Pro" to "Saved …". Then the floor: the processor time a native encoder (bench/png-floor.c:
// zlib level 1, rows filtered as the browser's encoder does) needs for the same stills from raw RGBA, and the
// ratio of each export's wall time to it. Every figure comes with the share of the cpus that processes outside
// this run took meanwhile.
//
// With PICTURES=1 both cards carry a club logo and each batter a photo (small pictures made by ImageMagick and
// put in the image library): those stills are drawn on the dashboard's own canvas, not in the workers.
//
// Usage: node bench/nets-export.mjs        (BALLS=120 FIELD_EVERY=30 ROUNDS=2 OLD_REF=c5e295e PICTURES=0)
// Environment: TOLVANE_BIN (the program, default build/tolvane-studio), TOLVANE_CHROMIUM, CC (default cc).
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../tests/browser/lib/browser.mjs';
import { startProgram, tempDir } from '../tests/e2e/lib/program.mjs';
import { cpuMark, otherShare } from './cpu.mjs';

const BALLS = Number(process.env.BALLS || 120);
const FIELD_EVERY = Number(process.env.FIELD_EVERY || 30);
const ROUNDS = Number(process.env.ROUNDS || 2);
// The last commit whose dashboard drew and encoded the stills one at a time on its own thread.
const OLD_REF = process.env.OLD_REF || 'c5e295e';
const PICTURES = process.env.PICTURES === '1';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const git = (...args) => execFileSync('git', ['-C', root, ...args], { maxBuffer: 64 << 20 });
const oldFiles = { '/': git('show', `${OLD_REF}:web/index.html`), '/sdk/nets-canvas.js': git('show', `${OLD_REF}:web/sdk/nets-canvas.js`) };

const work = tempDir('tolvane-nets-bench-');
const floorBin = path.join(work, 'png-floor');
execFileSync(process.env.CC || 'cc', ['-O2', '-o', floorBin, path.join(root, 'bench/png-floor.c'), '-lz']);

const home = path.join(work, 'home');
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

/** A picture made by ImageMagick, put in the image library; gives its address. */
async function libraryImage(name, args) {
    const file = path.join(work, name);
    execFileSync('convert', [...args, file]);
    const r = await app.fetch(`/api/library?name=${encodeURIComponent(name)}`, { method: 'POST', body: readFileSync(file) });
    const text = await r.text();
    if (r.status !== 200) throw new Error(`library upload: ${r.status} ${text}`);
    return JSON.parse(text).url;
}

/** The pictures' part of the cards' settings: a club logo and a photo for each batter, or nothing. */
async function pictures() {
    if (!PICTURES) return { images: [], card: {} };
    const photo = await libraryImage('batter-photo.jpg', ['-size', '300x400', 'gradient:#c04020-#2040c0', '-swirl', '90']);
    const cutout = await libraryImage('batter-cutout.png', ['-size', '240x240', 'xc:none', '-fill', '#20a040', '-draw', 'circle 120,110 120,30',
        '-fill', '#f0d020', '-draw', 'rectangle 90,150 150,235']);
    const logo = await libraryImage('club-logo.png', ['-size', '200x100', 'xc:none', '-fill', '#ffffff', '-draw', 'roundrectangle 5,5 195,95 20,20']);
    return { images: [photo, cutout], card: { clubLogo: logo } };
}

const pics = await pictures();
const players = [{ name: 'Aarav Patel', color: '#1f6bff', username: 'aarav' }, { name: 'Mia Jones', color: '#a22bff', username: 'mia' }]
    .map((p, i) => (pics.images[i] ? { ...p, image: pics.images[i] } : p));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (x) => `${Math.round(x * 100)}%`;
const secs = (ms) => `${(ms / 1000).toFixed(2)} s`;

async function openScreen(id, old) {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1440, height: 900 });
    if (old) {
        for (const [p, body] of Object.entries(oldFiles)) {
            const type = p === '/' ? 'text/html; charset=utf-8' : 'text/javascript; charset=utf-8';
            await page.route(`${app.url}${p}`, (route) => route.fulfill({ status: 200, contentType: type, body }));
        }
    }
    await page.goto(`${app.url}/#/customize/${id}`);
    await page.locator('.vt').waitFor();
    return page;
}

/** One export: wall time, other load, stills and the folder. */
async function exportOnce(page) {
    const status = page.locator('.vt-status');
    const mark = cpuMark();
    const t0 = performance.now();
    await page.getByRole('button', { name: 'Export for Premiere Pro' }).click();
    await status.filter({ hasText: /^(Saved|Couldn't)/ }).waitFor({ timeout: 600000 });
    const ms = performance.now() - t0;
    const other = otherShare(mark);
    const text = await status.textContent();
    const m = /^Saved (\d+) graphics and (.*?) to: (.*)$/.exec(text);
    if (!m) throw new Error(text);
    return { ms, other, stills: Number(m[1]), layers: m[2], folder: m[3] };
}

/** Processor time of the native encoder for every still of an export folder. */
function nativeFloor(folder) {
    const files = readdirSync(folder).filter((f) => f.endsWith('.png')).map((f) => path.join(folder, f));
    // Its own processor time, not wall time: the load of the machine hardly moves it. (The encoder has exited
    // by the time the load could be read, so that figure would count it as another process: none is given.)
    const [frames, cpu] = execFileSync(floorBin, files, { encoding: 'utf8' }).trim().split(' ').map(Number);
    return { frames, ms: cpu * 1000 };
}

try {
    const s = await session();
    const rows = [];
    for (const [id, extra] of [['nets-video', { frame: '1920x1080' }], ['nets-video-portrait', {}]]) {
        const defaults = await (await app.fetch(`/api/overlays/${id}/settings`)).json();
        await app.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify({ ...defaults, ...extra, ...pics.card, ...s, players }) });
        const pages = { old: await openScreen(id, true), new: await openScreen(id, false) };
        const runs = { old: [], new: [] };
        let floor = null;
        let info = null;
        for (let r = 0; r < ROUNDS; r++) {
            for (const which of ['old', 'new']) {
                const run = await exportOnce(pages[which]);
                runs[which].push(run);
                info = run;
                console.log(`${id} ${which} round ${r + 1}: ${secs(run.ms)} for ${run.stills} stills, other load ${pct(run.other)}`);
                if (which === 'new' && r === ROUNDS - 1) floor = nativeFloor(run.folder);
                rmSync(run.folder, { recursive: true, force: true });
            }
        }
        rows.push({ id, info, floor, old: runs.old, new: runs.new });
        await pages.old.close();
        await pages.new.close();
    }
    const drawn = PICTURES ? ', a club logo and batter photos' : '';
    console.log(`\n${BALLS} balls, two batters${drawn}, a field change every ${FIELD_EVERY} balls; ${ROUNDS} rounds each, old = ${OLD_REF}`);
    for (const r of rows) {
        const o = median(r.old.map((x) => x.ms));
        const n = median(r.new.map((x) => x.ms));
        const load = (xs) => xs.map((x) => pct(x.other)).join(' ');
        console.log(`${r.id}: ${r.info.stills} stills [${r.info.layers}]`);
        console.log(`  old  click to "Saved": median ${secs(o)} (${r.old.map((x) => secs(x.ms)).join(', ')})  ${(o / r.info.stills).toFixed(1)} ms a still  other load ${load(r.old)}`);
        console.log(`  new  click to "Saved": median ${secs(n)} (${r.new.map((x) => secs(x.ms)).join(', ')})  ${(n / r.info.stills).toFixed(1)} ms a still  other load ${load(r.new)}`);
        console.log(`  native encoder, zlib level 1: ${secs(r.floor.ms)} of cpu for ${r.floor.frames} stills (${(r.floor.ms / r.floor.frames).toFixed(1)} ms a still)`);
        console.log(`  wall time / native cpu: new ${(n / r.floor.ms).toFixed(2)}, old ${(o / r.floor.ms).toFixed(2)}; new is ${(o / n).toFixed(2)}x as fast as old`);
    }
} finally {
    await browser.close();
    await app.stop();
    rmSync(work, { recursive: true, force: true });
    rmSync(path.dirname(app.data), { recursive: true, force: true });
}
