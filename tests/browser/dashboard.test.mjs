// The dashboard in a real browser against the real program: start-up, routing and the sidebar, live previews,
// the settings form and its saving, Reset, Remove, Close, and the image pickers of the form.
import assert from 'node:assert/strict';
import { cpSync, rmSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, test } from 'node:test';

import { sleep, startProgram, tempDir } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';

const fixtures = path.join(path.dirname(fileURLToPath(import.meta.url)), 'fixtures');
const settingsPath = (id) => `/api/overlays/${id}/settings`;
const HOME_TITLE = 'Customisable cricket overlays for your streams and edits';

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

afterEach(async () => {
    for (const p of pages) await p.close().catch(() => {});
    pages = [];
    const done = program;
    stopping.push(done.stop().then(() => rmSync(path.dirname(done.data), { recursive: true, force: true })));
});

/** Starts a program whose data folder holds the test overlays as user-installed ones. */
async function startWithFixtures() {
    const data = path.join(tempDir(), 'data');
    for (const id of ['form-check', 'silent-check']) {
        cpSync(path.join(fixtures, id), path.join(data, 'overlays', id), { recursive: true });
    }
    program = await startProgram({ data });
    return program;
}

/** Opens the dashboard at a hash and waits until its first page is drawn. */
async function openDashboard(hash = '', opts = {}) {
    const page = await browser.newPage();
    pages.push(page);
    if (opts.viewport) await page.setViewportSize(opts.viewport);
    if (opts.beforeLoad) await opts.beforeLoad(page);
    await page.goto(`${program.url}/${hash}`);
    await page.locator('#main .page, #main .down').first().waitFor();
    return page;
}

async function getSettings(id) {
    const r = await program.fetch(settingsPath(id));
    assert.equal(r.status, 200);
    return r.json();
}

async function saveSettings(id, settings) {
    const r = await program.fetch(settingsPath(id), { method: 'POST', body: JSON.stringify(settings) });
    assert.equal(r.status, 204, await r.text());
}

async function waitForToast(page, text) {
    await page.locator('#toast.show').filter({ hasText: text }).waitFor({ timeout: 5000 });
}

async function waitSaved(page) {
    await page.locator('.saveind[data-state=saved]').waitFor({ timeout: 5000 });
}

/** True while the image library routes are not part of this build. */
async function libraryMissing() {
    const r = await program.fetch('/api/library');
    await r.arrayBuffer();
    return r.status === 404;
}

test('the dashboard starts from nothing but the program: version, sidebar and gallery', async () => {
    await startWithFixtures();
    const outside = [];
    let problems;
    const page = await openDashboard('#/gallery', {
        beforeLoad: (p) => {
            problems = watchProblems(p);
            p.on('request', (r) => !r.url().startsWith(program.url) && !r.url().startsWith('data:') && outside.push(r.url()));
        },
    });
    assert.equal(await page.title(), 'Tolvane Studio');
    await page.locator('#version').filter({ hasText: 'Tolvane Studio v4.8' }).waitFor({ timeout: 5000 });

    // Sidebar: stream categories in order with their counts, video categories under their own heading.
    const nav = await page.locator('#nav > *').evaluateAll((nodes) =>
        nodes.map((n) => (n.tagName === 'A' ? `${n.dataset.key} ${n.querySelector('.count')?.textContent ?? '>'}` : `# ${n.textContent}`)));
    assert.deepEqual(nav, [
        'home >', 'gallery >',
        '# Categories', 'c/lower-thirds 4', 'c/social 2', 'c/tickers 2', 'c/goals 1', 'c/other 1', 'c/scores 2', 'c/test-bench 1',
        '# Video Editing', 'c/video-editing-overlays 2',
        '# Library', 'assets >', 'examples >', 'setup >',
    ]);
    assert.equal(await page.locator('#nav a.active').getAttribute('data-key'), 'gallery');

    // Gallery: one section per stream category, the video category left out.
    const sections = await page.locator('#main section.cat').evaluateAll((nodes) =>
        nodes.map((n) => [n.id, n.querySelector('p').textContent]));
    assert.deepEqual(sections.map(([id]) => id), ['cat-lower-thirds', 'cat-social', 'cat-tickers', 'cat-goals', 'cat-other', 'cat-scores', 'cat-test-bench']);
    assert.equal(sections[4][1], "Overlays you've added.");
    assert.equal(sections[5][1], 'Live scoreboards you update from the dashboard while you stream.');
    assert.equal(sections[6][1], "Overlays for the dashboard's browser tests.");
    const chips = await page.locator('[data-overlay=form-check] .chip').allTextContents();
    assert.deepEqual(chips, ['1000 × 500', 'Added by you']);
    assert.deepEqual(await page.locator('[data-overlay=cricket-bar] .chip').allTextContents(), ['1080 × 1920']);

    const fontLoaded = await page.evaluate(async () => {
        await document.fonts.ready;
        return document.fonts.check('italic 800 16px "Barlow Condensed"');
    });
    assert.ok(fontLoaded, 'Barlow Condensed is available');
    // Everything the page needs comes from the program (the image library answers 404 until it is built in).
    assert.deepEqual(problems.filter((p) => !/^(404 .*\/api\/library|console: Failed to load resource.*404)/.test(p)), []);
    assert.equal(problems.filter((p) => p.startsWith('404 ')).every((p) => p.endsWith('/api/library')), true, problems.join('\n'));
    assert.deepEqual(outside, []);
});

