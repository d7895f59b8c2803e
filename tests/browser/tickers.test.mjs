// News Ticker, Sponsor Ticker and Social Rotator in a real browser against the real program.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { animations, launchOverlayBrowser, measureStrip, openOverlay, press, save } from './lib/overlays.mjs';
import { overlaySuite } from './lib/overlay-suite.mjs';

const sizes = { 'news-ticker': [1080, 80], 'sponsor-ticker': [1080, 110], 'social-rotator': [900, 120] };
const open = (id, opts = {}) => openOverlay(suite.browser, suite.program, id, { width: sizes[id][0], height: sizes[id][1], ...opts });

function svg(w, h, fill) {
    return `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}"><rect width="${w}" height="${h}" fill="${fill}"/></svg>`;
}

const suite = overlaySuite(null, { launch: launchOverlayBrowser });
// Logos for the sponsor ticker: /wide.svg (1000 x 50), /a.svg, /b.svg, and /slow.svg, answered after a delay.
let logos;
let logoUrl;

before(async () => {
    logos = http.createServer((req, res) => {
        const send = (body) => res.writeHead(200, { 'content-type': 'image/svg+xml' }).end(body);
        if (req.url === '/wide.svg') send(svg(1000, 50, '#c33'));
        else if (req.url === '/a.svg') send(svg(100, 50, '#3c3'));
        else if (req.url === '/b.svg') send(svg(80, 80, '#33c'));
        else if (req.url === '/slow.svg') setTimeout(() => send(svg(100, 50, '#cc3')), 1500);
        else res.writeHead(404).end();
    });
    await new Promise((r) => logos.listen(0, '127.0.0.1', r));
    logoUrl = (name) => `http://127.0.0.1:${logos.address().port}/${name}`;
});

after(() => {
    logos?.close();
});

test('news ticker scrolls seamlessly at its speed, always full, with or without messages and label', async () => {
    const cases = [
        { settings: {}, speed: 110, label: true },
        { settings: { messages: 'Hi', speed: 40, separator: 'dot' }, speed: 40, label: true },
        { settings: { messages: '', speed: 0, showLabel: false }, speed: 10, label: false },
        { settings: { messages: 'Wide open', label: '  ', separator: 'diamond' }, speed: 110, label: false },
    ];
    for (const c of cases) {
        await save(suite.program, 'news-ticker', c.settings);
        const page = await open('news-ticker');
        await page.waitForFunction(() => document.getElementById('run').getAnimations().length === 1);
        const m = await measureStrip(page, '#area', '#run');
        const name = JSON.stringify(c.settings);
        assert.ok(m, `${name}: the strip moves`);
        assert.ok(Math.abs(m.speed - c.speed) < c.speed * 0.1 + 1, `${name}: speed ${m.speed}`);
        assert.ok(m.stripWidth >= m.areaWidth + m.cycle - 1, `${name}: always full ${JSON.stringify(m)}`);
        const areaLeft = await page.evaluate(() => document.getElementById('area').offsetLeft);
        if (c.label) assert.ok(areaLeft > 60, `${name}: the area starts after the label`);
        else assert.equal(areaLeft, 0, `${name}: without a label the messages take the full width`);
        assert.deepEqual(page.problems, [], name);
        await page.close();
    }
});

test('news ticker Test flashes the label', async () => {
    await save(suite.program, 'news-ticker', {});
    const page = await open('news-ticker');
    await page.waitForFunction(() => document.getElementById('run').getAnimations().length === 1);
    await page.waitForTimeout(400);
    await press(suite.program, 'news-ticker');
    await page.waitForFunction(() => window.__anims.some((a) => a.cls === 'badge'), null, { timeout: 3000 });
    await page.close();
});

test('sponsor ticker skips broken logos, caps wide ones at 320 and draws only the newest list', async () => {
    await save(suite.program, 'sponsor-ticker', {
        sponsors: [{ image: logoUrl('wide.svg') }, { image: logoUrl('missing.png') }, { image: logoUrl('a.svg'), name: 'Acme' }],
        showNames: true,
    });
    const page = await open('sponsor-ticker');
    await page.waitForFunction(() => document.querySelector('#area .run')?.getAnimations().length === 1);
    const row = await page.evaluate(() => [...document.querySelector('#area .row').querySelectorAll('.logo')].map((l) => [l.getAttribute('src'), l.offsetWidth, l.offsetHeight]));
    assert.equal(row.length, 2, 'the broken logo is left out');
    assert.deepEqual(row[0].slice(1), [320, 58], 'a very wide logo stops at 320');
    assert.deepEqual(row[1].slice(1), [116, 58], 'a logo keeps its aspect at the logo height');
    assert.equal(await page.evaluate(() => document.querySelector('#area .name').textContent), 'Acme');
    const m = await measureStrip(page, '#area', '.run');
    assert.ok(Math.abs(m.speed - 80) < 8, `speed ${m.speed}`);

    // A list still loading is overtaken by a newer one.
    await save(suite.program, 'sponsor-ticker', { sponsors: [{ image: logoUrl('slow.svg') }] });
    await page.waitForFunction(() => !document.querySelector('#area .run'));
    await save(suite.program, 'sponsor-ticker', { sponsors: [{ image: logoUrl('b.svg') }], mode: 'scroll' });
    await page.waitForTimeout(2000);
    const srcs = await page.evaluate(() => [...new Set([...document.querySelectorAll('#area img')].map((i) => i.getAttribute('src')))]);
    assert.deepEqual(srcs, [logoUrl('b.svg')]);
    assert.deepEqual(page.problems, []);
    await page.close();
});

