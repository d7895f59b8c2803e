// The scorer's phone page in a real browser at phone size against the real program: taps, undo, a reload,
// two phones and the dashboard scoring at once, and how fast a tap reaches an open Score Banner through the
// public server, the local one and the local-network listener.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { overlaySuite, watchProblems } from './lib/overlay-suite.mjs';

const ID = 'cricket-score';
const suite = overlaySuite(ID);
const { putSettings, settled } = suite;
let token;

async function remote(change) {
    const r = await suite.program.fetch('/api/remote', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(change) });
    assert.equal(r.status, 200);
    return r.json();
}

/** Opens the phone page at 390 x 844 from `origin` and waits for the score. */
/** Turns the phone link on (and on the local network) the first time; gives the link's token. */
async function phoneOn() {
    token ??= (await remote({ phone: { on: true, lan: true } })).phone.token;
    return token;
}

async function openPhone(origin) {
    await phoneOn();
    const page = await suite.browser.newPage();
    const problems = watchProblems(page);
    await page.setViewportSize({ width: 390, height: 844 });
    await page.goto(`${origin}/remote/${token}/`);
    await page.locator('[data-test="runs"]').filter({ hasText: '/' }).waitFor();
    return { page, problems };
}

const runs = (page) => page.locator('[data-test="runs"]').textContent();

