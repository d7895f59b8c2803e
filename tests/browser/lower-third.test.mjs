// The three lower thirds in a real browser against the real program: drawing, side boxes, rotation timing,
// scrolling, showing and hiding, the entrance and the effects.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { animations, launchOverlayBrowser, measureStrip, openOverlay, press, save } from './lib/overlays.mjs';
import { overlaySuite } from './lib/overlay-suite.mjs';

const size = { 'lower-third-1': [1920, 237], 'lower-third-2': [1920, 218], 'lower-third-3': [1920, 215] };
const open = (id, opts = {}) => openOverlay(suite.browser, suite.program, id, { width: size[id][0], height: size[id][1], ...opts });
const svg = (w, h, fill) => `data:image/svg+xml,${encodeURIComponent(`<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="${fill}"/></svg>`)}`;

const suite = overlaySuite(null, { launch: launchOverlayBrowser });

test('each lower third draws its artwork, label, headline and default boxes inside their places', async () => {
    for (const id of Object.keys(size)) {
        const page = await open(id);
        await page.waitForSelector('.lt-head em');
        const got = await page.evaluate(() => {
            const r = (sel) => document.querySelector(sel).getBoundingClientRect();
            const art = document.querySelector('.lt-art');
            return {
                art: [art.naturalWidth, art.naturalHeight],
                label: document.querySelector('.lt-label').textContent,
                head: document.querySelector('.lt-head').innerHTML,
                left: document.querySelector('.lt-left .lt-name').textContent,
                right: document.querySelector('.lt-right .lt-title').textContent,
                sub: document.querySelector('.lt-right .lt-sub').textContent,
                stage: [r('.lt-stage').width, r('.lt-stage').height],
                headFits: r('.lt-head').width <= r('.lt-headline').width,
            };
        });
        assert.equal(got.art[0], 1672, id);
        assert.equal(got.label, 'Cricket Talk', id);
        assert.equal(got.head, 'Your <em>Text</em> Here', id);
        assert.equal(got.left, '@yourname', id);
        assert.equal(got.right, 'Live now', id);
        assert.equal(got.sub, 'Cricket chat & analysis', id);
        assert.ok(Math.abs(got.stage[0] - 1920) < 30 && got.headFits, `${id} ${JSON.stringify(got)}`);
        assert.deepEqual(page.problems, [], id);
        await page.close();
    }
});

test('side boxes of every type, the label in socials mode, and text that shrinks to its floor', async () => {
    const id = 'lower-third-1';
    const page = await open(id);
    const cases = [
        { box: { type: 'socials' }, socials: [{ platform: 'tiktok', username: '' }], want: 'Add accounts in Customize' },
        { box: { type: 'sponsors' }, sponsors: [], want: 'Add sponsors in Customize' },
        { box: { type: 'ticker', messages: '\n  \n' }, want: 'Add messages in Customize' },
        { box: { type: 'none' }, hidden: true },
        { box: { type: 'bogus' }, hidden: true },
        { box: { type: 'image', image: svg(40, 40, '#f00') }, image: true },
    ];
    for (const c of cases) {
        await save(suite.program, id, {
            left: c.box, socials: c.socials ?? [], sponsors: c.sponsors ?? [], labelMode: 'socials', label: 'Fallback',
            headline: 'A very long headline that can never fit inside the plate however hard it tries to',
        });
        const got = await page.waitForFunction((cs) => {
            const left = document.querySelector('.lt-left');
            const note = left.querySelector('.lt-empty');
            const out = {
                hidden: getComputedStyle(left).display === 'none',
                note: note ? note.textContent : '',
                image: !!left.querySelector('img.lt-image'),
                label: document.querySelector('.lt-label').textContent,
                headSize: document.querySelector('.lt-head').style.fontSize,
            };
            const want = JSON.parse(cs);
            return out.hidden === !!want.hidden && out.note === (want.want || '') && out.image === !!want.image && out;
        }, JSON.stringify(c), { timeout: 3000 }).then((h) => h.jsonValue());
        assert.equal(got.label, 'Fallback', 'socials label without accounts shows the label text');
        assert.equal(got.headSize, '18px', 'a headline too long for the plate stops at 18 px');
    }
    assert.deepEqual(page.problems, []);
    await page.close();
});

