// The Cricket Score Banner and its scoring pad in a real browser against the real program: the strip and the
// card by window shape, what is drawn for nameless batters, fitting long names, and celebrations that play
// once for a tap on the pad and never again on reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { sleep } from '../e2e/lib/program.mjs';
import { overlaySuite, watchProblems } from './lib/overlay-suite.mjs';

const ID = 'cricket-score';
const suite = overlaySuite(ID);
const { putSettings, settled } = suite;

/** Opens the banner in a window of the given size and counts every celebration it starts. */
async function openBanner(width, height) {
    const page = await suite.browser.newPage();
    const problems = watchProblems(page);
    await page.setViewportSize({ width, height });
    await page.goto(`${suite.program.url}/overlay/${ID}/`);
    await page.waitForFunction(() => Overlay.settings && document.querySelector('#banner .team'));
    await page.evaluate(() => {
        window.celebrations = [];
        new MutationObserver(() => {
            const c = document.getElementById('celebrate');
            if (c.classList.contains('play')) window.celebrations.push(c.textContent);
        }).observe(document.getElementById('celebrate'), { attributes: true, attributeFilter: ['class'] });
    });
    return { page, problems };
}

const stageSize = (page) => page.evaluate(() => {
    const s = document.getElementById('stage').style;
    return `${s.width} x ${s.height}`;
});

test('auto layout draws the strip in a 1920 x 150 window and the card in 1080 x 330', async () => {
    await putSettings({ ...suite.defaults, layout: 'auto' });
    const { page, problems } = await openBanner(1920, 150);
    assert.equal(await stageSize(page), '1920px x 150px');
    assert.deepEqual(await page.locator('#banner .line .nm').allTextContents(), ['Batter One', 'Batter Two', 'Bowler']);
    assert.equal(await page.locator('#banner .status').textContent(), 'CRR 0.00');

    await page.setViewportSize({ width: 1080, height: 330 });
    await page.waitForFunction(() => document.getElementById('stage').style.width === '1080px');
    // Everything shown: the card is 364 high.
    assert.equal(await stageSize(page), '1080px x 364px');
    // The card fills the window's width or height, centred.
    const box = await page.locator('#stage').boundingBox();
    assert.ok(Math.abs(box.height - 330) < 1 && Math.abs(box.x + box.width / 2 - 540) < 1, JSON.stringify(box));

    // A fixed layout ignores the window's shape; nameless batters are not drawn.
    await putSettings({ ...suite.defaults, layout: 'landscape', batters: [{ name: '', runs: 3 }, { name: ' ', runs: 1 }], showBowler: false });
    await page.waitForFunction(() => document.getElementById('stage').style.width === '1920px');
    assert.equal(await page.locator('#banner .line').count(), 0);
    assert.deepEqual(problems.list, []);
    await page.close();
});

test('long names shrink to 62 % and only then end in an ellipsis; a long status shrinks', async () => {
    const long = 'Maximilian Alexander Fitzgerald-Montgomery the Third';
    await putSettings({ ...suite.defaults, layout: 'landscape', batters: [{ name: long, runs: 101, balls: 77, striker: true }, { name: 'Joe', runs: 4, balls: 3 }],
        status: 'Need a *lot* off very few, and the light is fading fast over the pavilion end today' });
    const { page } = await openBanner(1920, 150);
    const [first, second] = await page.locator('#banner .pair .line').evaluateAll((ls) => ls.map((l) => [parseFloat(l.style.fontSize), l.classList.contains('cut'), l.scrollWidth <= l.clientWidth + 1]));
    assert.deepEqual(first, [19, true, true]);
    assert.deepEqual(second, [30, false, true]);
    const st = await page.locator('#banner .status').evaluate((s) => [parseFloat(s.style.fontSize), s.querySelector('em').textContent]);
    assert.ok(st[0] < 28 && st[0] >= 12, `status at ${st[0]} px`);
    assert.equal(st[1], 'lot');
    await page.close();
});

