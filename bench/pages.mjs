// Page cost: what each built-in overlay page costs the machine that also encodes the stream.
//
// Opens every overlay of web/overlays/ in headless Chromium at its design size, once with its
// default settings and once with a busy set (short rotation intervals, fast tickers, a test press
// every few seconds), lets it settle, then watches it for a fixed time and prints one row per
// overlay and set:
//   main %     renderer main-thread task time per second of wall time (TaskDuration)
//   renderer % renderer process CPU time per second of wall time (ProcessTime: main thread,
//              compositor, raster workers)
//   gpu %      CPU of the browser's GPU/display process over the same window (software
//              compositing here; in OBS this work goes to the GPU)
//   fps        frames the compositor drew per second (DrawFrame trace events of the page)
//   rAF/s      requestAnimationFrame calls per second made by the page
//
// Usage: node bench/pages.mjs [overlay id …]
//   DURATION=5 SETTLE=2 SETS=default,busy TOLVANE_BIN=… TOLVANE_CHROMIUM=…
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { chromiumPath } from '../tests/browser/lib/browser.mjs';
import { cpuMark, otherShare } from './cpu.mjs';
import { busy } from './overlay-sets.mjs';
import { repoRoot, sleep, startProgram } from '../tests/e2e/lib/program.mjs';

const seconds = Number(process.env.DURATION || 5);
const settle = Number(process.env.SETTLE || 2);
const sets = (process.env.SETS || 'default,busy').split(',').filter(Boolean);

const overlaysDir = path.join(repoRoot, 'web', 'overlays');
const wanted = process.argv.slice(2);
const overlays = readdirSync(overlaysDir)
    .filter((id) => !wanted.length || wanted.includes(id))
    .sort()
    .map((id) => {
        const meta = JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8'));
        const c = meta.canvas || {};
        return { id, width: Math.round(c.width || 1920), height: Math.round(c.height || 1080) };
    });
if (!overlays.length) throw new Error(`no such overlay: ${wanted.join(' ')}`);

// Two yardsticks measured first: a blank page that only runs the runtime's poll (the least any
// overlay costs at rest) and the same with one strip moving on a compositor transform (the least
// any moving overlay costs). They are served in place of an overlay's page, with its id.
const stripCss = 'body{margin:0;overflow:hidden}#s{height:80px;width:4000px;background:repeating-linear-gradient(90deg,#7cff1f 0 40px,#111 40px 80px);will-change:transform;animation:m 8s linear infinite}@keyframes m{to{transform:translateX(-2000px)}}';
const yardstick = (body) => `<!doctype html><html><head><style>${stripCss}</style></head><body>${body}<script src="/sdk/overlay.js"></script></body></html>`;
if (!wanted.length) {
    overlays.unshift(
        { id: '(poll only)', width: 1080, height: 200, html: yardstick(''), sets: ['default'] },
        { id: '(one moving strip)', width: 1080, height: 200, html: yardstick('<div id="s"></div>'), sets: ['default'] },
    );
}

// ---- the run ------------------------------------------------------------------------------------

const program = await startProgram();
const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
});
const browserCdp = await browser.newBrowserCDPSession();

async function gpuCpuSeconds() {
    try {
        const { processInfo } = await browserCdp.send('SystemInfo.getProcessInfo');
        return processInfo.filter((p) => p.type.toLowerCase() === 'gpu').reduce((a, p) => a + p.cpuTime, 0);
    } catch {
        return NaN;
    }
}

async function post(p, body) {
    const r = await program.fetch(p, { method: 'POST', body: body === undefined ? undefined : JSON.stringify(body) });
    if (!r.ok) throw new Error(`POST ${p}: ${r.status} ${await r.text()}`);
}

/** Counts the page's requestAnimationFrame calls without changing what they do. */
function countAnimationFrames() {
    const raf = window.requestAnimationFrame.bind(window);
    window.__rafCalls = 0;
    window.requestAnimationFrame = (cb) => {
        window.__rafCalls++;
        return raf(cb);
    };
}

const kMinWindowHeight = 200;