test('rotation intervals fall back from the box to the overlay-wide setting to 4 s', async () => {
    const id = 'lower-third-2';
    const page = await open(id);
    await page.waitForSelector('.lt-head');
    const table = [
        [{ type: 'socials', interval: 7 }, { socialInterval: 6 }, 7],
        [{ type: 'socials', interval: 0 }, { socialInterval: 6 }, 6],
        [{ type: 'socials', interval: 0 }, { socialInterval: 0 }, 4],
        [{ type: 'sponsors', interval: 0 }, { sponsorInterval: 9, socialInterval: 6 }, 9],
        [{ type: 'sponsors' }, {}, 4],
        [{ type: 'ticker', interval: 0 }, { socialInterval: 6, sponsorInterval: 9 }, 4],
    ];
    const got = await page.evaluate((t) => t.map(([box, s]) => LowerThird.boxInterval(box, s)), table);
    assert.deepEqual(got, table.map((r) => r[2]));
    await page.close();

    // And on the page: a socials box with interval 0 and an overlay-wide 3 s turns after 3 s, not before.
    await save(suite.program, id, {
        left: { type: 'socials', interval: 0, motion: 'rotate' }, socialInterval: 3, labelMode: 'text',
        right: { type: 'none' },
    });
    const timed = await open(id, { clock: 'paused' });
    await timed.waitForSelector('.lt-left .lt-slot');
    const turns = async () => (await animations(timed, 'lt-slot')).length;
    await timed.clock.runFor(2900);
    assert.equal(await turns(), 0, 'no turn before the interval');
    await timed.clock.runFor(200);
    assert.equal(await turns(), 2, 'one turn: the next account moves in while the old one leaves');
    await timed.close();
});

test('a scrolling box moves at its speed, stays full, and waits for logos without being held by a broken one', async () => {
    const id = 'lower-third-3';
    await save(suite.program, id, {
        left: { type: 'sponsors', motion: 'scroll', speed: 0 }, boxTickerSpeed: 90,
        sponsors: [{ image: svg(120, 40, '#0f0') }, { image: '/no/such/logo.png' }, { image: svg(60, 40, '#00f') }],
        right: { type: 'ticker', motion: 'scroll', speed: 50, messages: 'Hi' },
    });
    const page = await open(id);
    await page.waitForFunction(() => document.querySelectorAll('.lt-strip').length === 2 &&
        [...document.querySelectorAll('.lt-strip')].every((s) => s.getAnimations().length === 1));
    for (const [sel, speed] of [['.lt-left', 90], ['.lt-right', 50]]) {
        const m = await measureStrip(page, sel, '.lt-strip');
        assert.ok(m, `${sel} strip moved`);
        assert.ok(Math.abs(m.speed - speed) < speed * 0.08, `${sel} speed ${m.speed}`);
        assert.ok(m.stripWidth >= m.areaWidth + m.cycle - 1, `${sel} strip always covers the box: ${JSON.stringify(m)}`);
    }
    const logos = await page.evaluate(() => [...document.querySelectorAll('.lt-left .lt-group:first-child img')].map((i) => i.naturalWidth));
    assert.deepEqual(logos, [120, 0, 60]);
    await page.close();
});

