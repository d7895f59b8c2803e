// The overlay runtime in a real browser: a test overlay page polling the real program's live channel.
import assert from 'node:assert/strict';
import { cpSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { sleep, startProgram, tempDir } from '../e2e/lib/program.mjs';
import { launchBrowser } from './lib/browser.mjs';

const id = 'runtime-check';
const fixture = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures', id);
const statePath = `/api/overlays/${id}/state`;

let browser;
let program;
let pages = [];
// Programs told to quit: each takes a moment to exit, which the next test need not wait for.
const stopping = [];

before(async () => {
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await Promise.all(stopping);
});

// Each test gets its own program and data folder, with the test overlay installed as a user overlay.
beforeEach(async () => {
    const data = path.join(tempDir(), 'data');
    cpSync(fixture, path.join(data, 'overlays', id), { recursive: true });
    program = await startProgram({ data });
});

afterEach(async () => {
    for (const p of pages) await p.close();
    pages = [];
    const done = program;
    stopping.push(done.stop().then(() => rmSync(path.dirname(done.data), { recursive: true, force: true })));
});

/** Starts the program again on the same port and data folder. */
async function restartProgram() {
    program = await startProgram({ port: program.port, data: program.data });
}

/** Saves an overlay's settings through the route the dashboard uses. */
async function save(settings) {
    const r = await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(settings) });
    assert.equal(r.status, 204, `save: ${await r.text()}`);
}

/** Presses the overlay's test button. */
async function press() {
    const r = await program.fetch(`/api/overlays/${id}/test`, { method: 'POST' });
    assert.equal(r.status, 204, 'test press');
}

/** The overlay's current version, as the program states it to a page holding none. */
async function version() {
    const r = await program.fetch(`${statePath}?v=`);
    return (await r.json()).v;
}

/**
 * Records the state requests a page (and its frames) has answered, read off the browser's network events:
 * `page.polls` lists `{v, reply}` oldest first, `page.failedPolls` counts the ones that got no answer.
 */
function watchPolls(page) {
    const polls = [];
    const waiters = new Set();
    page.polls = polls;
    page.failedPolls = 0;
    page.on('requestfailed', (r) => {
        if (new URL(r.url()).pathname === statePath) page.failedPolls += 1;
    });
    page.on('response', (r) => {
        const url = new URL(r.url());
        if (url.pathname !== statePath) return;
        const entry = { v: url.searchParams.get('v'), reply: null };
        polls.push(entry);
        r.json().then((reply) => {
            entry.reply = reply;
            for (const w of [...waiters]) w();
        }, () => {});
    });
    /** Resolves with the first answered poll from index `since` on that `match` accepts. */
    page.nextPoll = (match = () => true, since = polls.length, timeoutMs = 5000) => new Promise((resolve, reject) => {
        const check = () => {
            const found = polls.slice(since).find((p) => p.reply && match(p));
            if (!found) return;
            clearTimeout(timer);
            waiters.delete(check);
            resolve(found);
        };
        const timer = setTimeout(() => {
            waiters.delete(check);
            reject(new Error('no matching poll arrived'));
        }, timeoutMs);
        waiters.add(check);
        check();
    });
    /**
     * Resolves after `n` more polls have been answered. A page sends its next poll only after handling the
     * last reply, so after two the page has acted on at least one reply sent from now on.
     */
    page.polled = async (n) => {
        const since = polls.length;
        await page.nextPoll(() => true, since + n - 1);
    };
}

/**
 * Holds the page's state requests in the browser until `release()`, which sends them on to the program
 * as of then; `waiting()` is the number held. This stands in for a poll in flight at a chosen moment.
 */
async function holdPolls(page) {
    const held = [];
    let holding = true;
    // unroute matches the very same matcher and handler objects.
    const isState = (url) => url.pathname === statePath;
    const handler = (route) => (holding ? held.push(route) : route.continue());
    await page.route(isState, handler);
    return {
        waiting: () => held.length,
        async release() {
            holding = false;
            for (const route of held) await route.continue();
            await page.unroute(isState, handler);
        },
    };
}

