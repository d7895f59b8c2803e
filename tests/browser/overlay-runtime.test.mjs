// The overlay runtime in a real browser: a test overlay page polling a stand-in for the live channel.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, test } from 'node:test';

import { sleep } from '../e2e/lib/program.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { startFakeChannel } from './lib/fake-channel.mjs';

const id = 'runtime-check';
let browser;
let fake;
let pages = [];

before(async () => {
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
});

beforeEach(async () => {
    fake = await startFakeChannel({ overlays: [id] });
});

afterEach(async () => {
    for (const p of pages) await p.close();
    pages = [];
    await fake.close();
});

/** Opens a page; uncaught errors in it are collected in `page.errors`. */
async function newPage() {
    const page = await browser.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(e.message));
    pages.push(page);
    return page;
}

/** Opens the test overlay (query e.g. "?preview=1") and waits for its first drawing. */
async function openOverlay(query = '') {
    const page = await newPage();
    await page.goto(`${fake.url}/overlay/${id}/${query}`);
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

    const start = fake.polls.length;
    await sleep(1500);
    const later = fake.polls.slice(start);
    assert.ok(later.length >= 3 && later.length <= 6, `${later.length} polls in 1.5 s`);
    assert.equal(fake.polls[0].v, '', 'the first poll holds no version');
    assert.ok('settings' in fake.polls[0].reply);
    for (const p of later) {
        assert.equal(p.v, fake.version(id));
        assert.ok(!('settings' in p.reply), 'settings are sent only to a page without them');
    }
    assert.deepEqual(page.errors, []);
});

test('the page is drawn once more after its web font has loaded', async () => {
    const page = await openOverlay();
    await waitFor(page, () => window.seen.settings.some((c) => c.info.fontsLoaded));
    await sleep(500);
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
    for (const { name, save, redraw } of rows) {
        await fake.save(id, save);
        // Once the page sends the new version it has had the reply carrying the settings.
        const v = fake.version(id);
        await fake.nextPoll((p) => p.v === v);
        if (redraw) want = [...want, save];
        assert.deepEqual(await drawings(page), want, name);
    }
    assert.equal(await page.locator('#title').innerHTML(), 'Runtime <em>check</em>');
});

test('a test press plays once per change of the stamp, never one from before the page opened', async () => {
    await fake.press(id);
    const page = await openOverlay();
    await fake.polled(3);
    const tests = () => page.evaluate(() => window.seen.tests);
    assert.equal(await tests(), 0, 'a press before opening is not replayed');

    await fake.press(id);
    await waitFor(page, () => window.seen.tests === 1);
    await fake.polled(3);
    assert.equal(await tests(), 1, 'one press plays once');

    // Two presses while a poll is in flight reach the page in one reply.
    fake.hold();
    while (fake.waiting === 0) await sleep(20);
    await fake.press(id);
    await fake.press(id);
    fake.release();
    await waitFor(page, () => window.seen.tests === 2);
    await fake.polled(3);
    assert.equal(await tests(), 2, 'two presses between two polls play once');
    assert.equal(await drawings(page).then((d) => d.length), 1, 'presses do not redraw');
});

test('a page keeps its drawing while the program is away and carries on after it returns', async () => {
    await fake.save(id, { title: 'Before', platform: 'kick' });
    const page = await openOverlay();
    await fake.press(id);
    await waitFor(page, () => window.seen.tests === 1);
    const before = await page.locator('#plate').innerHTML();

    await fake.stop();
    await sleep(1200);
    assert.equal(await page.locator('#plate').innerHTML(), before);
    assert.equal((await drawings(page)).length, 1);
    assert.deepEqual(await page.evaluate(() => Overlay.settings), { platform: 'kick', title: 'Before' });

    // Back with a new start stamp: the page is sent its settings again but they are the same, and the
    // forgotten test stamp is not a press.
    await fake.start();
    const resent = await fake.nextPoll((p) => 'settings' in p.reply);
    await fake.nextPoll((p) => p.v === resent.reply.v);
    assert.equal((await drawings(page)).length, 1, 'unchanged settings after a restart do not redraw');
    assert.equal(await page.evaluate(() => window.seen.tests), 1);

    await fake.save(id, { title: 'After', platform: 'kick' });
    await waitFor(page, () => document.getElementById('title').textContent === 'After');
    await fake.press(id);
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

test('the chroma-key background applies on stream and never in the preview', async () => {
    await fake.save(id, { title: 'Keyed', background: 'green' });
    const backgrounds = (page) => page.evaluate(() =>
        [document.documentElement, document.body].map((el) => getComputedStyle(el).backgroundColor));

    const onStream = await openOverlay();
    assert.deepEqual(await backgrounds(onStream), ['rgb(0, 255, 0)', 'rgb(0, 255, 0)']);
    const preview = await openOverlay('?preview=1');
    assert.deepEqual(await backgrounds(preview), ['rgba(0, 0, 0, 0)', 'rgba(0, 0, 0, 0)']);

    await fake.save(id, { title: 'Keyed', background: 'none' });
    await waitFor(onStream, () => getComputedStyle(document.body).backgroundColor === 'rgba(0, 0, 0, 0)');
});

test('bounds are posted to the embedding page only in a preview frame', async () => {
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
    }, `${fake.url}/overlay/${id}/`);
    const got = () => host.evaluate(() => window.got);

    // 400 x 400 frame: scale 0.5, the stage 100 px high at top 150; the plate sits at 100,50 of the design.
    await waitFor(host, () => window.got.length > 0);
    await sleep(1600);
    assert.deepEqual(await got(), [
        { frame: 'preview', data: { type: 'overlay-bounds', id, rect: { x: 50, y: 175, w: 300, h: 50 } } },
    ], 'one report while nothing moves');

    await host.evaluate(() => {
        document.getElementById('preview').style.height = '800px';
        document.getElementById('preview').style.width = '800px';
    });
    await waitFor(host, () => window.got.length > 1);
    await sleep(800);
    assert.deepEqual((await got()).slice(1), [
        { frame: 'preview', data: { type: 'overlay-bounds', id, rect: { x: 100, y: 350, w: 600, h: 100 } } },
    ]);

    // A preview opened on its own has no one to report to.
    const alone = await openOverlay('?preview=1');
    await sleep(1600);
    assert.deepEqual(await alone.evaluate(() => window.seen.messages), []);
});
