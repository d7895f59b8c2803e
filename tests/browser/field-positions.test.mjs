// Field positions in a real browser against the real program: the field editor on the overlay's Customize
// page (adding, dragging and snapping, the full-field limit, presets, copying the other hand), the picker on
// the score banner's page, and the overlay page's moves when the field or the batter's hand changes.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, test } from 'node:test';

import { sleep } from '../e2e/lib/program.mjs';
import { overlaySuite, watchProblems } from './lib/overlay-suite.mjs';

const ID = 'field-positions';
const suite = overlaySuite(ID);
const { putSettings, settled } = suite;

const rh = (S) => S.bowlers[S.current || 0][S.hand === 'LH' ? 'LH' : 'RH'];

async function openEditor(hash = `#/customize/${ID}`) {
    const page = await suite.browser.newPage();
    const problems = watchProblems(page);
    await page.setViewportSize({ width: 1300, height: 1000 });
    await page.goto(`${suite.program.url}/${hash}`);
    await page.locator('.fe-canvas').first().waitFor();
    return { page, problems };
}

/** Screen point of an off/leg point on the editor's field, for the current hand. */
async function screenPoint(page, x, y, hand = 'RH') {
    return page.evaluate(([x, y, hand]) => {
        const c = document.querySelector('.fe-canvas').getBoundingClientRect();
        const s = FieldPos.toScreen({ x, y }, hand);
        const k = c.width / 600;
        return { x: c.left + (300 + s.x * 258) * k, y: c.top + (312 + s.y * 258) * k };
    }, [x, y, hand]);
}

async function clickAt(page, x, y, hand) {
    const p = await screenPoint(page, x, y, hand);
    await page.mouse.click(p.x, p.y);
}

async function dragFromTo(page, from, to, hand) {
    const a = await screenPoint(page, ...from, hand);
    const b = await screenPoint(page, ...to, hand);
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 3 });
    await page.mouse.move(b.x, b.y, { steps: 3 });
    await page.mouse.up();
}

const toastText = (page) => page.locator('#toast.show').textContent();