/** Opens a page; uncaught errors in it are collected in `page.errors`, its polls as in watchPolls. */
async function newPage() {
    const page = await browser.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    watchPolls(page);
    pages.push(page);
    return page;
}

/** Opens the test overlay (query e.g. "?preview=1") and waits for its first drawing. */
async function openOverlay(query = '') {
    const page = await newPage();
    await page.goto(`${program.url}/overlay/${id}/${query}`);
    await waitFor(page, () => window.seen.settings.length > 0);
    return page;
}

function waitFor(page, fn, arg) {
    return page.waitForFunction(fn, arg, { timeout: 5000, polling: 50 });
}

/** The settings calls the page has had, without the re-runs after fonts loaded. */
function drawings(page) {
    return page.evaluate(() => window.seen.settings.filter((c) => !c.info.fontsLoaded).map((c) => c.s));
}

test('a page polls its state with the version it holds and draws its settings', async () => {
    const page = await openOverlay();
    assert.deepEqual(await page.evaluate(() => [Overlay.id, Overlay.preview]), [id, false]);
    assert.deepEqual(await drawings(page), [{ platform: 'website', title: 'Runtime *check*' }]);
    assert.equal(await page.locator('#title').innerHTML(), 'Runtime <em>check</em>');
    assert.deepEqual(await page.evaluate(() => window.seen.settings[0].info), {});

    // Five more polls come about 300 ms apart.
    const first = await page.nextPoll(() => true, 0);
    const start = Date.now();
    const since = page.polls.length;
    await page.polled(5);
    const elapsed = Date.now() - start;
    assert.ok(elapsed > 900 && elapsed < 2500, `five polls in ${elapsed} ms`);

    assert.equal(first.v, '', 'the first poll holds no version');
    assert.ok('settings' in first.reply);
    const v = await version();
    for (const p of page.polls.slice(since)) {
        assert.equal(p.v, v);
        assert.ok(!('settings' in p.reply), 'settings are sent only to a page without them');
    }
    assert.deepEqual(page.errors, []);
});

test('the page is drawn once more after its web font has loaded', async () => {
    const page = await openOverlay();
    await waitFor(page, () => window.seen.settings.some((c) => c.info.fontsLoaded));
    await page.polled(2);
    const calls = await page.evaluate(() => window.seen.settings.map((c) => c.info));
    assert.deepEqual(calls, [{}, { fontsLoaded: true }]);
    assert.ok(await page.evaluate(() => document.fonts.check('700 60px "Barlow Condensed"')));
});

test('a page redraws only when the settings text changes', async () => {
    const page = await openOverlay();
    const rows = [
        { name: 'same settings saved again', save: { title: 'Runtime *check*', platform: 'website' }, redraw: false },
        { name: 'same settings in another key order', save: { platform: 'website', title: 'Runtime *check*' }, redraw: false },
        { name: 'a changed title', save: { title: 'Over *45*', platform: 'twitch' }, redraw: true },
        { name: 'the changed title again', save: { title: 'Over *45*', platform: 'twitch' }, redraw: false },
        { name: 'back to the first', save: { title: 'Runtime *check*', platform: 'website' }, redraw: true },
    ];
    let want = await drawings(page);
    for (const { name, save: settings, redraw } of rows) {
        const since = page.polls.length;
        await save(settings);
        // Once the page sends the new version it has had the reply carrying the settings.
        const v = await version();
        await page.nextPoll((p) => p.v === v, since);
        if (redraw) want = [...want, settings];
        assert.deepEqual(await drawings(page), want, name);
    }
    assert.equal(await page.locator('#title').innerHTML(), 'Runtime <em>check</em>');
});

