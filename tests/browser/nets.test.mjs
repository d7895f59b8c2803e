// Nets scorecards in a real browser against the real program: the two overlay pages draw and then rest; the
// scoring screen scores a real video (pad, transport and big-mode keys) and exports see-through stills with a
// Premiere timeline; the portrait card exports its two boxes as two sets; the live pad's scoring rules; the
// export's stills are the pictures the page draws; progress and Cancel; sequence markers and YouTube chapters.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, test } from 'node:test';

import { startProgram, tempDir } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';
import { comparePixels, decodePNG } from './lib/png.mjs';

const home = tempDir('nets-home-');
const work = tempDir('nets-video-');
const videoFile = path.join(work, 'net session.webm');
let program;
let browser;

before(async () => {
    // Four seconds of 640 x 360 test picture at 30 fps.
    execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=30', '-t', '4',
        '-c:v', 'libvpx', '-deadline', 'realtime', '-cpu-used', '8', '-b:v', '300k', videoFile]);
    program = await startProgram({ env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') } });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await program?.stop();
    for (const dir of [home, work, program && path.dirname(program.data)]) if (dir) rmSync(dir, { recursive: true, force: true });
});

async function saveSettings(id, settings) {
    const r = await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(settings) });
    assert.equal(r.status, 204, await r.text());
}

async function getSettings(id) {
    return (await program.fetch(`/api/overlays/${id}/settings`)).json();
}

/** Width, height, colour type and the alpha of the top-left pixel of an 8-bit PNG. */
function pngInfo(file) {
    const buf = readFileSync(file);
    assert.equal(buf.subarray(1, 4).toString(), 'PNG');
    const idat = [];
    for (let at = 8; at < buf.length;) {
        const len = buf.readUInt32BE(at);
        if (buf.subarray(at + 4, at + 8).toString() === 'IDAT') idat.push(buf.subarray(at + 8, at + 8 + len));
        at += 12 + len;
    }
    // The first pixel of the first row needs no neighbours whatever its row filter, so its bytes read as they are.
    const raw = inflateSync(Buffer.concat(idat));
    return { width: buf.readUInt32BE(16), height: buf.readUInt32BE(20), colorType: buf[25], cornerAlpha: raw[4] };
}

/** The stills of a timeline as [file, start, end] in its order. */
function timelineClips(xml) {
    return [...xml.matchAll(/<clipitem id="clipitem-\d+"><name>([^<]+\.png)<\/name>.*?<start>(\d+)<\/start><end>(\d+)<\/end>/g)]
        .map((m) => [m[1], Number(m[2]), Number(m[3])]);
}

async function openScreen(id, viewport = { width: 1400, height: 1000 }) {
    const page = await browser.newPage();
    await page.setViewportSize(viewport);
    const problems = watchProblems(page);
    await page.goto(`${program.url}/#/customize/${id}`);
    await page.locator('.vt').waitFor();
    return { page, problems };
}

/** Exports and gives the folder named in the status line. */
async function exportNow(page) {
    await page.getByRole('button', { name: 'Export for Premiere Pro' }).click();
    const status = page.locator('.vt-status');
    await status.filter({ hasText: 'Saved ' }).waitFor({ timeout: 60000 });
    return { folder: await status.locator('code').first().textContent(), text: await status.textContent() };
}

test('the overlay pages draw the card and rest', async () => {
    await saveSettings('nets-video', { events: [{ t: 1, k: '4' }, { t: 2, k: '1' }], players: [{ name: 'Ann Lee', color: '#1f6bff' }] });
    await saveSettings('nets-video-portrait', { design: 'simple', events: [{ t: 1, k: '6' }], players: [{ name: 'Bo', username: 'bo', color: '#a22bff' }] });
    for (const [id, viewport, frame] of [['nets-video', { width: 960, height: 540 }, [1920, 1080]], ['nets-video-portrait', { width: 540, height: 960 }, [1080, 1920]]]) {
        const page = await browser.newPage();
        await page.setViewportSize(viewport);
        await page.addInitScript(() => {
            window.__frames = 0;
            const raf = window.requestAnimationFrame.bind(window);
            window.requestAnimationFrame = (fn) => {
                window.__frames += 1;
                return raf(fn);
            };
        });
        const problems = watchProblems(page);
        await page.goto(`${program.url}/overlay/${id}/`);
        await page.waitForFunction(() => document.getElementById('bounds').offsetWidth > 0);
        await page.waitForTimeout(400);
        const seen = await page.evaluate(() => {
            const c = document.getElementById('card');
            const b = document.getElementById('bounds');
            const px = (x, y) => c.getContext('2d').getImageData(Math.round(x), Math.round(y), 1, 1).data[3];
            const r = { x: b.offsetLeft, y: b.offsetTop, w: b.offsetWidth, h: b.offsetHeight };
            return { size: [c.width, c.height], r, inside: px(r.x + r.w * 0.3, r.y + r.h / 2), corner: px(2, 2), frames: window.__frames };
        });
        assert.deepEqual(seen.size, frame, id);
        assert.ok(seen.r.y > frame[1] / 2, `${id}: the card sits in the lower half`);
        assert.ok(seen.inside > 200 && seen.corner === 0, `${id}: card drawn on a see-through page`);
        const before = seen.frames;
        await page.waitForTimeout(1000);
        assert.equal(await page.evaluate(() => window.__frames), before, `${id}: no animation frames at rest`);
        assert.deepEqual(problems, []);
        await page.close();
    }
});