test('a tap of 4 on the pad updates the form and celebrates once on the open banner; a reload does not replay it', async () => {
    await putSettings({ ...suite.defaults, layout: 'landscape' });
    const banner = await openBanner(1920, 150);
    const dash = await suite.browser.newPage();
    const problems = watchProblems(dash);
    await dash.setViewportSize({ width: 1400, height: 1000 });
    await dash.goto(`${suite.program.url}/#/customize/${ID}`);
    await dash.locator('.cpad-key').first().waitFor();

    await dash.locator('.cpad-key[data-ball="4"]').click();
    const S = await settled((s) => s.score.runs === 4);
    assert.equal(S.thisOver, '4');
    assert.equal(S.score.overs, '0.1');
    assert.equal(S._lastBall.token, '4');
    // The form is redrawn with the new figures (once the program's answer is back).
    for (const label of ['Runs', 'Batter 1 runs']) {
        const box = dash.getByLabel(label, { exact: true });
        for (let tries = 0; tries < 60 && (await box.inputValue()) !== '4'; tries++) await sleep(50);
        assert.equal(await box.inputValue(), '4', label);
    }

    await banner.page.waitForFunction(() => window.celebrations.length > 0, null, { timeout: 5000 });
    await sleep(900); // several polls later, still once
    assert.deepEqual(await banner.page.evaluate(() => window.celebrations), ['Four!']);
    assert.equal(await banner.page.locator('#banner .pill.four').textContent(), '4');

    // A fresh page load only records the last ball.
    await banner.page.reload();
    await banner.page.waitForFunction(() => Overlay.settings && document.querySelector('#banner .team'));
    await sleep(700);
    assert.equal(await banner.page.locator('#celebrate.play').count(), 0);

    // A single: no celebration; Undo takes it back; the history runs out with a message.
    await dash.locator('.cpad-key[data-ball="1"]').click();
    await settled((s) => s.score.runs === 5);
    await dash.getByRole('button', { name: 'Undo' }).click();
    await settled((s) => s.score.runs === 4);
    await dash.getByRole('button', { name: 'Undo' }).click();
    await settled((s) => s.score.runs === 0);
    await dash.getByRole('button', { name: 'Undo' }).click();
    await dash.locator('#toast.show.err').filter({ hasText: 'Nothing to undo' }).waitFor();

    // New innings is two clicks and keeps names, teams and target.
    await dash.locator('.cpad-key[data-ball="6"]').click();
    await settled((s) => s.score.runs === 6);
    await dash.getByRole('button', { name: 'New innings' }).click();
    await dash.getByRole('button', { name: 'Click again to reset the score' }).click();
    await dash.locator('#toast.show').filter({ hasText: 'Score reset' }).waitFor();
    const reset = await settled((s) => s.score.runs === 0 && s.thisOver === '');
    assert.deepEqual(reset.batters.map((b) => [b.name, b.runs, b.balls, b.striker]), [['Batter One', 0, 0, true], ['Batter Two', 0, 0, false]]);
    assert.deepEqual(reset.bowler, { name: 'Bowler', overs: '0.0', runs: 0, wickets: 0 });
    assert.equal(reset.team1.name, 'England');
    assert.deepEqual(problems.list, []);
    await dash.close();
    await banner.page.close();
});

test('the test press plays the chosen moment even with celebrations off', async () => {
    await putSettings({ ...suite.defaults, layout: 'portrait', celebrate: false, testMoment: 'W', wicketText: 'Gone!' });
    const { page } = await openBanner(1080, 330);
    const r = await suite.program.fetch(`/api/overlays/${ID}/test`, { method: 'POST' });
    assert.equal(r.status, 204);
    await page.waitForFunction(() => window.celebrations.length > 0, null, { timeout: 5000 });
    assert.deepEqual(await page.evaluate(() => window.celebrations), ['Gone!']);
    await page.close();
});