test('a test press plays once per change of the stamp, never one from before the page opened', async () => {
    await press();
    const page = await openOverlay();
    await page.polled(2);
    const tests = () => page.evaluate(() => window.seen.tests);
    assert.equal(await tests(), 0, 'a press before opening is not replayed');

    await press();
    await waitFor(page, () => window.seen.tests === 1);
    await page.polled(2);
    assert.equal(await tests(), 1, 'one press plays once');

    // Two presses while a poll is in flight reach the page in one reply.
    const hold = await holdPolls(page);
    while (hold.waiting() === 0) await sleep(20);
    await press();
    await press();
    await hold.release();
    await waitFor(page, () => window.seen.tests === 2);
    await page.polled(2);
    assert.equal(await tests(), 2, 'two presses between two polls play once');
    assert.equal(await drawings(page).then((d) => d.length), 1, 'presses do not redraw');
});

test('a page keeps its drawing while the program is away and carries on after it returns', async () => {
    await save({ title: 'Before', platform: 'kick' });
    const page = await openOverlay();
    await press();
    await waitFor(page, () => window.seen.tests === 1);
    const before = await page.locator('#plate').innerHTML();

    await program.stop();
    const failed = page.failedPolls;
    while (page.failedPolls < failed + 3) await sleep(50);
    assert.equal(await page.locator('#plate').innerHTML(), before);
    assert.equal((await drawings(page)).length, 1);
    assert.deepEqual(await page.evaluate(() => Overlay.settings), { platform: 'kick', title: 'Before' });

    // Back with a new start stamp: the page is sent its settings again but they are the same, and the
    // forgotten test stamp is not a press.
    const since = page.polls.length;
    await restartProgram();
    const resent = await page.nextPoll((p) => 'settings' in p.reply, since);
    assert.equal(resent.reply.t, '', 'a restart forgets test presses');
    await page.nextPoll((p) => p.v === resent.reply.v, since);
    assert.equal((await drawings(page)).length, 1, 'unchanged settings after a restart do not redraw');
    assert.equal(await page.evaluate(() => window.seen.tests), 1);

    await save({ title: 'After', platform: 'kick' });
    await waitFor(page, () => document.getElementById('title').textContent === 'After');
    await press();
    await waitFor(page, () => window.seen.tests === 2);
    assert.deepEqual(page.errors, []);
});

test('the design is scaled and centred to fit the window', async () => {
    const page = await openOverlay();
    // The design is 800 x 200.
    const rows = [
        { size: [800, 200], want: { x: 0, y: 0, w: 800, h: 200 } },
        { size: [1600, 400], want: { x: 0, y: 0, w: 1600, h: 400 } },
        { size: [1000, 1000], want: { x: 0, y: 375, w: 1000, h: 250 } },
        { size: [400, 400], want: { x: 0, y: 150, w: 400, h: 100 } },
        { size: [1920, 200], want: { x: 560, y: 0, w: 800, h: 200 } },
        { size: [1080, 1920], want: { x: 0, y: 825, w: 1080, h: 270 } },
    ];
    for (const { size, want } of rows) {
        await page.setViewportSize({ width: size[0], height: size[1] });
        // The resize event follows the new size by a frame or so.
        const got = () => page.evaluate(() => {
            const r = document.getElementById('stage').getBoundingClientRect();
            return { x: r.x, y: r.y, w: r.width, h: r.height };
        });
        for (let i = 0; i < 20 && JSON.stringify(await got()) !== JSON.stringify(want); i++) await sleep(50);
        assert.deepEqual(await got(), want, `${size[0]} x ${size[1]}`);
    }
    assert.equal(await page.evaluate(() => typeof window.refit), 'function');
});