test('score a video with the pad and big-mode keys, then export stills and a timeline', async () => {
    await saveSettings('nets-video', { players: [{ name: 'Ann Lee', color: '#1f6bff' }, { name: 'Bo', color: '#a22bff' }], celebrateSecs: 1.5 });
    const { page, problems } = await openScreen('nets-video');
    await page.locator('.vt input[type=file]').setInputFiles(videoFile);
    await page.locator('.vt-transport:not(.off)').waitFor();
    await page.getByRole('button', { name: 'On 1 second' }).click();
    await page.locator('.vt-key.k-1').click();
    await page.locator('.vt-flash.on').filter({ hasText: '1 run at 0:01.00' }).waitFor();

    await page.getByRole('button', { name: 'Big scoring mode' }).click();
    await page.locator('.vt.big').waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('4');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('w');
    await page.keyboard.press('b');
    await page.keyboard.press('z'); // takes the "next" back
    // Typing in a time box types; it doesn't score.
    const box = page.locator('.vt-time').first();
    await box.focus();
    await page.keyboard.press('w');
    assert.match(await box.inputValue(), /w$/);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('Escape');
    await page.locator('.vt.big').waitFor({ state: 'detached' }).catch(() => {});
    assert.equal(await page.locator('.vt.big').count(), 0);
    await page.locator('.saveind[data-state=saved]').waitFor();

    const S = await getSettings('nets-video');
    assert.deepEqual(S.events.map((e) => [e.t, e.k]), [[1, '1'], [2, '4'], [3, 'W']]);
    assert.equal(S.videoName, 'net session.webm');
    assert.equal(S.videoFrame, '640x360');
    assert.equal(await page.locator('.vt-ev').count(), 3);

    const { folder, text } = await exportNow(page);
    assert.match(text, /^Saved 4 graphics and a Premiere timeline to: /);
    const files = readdirSync(folder).filter((f) => f.endsWith('.png')).sort();
    // 0–1 s nothing yet, 1–2 one run, 2–3 the four celebrating, 3–4 the out celebrating to the end.
    assert.deepEqual(files, ['001_0m00s00f.png', '002_0m01s00f.png', '003_0m02s00f.png', '004_0m03s00f.png']);
    for (const f of files) {
        assert.deepEqual(pngInfo(path.join(folder, f)), { width: 640, height: 360, colorType: 6, cornerAlpha: 0 }, f);
    }
    const xml = readFileSync(path.join(folder, 'Nets scorecard.xml'), 'utf8');
    const clips = timelineClips(xml);
    // The last still runs to the end of the video, which the encoder may make a frame longer.
    assert.ok(Math.abs(clips[3][2] - 120) <= 1, `video end at frame ${clips[3][2]}`);
    clips[3][2] = 120;
    assert.deepEqual(clips, [['001_0m00s00f.png', 0, 30], ['002_0m01s00f.png', 30, 60], ['003_0m02s00f.png', 60, 90], ['004_0m03s00f.png', 90, 120]]);
    assert.match(readFileSync(path.join(folder, 'HOW TO USE IN PREMIERE.txt'), 'utf8'), /Made to go over: net session\.webm/);
    assert.ok(await page.getByRole('button', { name: 'Open export folder' }).isVisible());
    assert.deepEqual(problems, []);
    await page.close();
});

