// Records the built-in overlays' portrait example videos (web/examples/*.mp4) and their poster frames (.jpg):
// each overlay's own page, drawn live by the program, over a drawn indoor-nets scene at 540 x 960.
//
// Usage: node scripts/make-examples.mjs [overlay id …]   (default: every built-in overlay with an `example`)
// Needs the built program (TOLVANE_BIN, default build/tolvane-studio), Debian's Chromium and ffmpeg. Run it
// again whenever an overlay's drawing changes, then rebuild the program so that the new files are embedded.
//
// A browser on a busy machine paints only a few frames a second. So that the videos stay smooth anyway, the
// scene is recorded in slow motion: once the overlay has drawn, its animations, timers and clocks run SLOW
// times slower (TOLVANE_EXAMPLE_SLOW, default 8), the frames are taken for SLOW times as long, and the video is
// put together at the real speed at a steady 30 frames a second.
import { spawnSync } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { repoRoot, sleep, startProgram, tempDir } from '../tests/e2e/lib/program.mjs';
import { launchBrowser } from '../tests/browser/lib/browser.mjs';

const W = 540;
const H = 960;
const SECONDS = 5;
const LEAD_IN = 1.2; // seconds cut from the start while the overlay page loads
const FPS = 30;
const SLOW = Math.max(1, Number(process.env.TOLVANE_EXAMPLE_SLOW) || 8);

const overlaysDir = path.join(repoRoot, 'web', 'overlays');
const outDir = path.join(repoRoot, 'web', 'examples');
const wanted = new Set(process.argv.slice(2));