test('a page that fits again and again is refitted once per resize, to its latest size', async () => {
    const page = await openOverlay();
    await page.evaluate(() => {
        const stage = document.getElementById('stage');
        for (const [w, h] of [[400, 100], [1000, 500], [800, 200], [640, 160]]) Overlay.fit(stage, w, h);
        // Counts the stage's transform writes between resize events; this listener comes after the runtime's.
        const transform = Object.getOwnPropertyDescriptor(CSSStyleDeclaration.prototype, 'transform');
        let writes = 0;
        Object.defineProperty(CSSStyleDeclaration.prototype, 'transform', {
            ...transform,
            set(v) {
                if (this === stage.style) writes += 1;
                transform.set.call(this, v);
            },
        });
        window.writesPerResize = [];
        window.addEventListener('resize', () => {
            window.writesPerResize.push(writes);
            writes = 0;
        });
    });
    await page.setViewportSize({ width: 1280, height: 640 });
    await waitFor(page, () => window.innerHeight === 640 && window.writesPerResize.length > 0);
    const got = await page.evaluate(() => {
        const r = document.getElementById('stage').getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height, writes: window.writesPerResize };
    });
    // 640 x 160 scaled by 2 and centred in 1280 x 640.
    assert.deepEqual(got, { x: 0, y: 160, w: 1280, h: 320, writes: got.writes.map(() => 1) });
});

test('the chroma-key background applies on stream and never in the preview', async () => {
    await save({ title: 'Keyed', background: 'green' });
    const backgrounds = (page) => page.evaluate(() =>
        [document.documentElement, document.body].map((el) => getComputedStyle(el).backgroundColor));

    const onStream = await openOverlay();
    assert.deepEqual(await backgrounds(onStream), ['rgb(0, 255, 0)', 'rgb(0, 255, 0)']);
    const preview = await openOverlay('?preview=1');
    assert.deepEqual(await backgrounds(preview), ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);

    await save({ title: 'Keyed', background: 'none' });
    await waitFor(onStream, () => getComputedStyle(document.body).backgroundColor === 'rgba(0, 0, 0, 0)');
});

test('bounds are posted to the embedding page only in a preview frame', async () => {
    // A preview opened on its own has no one to report to; it is watched while the frames below settle.
    const alone = await openOverlay('?preview=1');

    const host = await newPage();
    await host.setContent('<body style="margin:0"></body>');
    await host.evaluate((base) => {
        window.got = [];
        window.addEventListener('message', (e) => {
            const from = [...document.querySelectorAll('iframe')].find((f) => f.contentWindow === e.source);
            window.got.push({ frame: from ? from.id : '?', data: e.data });
        });
        for (const [frameId, query] of [['preview', '?preview=1'], ['stream', '']]) {
            const f = document.createElement('iframe');
            f.id = frameId;
            f.src = `${base}${query}`;
            f.style.cssText = 'width:400px;height:400px;border:0;display:block';
            document.body.append(f);
        }
    }, `${program.url}/overlay/${id}/`);
    const got = () => host.evaluate(() => window.got);

    // 400 x 400 frame: scale 0.5, the stage 100 px high at top 150; the plate sits at 100,50 of the design.
    // The frames' font re-run and two rounds of the 700 ms bounds check pass without another report.
    await waitFor(host, () => window.got.length > 0);
    await sleep(1600);
    assert.deepEqual(await got(), [
        { frame: 'preview', data: { type: 'overlay-bounds', id, rect: { x: 50, y: 175, w: 300, h: 50 } } },
    ], 'one report while nothing moves');
    assert.deepEqual(await alone.evaluate(() => window.seen.messages), []);

    await host.evaluate(() => {
        document.getElementById('preview').style.height = '800px';
        document.getElementById('preview').style.width = '800px';
    });
    await waitFor(host, () => window.got.length > 1);
    await sleep(800);
    assert.deepEqual((await got()).slice(1), [
        { frame: 'preview', data: { type: 'overlay-bounds', id, rect: { x: 100, y: 350, w: 600, h: 100 } } },
    ]);
});