test('the portrait card exports its batter box and score box as two sets; typed times without a video', async () => {
    await saveSettings('nets-video-portrait', {});
    const { page, problems } = await openScreen('nets-video-portrait');
    const manual = page.locator('.vt-manual');
    await manual.fill('1:05.20');
    await page.getByRole('button', { name: 'On 1 second' }).click();
    assert.equal(await manual.inputValue(), '1:06.20');
    for (const [time, press] of [['0:01', '.vt-key.k-1'], ['2', 'button:has-text("Next batter")'], ['0:03.00', '.vt-key.k-4']]) {
        await manual.fill(time);
        await page.locator(press).first().click();
    }
    await page.locator('.saveind[data-state=saved]').waitFor();
    assert.deepEqual((await getSettings('nets-video-portrait')).events.map((e) => [e.t, e.k]), [[1, '1'], [2, 'next'], [3, '4']]);

    const { folder, text } = await exportNow(page);
    assert.match(text, /^Saved 7 graphics and one Premiere sequence \(batter box, score box on their own tracks\) to: /);
    const xml = readFileSync(path.join(folder, 'Portrait nets scorecard.xml'), 'utf8');
    assert.deepEqual([...xml.matchAll(/<sequence id="sequence-\d+"><name>([^<]*)<\/name>/g)].map((m) => m[1]),
        ['Portrait nets scorecard', 'Batter box', 'Score box']);
    // No video: the export runs to 5 s after the last tap. A batter change starts a still in both boxes.
    assert.deepEqual(timelineClips(xml), [
        ['bat_001_0m00s00f.png', 0, 60], ['bat_002_0m02s00f.png', 60, 240],
        ['score_001_0m00s00f.png', 0, 30], ['score_002_0m01s00f.png', 30, 60], ['score_003_0m02s00f.png', 60, 90],
        ['score_004_0m03s00f.png', 90, 135], ['score_005_0m04s15f.png', 135, 240],
    ]);
    assert.deepEqual(pngInfo(path.join(folder, 'bat_001_0m00s00f.png')), { width: 1080, height: 1920, colorType: 6, cornerAlpha: 0 });
    assert.deepEqual(problems, []);
    await page.close();
});

test('live pad scoring: balls, overs and batters keeping their own', async () => {
    const page = await browser.newPage();
    await page.goto(`${program.url}/#/home`);
    await page.locator('#main .page').waitFor();
    const out = await page.evaluate(() => {
        const S = { players: [{ name: 'A' }, { name: 'B', stats: { runs: 7, balls: '3' }, thisOver: '1 6' }], current: 0, bat: { runs: '2' }, thisOver: '1 1 1 1 1 wd' };
        const steps = [];
        for (const k of ['1', 'nb', '4', 'W', '6', '0']) {
            netsBall(S, k);
            steps.push(S.thisOver);
        }
        const after = JSON.parse(JSON.stringify(S.bat));
        netsSwitch(S, 1);
        const second = [S.current, JSON.parse(JSON.stringify(S.bat)), S.thisOver];
        netsSwitch(S, 0);
        netsSwitch(S, 9); // no such batter: nothing changes
        return { steps, after, second, back: [S.current, S.bat, S.thisOver, S._lastBall.token] };
    });
    assert.deepEqual(out.steps, ['1 1 1 1 1 wd 1', 'nb', 'nb 4', 'nb 4 W', 'nb 4 W 6', 'nb 4 W 6 0']);
    assert.deepEqual(out.after, { runs: 13, balls: 5, fours: 1, sixes: 1, dots: 1, outs: 1 });
    assert.deepEqual(out.second, [1, { runs: 7, balls: 3, fours: 0, sixes: 0, dots: 0, outs: 0 }, '1 6']);
    assert.deepEqual(out.back, [0, { runs: 13, balls: 5, fours: 1, sixes: 1, dots: 1, outs: 1 }, 'nb 4 W 6 0', '0']);
    await page.close();
});

