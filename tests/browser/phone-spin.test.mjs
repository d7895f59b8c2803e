// Phone Spin in a real browser against the real program: plays, turns, the schedule, Test and live edits.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { animations, launchOverlayBrowser, openOverlay, press, save } from './lib/overlays.mjs';
import { overlaySuite } from './lib/overlay-suite.mjs';

const id = 'phone-spin';
const open = (opts = {}) => openOverlay(suite.browser, suite.program, id, { width: 520, height: 880, ...opts });
const three = [{ platform: 'tiktok', username: 'one' }, { platform: 'youtube', username: 'two' }, { platform: 'x', username: 'three' }];
// Quick moves and holds so that a play lasts a couple of seconds.
const quick = { spinSpeed: 0.4, hold: 1 };

const suite = overlaySuite(null, { launch: launchOverlayBrowser });

const state = (page) => page.evaluate(() => PhoneSpin.state);
/** Moves of the phone that start from a small, turned phone: entrances (and, turned the other way, exits). */
const entrances = async (page) => (await animations(page, 'phone')).filter((a) => /rotateY\(-\d+deg\)/.test(a.transforms[0] || '')).length;

test('each play with "one" shows the next account in turn, wrapping; Test starts over with an entrance', async () => {
    await save(suite.program, id, { ...quick, socials: three, perPlay: 'one', playOnLoad: false });
    const page = await open();
    await page.waitForFunction(() => typeof PhoneSpin === 'object');
    await page.waitForTimeout(400);
    const shown = [];
    for (let i = 0; i < 4; i++) {
        const before = (await state(page)).run;
        await press(suite.program, id);
        await page.waitForFunction((r) => PhoneSpin.state.run > r && PhoneSpin.state.onScreen, before, { timeout: 3000 });
        shown.push((await state(page)).drawn);
    }
    assert.deepEqual(shown, ['one', 'two', 'three', 'one']);
    assert.equal(await entrances(page), 4, 'every Test press starts from the entrance, cancelling the play before');
    assert.equal(await page.evaluate(() => document.querySelector('.handle').textContent), '@one');
    assert.deepEqual(page.problems, []);
    await page.close();
});

test('"stay" turns to the first account on the next play without a new entrance', async () => {
    await save(suite.program, id, { ...quick, socials: three.slice(0, 2), between: 'stay', everyMin: 0, everySec: 0 });
    const page = await open({ clock: true });
    await page.waitForFunction(() => typeof PhoneSpin === 'object' && PhoneSpin.state.playing);
    // Entrance, hold, turn to the second account, hold: then it floats on screen.
    await page.waitForFunction(() => !PhoneSpin.state.playing && PhoneSpin.state.drawn === 'two', null, { timeout: 6000 });
    assert.equal(await entrances(page), 1);
    await page.clock.fastForward(5000);
    await page.waitForFunction(() => PhoneSpin.state.playing && PhoneSpin.state.drawn === 'one', null, { timeout: 3000 });
    assert.equal(await entrances(page), 1, 'no second entrance');
    assert.ok((await state(page)).onScreen);
    await page.close();
});

test('an interval of 0 min 0 s plays every 5 s; with playOnLoad off nothing plays before it', async () => {
    await save(suite.program, id, { ...quick, socials: three.slice(0, 1), everyMin: 0, everySec: 0, playOnLoad: false });
    const page = await open({ clock: 'paused' });
    await page.waitForFunction(() => typeof PhoneSpin === 'object' && PhoneSpin.state.run > 0);
    assert.equal(await entrances(page), 0, 'playOnLoad false waits for the interval');
    await page.clock.runFor(4900);
    assert.equal(await entrances(page), 0);
    await page.clock.runFor(200);
    assert.equal(await entrances(page), 1);
    const table = await page.evaluate(() => [
        PhoneSpin.intervalSeconds({ everyMin: 0, everySec: 0 }),
        PhoneSpin.intervalSeconds({ everyMin: 2, everySec: 30 }),
        PhoneSpin.intervalSeconds({}),
    ]);
    assert.deepEqual(table, [5, 150, 120]);
    await page.close();

    // A preview cuts the wait so that it keeps moving: 24 s with the defaults.
    const preview = await open({ preview: true });
    await preview.waitForFunction(() => typeof PhoneSpin === 'object');
    const cut = await preview.evaluate(() => PhoneSpin.intervalSeconds({ socials: [{ username: 'a' }, { username: 'b' }, { username: 'c' }] }));
    assert.ok(Math.abs(cut - 24) < 1e-9, `cut to ${cut}`);
    await preview.close();
});

test('no accounts never plays; a black brand gets a #2a2a2a screen; editing the button redraws in place', async () => {
    await save(suite.program, id, { socials: [{ platform: 'tiktok', username: ' ' }] });
    const page = await open();
    await page.waitForFunction(() => typeof PhoneSpin === 'object');
    await page.waitForTimeout(700);
    await press(suite.program, id);
    await page.waitForTimeout(700);
    assert.equal(await entrances(page), 0);
    assert.equal((await state(page)).onScreen, false);

    await save(suite.program, id, { ...quick, hold: 20, socials: [{ platform: 'x', username: 'bird' }] });
    await page.waitForFunction(() => PhoneSpin.state.onScreen && !!document.querySelector('.tile'), null, { timeout: 3000 });
    const run = (await state(page)).run;
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.tile')).backgroundColor), 'rgb(42, 42, 42)');
    await save(suite.program, id, { ...quick, hold: 20, socials: [{ platform: 'x', username: 'bird' }], button: 'Join us' });
    await page.waitForFunction(() => document.querySelector('.button')?.textContent === 'Join us', null, { timeout: 3000 });
    assert.equal((await state(page)).run, run, 'the play carries on');
    assert.equal(await entrances(page), 1);
    await page.close();
});

test('halfway through a turn the back faces the viewer, not a mirrored screen', async () => {
    await save(suite.program, id, {
        socials: [{ platform: 'tiktok', username: 'one' }, { platform: 'youtube', username: 'two' }], spinSpeed: 4, hold: 1, playOnLoad: true,
    });
    const page = await open();
    // The screen is redrawn for the next account when the phone has turned its back: stop everything there.
    await page.waitForFunction(() => typeof PhoneSpin === 'object' && PhoneSpin.state.drawn === 'two', null, { polling: 30, timeout: 15000 });
    await page.evaluate(() => document.getAnimations().forEach((a) => a.pause()));
    const shot = (await page.screenshot({ clip: { x: 250, y: 313, width: 20, height: 20 } })).toString('base64');
    // Where the app tile (pure YouTube red) sits on the screen, the back shows its dark body.
    const [r, g, b] = await page.evaluate(async (png) => {
        const img = new Image();
        img.src = `data:image/png;base64,${png}`;
        await img.decode();
        const c = document.createElement('canvas');
        c.width = img.width;
        c.height = img.height;
        const ctx = c.getContext('2d');
        ctx.drawImage(img, 0, 0);
        return Array.from(ctx.getImageData(10, 10, 1, 1).data);
    }, shot);
    assert.ok(r < 120 && Math.abs(r - g) < 40 && Math.abs(g - b) < 40, `the back shows, not the screen: rgb(${r}, ${g}, ${b})`);
    await page.close();
});