test('routes draw their page and light the sidebar item of their kind', async () => {
    await startWithFixtures();
    const page = await openDashboard('#/home');
    const rows = [
        { name: 'empty hash', hash: '', title: HOME_TITLE, active: 'home' },
        { name: 'home', hash: '#/home', title: HOME_TITLE, active: 'home' },
        { name: 'gallery', hash: '#/gallery', title: 'Overlay Gallery', active: 'gallery' },
        { name: 'category', hash: '#/c/social', title: 'Social', active: 'c/social' },
        { name: 'video category', hash: '#/c/video-editing-overlays', title: 'Video Editing Overlays', active: 'c/video-editing-overlays' },
        { name: 'unknown slug', hash: '#/c/no-such-thing', title: 'Overlay Gallery', active: 'gallery', final: '#/gallery' },
        { name: 'customize', hash: '#/customize/cricket-bar', title: 'Neon Cricket Bar', active: 'c/lower-thirds' },
        { name: 'customize, user overlay', hash: '#/customize/silent-check', title: 'Silent Check', active: 'c/other' },
        { name: 'customize, video overlay', hash: '#/customize/nets-video', title: 'Nets Scorecard for Premiere Pro', active: 'c/video-editing-overlays' },
        { name: 'unknown id', hash: '#/customize/no-such-overlay', title: 'Overlay Gallery', active: 'gallery', final: '#/gallery' },
        { name: 'assets', hash: '#/assets', title: 'Assets', active: 'assets' },
        { name: 'examples', hash: '#/examples', title: 'Portrait examples', active: 'examples' },
        { name: 'setup', hash: '#/setup', title: 'Stream setup', active: 'setup' },
        { name: 'unknown first segment', hash: '#/somewhere/else', title: HOME_TITLE, active: null },
    ];
    for (const row of rows) {
        await page.evaluate((h) => {
            location.hash = h;
        }, row.hash);
        await page.waitForFunction((want) => document.querySelector('#main h1, #main h2')?.textContent === want, row.title, { timeout: 10000 })
            .catch(() => assert.fail(`${row.name}: page title`));
        const lit = await page.locator('#nav a.active').evaluateAll((n) => n.map((a) => [a.dataset.key, a.getAttribute('aria-current')]));
        assert.deepEqual(lit, row.active ? [[row.active, 'page']] : [], row.name);
        if (row.final) assert.equal(await page.evaluate(() => location.hash), row.final, row.name);
    }

    // The video category's page: its cards offer Open instead of a link row.
    await page.evaluate(() => { location.hash = '#/c/video-editing-overlays'; });
    await page.locator('#cat-video-editing-overlays').waitFor();
    assert.equal(await page.locator('#main .urlrow').count(), 0);
    assert.deepEqual(await page.locator('#main .card .chip').allTextContents(), ['Video editing', 'Video editing']);
    assert.equal(await page.locator('#main a.btn', { hasText: 'Open' }).first().getAttribute('href'), '#/customize/nets-video');
    // A video overlay's Customize page leads back to its category.
    await page.evaluate(() => { location.hash = '#/customize/nets-video'; });
    await page.locator('#main a.back', { hasText: 'Video Editing Overlays' }).waitFor();

    // Portrait examples: every overlay with an example video, none of the test ones.
    await page.evaluate(() => { location.hash = '#/examples'; });
    await page.locator('.ex-tile').first().waitFor();
    const tiles = await page.locator('.ex-tile').evaluateAll((n) => n.map((t) => t.dataset.overlay));
    assert.equal(tiles.length, 10);
    assert.ok(!tiles.includes('form-check') && !tiles.includes('lower-third-1'));

    // Without the overlay list the page says only that the app can't be reached.
    const cut = await openDashboard('#/gallery', { beforeLoad: (p) => p.route('**/api/overlays', (r) => r.abort()) });
    assert.equal(await cut.locator('#main').textContent(), 'Can’t reach the app. Open Tolvane Studio again.');
});