test('simple card: box sizes follow what is shown; stickers follow cut-outs and crop photos', async () => {
    const page = await browser.newPage();
    await page.goto(`${program.url}/overlay/nets-video-portrait/`);
    await page.waitForFunction(() => typeof NetsCanvas === 'object');
    const out = await page.evaluate(async () => {
        const ctx = document.createElement('canvas').getContext('2d');
        const base = { design: 'simple', players: [{ name: 'Jo', username: 'jo' }], width: 90 };
        const st = (S) => NetsCanvas.state(S, 0);
        const scoreWidth = (show, extra) => {
            const S = { ...base, show, ...extra };
            const L = NetsCanvas.simpleLayout(ctx, 1080, 1920, S, st(S));
            return L.score ? L.score.dw : null;
        };
        const off = { fours: false, sixes: false, outs: false, left: false, thisOver: false };
        const widths = [scoreWidth({}), scoreWidth(off), scoreWidth({ ...off, runs: false }), scoreWidth({ ...off, runs: false, dots: true }),
            scoreWidth(off, { ballLimit: 12 }), scoreWidth({ ...off, left: true }, { ballLimit: 12 })];
        const texts = ['jo', '@jo'].map((u) => {
            const S = { ...base, players: [{ name: 'Jo', username: u }] };
            return [NetsCanvas.simpleLayout(ctx, 1080, 1920, S, st(S)).texts.second,
                NetsCanvas.simpleLayout(ctx, 1080, 1920, { ...S, atSign: false }, st(S)).texts.second];
        });
        // A photo that fills its square, and a cut-out: a red block in the middle of a see-through square.
        const picture = async (cut) => {
            const c = document.createElement('canvas');
            c.width = 100;
            c.height = 100;
            const g = c.getContext('2d');
            g.fillStyle = '#ff0000';
            if (cut) g.fillRect(30, 30, 40, 40);
            else g.fillRect(0, 0, 100, 100);
            const img = new Image();
            img.src = c.toDataURL();
            await img.decode();
            return img;
        };
        const alphaAt = (canvas, x, y) => canvas.getContext('2d').getImageData(x, y, 1, 1).data;
        const photo = await picture(false);
        const cutout = await picture(true);
        // px 200: border 12, padding 24, inner square 24..176.
        const S = { photoShape: 'circle', cutout: 'auto' };
        const cropped = NetsCanvas.stickerImage(photo, 'photo', 200, S, '#ffffff');
        const followed = NetsCanvas.stickerImage(cutout, 'cutout', 200, S, '#ffffff');
        const forced = NetsCanvas.stickerImage(cutout, 'cutout', 200, { ...S, cutout: 'shape' }, '#ffffff');
        return {
            widths,
            texts,
            photoCorner: alphaAt(cropped, 27, 27)[3],
            photoMiddle: [...alphaAt(cropped, 100, 100)],
            cutCorner: [...alphaAt(followed, 72, 72)],
            cutRim: [...alphaAt(followed, 68, 100)],
            forcedCorner: alphaAt(forced, 27, 27)[3],
            cached: NetsCanvas.stickerImage(photo, 'photo', 200, S, '#ffffff') === cropped,
        };
    });
    assert.deepEqual(out.widths, [520, 230, null, 330, 230, 520]);
    assert.deepEqual(out.texts, [['@jo', 'jo'], ['@jo', '@jo']]);
    assert.equal(out.photoCorner, 0, 'a full photo is cropped to the circle');
    assert.deepEqual(out.photoMiddle, [255, 0, 0, 255]);
    assert.deepEqual(out.cutCorner, [255, 0, 0, 255], 'a cut-out keeps its own corners');
    assert.deepEqual(out.cutRim, [255, 255, 255, 255], 'and gets a border round its outline');
    assert.ok(out.forcedCorner < 255, '"shape" crops even a cut-out');
    assert.ok(out.cached);
    await page.close();
});

/** Uploads a picture made by ImageMagick to the image library; gives its address. */
async function libraryImage(name, args) {
    const file = path.join(work, name);
    execFileSync('convert', [...args, file]);
    const r = await program.fetch(`/api/library?name=${encodeURIComponent(name)}`, { method: 'POST', body: readFileSync(file) });
    const text = await r.text();
    assert.equal(r.status, 200, text);
    return JSON.parse(text).url;
}

/** A session of `balls` balls: a four, a six and a wicket among them, two batters, a field shown now and then. */
function session(balls, field) {
    const kinds = ['1', '0', '4', '2', 'wd', '6', '0', '1', 'W', '3', 'nb', '0'];
    const events = [];
    let t = 1;
    for (let i = 0; i < balls; i++) {
        if (field && i % 10 === 0) events.push({ t: t - 0.5, k: 'field', f: { ...field, bowler: `Bowler ${i / 10 + 1}` } });
        events.push({ t, k: kinds[i % kinds.length] });
        if (i % 6 === 5) events.push({ t: t + 1, k: 'next' });
        t += 2;
    }
    return { events, videoDuration: t + 1 };
}

