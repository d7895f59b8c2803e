// Soak: a streaming night in one command, watched for leaks, lost follows and page errors.
//
// Starts the program with a fresh data folder and keeps it busy for a set time:
//   - every built-in overlay open in headless Chromium at its design size, some of them moving
//     (the busy sets of bench/overlay-sets.mjs);
//   - a follow every 200 ms through the goal webhook and one through TikTok, from a local stand-in
//     of Euler Stream's WebSocket feed over TLS;
//   - a settings save every second (the overlays in turn, the follower goal left alone);
//   - a library upload every 10 s (the upload before it is deleted, so the library stays small);
//   - the quick tunnel stopped and started again every few minutes, with a stand-in helper
//     downloaded from a local server.
// Every 10 s it samples the program's resident memory, open files, threads and CPU, and writes them
// to soak.csv with a chart of memory and CPU over time (soak.png, drawn by the same Chromium).
//
// It fails (exit 1, with the reasons) when memory still grows over the second half by more than
// 4 MiB (the rise of a straight line fitted to the second half's samples), when the goal's count
// differs from the follows sent, when a page logs an error, or when a call the run makes fails.
//
// Usage: node bench/soak.mjs [--minutes N | --hours N] [--out folder] [--tunnel-every minutes]
//   default 30 minutes; TOLVANE_BIN names the program, TOLVANE_CHROMIUM the browser.
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { parseArgs } from 'node:util';

import { chromium, chromiumPath } from '../tests/browser/lib/browser.mjs';
import { makeCert, wsService } from '../tests/e2e/lib/fakes.mjs';
import { repoRoot, sleep, startProgram, tempDir } from '../tests/e2e/lib/program.mjs';
import { cpuMark, otherShare } from './cpu.mjs';
import { busy } from './overlay-sets.mjs';

const { values: opt } = parseArgs({
    options: {
        minutes: { type: 'string' },
        hours: { type: 'string' },
        out: { type: 'string' },
        'tunnel-every': { type: 'string', default: '3' },
    },
});
const runSeconds = opt.hours ? Number(opt.hours) * 3600 : Number(opt.minutes ?? 30) * 60;
if (!(runSeconds > 0)) throw new Error('--minutes and --hours take a positive number');
const tunnelEvery = Number(opt['tunnel-every']) * 60 * 1000;
const outDir = path.resolve(opt.out ?? tempDir('tolvane-soak-'));
mkdirSync(outDir, { recursive: true });

const kFollowEveryMs = 200;
const kSaveEveryMs = 1000;
const kUploadEveryMs = 10000;
const kSampleEveryMs = 10000;
const kMaxGrowthKiB = 4 * 1024;
// Overlays left at rest; the others get their busy set.
const kAtRest = new Set(['field-positions', 'lower-third-2', 'lower-third-3', 'nets-video', 'nets-video-portrait']);
// A 32 × 20 PNG for the library uploads.
const kPng = Buffer.from(
    'iVBORw0KGgoAAAANSUhEUgAAACAAAAAUEAIAAAAzY3RbAAAAfElEQVRIx+2XwQ3AMAgDiVQlq5Gt8gqTZJJ2InjAL92heSBLZQKfsGUoe69FwHOZONc7W8YRQHB7smUcAOh0btgb8A4NoBJckS1kAm4hFccOsaGHWCXQe8A7tIUUPcQ2AxtAxf8eSAXA7wEJ8Ftowv8D2BYqRERjZMv4Pi84N0PHUQILMQAAAABJRU5ErkJggg==',
    'base64',
);

const failures = [];
const fail = (why) => {
    if (failures.length < 200) failures.push(`${new Date().toISOString()} ${why}`);
};
const log = (...a) => console.log(`[soak ${new Date().toISOString().slice(11, 19)}]`, ...a);

// ---- local stand-ins: Euler Stream and the tunnel helper's download ------------------------------

const cert = makeCert();
const euler = await wsService({ tls: cert });

// The stand-in helper prints a quick tunnel's address and waits to be stopped; the real download
// is over 1 MiB, so it is padded past that.
const helperScript = `#!/bin/sh
cat >&2 <<'EOF'
INF Requesting new quick Tunnel on api.localhost...
INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |
INF |  https://steady-night-soak.localhost                                 |
INF Registered tunnel connection connIndex=0
EOF
exec sleep 86400
# ${'x'.repeat(1100 * 1024)}
`;
const download = http.createServer((req, res) => res.end(helperScript));
await new Promise((r) => download.listen(0, '127.0.0.1', r));