test('previews zoom onto the drawn area, follow the window, and wait for a page that never reports', async () => {
    await startWithFixtures();
    const page = await openDashboard('#/c/test-bench', { viewport: { width: 1280, height: 900 } });
    await browser.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: program.url });

    // The test overlay draws a 600 x 100 plate at (100, 50): the preview shows that plate with 10 px around it.
    const holder = page.locator('[data-preview=form-check]');
    await holder.locator('.pv-label').waitFor({ state: 'hidden', timeout: 5000 });
    const check = async () => {
        const got = await holder.evaluate((h) => {
            const m = new DOMMatrix(getComputedStyle(h.querySelector('iframe')).transform);
            return { W: h.clientWidth, height: h.getBoundingClientRect().height, a: m.a, e: m.e, f: m.f };
        });
        const s = Math.min(got.W / 620, 240 / 120);
        const x = (got.W - 620 * s) / 2;
        assert.ok(Math.abs(got.a - s) < 1e-3, `scale ${got.a} vs ${s}`);
        assert.ok(Math.abs(got.e - (x - 90 * s)) < 0.5, `x ${got.e}`);
        assert.ok(Math.abs(got.f - -40 * s) < 0.5, `y ${got.f}`);
        assert.equal(got.height, Math.ceil(120 * s) + 2, 'holder height (plus its border)');
        return got.W;
    };
    const wide = await check();
    await page.setViewportSize({ width: 700, height: 900 });
    await page.waitForFunction((w) => document.querySelector('[data-preview=form-check]').clientWidth < w, wide);
    await sleep(100);
    assert.ok((await check()) < 620 * 2, 'narrow enough for the width to decide the scale');

    // Link row: the address, copied; a test press with the overlay's own label.
    const url = `${program.url}/overlay/form-check/`;
    assert.equal(await page.locator('[data-overlay=form-check] .url').textContent(), url);
    await page.locator('[data-overlay=form-check]').getByRole('button', { name: 'Copy URL' }).click();
    await waitForToast(page, 'Overlay link copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
    const before = (await (await program.fetch('/api/overlays/form-check/state')).json()).t;
    await page.locator('[data-overlay=form-check]').getByRole('button', { name: 'Test' }).click();
    await waitForToast(page, 'Flash: sent to your stream');
    assert.notEqual((await (await program.fetch('/api/overlays/form-check/state')).json()).t, before);

    // A page without a graphic to report stays on its loading board.
    await page.evaluate(() => { location.hash = '#/c/other'; });
    const silent = page.locator('[data-preview=silent-check]');
    await silent.waitFor();
    await sleep(2000);
    assert.equal(await silent.locator('.pv-label').textContent(), 'Loading preview…');
    assert.ok(await silent.locator('.pv-label').isVisible());
    assert.equal(await silent.evaluate((h) => h.clientHeight), 170);
});