describe('field editor', () => {
    test('refuses an eleventh fielder, removes one, adds on the grass and snaps within 0.07 while dragging', async () => {
        await putSettings(suite.defaults);
        const { page, problems } = await openEditor();
        const count = page.locator('.fe-count');
        assert.equal(await count.textContent(), '9 fielders + keeper');

        // Ten placed: a press on empty grass is refused.
        await clickAt(page, -0.7, 0.5);
        await page.locator('#toast.show').filter({ hasText: "That's a full field (9 fielders + keeper)" }).waitFor();

        // Select square leg by its dot, then remove it.
        await clickAt(page, -0.55, 0.02);
        assert.equal(await page.locator('.fe select[aria-label=Position]').inputValue(), 'squareleg');
        await page.getByRole('button', { name: 'Remove fielder' }).click();
        assert.equal(await count.textContent(), '8 fielders + keeper');

        // A press near deep midwicket (within 0.07) adds a fielder exactly on it.
        await clickAt(page, -0.83, 0.4);
        let S = await settled((s) => rh(s).fielders.some((f) => f.id === 'deepmid'));
        assert.deepEqual(rh(S).fielders.at(-1), { id: 'deepmid', x: -0.86, y: 0.42 });

        // Drag it close to cow corner: it snaps on; drag it to open ground: it stays there, named after the nearest.
        await dragFromTo(page, [-0.86, 0.42], [-0.6, 0.7]);
        S = await settled((s) => rh(s).fielders.at(-1).id === 'cowcorner');
        assert.deepEqual(rh(S).fielders.at(-1), { id: 'cowcorner', x: -0.62, y: 0.74 });
        await dragFromTo(page, [-0.62, 0.74], [-0.75, 0.05]);
        S = await settled((s) => rh(s).fielders.at(-1).id !== 'cowcorner');
        const moved = rh(S).fielders.at(-1);
        assert.equal(moved.id, 'squareleg');
        assert.ok(Math.abs(moved.x + 0.75) < 0.02 && Math.abs(moved.y - 0.05) < 0.02, JSON.stringify(moved));
        assert.deepEqual(problems.list, []);
        await page.close();
    });

    test('an eleven-man field from a hand-edited file is drawn whole and warned about', async () => {
        const S = structuredClone(suite.defaults);
        S.bowlers[0].RH.fielders.push({ id: 'deepmid', x: -0.86, y: 0.42 });
        await putSettings(S);
        const { page } = await openEditor();
        assert.equal(await page.locator('.fe-count').textContent(), '10 fielders + keeper (a team only has 9 fielders + the keeper)');
        await page.close();
    });

    test('presets load and save by name; a second save under the same name replaces the first', async () => {
        await putSettings(suite.defaults);
        const { page } = await openEditor();
        await page.locator('.fe select[aria-label="Load a field"]').selectOption({ label: 'Death overs' });
        assert.equal(await toastText(page), 'Field loaded');
        await page.getByPlaceholder('Field name (optional), e.g. New ball').fill('Slog plan');
        await page.getByRole('button', { name: 'Save as preset' }).click();
        assert.equal(await toastText(page), 'Saved “Slog plan”');
        let S = await settled((s) => s.presets.length === 1);
        assert.deepEqual(S.presets[0].fielders.map((f) => f.id), ['wk', 'thirdman', 'deeppoint', 'deepcover', 'longoff', 'longon', 'cowcorner', 'deepsquare', 'fineleg', 'shortcover']);

        // Move one fielder, save again under the same name: still one preset, with the new field.
        await clickAt(page, 0.22, 0.12);
        await page.getByRole('button', { name: 'Remove fielder' }).click();
        await page.getByRole('button', { name: 'Save as preset' }).click();
        S = await settled((s) => s.presets.length === 1 && s.presets[0].fielders.length === 9);
        assert.equal(S.presets[0].name, 'Slog plan');
        // An unnamed field gets the next "My field <n>".
        await page.getByPlaceholder('Field name (optional), e.g. New ball').fill('  ');
        await page.getByRole('button', { name: 'Save as preset' }).click();
        S = await settled((s) => s.presets.length === 2);
        assert.equal(S.presets[1].name, 'My field 2');
        // Saved fields are offered under their own heading.
        const groups = await page.locator('.fe select[aria-label="Load a field"] optgroup').evaluateAll((gs) => gs.map((g) => g.label));
        assert.deepEqual(groups, ['Ready-made', 'Your fields']);
        await page.close();
    });

    test('copies the other hand, refuses when it is empty, and gives a bowler with only an LH field a copy at once', async () => {
        const S = structuredClone(suite.defaults);
        S.bowlers = [
            { name: 'Left only', LH: { name: 'Lefty', fielders: [{ id: 'wk', x: 0, y: -0.36 }, { id: 'gully', x: 0.47, y: -0.2 }] } },
            { name: 'Empty LH', RH: { name: 'Righty', fielders: [{ id: 'wk', x: 0, y: -0.36 }] }, LH: { name: '', fielders: [] } },
        ];
        S.current = 0;
        S.hand = 'RH';
        await putSettings(S);
        const { page } = await openEditor();
        // Opened as RH: the LH field is copied in at once and stored with the next save.
        assert.equal(await page.locator('.fe-count').textContent(), '1 fielders + keeper');
        assert.equal(await page.getByPlaceholder('Field name (optional), e.g. New ball').inputValue(), 'Lefty');

        await page.locator('.fe select[aria-label=Bowler]').selectOption({ label: 'Empty LH' });
        await page.locator('.fe-hand[data-hand=LH]').click();
        await page.getByRole('button', { name: "Copy the other hand's field" }).click();
        // LH had an empty list, so it is what it was; RH → LH copies Righty.
        assert.equal(await toastText(page), 'Copied. The field is mirrored for this batter');
        let stored = await settled((s) => s.hand === 'LH' && s.current === 1 && s.bowlers[1].LH.name === 'Righty');
        assert.deepEqual(stored.bowlers[1].LH.fielders, [{ id: 'wk', x: 0, y: -0.36 }]);
        assert.equal(stored.bowlers[0].RH.name, 'Lefty');

        // Empty the RH side of bowler 2, then ask LH to copy it: nothing to copy.
        await page.locator('.fe-hand[data-hand=RH]').click();
        await clickAt(page, 0, -0.36);
        await page.getByRole('button', { name: 'Remove fielder' }).click();
        await page.locator('.fe-hand[data-hand=LH]').click();
        await page.getByRole('button', { name: "Copy the other hand's field" }).click();
        await page.locator('#toast.show.err').filter({ hasText: 'Nothing to copy yet' }).waitFor();

        // The last bowler can't go; removing another makes the first current.
        await page.getByRole('button', { name: 'Remove', exact: true }).click();
        await page.getByRole('button', { name: 'Click again' }).click();
        stored = await settled((s) => s.bowlers.length === 1);
        assert.equal(stored.current, 0);
        assert.equal(stored.bowlers[0].name, 'Left only');
        await page.getByRole('button', { name: 'Remove', exact: true }).click();
        await page.getByRole('button', { name: 'Click again' }).click();
        await page.locator('#toast.show.err').filter({ hasText: 'Keep at least one bowler' }).waitFor();

        // Add bowler: "Bowler 2", current, with a field, its name ready for typing.
        await page.getByRole('button', { name: 'Add bowler' }).click();
        await page.keyboard.type('Quick one');
        stored = await settled((s) => s.bowlers.length === 2 && s.bowlers[1].name === 'Quick one');
        assert.equal(stored.current, 1);
        assert.equal(stored.bowlers[1].LH.fielders.length, 10);
        await page.close();
    });

    test('the score banner page edits the same field and switches it on and off the stream', async () => {
        await putSettings(suite.defaults);
        const { page, problems } = await openEditor('#/customize/cricket-score');
        await page.getByText('Field overlay settings & link').waitFor();
        await page.getByLabel('Show the field on stream').uncheck();
        await settled((s) => s.visible === false);
        await page.locator('.fe-hand[data-hand=LH]').click();
        await settled((s) => s.hand === 'LH' && s.visible === false);
        assert.deepEqual(problems.list, []);
        await page.close();
    });
});