const program = await startProgram({
    env: {
        SSL_CERT_FILE: cert.cert,
        QRV_EULER_WS: euler.url,
        TOLVANE_TUNNEL_DOWNLOAD: `http://127.0.0.1:${download.address().port}/releases/cloudflared-linux-amd64`,
        TOLVANE_TUNNEL_DOMAIN: 'localhost',
        TOLVANE_TUNNEL_PROBE_WAIT_MS: '200',
    },
});
const pid = program.child.pid;
log(`program ${pid} on ${program.url}, data ${program.data}; results in ${outDir}`);

async function call(method, p, body, want) {
    try {
        const r = await program.fetch(p, { method, body, signal: AbortSignal.timeout(15000) });
        const text = await r.text();
        if (!want.includes(r.status)) {
            fail(`${method} ${p}: ${r.status} ${text.trim().slice(0, 200)}`);
            return null;
        }
        return text;
    } catch (e) {
        fail(`${method} ${p}: ${e.message}`);
        return null;
    }
}

// ---- the overlays ------------------------------------------------------------------------------------

const overlaysDir = path.join(repoRoot, 'web', 'overlays');
const overlays = readdirSync(overlaysDir)
    .sort()
    .map((id) => {
        const c = JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8')).canvas || {};
        const moving = !kAtRest.has(id) && busy[id];
        return { id, width: Math.round(c.width || 1920), height: Math.round(c.height || 1080), settings: moving ? busy[id].settings : {}, moving: !!moving };
    });

// The goal counts from zero; its own settings are never saved during the run, which would set the count.
await call('GET', '/api/goal/follow?count=0', undefined, [200]);
for (const o of overlays) if (o.id !== 'follower-goal') await call('POST', `/api/overlays/${o.id}/settings`, JSON.stringify(o.settings), [204]);

const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    // Ctrl+C ends the run early with its results and chart, so the browser must stay up for the chart.
    handleSIGINT: false,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
log(`Chromium ${browser.version()} at ${chromiumPath}`);
let closing = false;
const pageProblems = [];
for (const o of overlays) {
    // Headless Chromium draws nothing in a window under about 120 px high: strips get a taller window.
    const context = await browser.newContext({ viewport: { width: o.width, height: Math.max(o.height, 200) } });
    const page = await context.newPage();
    const problem = (what) => !closing && pageProblems.push(`${new Date().toISOString()} ${o.id}: ${what}`);
    page.on('pageerror', (e) => problem(`page error: ${e.message}`));
    page.on('console', (m) => m.type() === 'error' && problem(`console error: ${m.text()}`));
    page.on('requestfailed', (r) => problem(`request failed: ${r.url()} (${r.failure()?.errorText})`));
    page.on('response', (r) => r.status() >= 400 && problem(`${r.status()} ${r.url()}`));
    page.on('crash', () => problem('the page crashed'));
    await page.goto(`${program.url}/overlay/${o.id}/`, { waitUntil: 'load' });
}
log(`${overlays.length} overlays open, moving: ${overlays.filter((o) => o.moving).map((o) => o.id).join(', ')}`);

// ---- TikTok through the stand-in -------------------------------------------------------------------

await call('POST', '/api/connections/tiktok', JSON.stringify({ user: 'soak.caster', apiKey: 'soak-key', action: 'connect' }), [200]);
await euler.conn(0, 10000);
for (let i = 0; i < 200; i++) {
    const s = JSON.parse((await call('GET', '/api/connections', undefined, [200])) ?? '{}');
    if (s.status?.tiktok?.state === 'connected') break;
    await sleep(50);
}

// ---- the load -------------------------------------------------------------------------------------------

const sent = { webhook: 0, tiktok: 0, tiktokMissed: 0, saves: 0, uploads: 0, tunnelRestarts: 0 };
const t0 = Date.now();
let deadline = t0 + runSeconds * 1000;
process.on('SIGINT', () => {
    log('interrupted: finishing now');
    deadline = Date.now();
});
const running = () => Date.now() < deadline && program.child.exitCode === null && program.child.signalCode === null;
/** Sleeps `ms`, or less when the run ends first. */
async function nap(ms) {
    for (const end = Date.now() + ms; running() && Date.now() < end; ) await sleep(Math.min(1000, end - Date.now()));
}

/** Runs `step` every `ms` (measured from each start) until the run ends; steps never overlap. */
async function every(ms, step) {
    for (let next = Date.now(); running(); ) {
        await step();
        next += ms;
        const wait = next - Date.now();
        if (wait > 0) await nap(wait);
        else next = Date.now();
    }
}