test('page helpers: categories, slugs, dotted keys, sizes, names, conditions and window sizes', async () => {
    await startWithFixtures();
    const page = await openDashboard('#/home');
    const got = await page.evaluate(() => {
        const out = {};
        out.slug = ['Lower Thirds', '  Video -- Editing!! ', '', undefined, '***', 'Scores 2'].map(slug);
        const cats = buildCats([
            { id: 'a', name: 'A', category: 'Zeta' },
            { id: 'b', name: 'B', category: 'Goals' },
            { id: 'c', name: 'C' },
            { id: 'd', name: 'D', category: 'Alpha', categoryDescription: '' },
            { id: 'e', name: 'E', category: 'Alpha', categoryDescription: 'From the pack.' },
            { id: 'f', name: 'F', category: 'Edits', kind: 'video' },
            { id: 'g', name: 'G', category: 'Lower Thirds' },
        ], [{ name: 'Lower Thirds', description: 'Bars.' }, { name: 'Goals', description: 'Goals.', video: true }]);
        out.cats = cats.map((c) => [c.name, c.slug, c.description, c.video, c.overlays.map((o) => o.id).join('')]);

        const S = { colors: { accent: '#fff' }, batters: [{ name: 'A' }], n: 5 };
        out.get = ['colors.accent', 'colors.missing.deep', 'batters.0.name', 'n.x', 'toString', '__proto__'].map((k) => getPath(S, k));
        setPath(S, 'colors.text', '#000');
        setPath(S, 'n.x', 1);
        setPath(S, 'list.0.name', 'B');
        setPath(S, 'batters.0.name', 'C');
        setPath(S, '__proto__.polluted', true);
        out.set = JSON.stringify(S);
        out.polluted = ({}).polluted === undefined && Object.getPrototypeOf(S) === Object.prototype;

        out.size = [0, 1023, 1024, 1536, 1048575, 1048576, 5.5 * 1048576].map(fmtSize);
        out.names = ['club-crest_blue-2.png', 'my__logo--final.PNG', 'sponsor 12.webp', 'plain', 'a-b.tar.gz'].map(nameFromFile);
        out.windows = [[1080, 1920], [1920, 150], [1920, 237], [1080, 80], [900, 120], [520, 880], [600, 600], [1100, 170]]
            .map(([width, height]) => windowSize({ width, height })).map((s) => `${s.width}x${s.height}`);

        const rows = [
            ['equals true, missing', { key: 'flag', equals: true }, {}, false],
            ['equals true, text "true"', { key: 'flag', equals: true }, { flag: 'true' }, false],
            ['equals 6, text "6"', { key: 'n', equals: 6 }, { n: '6' }, false],
            ['equals 6, 6', { key: 'n', equals: 6 }, { n: 6 }, true],
            ['notEquals bat, missing', { key: 'role', notEquals: 'bat' }, {}, true],
            ['notEquals bat, bat', { key: 'role', notEquals: 'bat' }, { role: 'bat' }, false],
            ['in, member', { key: 'box.type', in: ['socials', 'sponsors'] }, { box: { type: 'sponsors' } }, true],
            ['in, not a list', { key: 'box.type', in: 'sponsors' }, { box: { type: 'sponsors' } }, false],
            ['equals beats notEquals', { key: 'a', equals: 1, notEquals: 1 }, { a: 1 }, true],
            ['notEquals beats in', { key: 'a', notEquals: 2, in: [3] }, { a: 1 }, true],
            ['truthy: empty text', { key: 'a' }, { a: '' }, false],
            ['truthy: zero', { key: 'a' }, { a: 0 }, false],
            ['truthy: empty list', { key: 'a' }, { a: [] }, true],
            ['truthy: object', { key: 'a' }, { a: {} }, true],
            ['truthy: missing', { key: 'a' }, {}, false],
            ['all of a list, both hold', [{ key: 't', in: ['socials', 'messages'] }, { key: 'm', equals: 'rotate' }], { t: 'socials', m: 'rotate' }, true],
            ['all of a list, one fails', [{ key: 't', in: ['socials', 'messages'] }, { key: 'm', equals: 'rotate' }], { t: 'text', m: 'rotate' }, false],
            ['all of a list, other fails', [{ key: 't', in: ['socials', 'messages'] }, { key: 'm', equals: 'rotate' }], { t: 'messages', m: 'scroll' }, false],
        ];
        out.conditions = rows.filter(([, c, S2, want]) => conditionsHold(c, S2) !== want).map(([name]) => name);
        return out;
    });
    assert.deepEqual(got.slug, ['lower-thirds', 'video-editing', 'other', 'other', 'other', 'scores-2']);
    assert.deepEqual(got.cats, [
        ['Lower Thirds', 'lower-thirds', 'Bars.', false, 'g'],
        ['Goals', 'goals', 'Goals.', true, 'b'],
        ['Alpha', 'alpha', 'From the pack.', false, 'de'],
        ['Edits', 'edits', "Overlays you've added.", true, 'f'],
        ['Other', 'other', "Overlays you've added.", false, 'c'],
        ['Zeta', 'zeta', "Overlays you've added.", false, 'a'],
    ]);
    assert.deepEqual(got.get, ['#fff', undefined, 'A', undefined, undefined, undefined]);
    assert.deepEqual(JSON.parse(got.set), {
        colors: { accent: '#fff', text: '#000' }, batters: [{ name: 'C' }], n: { x: 1 }, list: { 0: { name: 'B' } },
        ['__proto__']: { polluted: true },
    });
    assert.ok(got.polluted, 'a "__proto__" key stays an own member');
    assert.deepEqual(got.size, ['0 B', '1023 B', '1 KB', '2 KB', '1024 KB', '1.0 MB', '5.5 MB']);
    assert.deepEqual(got.names, ['Club Crest Blue', 'My Logo Final', 'Sponsor', 'Plain', 'A B.tar']);
    assert.deepEqual(got.windows, ['450x800', '1280x200', '1280x200', '1080x200', '900x200', '473x800', '600x600', '1100x200']);
    assert.deepEqual(got.conditions, []);
});

