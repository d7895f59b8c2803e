// The Neon Cricket Bar in a real browser against the real program: its artwork, the headline that shrinks to
// fit and rotates, socials that shrink and take turns, the colour filter, and updates that rebuild only the
// parts whose keys changed. Rotations run on a fake clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { sleep } from '../e2e/lib/program.mjs';
import { overlaySuite, watchProblems } from './lib/overlay-suite.mjs';

const ID = 'cricket-bar';
const suite = overlaySuite(ID);
const { putSettings } = suite;

/** Opens the bar on a fake clock; `tick(ms)` moves time on (polls included). */
async function openBar(S) {
    await putSettings(S);
    const page = await suite.browser.newPage();
    const problems = watchProblems(page);
    await page.clock.install();
    await page.setViewportSize({ width: 540, height: 960 });
    await page.goto(`${suite.program.url}/overlay/${ID}/`);
    const tick = async (ms) => {
        for (let t = 0; t < ms; t += 300) await page.clock.runFor(Math.min(300, ms - t));
    };
    await page.waitForFunction(async () => {
        await new Promise((r) => setTimeout(r, 0));
        return !!Overlay.settings;
    }).catch(() => {});
    for (let i = 0; i < 20 && !(await page.evaluate(() => !!Overlay.settings)); i++) await tick(300);
    return { page, problems, tick };
}

const headline = (page) => page.locator('#headline .head span').evaluate((s) => [s.textContent, parseFloat(s.style.fontSize), s.offsetWidth]);

test('artwork loads, and the bar sits at its offset in the 941 x 1672 design', async () => {
    const { page, problems } = await openBar({ ...suite.defaults, offset: -100 });
    // The clock is fake, so the images are waited for from here, in real time.
    let sizes = [];
    for (let i = 0; i < 100 && sizes.length < 3; i++) {
        if (i) await sleep(100);
        sizes = await page.evaluate(() => [...document.querySelectorAll('img')].filter((i) => i.complete && i.naturalWidth).map((i) => `${i.naturalWidth}x${i.naturalHeight}`));
    }
    assert.deepEqual(sizes.sort(), ['150x145', '150x145', '941x235']);
    assert.equal(await page.locator('#bar').evaluate((b) => b.style.top), '1240px');
    assert.deepEqual(problems.list, []);
    await page.close();
});

test('the headline shrinks to fit, marks *words*, and rotates with the next one', async () => {
    const { page, tick } = await openBar({ ...suite.defaults, headline: 'The *longest* headline anybody ever typed into this box', headlines: 'Short one\n\n  *Two*  ', headlineInterval: 3 });
    const [t, px, w] = await headline(page);
    assert.equal(t, 'The longest headline anybody ever typed into this box');
    assert.ok(px === 18 || (px < 54 && w <= 410), `${px} px, ${w} wide`);
    assert.equal(await page.locator('#headline em').textContent(), 'longest');
    await tick(3000);
    assert.deepEqual((await headline(page)).slice(0, 2), ['Short one', 54]);
    assert.equal(await page.locator('#headline .head.enter').count(), 1);
    await tick(3000);
    assert.equal((await headline(page))[0], 'Two');
    await tick(3000);
    assert.equal((await headline(page))[0], 'The longest headline anybody ever typed into this box');
    await page.close();
});

test('socials skip empty names, put @ in front, shrink long handles to 10 px and take turns', async () => {
    const socials = [
        { platform: 'twitch', username: 'averyveryveryveryverylonghandlethatneverends_official' },
        { platform: 'x', username: '' },
        { platform: 'website', username: 'tolvane.example' },
        { platform: 'kick', username: '@already' },
    ];
    const { page, tick } = await openBar({ ...suite.defaults, socials, socialInterval: 2, socialAnimation: 'flip' });
    const user = () => page.locator('#social .acct:not(.after) .user').evaluate((u) => [u.textContent, parseFloat(getComputedStyle(u).fontSize)]);
    assert.deepEqual(await user(), ['@averyveryveryveryverylonghandlethatneverends_official', 10]);
    await tick(2000);
    assert.equal(await page.locator('#social .acct.flip.after').count(), 1);
    assert.deepEqual(await user(), ['tolvane.example', 20]);
    await tick(800);
    assert.equal(await page.locator('#social .acct').count(), 1, 'the old slot is gone 700 ms later');
    await tick(1200);
    assert.equal((await user())[0], '@already');
    await page.close();
});

test('the theme colour tints the artwork; unrelated edits leave the ticker and rotations running', async () => {
    const { page } = await openBar({ ...suite.defaults });
    const filter = () => page.locator('#art').evaluate((i) => i.style.filter);
    // The default #7cff1f sits at 95°, three degrees from the artwork's green.
    assert.equal(await filter(), 'hue-rotate(3deg) saturate(1) brightness(1)');
    const mark = () => page.evaluate(() => {
        for (const [i, n] of [document.querySelector('#ticker .strip'), document.querySelector('#headline .head'), document.querySelector('#social .acct')].entries()) n.dataset.mark = String(i);
    });
    const marked = () => page.evaluate(() => ['#ticker .strip', '#headline .head', '#social .acct'].map((s) => document.querySelector(s).dataset.mark ?? null));
    await mark();
    const rows = [
        { name: 'a blue theme', colors: { theme: '#1fa9ff' }, want: 'hue-rotate(111deg) saturate(1) brightness(1)' },
        { name: 'a grey theme at 120 % brightness', colors: { theme: '#808080', themeBrightness: 120 }, want: /^grayscale\(1\) brightness\(1\.26\d*\)$/ },
        { name: 'the design green, untouched', colors: { theme: '#85ff1a' }, want: '' },
    ];
    for (const r of rows) {
        await putSettings({ ...suite.defaults, colors: { ...suite.defaults.colors, ...r.colors, headline: '#ff0000' } });
        await page.clock.runFor(600);
        for (let i = 0; i < 10; i++) {
            const f = await filter();
            if (typeof r.want === 'string' ? f === r.want : r.want.test(f)) break;
            await page.clock.runFor(300);
        }
        const f = await filter();
        if (typeof r.want === 'string') assert.equal(f, r.want, r.name);
        else assert.match(f, r.want, r.name);
    }
    assert.deepEqual(await marked(), ['0', '1', '2'], 'colour edits rebuilt nothing');
    await putSettings({ ...suite.defaults, ticker: 'Only this' });
    for (let i = 0; i < 10 && (await marked())[0] === '0'; i++) await page.clock.runFor(300);
    assert.deepEqual(await marked(), [null, '1', '2'], 'a ticker edit rebuilds the ticker alone');
    await page.close();
});

test('"next headline" from a button steps on from the headline on screen, once per press', async () => {
    const { page, tick } = await openBar({ ...suite.defaults, headline: 'One', headlines: 'Two\nThree', headlineInterval: 60, _next: { at: 5 } });
    await tick(900);
    assert.equal((await headline(page))[0], 'One', 'a stamp already there when the page opens does not step');
    // What the trigger URL stores: a new stamp; the headline keys stay as they are, so nothing else rebuilds.
    for (const [at, want] of [[6, 'Two'], [7, 'Three'], [8, 'One']]) {
        await putSettings({ ...(await suite.getSettings()), _next: { at } });
        for (let i = 0; i < 20 && (await headline(page))[0] !== want; i++) await tick(300);
        assert.equal((await headline(page))[0], want, `press ${at}`);
        await tick(1500);
        assert.equal((await headline(page))[0], want, `one step per press (${at})`);
    }
    await page.close();
});