async function measure(o, set) {
    const plan = busy[o.id] || { settings: {}, testEvery: 3 };
    if (!o.html) await post(`/api/overlays/${o.id}/settings`, set === 'busy' ? plan.settings : {});
    // Headless Chromium draws no frames at all in a window under about 120 px high: a strip's page
    // gets a taller window, in which its design is still drawn at its own size.
    const context = await browser.newContext({ viewport: { width: o.width, height: Math.max(o.height, kMinWindowHeight) } });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    await page.addInitScript(countAnimationFrames);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    const url = o.html ? `${program.url}/overlay/news-ticker/?yardstick` : `${program.url}/overlay/${o.id}/`;
    if (o.html) await page.route(url, (route) => route.fulfill({ contentType: 'text/html', body: o.html }));
    await page.goto(url, { waitUntil: 'load' });

    let presses = null;
    if (set === 'busy' && plan.testEvery) {
        const press = () => post(`/api/overlays/${o.id}/test`).catch(() => {});
        await press();
        presses = setInterval(press, plan.testEvery * 1000);
    }
    await sleep(settle * 1000);

    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    // Only the frame category is traced: it costs next to nothing, unlike the default categories.
    const events = [];
    const onData = (e) => events.push(...e.value);
    browserCdp.on('Tracing.dataCollected', onData);
    const traced = new Promise((r) => browserCdp.once('Tracing.tracingComplete', r));
    const tt0 = performance.now();
    await browserCdp.send('Tracing.start', {
        traceConfig: { includedCategories: ['disabled-by-default-devtools.timeline.frame'], excludedCategories: ['*'] },
        transferMode: 'ReportEvents',
    });
    const before = { m: await metrics(), raf: await page.evaluate(() => window.__rafCalls), gpu: await gpuCpuSeconds(), mark: cpuMark() };
    const t0 = performance.now();
    await sleep(seconds * 1000);
    const after = { m: await metrics(), raf: await page.evaluate(() => window.__rafCalls), gpu: await gpuCpuSeconds(), other: otherShare(before.mark) };
    const wall = (performance.now() - t0) / 1000;
    await browserCdp.send('Tracing.end');
    await traced;
    const traceWall = (performance.now() - tt0) / 1000;
    browserCdp.off('Tracing.dataCollected', onData);
    if (presses) clearInterval(presses);
    await context.close();

    const frames = events.filter((e) => e.name === 'DrawFrame').length;
    return {
        main: (after.m.TaskDuration - before.m.TaskDuration) / wall,
        renderer: (after.m.ProcessTime - before.m.ProcessTime) / wall,
        gpu: (after.gpu - before.gpu) / wall,
        fps: frames / traceWall,
        raf: (after.raf - before.raf) / wall,
        other: after.other,
        problems,
    };
}

const pct = (v) => (Number.isFinite(v) ? (100 * v).toFixed(2) : 'n/a');
const header = ['overlay', 'size', 'set', 'main %', 'renderer %', 'gpu %', 'fps', 'rAF/s', 'other %'];
const widths = [22, 10, 8, 8, 11, 8, 6, 7, 8];
const row = (cells) => cells.map((c, i) => (i < 3 ? String(c).padEnd(widths[i]) : String(c).padStart(widths[i]))).join(' ');

console.log(`${overlays.length} overlay(s), sets ${sets.join(', ')}: ${settle} s to settle, then ${seconds} s measured; Chromium at ${chromiumPath}`);
console.log('CPU figures are % of one core; "other %" is the share of all cores taken by processes outside this run.');
console.log(row(header));
const warnings = [];
try {
    for (const o of overlays) {
        for (const set of o.sets || sets) {
            const r = await measure(o, set);
            console.log(row([o.id, `${o.width}x${o.height}`, set, pct(r.main), pct(r.renderer), pct(r.gpu), r.fps.toFixed(1), r.raf.toFixed(1), pct(r.other)]));
            for (const p of r.problems) warnings.push(`${o.id} (${set}): page error: ${p}`);
        }
        if (!o.html) await post(`/api/overlays/${o.id}/settings`, {});
    }
} finally {
    await browser.close();
    await program.stop();
}
for (const w of warnings) console.log(w);
process.exit(0);