test('the settings form writes what each field type says and saves the whole object once per pause', async () => {
    await startWithFixtures();
    const stream = await browser.newPage();
    pages.push(stream);
    await stream.goto(`${program.url}/overlay/form-check/`);
    await stream.locator('#dump').filter({ hasText: '"title":"Hello"' }).waitFor();

    const page = await openDashboard('#/customize/form-check');
    const posts = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().endsWith(settingsPath('form-check')) && posts.push({ at: Date.now(), body: JSON.parse(r.postData()) }));
    await page.locator('.form').waitFor();
    const initial = await getSettings('form-check');
    const field = (label) => page.locator('.field').filter({ has: page.getByText(label, { exact: true }) });
    const control = (label) => page.getByLabel(label, { exact: true });

    // Sections: a field before any section opens "Settings"; sections of unknown types only stay out of sight.
    assert.deepEqual(await page.locator('.section:visible .sec-head').allTextContents(), ['Settings–', 'Words–', 'Colours+', 'Pictures+']);
    assert.equal(await page.getByText('Bogus field').count(), 0);
    assert.equal(await page.locator('.saveind').textContent(), 'Saved');

    // What the controls show before any edit.
    assert.ok(await control('Show on stream').isChecked(), 'a missing toggle shows as on');
    assert.equal(await control('Mode').evaluate((s) => s.selectedIndex), -1, 'a value that is no option shows no choice');
    assert.equal(await control('Speed').inputValue(), '3', 'a missing range sits at its minimum');
    assert.equal(await field('Speed').locator('output').textContent(), '3');
    assert.equal(await field('Tilt').locator('output').textContent(), '0°');
    assert.equal(await field('Size').locator('output').textContent(), '40 px');
    assert.ok(await page.getByText('Beta mode is on.').isHidden());
    await page.locator('.sec-head', { hasText: 'Colours' }).click();
    await page.locator('.sec-head', { hasText: 'Pictures' }).click();
    assert.equal(await control('Accent').inputValue(), '#000000', 'an invalid colour shows as black');
    assert.equal(await field('Accent').locator('.hex').textContent(), '#000000');
    assert.equal(await field('Text colour').locator('.hex').textContent(), '#112233');
    const chosen = (label) => control(label).evaluate((s) => [s.value, s.selectedOptions[0]?.textContent]);
    assert.deepEqual(await chosen('Logo'), ['/library/old-logo.png', 'Current image']);
    assert.deepEqual(await chosen('Badge'), [initial.badge, 'Current logo']);
    assert.ok(await page.getByText('No accounts yet. Add one to show it on the overlay.').isVisible());
    assert.ok(await page.getByText("No logos yet. Upload some, or pick ones you've already added in Assets.").isVisible());

    // Typing a word with short pauses sends one save, 150 ms after the last key, with the whole object.
    await control('Title').fill('');
    await waitSaved(page);
    posts.length = 0;
    await page.evaluate(() => {
        // The page's own clock: when each key landed, when each save left, and what the indicator said.
        window.timing = { input: 0, inputs: [], sent: [], states: [] };
        document.addEventListener('input', () => { window.timing.input = performance.now(); window.timing.inputs.push(performance.now()); }, true);
        const send = window.fetch;
        window.fetch = (url, init) => {
            if (init && init.method === 'POST') window.timing.sent.push(performance.now());
            return send(url, init);
        };
        const ind = document.querySelector('.saveind');
        new MutationObserver(() => window.timing.states.push(ind.textContent)).observe(ind, { subtree: true, childList: true, characterData: true });
    });
    await control('Title').pressSequentially('wicket', { delay: 40 });
    await waitSaved(page);
    await sleep(300);
    const timing = await page.evaluate(() => window.timing);
    // Keys come well under 150 ms apart unless the machine stalls; a stall of 150 ms or more is a pause of
    // its own and may send a save of its own (one that a busy page timer misses is no fault).
    const gaps = timing.inputs.slice(1).map((t, i) => t - timing.inputs[i]);
    const pauses = (ms) => gaps.filter((g) => g >= ms).length;
    const why = `keys at ${timing.inputs.map(Math.round)}, saves at ${timing.sent.map(Math.round)}`;
    assert.equal(timing.inputs.length, 6);
    assert.ok(timing.sent.length <= 1 + pauses(150) && timing.sent.length >= 1 + pauses(500), why);
    if (pauses(150) === 0) assert.equal(timing.sent.length, 1, `one save for the word: ${why}`);
    assert.equal(posts.length, timing.sent.length);
    assert.ok(timing.sent.at(-1) - timing.input >= 149, `sent ${timing.sent.at(-1) - timing.input} ms after the last key`);
    assert.deepEqual([...new Set(timing.states)], ['Saving…', 'Saved · live on stream']);
    assert.deepEqual(posts.at(-1).body, { ...initial, title: 'wicket', socials: [] });
    // The stream copy of the overlay picks it up within a second.
    await stream.locator('#dump').filter({ hasText: '"title":"wicket"' }).waitFor({ timeout: 1000 });

    // Each ordinary type writes its own kind of value.
    await control('Count').fill('');
    await control('Tilt').fill('4');
    assert.equal(await field('Tilt').locator('output').textContent(), '+4°');
    await control('Show on stream').uncheck();
    await control('Mode').selectOption('b');
    await page.getByText('Beta mode is on.').waitFor();
    await control('Font').selectOption('Arial Black');
    await control('Background').selectOption('green');
    await page.getByRole('button', { name: 'Electric blue' }).click();
    assert.equal(await field('Accent').locator('.hex').textContent(), '#1FA9FF');
    await control('Text colour').fill('#abcdef');

    // Accounts: fourteen of them run through every platform and start again at TikTok.
    const add = page.getByRole('button', { name: 'Add account' });
    for (let i = 0; i < 14; i++) await add.click();
    assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'username', 'the new row has the cursor');
    const rows = field('Accounts').locator('.list-row');
    assert.equal(await rows.count(), 14);
    await rows.nth(0).getByLabel('Username').fill('first');
    await rows.nth(1).getByRole('button', { name: 'Move up' }).click();
    await rows.nth(0).getByRole('button', { name: 'Move up' }).click();
    await rows.nth(13).getByRole('button', { name: 'Move down' }).click();
    await rows.nth(13).getByRole('button', { name: 'Remove' }).click();
    await rows.nth(2).getByLabel('Platform').selectOption('Kick');
    await waitSaved(page);

    const saved = await getSettings('form-check');
    assert.deepEqual(saved.socials.map((a) => `${a.platform}:${a.username}`), [
        'youtube:', 'tiktok:first', 'kick:', 'x:', 'twitch:', 'kick:', 'facebook:', 'discord:', 'snapchat:', 'threads:', 'patreon:',
        'spotify:', 'website:',
    ]);
    assert.deepEqual({ ...saved, socials: undefined }, {
        ...initial,
        socials: undefined,
        title: 'wicket',
        count: 0,
        tilt: 4,
        show: false,
        mode: 'b',
        font: '"Arial Black"',
        background: 'green',
        colors: { accent: '#1fa9ff', text: '#abcdef' },
    });
    assert.equal(await control('Title').inputValue(), 'wicket');
});