const jobs = readdirSync(overlaysDir)
    .map((id) => ({ id, meta: JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8')) }))
    .filter(({ id, meta }) => typeof meta.example === 'string' && (wanted.size === 0 || wanted.has(id)));

/** Where an overlay sits in the portrait frame: a box in frame pixels its canvas is fitted into. */
function placement(id, canvas) {
    const aspect = canvas.height / canvas.width;
    if (id === 'field-positions') return { x: W - 236, y: 36, w: 200, h: 200 };
    if (id === 'follower-goal') return { x: 20, y: 70, w: W - 40, h: 140 };
    if (id === 'phone-spin') return { x: 90, y: 150, w: W - 180, h: 640 };
    if (aspect >= 1.5) return { x: 0, y: 0, w: W, h: H };
    return { x: 14, y: H - 300, w: W - 28, h: 220 };
}

/**
 * What happens on stream while an overlay is recorded: `before` sets it up, `ready` (a selector in the overlay's
 * page) says when it has drawn, `during` runs alongside the recording (times in seconds from the start of the
 * recording, lead-in included).
 */
const plays = {
    'follower-goal': {
        before: (program) => program.fetch('/api/goal/follow?count=90&user=Priya'),
        ready: '#card:not(.waiting)',
        during: [[1.0, 'n=3&user=Sam'], [1.5, 'user=Ali'], [1.9, 'n=5&user=Jo'], [2.3, 'user=Ravi']].map(([at, q]) =>
            [at, (program) => program.fetch(`/api/goal/follow?${q}`)]),
    },
};

/** Runs timed steps against the program from now on. */
function playAlong(program, steps) {
    const t0 = Date.now();
    return Promise.all((steps || []).map(async ([at, fn]) => {
        await sleep(Math.max(0, at * 1000 * SLOW - (Date.now() - t0)));
        await fn(program);
    }));
}

/** The scene page: nets on both sides, a green mat running into the distance, stumps and a ball in flight. */
function scene(src, canvas, box) {
    const s = Math.min(box.w / canvas.width, box.h / canvas.height);
    const left = box.x + (box.w - canvas.width * s) / 2;
    const top = box.y + (box.h - canvas.height * s) / 2;
    return `<!doctype html><html><head><style>
    html, body { margin: 0; width: ${W}px; height: ${H}px; overflow: hidden; background: #0a0f0b; }
    .hall { position: absolute; inset: 0; background: linear-gradient(#111a14 0%, #0c130e 38%, #15241a 100%); }
    .lights { position: absolute; left: 0; right: 0; top: 0; height: 170px;
        background: radial-gradient(ellipse at 30% 0%, rgba(255,255,240,.22), transparent 60%),
                    radial-gradient(ellipse at 75% 0%, rgba(255,255,240,.18), transparent 60%); }
    .net { position: absolute; top: 0; bottom: 0; width: 50%;
        background: repeating-linear-gradient(45deg, rgba(220,235,220,.10) 0 1px, transparent 1px 16px),
                    repeating-linear-gradient(-45deg, rgba(220,235,220,.10) 0 1px, transparent 1px 16px); }
    .net.l { left: 0; clip-path: polygon(0 0, 42% 0, 42% 36%, 0 100%); }
    .net.r { right: 0; clip-path: polygon(58% 0, 100% 0, 100% 100%, 58% 36%); }
    .mat { position: absolute; inset: 0; clip-path: polygon(38% 36%, 62% 36%, 100% 100%, 0 100%);
        background: repeating-linear-gradient(#2c7a3a 0 44px, #276f34 44px 88px); }
    .crease { position: absolute; left: 22%; right: 22%; top: 78%; height: 4px; background: rgba(255,255,255,.75); }
    .stumps { position: absolute; left: calc(50% - 15px); top: calc(36% - 52px); width: 30px; height: 52px;
        background: linear-gradient(90deg, #f4ecd8 0 4px, transparent 4px 13px, #f4ecd8 13px 17px, transparent 17px 26px, #f4ecd8 26px 30px); }
    .ball { position: absolute; left: 50%; top: 36%; width: 14px; height: 14px; margin: -7px; border-radius: 50%;
        background: radial-gradient(circle at 35% 35%, #ff8080, #b3121b 60%, #6d0a10); animation: bowl 1.7s ease-in infinite; }
    @keyframes bowl { 0% { transform: translate(0, 0) scale(.5); opacity: 0; } 10% { opacity: 1; }
        70% { transform: translate(18px, 300px) scale(1.6); } 100% { transform: translate(40px, 560px) scale(3); opacity: 0; } }
    iframe { position: absolute; left: ${left}px; top: ${top}px; width: ${canvas.width}px; height: ${canvas.height}px;
        border: 0; background: transparent; transform-origin: 0 0; transform: scale(${s}); }
    </style></head><body>
    <div class="hall"></div><div class="lights"></div><div class="net l"></div><div class="net r"></div>
    <div class="mat"></div><div class="crease"></div><div class="stumps"></div><div class="ball"></div>
    <iframe src="${src}" scrolling="no"></iframe>
    </body></html>`;
}

/** A drawn sponsor wordmark as an image address, for examples that need logos the user would upload. */
function wordmark(text, fill, width) {
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="80"><rect width="${width}" height="80" rx="14" fill="${fill}"/>` +
        `<text x="${width / 2}" y="54" font-family="Barlow Condensed, sans-serif" font-size="44" font-weight="800" font-style="italic" ` +
        `text-anchor="middle" fill="#ffffff">${text}</text></svg>`;
    return `data:image/svg+xml,${encodeURIComponent(svg)}`;
}

// Settings that an example shows instead of the defaults, where the defaults would show an empty overlay.
const exampleSettings = {
    'sponsor-ticker': {
        sponsors: [
            { image: wordmark('WILLOW BATS', '#b3261e', 300), name: 'Willow Bats' },
            { image: wordmark('CREASE CO', '#1d4e89', 240), name: 'Crease Co' },
            { image: wordmark('SIXER SPORTS', '#2e7d32', 320), name: 'Sixer Sports' },
        ],
    },
};

/**
 * Overlays whose example plays a scored session: the nets scorecards are stepped through a short timeline by
 * moving the moment they show (`previewTime`), one ball a second, while the recording runs.
 */
async function drive(id) {
    if (id !== 'nets-video' && id !== 'nets-video-portrait') return null;
    const url = `${program.url}/api/overlays/${id}/settings`;
    const base = await (await fetch(url)).json();
    const balls = ['1', '4', '0', '6', 'W'];
    const events = balls.map((k, i) => ({ t: i + 1, k }));
    const players = [{ name: 'Aarav Patel', image: '', subtitle: 'Opening bat', color: '#1f6bff', username: 'aarav.bats' }];
    const put = (t) => fetch(url, { method: 'POST', body: JSON.stringify({ ...base, players, events, previewTime: t }) });
    await put(0);
    // Once the page is up: a ball a second, then what the overlay had before goes back.
    return async () => {
        for (let i = 0; i < balls.length; i++) {
            await sleep((i === 0 ? (LEAD_IN + 0.3) * 1000 : 900) * SLOW);
            await put(i + 1.05);
        }
        return () => fetch(url, { method: 'POST', body: JSON.stringify(base) });
    };
}

/**
 * Runs in every frame before its scripts: timers, clocks and animation-frame times keep their real pace until
 * window.__slowDown(f) is called, and from then on run f times slower, continuing from where they were.
 */
function slowMotion() {
    const realNow = performance.now.bind(performance);
    const realDate = Date.now;
    const { setTimeout: st, setInterval: si, requestAnimationFrame: raf } = window;
    let factor = 1;
    let pFrom = 0, pReal = 0, dFrom = 0, dReal = 0;
    const now = () => pFrom + (realNow() - pReal) / factor;
    const dateNow = () => Math.round(dFrom + (realDate() - dReal) / factor);
    window.__slowDown = (f) => {
        pFrom = now(); pReal = realNow(); dFrom = dateNow(); dReal = realDate(); factor = f;
    };
    performance.now = now;
    Date.now = dateNow;
    const RealDate = Date;
    // eslint-disable-next-line no-global-assign
    Date = class extends RealDate {
        constructor(...a) {
            super(...(a.length ? a : [dateNow()]));
        }
    };
    window.setTimeout = (fn, ms, ...a) => st(fn, (Number(ms) || 0) * factor, ...a);
    window.setInterval = (fn, ms, ...a) => si(fn, (Number(ms) || 0) * factor, ...a);
    window.requestAnimationFrame = (cb) => raf(() => cb(now()));
}

/** Slows the page and its overlay frame down SLOW times: CSS and Web Animations, timers and clocks. */
async function slowDown(page, cdp) {
    await cdp.send('Animation.enable');
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 / SLOW });
    await Promise.all(page.frames().map((f) => f.evaluate((k) => window.__slowDown && window.__slowDown(k), SLOW).catch(() => {})));
}

function ffmpeg(args) {
    const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { stdio: 'inherit' });
    if (r.status !== 0) throw new Error(`ffmpeg failed: ${args.join(' ')}`);
}

/**
 * Slows the page down and records its frames for a while (in scene time) through the browser's screencast;
 * gives [{file, at}] with `at` in scene seconds. The page is set back to its real pace afterwards.
 */
async function record(page, dir, seconds, started) {
    const cdp = await page.context().newCDPSession(page);
    const frames = [];
    cdp.on('Page.screencastFrame', (f) => {
        const file = path.join(dir, `f${String(frames.length).padStart(5, '0')}.jpg`);
        writeFileSync(file, Buffer.from(f.data, 'base64'));
        frames.push({ file, at: f.metadata.timestamp / SLOW });
        cdp.send('Page.screencastFrameAck', { sessionId: f.sessionId }).catch(() => {});
    });
    await slowDown(page, cdp);
    started();
    await cdp.send('Page.startScreencast', { format: 'jpeg', quality: 90, maxWidth: W, maxHeight: H, everyNthFrame: 1 });
    await sleep(seconds * 1000 * SLOW);
    await cdp.send('Page.stopScreencast');
    await cdp.send('Animation.setPlaybackRate', { playbackRate: 1 });
    await cdp.detach();
    return frames;
}

/** An ffmpeg concat list that shows each frame until the next one arrived. */
function concatList(frames, from, seconds) {
    const kept = frames.filter((f) => f.at >= from && f.at <= from + seconds);
    const lines = [];
    kept.forEach((f, i) => {
        const next = i + 1 < kept.length ? kept[i + 1].at : from + seconds;
        lines.push(`file '${f.file}'`, `duration ${Math.max(next - f.at, 0.001).toFixed(4)}`);
    });
    if (kept.length) lines.push(`file '${kept[kept.length - 1].file}'`);
    return lines.join('\n') + '\n';
}

mkdirSync(outDir, { recursive: true });
const work = tempDir('examples-');
const program = await startProgram();
const browser = await launchBrowser();
try {
    const page = await browser.newPage();
    await page.setViewportSize({ width: W, height: H });
    await page.addInitScript(slowMotion);
    // The scene is served from the program's origin so that the overlay page is same-origin with it.
    let sceneHtml = '';
    await page.route(`${program.url}/__example`, (route) => route.fulfill({ contentType: 'text/html', body: sceneHtml }));
    for (const { id, meta } of jobs) {
        // A portrait stream shows the score banner as its stacked card (its automatic layout in this shape).
        const canvas = id === 'cricket-score' ? { width: 1080, height: 364 } : {
            width: meta.canvas?.width > 0 ? meta.canvas.width : 1080,
            height: meta.canvas?.height > 0 ? meta.canvas.height : 1920,
        };
        if (exampleSettings[id]) {
            const r = await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(exampleSettings[id]) });
            if (r.status !== 204) throw new Error(`${id}: settings not saved (${r.status})`);
        }
        sceneHtml = scene(`/overlay/${id}/`, canvas, placement(id, canvas));
        const dir = path.join(work, id);
        mkdirSync(dir);
        const play = plays[id] || {};
        if (play.before) await play.before(program);
        const drill = await drive(id);
        await page.goto(`${program.url}/__example`);
        // Start recording once the overlay has drawn, so that a slow load does not eat into the example.
        await page.frames()[1]?.waitForLoadState('load');
        if (play.ready) await page.frameLocator('iframe').locator(play.ready).waitFor({ state: 'attached', timeout: 10000 });
        else if (!drill) await sleep(1500);
        let along = null;
        let playing = null;
        const frames = await record(page, dir, SECONDS + LEAD_IN, () => {
            playing = drill ? drill() : null;
            along = playAlong(program, play.during);
        });
        await along;
        const restore = playing ? await playing : null;
        if (restore) await restore();
        if (frames.length < 10) throw new Error(`${id}: only ${frames.length} frames recorded`);
        const shown = frames.filter((f) => f.at >= frames[0].at + LEAD_IN && f.at <= frames[0].at + LEAD_IN + SECONDS).length;
        const list = path.join(dir, 'frames.txt');
        writeFileSync(list, concatList(frames, frames[0].at + LEAD_IN, SECONDS));
        const mp4 = path.join(outDir, path.basename(meta.example));
        ffmpeg(['-f', 'concat', '-safe', '0', '-i', list, '-an', '-vf', `fps=${FPS},scale=${W}:${H},format=yuv420p`, '-c:v', 'libx264',
            '-preset', 'slow', '-crf', '30', '-t', String(SECONDS), '-movflags', '+faststart', mp4]);
        ffmpeg(['-ss', '2', '-i', mp4, '-frames:v', '1', '-q:v', '5', mp4.replace(/\.mp4$/, '.jpg')]);
        console.log(`${mp4} (${shown} distinct frames in ${SECONDS} s)`);
    }
} finally {
    await browser.close();
    await program.stop();
    rmSync(work, { recursive: true, force: true });
    rmSync(path.dirname(program.data), { recursive: true, force: true });
}