test('export stills are the pictures the page draws one at a time, pixel for pixel, for both cards', async () => {
    const photo = await libraryImage('batter-photo.jpg', ['-size', '300x400', 'gradient:#c04020-#2040c0', '-swirl', '90']);
    const cutout = await libraryImage('batter-cutout.png', ['-size', '240x240', 'xc:none', '-fill', '#20a040', '-draw', 'circle 120,110 120,30',
        '-fill', '#f0d020', '-draw', 'rectangle 90,150 150,235']);
    const logo = await libraryImage('club-logo.png', ['-size', '200x100', 'xc:none', '-fill', '#ffffff', '-draw', 'roundrectangle 5,5 195,95 20,20']);
    const fp = await getSettings('field-positions');
    const field = { hand: 'RH', name: 'Pace', fielders: fp.bowlers[0].RH.fielders };
    const players = [{ name: 'Ann Lee', color: '#1f6bff', image: photo, username: 'ann' }, { name: 'Bo Reyes', color: '#a22bff', image: cutout, username: '' }];
    const plain = players.map((p) => ({ ...p, image: '' }));
    const cases = [
        ['nets-video', { frame: '1920x1080', clubLogo: logo, ballLimit: 24, players, ...session(14, field) }],
        ['nets-video', { frame: '1080x1920', layout: 'auto', position: 'top', players: plain, ...session(8, null) }],
        ['nets-video-portrait', { players, stickerTilt: 12, clubLogo: logo, ...session(14, field) }],
        ['nets-video-portrait', { players: plain, arrange: 'stacked', position: 'top', batStyle: 'box', photoShape: 'rounded', ...session(8, null) }],
        ['nets-video-portrait', { players: plain, stickerTilt: -12, ...session(20, null) }],
    ];
    for (const [id, extra] of cases) {
        const defaults = await getSettings(id);
        await saveSettings(id, { ...defaults, ...extra });
        const { page, problems } = await openScreen(id);
        const { folder } = await exportNow(page);
        // The same stills drawn the way the page always made them: one canvas of the frame's size, toBlob.
        const old = await page.evaluate(async (overlay) => {
            const S = await (await fetch(`/api/overlays/${overlay}/settings`)).json();
            const look = await (await fetch('/api/overlays/field-positions/settings')).json();
            await NetsCanvas.fontsReady();
            const images = await NetsCanvas.loadImages(S);
            const [W, H] = NetsCanvas.frameSize(S, null);
            const plan = NetsCanvas.exportPlan(S, NetsCanvas.exportEnd(S, 0));
            const c = document.createElement('canvas');
            c.width = W;
            c.height = H;
            const out = {};
            for (const layer of plan.layers) {
                for (const clip of layer.clips) {
                    NetsCanvas.draw(c.getContext('2d'), W, H, S, clip.state, images, clip.celebrate, { only: layer.only, fieldLook: look });
                    const bytes = new Uint8Array(await (await new Promise((resolve) => c.toBlob(resolve, 'image/png'))).arrayBuffer());
                    let text = '';
                    for (let i = 0; i < bytes.length; i += 8192) text += String.fromCharCode(...bytes.subarray(i, i + 8192));
                    out[clip.file] = btoa(text);
                }
            }
            return out;
        }, id);
        const files = readdirSync(folder).filter((f) => f.endsWith('.png')).sort();
        assert.deepEqual(files, Object.keys(old).sort(), id);
        for (const f of files) {
            const got = decodePNG(readFileSync(path.join(folder, f)));
            assert.deepEqual(comparePixels(got, decodePNG(Buffer.from(old[f], 'base64'))), { maxDiff: 0, differing: 0 }, `${id} ${JSON.stringify(extra.frame || '')} ${f}`);
        }
        assert.deepEqual(problems, []);
        rmSync(folder, { recursive: true, force: true });
        await page.close();
    }
});

test('the export shows its progress and can be cancelled, leaving no folder behind', async () => {
    const defaults = await getSettings('nets-video');
    const roots = [path.join(home, 'Documents', 'Tolvane Studio', 'Exports'), path.join(program.data, 'exports')];
    const listing = () => roots.map((r) => (existsSync(r) ? readdirSync(r) : []));
    // Plain stills are drawn by workers; those with a club logo on the page, and encoded by workers.
    const logo = await libraryImage('cancel-logo.png', ['-size', '200x100', 'xc:#2060c0']);
    for (const extra of [{}, { clubLogo: logo }]) {
        await saveSettings('nets-video', { ...defaults, frame: '3840x2160', ...extra, ...session(150, null) });
        const before = listing();
        const { page, problems } = await openScreen('nets-video');
        await page.getByRole('button', { name: 'Export for Premiere Pro' }).click();
        const status = page.locator('.vt-status');
        await status.filter({ hasText: /Drawing graphics \d+ of \d+… about \d+/ }).waitFor({ timeout: 60000 });
        assert.ok(await status.locator('progress').isVisible());
        await status.getByRole('button', { name: 'Cancel' }).click();
        await status.filter({ hasText: 'Export cancelled. Nothing was saved.' }).waitFor();
        assert.equal(await page.getByRole('button', { name: 'Export for Premiere Pro' }).isEnabled(), true);
        assert.deepEqual(listing(), before, JSON.stringify(extra));
        assert.deepEqual(problems, []);
        await page.close();
    }
});