test('pads get undo with 60 steps, and redraws keep open sections and the scroll position', async () => {
    await startWithFixtures();
    const page = await openDashboard('#/home', { viewport: { width: 1280, height: 600 } });
    // A stand-in scoring pad, plugged in the way the real pads are.
    await page.evaluate(() => {
        window.undone = [];
        registerField('cricketpad', (f, o, S, onChange, ctx) => {
            const tap = document.createElement('button');
            tap.id = 'tap';
            tap.textContent = `Taps: ${S.taps ?? 0}`;
            tap.onclick = () => {
                ctx.pushUndo();
                S.taps = (S.taps ?? 0) + 1;
                onChange();
                ctx.rebuild();
            };
            const undo = document.createElement('button');
            undo.id = 'undo';
            undo.textContent = 'Undo';
            undo.onclick = () => window.undone.push(ctx.undo());
            const box = document.createElement('div');
            box.append(tap, undo);
            return box;
        });
        location.hash = '#/customize/form-check';
    });
    await page.locator('#tap').waitFor();
    await page.locator('.sec-head', { hasText: 'Pictures' }).click();
    await page.locator('.sec-head', { hasText: 'Settings' }).click();
    await page.evaluate(() => { document.getElementById('main').scrollTop = 250; });
    const scroll = await page.evaluate(() => document.getElementById('main').scrollTop);
    assert.ok(scroll > 0);

    for (let i = 0; i < 61; i++) await page.evaluate(() => document.getElementById('tap').click());
    assert.equal(await page.locator('#tap').textContent(), 'Taps: 61');
    assert.deepEqual(await page.locator('.section:visible .sec-head').allTextContents(), ['Settings+', 'Words–', 'Colours+', 'Pictures–']);
    assert.equal(await page.evaluate(() => document.getElementById('main').scrollTop), scroll);

    for (let i = 0; i < 61; i++) await page.evaluate(() => document.getElementById('undo').click());
    const undone = await page.evaluate(() => window.undone);
    assert.deepEqual([undone.slice(0, 60).every(Boolean), undone[60]], [true, false]);
    assert.equal(await page.locator('#tap').textContent(), 'Taps: 1');
    await waitSaved(page);
    assert.equal((await getSettings('form-check')).taps, 1);
});