async function follow() {
    const n = sent.webhook + sent.tiktok;
    if ((await call('GET', `/api/goal/follow?n=1&user=hook${n}`, undefined, [200])) !== null) sent.webhook++;
    const conn = euler.conns.at(-1);
    if (conn && conn.ws.readyState === 1) {
        const user = { uniqueId: `fan${sent.tiktok}`, nickname: `Fan ${sent.tiktok}` };
        conn.ws.send(JSON.stringify({ messages: [{ type: 'WebcastSocialMessage', data: { action: 1, user } }] }));
        sent.tiktok++;
    } else {
        sent.tiktokMissed++;
    }
}

const saveable = overlays.filter((o) => o.id !== 'follower-goal');
async function save() {
    const o = saveable[sent.saves % saveable.length];
    await call('POST', `/api/overlays/${o.id}/settings`, JSON.stringify(o.settings), [204]);
    sent.saves++;
}

let lastUpload = null;
async function upload() {
    const text = await call('POST', `/api/library?name=soak-${sent.uploads}.png`, kPng, [200]);
    if (text === null) return;
    sent.uploads++;
    if (lastUpload) await call('DELETE', `/api/library/${encodeURIComponent(lastUpload)}`, undefined, [204]);
    lastUpload = JSON.parse(text).name;
}

async function tunnelStatus() {
    return JSON.parse((await call('GET', '/api/tunnel', undefined, [200])) ?? '{}');
}
async function restartTunnel() {
    await call('DELETE', '/api/tunnel', undefined, [200]);
    await call('POST', '/api/tunnel', undefined, [200]);
    const until = Date.now() + 30000;
    let st = {};
    while (Date.now() < until && (st = await tunnelStatus()).state !== 'ready') await sleep(200);
    if (st.state !== 'ready') fail(`the tunnel did not come up again: ${JSON.stringify(st)}`);
    sent.tunnelRestarts++;
}

// ---- sampling -------------------------------------------------------------------------------------------

const clockTicks = 100; // USER_HZ on Linux
function procSample() {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1]);
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return {
        rssKiB: field('VmRSS'),
        hwmKiB: field('VmHWM'),
        threads: field('Threads'),
        fds: readdirSync(`/proc/${pid}/fd`).length,
        cpuTicks: Number(f[11]) + Number(f[12]),
    };
}

const samples = [];
let prev = { at: Date.now(), ...procSample(), mark: cpuMark() };
async function sample() {
    let s;
    try {
        s = procSample();
    } catch {
        return; // the program is gone; the run stops on its own
    }
    const at = Date.now();
    const goal = JSON.parse((await call('GET', '/api/goal/follow?n=0', undefined, [200])) ?? '{}');
    const row = {
        t: (at - t0) / 1000,
        rssKiB: s.rssKiB,
        fds: s.fds,
        threads: s.threads,
        cpuPct: ((s.cpuTicks - prev.cpuTicks) / clockTicks / ((at - prev.at) / 1000)) * 100,
        otherPct: otherShare(prev.mark) * 100,
        sent: sent.webhook + sent.tiktok,
        counted: goal.current ?? NaN,
    };
    samples.push(row);
    prev = { at, ...s, mark: cpuMark() };
    if (samples.length % 6 === 0)
        log(`${(row.t / 60).toFixed(1)} min: RSS ${(row.rssKiB / 1024).toFixed(1)} MiB, CPU ${row.cpuPct.toFixed(1)} %, fds ${row.fds}, threads ${row.threads}, follows ${row.sent} sent / ${row.counted} counted, other load ${row.otherPct.toFixed(0)} % of the machine`);
}

log(`running for ${(runSeconds / 60).toFixed(1)} minutes`);
await Promise.all([
    every(kFollowEveryMs, follow),
    every(kSaveEveryMs, save),
    every(kUploadEveryMs, upload),
    every(kSampleEveryMs, sample),
    (async () => {
        while (running()) {
            await restartTunnel();
            await nap(tunnelEvery);
        }
    })(),
]);
const exitedEarly = program.child.exitCode !== null || program.child.signalCode !== null;
if (exitedEarly) fail(`the program exited during the run (${program.child.exitCode ?? program.child.signalCode}): ${program.stderr.slice(-500)}`);
else await sample();

// ---- verdict -------------------------------------------------------------------------------------------