test('an export whose graphics fail says so and leaves no folder behind', async () => {
    const defaults = await getSettings('nets-video');
    const roots = [path.join(home, 'Documents', 'Tolvane Studio', 'Exports'), path.join(program.data, 'exports')];
    const listing = () => roots.map((r) => (existsSync(r) ? readdirSync(r) : []));
    const logo = await libraryImage('failing-logo.png', ['-size', '200x100', 'xc:#c06020']);
    for (const extra of [{}, { clubLogo: logo }]) {
        await saveSettings('nets-video', { ...defaults, frame: '1920x1080', ...extra, ...session(20, null) });
        const before = listing();
        const { page, problems } = await openScreen('nets-video');
        // Workers whose every still fails, as one would when the browser runs out of memory.
        await page.route('**/ui/nets-export-worker.js', (route) => route.fulfill({ status: 200, contentType: 'text/javascript',
            body: "self.onmessage = (e) => { if (e.data.type !== 'init') self.postMessage({ id: e.data.id, error: 'out of memory' }); };" }));
        await page.getByRole('button', { name: 'Export for Premiere Pro' }).click();
        const status = page.locator('.vt-status');
        await status.filter({ hasText: "Couldn't export: The graphics couldn't be drawn" }).waitFor({ timeout: 60000 });
        assert.equal(await page.getByRole('button', { name: 'Export for Premiere Pro' }).isEnabled(), true);
        assert.deepEqual(listing(), before, JSON.stringify(extra));
        assert.deepEqual(problems, []);
        await page.close();
    }
});

test('big moments become sequence markers and the wickets YouTube chapters, when asked for', async () => {
    const defaults = await getSettings('nets-video');
    assert.equal(defaults.exportMarkers, false);
    assert.equal(defaults.exportChapters, false);
    const events = [[2, '4'], [4, '1'], [6, '6'], [8, 'W'], [20, 'W']].map(([t, k]) => ({ t, k }));
    const base = { ...defaults, players: [{ name: 'Batter One', color: '#1f6bff' }], events, videoDuration: 40, frame: '1920x1080' };

    // Off (the defaults): no markers, no chapters file; the toggles are drawn off.
    await saveSettings('nets-video', base);
    let { page } = await openScreen('nets-video');
    for (const label of ['Mark the big moments', 'Chapters for YouTube']) assert.equal(await page.getByLabel(label).isChecked(), false, label);
    let { folder, text } = await exportNow(page);
    assert.doesNotMatch(readFileSync(path.join(folder, 'Nets scorecard.xml'), 'utf8'), /<marker>/);
    assert.equal(readdirSync(folder).includes('YouTube chapters.txt'), false);
    assert.doesNotMatch(text, /YouTube/);
    await page.close();

    await saveSettings('nets-video', { ...base, exportMarkers: true, exportChapters: true });
    ({ page } = await openScreen('nets-video'));
    ({ folder, text } = await exportNow(page));
    const xml = readFileSync(path.join(folder, 'Nets scorecard.xml'), 'utf8');
    assert.deepEqual([...xml.matchAll(/<marker><comment><\/comment><name>([^<]*)<\/name><in>(\d+)<\/in><out>-1<\/out><\/marker>/g)].map((m) => [m[1], Number(m[2])]),
        [['FOUR! Batter One 4 (1)', 60], ['SIX! Batter One 11 (3)', 180], ['OUT! Batter One 11 (4)', 240], ['OUT! Batter One 11 (5)', 600]]);
    execFileSync('xmllint', ['--noout', path.join(folder, 'Nets scorecard.xml')]);
    assert.equal(readFileSync(path.join(folder, 'YouTube chapters.txt'), 'utf8'), '0:00 Start\r\n0:20 OUT! Batter One 11 (5)\r\n');
    assert.match(text, /YouTube chapters: .*YouTube chapters\.txt$/);
    await page.close();
});