test('Reset keeps server keys, Remove takes out a user overlay or shows the refusal, a failed save keeps the edit', async () => {
    await startWithFixtures();
    await saveSettings('follower-goal', { current: 57, lastFollower: 'sam', title: 'Changed', goal: 250 });
    const page = await openDashboard('#/customize/follower-goal');
    await page.locator('.form').waitFor();
    assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), 'Changed');
    assert.equal(await page.getByRole('button', { name: 'Remove overlay' }).count(), 0, 'built-ins have no Remove');

    const reset = page.getByRole('button', { name: 'Reset to defaults' });
    await reset.click();
    await page.getByRole('button', { name: 'Click again to reset' }).click();
    await waitForToast(page, 'Back to the original settings');
    await waitSaved(page);
    assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), 'Follower goal');
    const after = await getSettings('follower-goal');
    assert.deepEqual([after.current, after.lastFollower, after.title, after.goal], [57, 'sam', 'Follower goal', 100]);

    // Open in window: the overlay's own address in a window named after it, sized from its canvas.
    await page.evaluate(() => {
        window.opened = [];
        window.open = (...args) => { window.opened.push(args); return null; };
    });
    await page.getByRole('button', { name: 'Open in window' }).click();
    assert.deepEqual(await page.evaluate(() => window.opened), [[`${program.url}/overlay/follower-goal/`, 'ov-follower-goal', 'width=1100,height=200']]);

    // One click arms Remove for 3 s and does nothing else.
    await page.evaluate(() => { location.hash = '#/customize/form-check'; });
    const remove = page.getByRole('button', { name: 'Remove overlay' });
    await remove.click();
    assert.equal(await page.locator('.cz-buttons .armed').textContent(), 'Click again to remove');
    await sleep(3200);
    assert.equal(await page.locator('.cz-buttons .armed').count(), 0);
    await remove.click();
    await page.getByRole('button', { name: 'Click again to remove' }).click();
    await waitForToast(page, 'Removed Form Check');
    await page.waitForFunction(() => location.hash === '#/gallery');
    await page.locator('#cat-lower-thirds').waitFor();
    assert.equal(await page.locator('[data-overlay=form-check]').count(), 0);
    assert.equal(await page.locator('#nav [data-key="c/test-bench"]').count(), 0);
    assert.equal((await program.fetch(settingsPath('form-check'))).status, 404);

    // The server refuses when the folder went away behind the dashboard's back: its text is shown.
    await page.evaluate(() => { location.hash = '#/customize/silent-check'; });
    await page.getByText("This overlay doesn't have any settings.").waitFor();
    rmSync(path.join(program.data, 'overlays', 'silent-check'), { recursive: true });
    await page.getByRole('button', { name: 'Remove overlay' }).click();
    await page.getByRole('button', { name: 'Click again to remove' }).click();
    await waitForToast(page, "Built-in overlays can't be removed");
    assert.equal(await page.evaluate(() => location.hash), '#/customize/silent-check');

    // With the program gone, an edit shows the red indicator and stays in the form.
    await page.evaluate(() => { location.hash = '#/customize/follower-goal'; });
    await page.locator('.form').waitFor();
    await program.stop();
    await page.getByLabel('Title', { exact: true }).fill('Offline edit');
    await page.locator('.saveind[data-state=failed]').waitFor({ timeout: 5000 });
    assert.equal(await page.locator('.saveind').textContent(), 'Not saved. Is the app still open?');
    assert.equal(await page.getByLabel('Title', { exact: true }).inputValue(), 'Offline edit');
});