const total = sent.webhook + sent.tiktok;
let counted = NaN;
let tiktokCounted = NaN;
if (!exitedEarly) {
    // Follows still on their way are given a few seconds to land.
    for (let i = 0; i < 100; i++) {
        counted = JSON.parse((await call('GET', '/api/goal/follow?n=0', undefined, [200])) ?? '{}').current;
        if (counted === total) break;
        await sleep(100);
    }
    tiktokCounted = JSON.parse((await call('GET', '/api/connections', undefined, [200])) ?? '{}').status?.tiktok?.follows;
    if (counted !== total) fail(`follows lost: ${total} sent (${sent.webhook} webhook, ${sent.tiktok} TikTok), the goal counted ${counted}; TikTok's status counted ${tiktokCounted}`);
}
if (sent.tiktokMissed) fail(`${sent.tiktokMissed} TikTok follows could not be sent: the stand-in had no open connection`);
for (const p of pageProblems.slice(0, 50)) fail(p);
if (pageProblems.length > 50) fail(`… and ${pageProblems.length - 50} more page problems`);

/** Least-squares rise of y over the span of the rows (in y's unit). */
function fittedRise(rows, y) {
    const n = rows.length;
    if (n < 2) return 0;
    const mx = rows.reduce((a, r) => a + r.t, 0) / n;
    const my = rows.reduce((a, r) => a + r[y], 0) / n;
    const sxy = rows.reduce((a, r) => a + (r.t - mx) * (r[y] - my), 0);
    const sxx = rows.reduce((a, r) => a + (r.t - mx) ** 2, 0);
    return sxx ? (sxy / sxx) * (rows[n - 1].t - rows[0].t) : 0;
}
const half = samples.filter((r) => r.t >= samples.at(-1).t / 2);
const growthKiB = fittedRise(half, 'rssKiB');
if (growthKiB > kMaxGrowthKiB) fail(`memory still grows over the second half: +${(growthKiB / 1024).toFixed(2)} MiB (a fitted line over ${half.length} samples)`);

const cpu = samples.slice(1).map((r) => r.cpuPct);
const summary = {
    chromium: browser.version(),
    minutes: +((Date.now() - t0) / 60000).toFixed(1),
    rssMiB: {
        start: +(samples[0].rssKiB / 1024).toFixed(1),
        end: +(samples.at(-1).rssKiB / 1024).toFixed(1),
        peakSampled: +(Math.max(...samples.map((r) => r.rssKiB)) / 1024).toFixed(1),
        peakHwm: +(prev.hwmKiB / 1024).toFixed(1),
        secondHalfGrowth: +(growthKiB / 1024).toFixed(2),
        secondHalfEndMinusStart: +((half.at(-1).rssKiB - half[0].rssKiB) / 1024).toFixed(2),
    },
    cpuPct: { mean: +(cpu.reduce((a, b) => a + b, 0) / (cpu.length || 1)).toFixed(1), max: +Math.max(0, ...cpu).toFixed(1) },
    otherLoadPct: +(samples.reduce((a, r) => a + r.otherPct, 0) / samples.length).toFixed(0),
    fds: { start: samples[0].fds, end: samples.at(-1).fds, max: Math.max(...samples.map((r) => r.fds)) },
    threads: { start: samples[0].threads, end: samples.at(-1).threads, max: Math.max(...samples.map((r) => r.threads)) },
    follows: { sent: total, webhook: sent.webhook, tiktok: sent.tiktok, counted, tiktokCounted },
    saves: sent.saves,
    uploads: sent.uploads,
    tunnelRestarts: sent.tunnelRestarts,
    failures,
};

const csv = ['t_s,rss_kib,fds,threads,cpu_pct,other_load_pct,follows_sent,goal_count'];
for (const r of samples) csv.push([r.t.toFixed(1), r.rssKiB, r.fds, r.threads, r.cpuPct.toFixed(2), r.otherPct.toFixed(1), r.sent, r.counted].join(','));
writeFileSync(path.join(outDir, 'soak.csv'), `${csv.join('\n')}\n`);
writeFileSync(path.join(outDir, 'soak.json'), `${JSON.stringify(summary, null, 2)}\n`);

// ---- the chart ------------------------------------------------------------------------------------------