test('sponsor ticker in rotate mode: one logo stays and Test flashes the label; with more Test brings the next', async () => {
    await save(suite.program, 'sponsor-ticker', { sponsors: [{ image: logoUrl('a.svg') }], mode: 'rotate', interval: 2 });
    const page = await open('sponsor-ticker', { clock: true });
    await page.waitForSelector('#area .turn');
    await page.clock.fastForward(5000);
    await press(suite.program, 'sponsor-ticker');
    await page.waitForFunction(() => window.__anims.some((a) => a.cls === 'badge'), null, { timeout: 3000 });
    assert.equal((await animations(page, 'turn')).length, 0, 'one logo never turns');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#area .turn').length), 1);

    // The one-logo build's holder is marked, so that the wait below sees the two-logo build, not the old one.
    await page.evaluate(() => { document.querySelector('#area .turn').dataset.old = '1'; });
    await save(suite.program, 'sponsor-ticker', { sponsors: [{ image: logoUrl('a.svg') }, { image: logoUrl('b.svg') }], mode: 'rotate', interval: 20 });
    await page.waitForFunction(() => document.querySelectorAll('#area .turn:not([data-old]) img').length === 1 &&
        document.querySelector('#area .turn img').src.endsWith('/a.svg'), null, { timeout: 10000 });
    await press(suite.program, 'sponsor-ticker');
    await page.waitForFunction(() => document.querySelectorAll('#area .turn').length === 2, null, { timeout: 3000 });
    assert.equal((await animations(page, 'badge')).length, 1, 'no second flash');
    await page.close();
});

test('social rotator: one account never turns and Test plays only the shine; with more Test brings the next', async () => {
    await save(suite.program, 'social-rotator', { socials: [{ platform: 'kick', username: 'solo' }], interval: 2, shine: false });
    const page = await open('social-rotator', { clock: true });
    await page.waitForSelector('.slot');
    await page.clock.fastForward(6000);
    await press(suite.program, 'social-rotator');
    await page.waitForFunction(() => window.__anims.some((a) => a.cls === 'shine'), null, { timeout: 3000 });
    assert.equal((await animations(page, 'slot')).length, 0);
    assert.equal(await page.evaluate(() => document.querySelector('.name').textContent), '@solo');

    await save(suite.program, 'social-rotator', {
        socials: [{ platform: 'kick', username: 'one' }, { platform: 'x', username: '@two' }, { platform: 'website', username: 'three.com' }],
        interval: 30, shine: true,
    });
    await page.waitForFunction(() => document.querySelector('.name')?.textContent === '@one');
    await press(suite.program, 'social-rotator');
    await page.waitForFunction(() => [...document.querySelectorAll('.name')].map((n) => n.textContent).join() === '@one,@two', null, { timeout: 3000 });
    assert.equal((await animations(page, 'shine')).length, 2, 'the turn shines');
    await page.clock.fastForward(30000);
    await page.waitForFunction(() => [...document.querySelectorAll('.name')].some((n) => n.textContent === 'three.com'));
    await page.close();
});

test('social rotator tab colours: brand style draws dark logos on light brands and #111111 for black ones', async () => {
    const socials = ['snapchat', 'kick', 'x', 'threads', 'youtube'].map((platform) => ({ platform, username: platform }));
    const want = {
        snapchat: ['rgb(255, 252, 0)', '#111111'],
        kick: ['rgb(83, 252, 24)', '#111111'],
        x: ['rgb(17, 17, 17)', '#ffffff'],
        threads: ['rgb(17, 17, 17)', '#ffffff'],
        youtube: ['rgb(255, 0, 0)', '#ffffff'],
    };
    await save(suite.program, 'social-rotator', { socials, iconStyle: 'brand', interval: 2 });
    const page = await open('social-rotator', { clock: true });
    await page.waitForSelector('.slot');
    const seen = {};
    for (let i = 0; i < socials.length; i++) {
        const got = await page.evaluate(() => {
            const slots = document.querySelectorAll('.slot');
            const slot = slots[slots.length - 1];
            return [slot.querySelector('.name').textContent, getComputedStyle(slot.querySelector('.tab')).backgroundColor,
                slot.querySelector('path').getAttribute('fill')];
        });
        seen[got[0].slice(1)] = got.slice(1);
        await page.clock.fastForward(2000);
    }
    assert.deepEqual(seen, want);
    await page.close();
});