test('Close asks twice, covers the window and ends the program', async () => {
    await startWithFixtures();
    const page = await openDashboard('#/gallery');
    await page.locator('#close').click();
    assert.equal(await page.locator('#close').textContent(), 'Click again');
    await page.locator('#close').click();
    await page.getByText('App closed').waitFor({ timeout: 5000 });
    assert.ok(await page.getByText('Your settings are saved. Open Tolvane Studio again to keep editing.').isVisible());
    assert.equal(await program.exited, 0);
});

// A 1 x 1 PNG.
const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

test('image fields upload and pick from Assets', async (t) => {
    await startWithFixtures();
    if (await libraryMissing()) {
        // A test skipped while running gets no afterEach: stop its program here.
        stopping.push(program.stop().then(() => rmSync(path.dirname(program.data), { recursive: true, force: true })));
        t.skip('this build has no image library yet');
        return;
    }
    const page = await openDashboard('#/customize/form-check');
    await page.locator('.form').waitFor();
    await page.locator('.sec-head', { hasText: 'Pictures' }).click();
    const logos = page.locator('.field').filter({ has: page.locator('.imagelist') });

    // With nothing in Assets, "Add from Assets" adds an empty row and says why.
    await logos.getByRole('button', { name: 'Add from Assets' }).click();
    await waitForToast(page, 'Your Assets are empty. Upload a logo first.');
    assert.equal(await logos.locator('.list-row').count(), 1);
    await logos.locator('.list-row').getByRole('button', { name: 'Remove' }).click();

    // Image field: an upload lands in Assets and in the field; a refused one leaves the field alone.
    const logo = page.locator('.field').filter({ has: page.getByLabel('Logo', { exact: true }) });
    await logo.locator('input[type=file]').setInputFiles({ name: 'club-crest_blue-2.png', mimeType: 'image/png', buffer: png });
    await waitForToast(page, 'Image added to Assets');
    assert.deepEqual(await page.getByLabel('Logo', { exact: true }).evaluate((s) => [s.value, s.selectedOptions[0].textContent]),
        ['/library/club-crest_blue-2.png', 'club-crest_blue-2.png']);
    assert.equal(await logo.locator('.thumb img').getAttribute('src'), '/library/club-crest_blue-2.png');
    await logo.locator('input[type=file]').setInputFiles({ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('just text') });
    await waitForToast(page, "That file isn't an image the app can read");
    assert.equal(await page.getByLabel('Logo', { exact: true }).inputValue(), '/library/club-crest_blue-2.png');

    // Image list: several uploads, one refused; then "Add from Assets" runs out of unused images.
    await logos.locator('input[type=file]').setInputFiles([
        { name: 'sponsor_one.png', mimeType: 'image/png', buffer: png },
        { name: 'broken.png', mimeType: 'image/png', buffer: Buffer.from('nope') },
        { name: 'sponsor-two 3.png', mimeType: 'image/png', buffer: png },
    ]);
    await waitForToast(page, '2 logos added');
    await logos.getByRole('button', { name: 'Add from Assets' }).click();
    await logos.getByRole('button', { name: 'Add from Assets' }).click();
    await waitSaved(page);
    const saved = await getSettings('form-check');
    assert.equal(saved.logo, '/library/club-crest_blue-2.png');
    assert.deepEqual(saved.sponsors, [
        { image: '/library/sponsor_one.png', name: 'Sponsor One' },
        { image: '/library/sponsor-two%203.png', name: 'Sponsor Two' },
        { image: '/library/club-crest_blue-2.png', name: 'Club Crest Blue' },
        { image: '', name: '' },
    ]);

    // Choosing an image for the empty row names it after the file.
    const last = logos.locator('.list-row').nth(3);
    await last.getByLabel('Choose logo').selectOption({ label: 'sponsor_one.png' });
    assert.equal(await logos.locator('.list-row').nth(3).getByLabel('Name').inputValue(), 'Sponsor One');
});