test('visible off and on slides the bar away and back, pausing its motion, without the entrance', async () => {
    const id = 'lower-third-1';
    await save(suite.program, id, { visible: true, right: { type: 'ticker', motion: 'scroll', messages: 'One\nTwo' } });
    const page = await open(id);
    await page.waitForFunction(() => document.querySelector('.lt-right .lt-strip')?.getAnimations().length === 1);
    const entrances = async () => (await animations(page, 'lt-bar')).length;
    assert.equal(await entrances(), 1, 'the entrance plays once on load');

    await save(suite.program, id, { visible: false, right: { type: 'ticker', motion: 'scroll', messages: 'One\nTwo' } });
    await page.waitForFunction(() => {
        const bar = document.querySelector('.lt-bar');
        return bar.classList.contains('away') && getComputedStyle(bar).opacity === '0';
    }, null, { timeout: 3000 });
    assert.equal(await page.evaluate(() => document.querySelector('.lt-right .lt-strip').getAnimations()[0].playState), 'paused');

    await save(suite.program, id, { visible: true, right: { type: 'ticker', motion: 'scroll', messages: 'One\nTwo' } });
    await page.waitForFunction(() => getComputedStyle(document.querySelector('.lt-bar')).opacity === '1', null, { timeout: 3000 });
    assert.equal(await page.evaluate(() => document.querySelector('.lt-right .lt-strip').getAnimations()[0].playState), 'running');
    assert.equal(await entrances(), 1, 'coming back is not a second entrance');
    await page.close();

    // A preview never enters; nor does a page with the entrance switched off.
    for (const [opts, settings] of [[{ preview: true }, { entrance: true }], [{}, { entrance: false }]]) {
        await save(suite.program, id, settings);
        const p = await open(id, opts);
        await p.waitForSelector('.lt-head');
        await p.waitForTimeout(300);
        assert.equal((await animations(p, 'lt-bar')).length, 0, JSON.stringify(opts));
        await p.close();
    }
});

test('effects: on their interval unless off; Test plays the shine when off', async () => {
    const id = 'lower-third-2';
    for (const [effect, layer] of [['off', null], ['glow', 'lt-glowart'], ['both', 'lt-band']]) {
        await save(suite.program, id, { effect, effectInterval: 5 });
        const page = await open(id, { clock: true });
        await page.waitForSelector('.lt-head');
        await page.waitForTimeout(400);
        await page.clock.fastForward(5200);
        const played = (await animations(page, 'lt-band')).length + (await animations(page, 'lt-glowart')).length;
        if (layer) assert.ok((await animations(page, layer)).length >= 1, `${effect} plays on its own`);
        else assert.equal(played, 0, 'off plays nothing on its own');
        if (effect === 'off') {
            await press(suite.program, id);
            await page.waitForFunction(() => window.__anims.some((a) => a.cls === 'lt-band'), null, { timeout: 3000 });
            assert.equal((await animations(page, 'lt-glowart')).length, 0, 'Test with off plays the shine only');
        }
        await page.close();
    }
});

test('a change rebuilds only the parts whose keys changed', async () => {
    const id = 'lower-third-3';
    await save(suite.program, id, { headline: 'First', right: { type: 'text', title: 'Old' } });
    const page = await open(id);
    await page.waitForFunction(() => document.querySelector('.lt-right .lt-title')?.textContent === 'Old');
    // The page rebuilds every part once when its fonts have loaded: mark the parts after that.
    await page.evaluate(async () => {
        await document.fonts.ready;
        await new Promise((r) => setTimeout(r, 50));
    });
    await page.evaluate(() => {
        for (const sel of ['.lt-left .lt-slot', '.lt-label .lt-slot', '.lt-head']) document.querySelector(sel).dataset.kept = '1';
    });
    await save(suite.program, id, { headline: 'First', right: { type: 'text', title: 'New' }, colors: { headline: '#ff0000' } });
    await page.waitForFunction(() => document.querySelector('.lt-right .lt-title')?.textContent === 'New');
    const kept = await page.evaluate(() => ({
        left: document.querySelector('.lt-left .lt-slot').dataset.kept,
        label: document.querySelector('.lt-label .lt-slot').dataset.kept,
        head: document.querySelector('.lt-head').dataset.kept,
        colour: getComputedStyle(document.querySelector('.lt-head')).color,
    }));
    assert.deepEqual(kept, { left: '1', label: '1', head: '1', colour: 'rgb(255, 0, 0)' });
    await page.close();
});