describe('overlay page', () => {
    /**
     * Opens the overlay on a fake clock and records every card it draws: time, hand and dot places (the
     * cached ground of a movement is not a card). `step(ms)` moves the clock on in 16 ms frames.
     */
    async function openOverlay() {
        const page = await suite.browser.newPage();
        const problems = watchProblems(page);
        await page.clock.install();
        await page.setViewportSize({ width: 600, height: 600 });
        await page.goto(`${suite.program.url}/overlay/${ID}/`);
        const step = async (ms) => {
            for (let t = 0; t < ms; t += 16) await page.clock.runFor(16);
        };
        await page.waitForFunction(() => typeof FieldCard === 'object');
        await page.evaluate(() => {
            window.draws = [];
            window.frames = 0;
            const draw = FieldCard.draw;
            FieldCard.draw = (ctx, x, y, look, field, layer) => {
                if (layer !== 'ground') window.draws.push({ t: performance.now(), hand: field.hand, dots: field.fielders.map((d) => [d.x, d.y]) });
                return draw(ctx, x, y, look, field, layer);
            };
            // Each settings callback asks for the field on show once: a movement starts at one of those moments.
            window.calls = [];
            const fieldOf = FieldCard.fieldOf;
            FieldCard.fieldOf = (S) => {
                window.calls.push(performance.now());
                return fieldOf(S);
            };
            const raf = window.requestAnimationFrame;
            window.requestAnimationFrame = (fn) => {
                window.frames += 1;
                return raf(fn);
            };
        });
        return { page, problems, step, until: (fn, arg) => waitPolling(page, fn, arg) };
    }

    /**
     * Moves the fake clock on by one poll at a time until fn(arg) holds in the page. Between polls the clock
     * stands still while the reply comes in, so a movement it starts has not run any frame yet.
     */
    async function waitPolling(page, fn, arg) {
        for (let i = 0; i < 20; i++) {
            await page.clock.runFor(300);
            for (let j = 0; j < 10; j++) {
                if (await page.evaluate(fn, arg)) return;
                await sleep(40);
            }
        }
        assert.fail(`never happened: ${fn}`);
    }

    test('a hand change slides every dot across in 550 ms; a colour change redraws without moving', async () => {
        await putSettings(suite.defaults);
        const { page, problems, step, until } = await openOverlay();
        await until(() => !!Overlay.settings);
        const n0 = await page.evaluate(() => window.draws.length);
        const S = structuredClone(suite.defaults);
        S.hand = 'LH';
        await putSettings(S);
        await until(() => window.frames > 0);
        await step(700);
        const [calls, draws] = await page.evaluate((n) => [window.calls, window.draws.slice(n)], n0);
        const end = draws.at(-1);
        const field = suite.defaults.bowlers[0].LH.fielders;
        // Every dot goes from its mirrored old place to its new one at its own height, never turning back,
        // with the ease-out curve: most of the way is covered in the first half of the time.
        const along = (d, i) => (d.dots[i][0] + field[i].x) / (2 * field[i].x);
        const start = calls.filter((t) => t <= draws[0].t).at(-1);
        const took = end.t - start;
        for (const i of field.keys()) {
            if (field[i].x === 0) continue;
            const path = draws.map((d) => along(d, i));
            path.forEach((f, j) => assert.ok(j === 0 || f >= path[j - 1], `dot ${i} turns back at frame ${j}`));
            assert.ok(draws.every((d) => Math.abs(d.dots[i][1] - field[i].y) < 1e-9), `dot ${i} keeps its height`);
            const half = draws.find((d) => d.t - start >= 275);
            assert.ok(along(half, i) > 0.7 && along(half, i) < 1, `dot ${i} halfway in time is ${along(half, i)} of the way`);
        }
        end.dots.forEach(([x, y], i) => assert.deepEqual([x, y], [field[i].x, field[i].y]));
        assert.equal(end.hand, 'LH');
        assert.ok(took >= 550 && took < 620, `the move took ${took} ms`);
        assert.ok(draws.length >= 15, `${draws.length} frames drawn`);

        // At rest: no frames requested, and a colour change draws once in place.
        const before = await page.evaluate(() => [window.draws.length, window.frames]);
        S.colors = { ...S.colors, grass: '#224422' };
        await putSettings(S);
        await until((n) => window.draws.length > n, before[0]);
        await step(700);
        const [n, frames, last] = await page.evaluate(() => [window.draws.length, window.frames, window.draws.at(-1)]);
        assert.equal(n, before[0] + 1);
        assert.equal(frames, before[1]);
        assert.deepEqual(last.dots, end.dots);
        assert.deepEqual(problems.list, []);
        await page.close();
    });

    test('the detailed style grows the stage for its header, and hiding slides the card away', async () => {
        await putSettings({ ...suite.defaults, style: 'detailed', visible: false });
        const page = await suite.browser.newPage();
        await page.setViewportSize({ width: 600, height: 704 });
        await page.goto(`${suite.program.url}/overlay/${ID}/`);
        await page.waitForFunction(() => document.getElementById('field').height === 1408);
        const card = page.locator('#card');
        await page.waitForFunction(() => getComputedStyle(document.getElementById('card')).opacity === '0');
        // Away: scaled to 0.92 and moved 40 px down (read with a little slack for the transition's last frame).
        const m = (await card.evaluate((e) => getComputedStyle(e).transform)).match(/^matrix\((.*)\)$/)[1].split(',').map(Number);
        [0.92, 0, 0, 0.92, 0, 40].forEach((want, i) => assert.ok(Math.abs(m[i] - want) < 0.05, `matrix ${m}`));
        await putSettings({ ...suite.defaults, style: 'detailed', visible: true });
        await page.waitForFunction(() => getComputedStyle(document.getElementById('card')).opacity === '1');
        await page.close();
    });
});