function chartSvg() {
    const W = 1200;
    const H = 760;
    const left = 80;
    const right = W - 30;
    const tMax = Math.max(samples.at(-1).t, 1);
    const x = (t) => left + ((right - left) * t) / tMax;
    const panel = (top, height, rows, y, label, unit, extra = '') => {
        const vals = rows.map((r) => r[y]);
        let lo = Math.min(...vals);
        let hi = Math.max(...vals);
        const pad = Math.max((hi - lo) * 0.1, y === 'rss' ? 1 : 2);
        lo = Math.max(0, lo - pad);
        hi += pad;
        const Y = (v) => top + height - ((v - lo) / (hi - lo)) * height;
        const ticks = Array.from({ length: 5 }, (_, i) => lo + ((hi - lo) * i) / 4);
        const pts = rows.map((r) => `${x(r.t).toFixed(1)},${Y(r[y]).toFixed(1)}`).join(' ');
        return `
<text x="${left}" y="${top - 12}" font-size="18" font-weight="bold">${label}</text>
<rect x="${left}" y="${top}" width="${right - left}" height="${height}" fill="#fafafa" stroke="#999"/>
${ticks.map((v) => `<line x1="${left}" x2="${right}" y1="${Y(v)}" y2="${Y(v)}" stroke="#e3e3e3"/><text x="${left - 8}" y="${Y(v) + 5}" font-size="13" text-anchor="end">${v.toFixed(1)}${unit}</text>`).join('')}
<line x1="${x(tMax / 2)}" x2="${x(tMax / 2)}" y1="${top}" y2="${top + height}" stroke="#888" stroke-dasharray="6 4"/>
<polyline points="${pts}" fill="none" stroke="#1f5fbf" stroke-width="2"/>
${extra ? extra(Y) : ''}`;
    };
    const rows = samples.map((r) => ({ t: r.t, rss: r.rssKiB / 1024, cpu: r.cpuPct }));
    const h0 = rows.find((r) => r.t >= tMax / 2) ?? rows[0];
    const fit = (Y) => {
        // The straight line fitted to the second half, the one the verdict uses.
        const hr = rows.filter((r) => r.t >= tMax / 2);
        const mean = hr.reduce((a, r) => a + r.rss, 0) / hr.length;
        const mt = hr.reduce((a, r) => a + r.t, 0) / hr.length;
        const slope = growthKiB / 1024 / Math.max(1, hr.at(-1).t - hr[0].t);
        const at = (t) => mean + slope * (t - mt);
        return `<line x1="${x(h0.t)}" x2="${x(tMax)}" y1="${Y(at(h0.t))}" y2="${Y(at(tMax))}" stroke="#d33" stroke-width="2" stroke-dasharray="10 5"/>`;
    };
    const xTicks = Array.from({ length: 7 }, (_, i) => (tMax * i) / 6);
    const s = summary;
    return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" font-family="sans-serif">
<rect width="${W}" height="${H}" fill="white"/>
<text x="${left}" y="30" font-size="20" font-weight="bold">tolvane-studio soak: ${s.minutes} min, ${failures.length ? `FAILED (${failures.length})` : 'passed'}</text>
<text x="${left}" y="54" font-size="14">follows ${s.follows.sent} sent / ${s.follows.counted} counted · ${s.saves} saves · ${s.uploads} uploads · ${s.tunnelRestarts} tunnel starts · fds ${s.fds.start}→${s.fds.end} · threads ${s.threads.start}→${s.threads.end} · Chromium ${s.chromium}</text>
${panel(100, 270, rows, 'rss', `Resident memory (MiB): ${s.rssMiB.start} → ${s.rssMiB.end}, peak ${s.rssMiB.peakHwm}; second half ${s.rssMiB.secondHalfGrowth >= 0 ? '+' : ''}${s.rssMiB.secondHalfGrowth} MiB (red: fitted)`, '', fit)}
${panel(430, 250, rows.slice(1), 'cpu', `CPU (% of one core, per 10 s): mean ${s.cpuPct.mean} %, max ${s.cpuPct.max} %`, '')}
${xTicks.map((t) => `<text x="${x(t)}" y="${705}" font-size="13" text-anchor="middle">${(t / 60).toFixed(t / 60 < 10 ? 1 : 0)} min</text>`).join('')}
<text x="${(left + right) / 2}" y="735" font-size="13" text-anchor="middle">time since the load started (dashed: start of the second half)</text>
</svg>`;
}
closing = true;
const chartPage = await browser.newPage({ viewport: { width: 1200, height: 760 } });
await chartPage.setContent(`<body style="margin:0">${chartSvg()}</body>`);
await chartPage.screenshot({ path: path.join(outDir, 'soak.png') });
await browser.close();
await program.stop();
await euler.close();
download.close();

log(JSON.stringify(summary, null, 2));
log(`wrote ${path.join(outDir, 'soak.csv')}, soak.json and soak.png`);
if (failures.length) {
    console.error(`soak FAILED:\n${failures.map((f) => `  ${f}`).join('\n')}`);
    process.exit(1);
}
log('soak passed');
process.exit(0);