/** Waits until an input of the dashboard's form shows `value`. */
async function shows(locator, value) {
    const deadline = Date.now() + 3000;
    while ((await locator.inputValue()) !== value) {
        if (Date.now() > deadline) assert.fail(`shows ${await locator.inputValue()}, not ${value}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}
const saved = (page) => page.locator('#saved').getAttribute('data-state');

async function tap(page, key) {
    await page.locator(`.key[data-ball="${key}"]`).click();
    await page.locator('#saved[data-state="saved"]').waitFor();
}

test('taps, undo and names on the phone; a reload shows the score as it stands', async () => {
    await putSettings({ ...suite.defaults });
    const { page, problems } = await openPhone(suite.program.url);
    assert.equal(await runs(page), '0/0');
    // Large targets: every pad key is at least 64 px high on a phone.
    const heights = await page.locator('.key').evaluateAll((ks) => ks.map((k) => k.getBoundingClientRect().height));
    assert.equal(heights.length, 9);
    assert.ok(heights.every((h) => h >= 64), JSON.stringify(heights));

    await tap(page, '4');
    assert.equal(await runs(page), '4/0');
    await tap(page, '1');
    assert.equal(await runs(page), '5/0');
    assert.equal(await page.locator('.over .pill').allTextContents().then((t) => t.join(' ')), '4 1');
    await page.getByRole('button', { name: 'Undo' }).click();
    await page.locator('[data-test="runs"]').filter({ hasText: '4/0' }).waitFor();
    assert.equal(await saved(page), 'saved');

    await page.getByLabel('Batter 1').fill('Ann Smith');
    await page.getByLabel('Bowler').fill('Raj');
    await page.getByRole('button', { name: 'Save names' }).click();
    const S = await settled((s) => s.batters[0].name === 'Ann Smith' && s.bowler.name === 'Raj');
    assert.equal(S.score.runs, 4, 'names leave the score alone');

    await page.reload();
    await page.locator('[data-test="runs"]').filter({ hasText: '4/0' }).waitFor();
    assert.equal(await page.getByLabel('Batter 1').inputValue(), 'Ann Smith');
    assert.deepEqual(problems.list, []);
    await page.close();
});

test('a tap that does not get through says "Not saved"; a revoked link says it no longer works', async () => {
    const { page } = await openPhone(suite.program.url);
    await page.route('**/score', (r) => r.abort());
    await page.locator('.key[data-ball="6"]').click();
    await page.locator('#saved[data-state="failed"]').waitFor();
    assert.equal(await page.locator('#saved').textContent(), 'Not saved');
    await page.unroute('**/score');
    await tap(page, '0');

    token = (await remote({ phone: { renew: true } })).phone.token;
    await page.locator('.gone').filter({ hasText: 'no longer works' }).waitFor();
    await page.close();
});

test('two phones and the dashboard scoring at once end on the same score, with one history', async () => {
    await putSettings({ ...suite.defaults });
    const one = await openPhone(suite.program.url);
    const two = await openPhone(`http://127.0.0.1:${suite.program.port + 100}`);
    const dash = await suite.browser.newPage();
    const dashProblems = watchProblems(dash);
    await dash.setViewportSize({ width: 1400, height: 1000 });
    await dash.goto(`${suite.program.url}/#/customize/${ID}`);
    await dash.locator('.cpad-key').first().waitFor();

    // Taps from all three, interleaved without waiting for each other.
    const plan = [[one.page, ['1', '4', '0', 'W']], [two.page, ['6', 'wd', '2', '1']], [dash, ['4', '0', 'nb', '3']]];
    await Promise.all(plan.map(async ([page, keys]) => {
        for (const k of keys) {
            const sel = page === dash ? `.cpad-key[data-ball="${k}"]` : `.key[data-ball="${k}"]`;
            await page.locator(sel).click();
            await page.waitForTimeout(40);
        }
    }));
    // 1+4+0+6+1+2+1+4+0+1+3 = 23 runs, one wicket, 10 legal balls.
    const S = await settled((s) => s.thisOver !== undefined && s.score.runs === 23 && s.score.wickets === 1 && s.score.overs === '1.4');
    for (const page of [one.page, two.page]) await page.locator('[data-test="runs"]').filter({ hasText: '23/1' }).waitFor();
    // The last ball may have scored nothing: the overs show that the dashboard has caught up.
    await shows(dash.getByLabel('Runs', { exact: true }), '23');
    await shows(dash.getByLabel('Overs (e.g. 12.3)'), S.score.overs);

    // The phone's undo takes back the last ball, whoever tapped it; the dashboard shows it within a moment.
    await two.page.waitForTimeout(800); // the phone has seen the latest score
    await two.page.getByRole('button', { name: 'Undo' }).click();
    const after = await settled((s) => s.score.runs < 23 || s.score.wickets < 1 || s.score.overs !== '1.4');
    // The ball taken back may have scored nothing: the overs show that the dashboard has caught up.
    await shows(dash.getByLabel('Runs', { exact: true }), String(after.score.runs));
    await shows(dash.getByLabel('Overs (e.g. 12.3)'), after.score.overs);
    // The dashboard's Undo goes on through the same history.
    await dash.getByRole('button', { name: 'Undo' }).click();
    await settled((s) => JSON.stringify(s.score) !== JSON.stringify(after.score));
    assert.deepEqual(dashProblems.list, []);
    assert.deepEqual(one.problems.list, []);
    for (const p of [one.page, two.page, dash]) await p.close();
});

test('an edit on the dashboard saved before it saw a phone\'s tap keeps the tap', async () => {
    await putSettings({ ...suite.defaults });
    const phone = await openPhone(suite.program.url);
    const dash = await suite.browser.newPage();
    const problems = watchProblems(dash);
    await dash.setViewportSize({ width: 1400, height: 1000 });
    await dash.goto(`${suite.program.url}/#/customize/${ID}`);
    await dash.locator('.cpad-key').first().waitFor();
    await dash.waitForTimeout(800); // the dashboard has followed the score once
    // From here the dashboard's follow answers late, as on a slow moment: the tap is news to its save.
    await dash.route(/\/state\?v=/, async (r) => {
        await new Promise((resolve) => setTimeout(resolve, 3000));
        await r.continue().catch(() => {});
    });
    await tap(phone.page, '6');
    await dash.getByLabel('Match title').fill('Final, late edit');
    const S = await settled((s) => s.title === 'Final, late edit');
    assert.equal(S.score.runs, 6, 'the tap stays');
    assert.equal(S.batters.find((b) => b.runs === 6) !== undefined, true);
    // The form shows the tap once the title box is left (a redraw would take the box away while typing).
    await dash.getByLabel('Match title').blur();
    await shows(dash.getByLabel('Runs', { exact: true }), '6');
    await dash.locator('.saveind[data-state="saved"]').waitFor();
    // The first save was refused as made from an older score (412), the second went through.
    assert.deepEqual(problems.list.filter((p) => !/^412 .*\/settings$/.test(p)), []);
    await dash.unrouteAll({ behavior: 'ignoreErrors' });
    for (const p of [phone.page, dash]) await p.close();
});

test('a tap reaches an open Score Banner in under a second through the public, local and local-network listeners', async () => {
    await putSettings({ ...suite.defaults, layout: 'landscape' });
    const banner = await suite.browser.newPage();
    await banner.setViewportSize({ width: 1920, height: 150 });
    await banner.goto(`${suite.program.url}/overlay/${ID}/`);
    await banner.waitForFunction(() => Overlay.settings && document.querySelector('#banner .team'));
    await phoneOn();
    const view = await (await suite.program.fetch('/api/remote')).json();
    const origins = [
        ['public', `http://127.0.0.1:${suite.program.port + 100}`],
        ['local', suite.program.url],
        ['local network', `http://127.0.0.1:${view.phone.lanPort}`],
    ];
    const times = [];
    for (const [name, origin] of origins) {
        const { page } = await openPhone(origin);
        // The best of up to five taps: one slow moment of a busy machine says nothing about the path.
        let ms = Infinity;
        for (let i = 0; i < 5 && ms >= 1000; i++) {
            const lastBall = () => (Overlay.settings._lastBall ? Overlay.settings._lastBall.at : 0);
            const before = await banner.evaluate(`(${lastBall})()`);
            const t0 = Date.now();
            await page.locator('.key[data-ball="6"]').click();
            await banner.waitForFunction(`(${lastBall})() !== ${before}`, null, { timeout: 5000, polling: 20 });
            ms = Math.min(ms, Date.now() - t0);
        }
        times.push(`${name} ${ms} ms`);
        assert.ok(ms < 1000, `${name}: ${ms} ms`);
        await page.close();
    }
    console.log(`tap to banner: ${times.join(', ')}`);
    await banner.close();
});
