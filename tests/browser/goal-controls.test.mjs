// The follower goal's controls on its Customize page, in a real browser against the real program: the goal
// pad's buttons and their webhook requests, Next goal through the settings save, counted follows reaching the
// pad; the connections panel's actions and their bodies, the Twitch sign-in tab, its painting from the
// connection view, and its polls stopping when the page is left. The follower sources' remote services are
// pointed at a closed local port, so nothing leaves the machine.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { startProgram } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';

const id = 'follower-goal';
const closed = '127.0.0.1:9';

let browser;
let program;
const outside = [];

before(async () => {
    [browser, program] = await Promise.all([
        launchBrowser(),
        startProgram({
            env: {
                QRV_EULER_WS: `ws://${closed}/`, QRV_TWITCH_WS: `ws://${closed}/`, QRV_TWITCH_API: `http://${closed}`,
                QRV_TWITCH_ID: `http://${closed}`, QRV_KICK_API: `http://${closed}`, QRV_KICK_WS: `ws://${closed}/`,
            },
        }),
    ]);
    // Anything not for the program (the Twitch sign-in tab) gets a stand-in page and is noted.
    await browser.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost', (route) => {
        outside.push(route.request().url());
        return route.fulfill({ contentType: 'text/html', body: '<p>stand-in</p>' });
    });
});

after(async () => {
    await browser?.close();
    if (program) {
        await program.stop();
        rmSync(path.dirname(program.data), { recursive: true, force: true });
    }
});

async function hook(query) {
    const r = await program.fetch(`/api/goal/follow?${query}`);
    const text = await r.text();
    assert.equal(r.status, 200, text);
    return JSON.parse(text);
}

async function getSettings() {
    const r = await program.fetch(`/api/overlays/${id}/settings`);
    return r.json();
}

async function saveSettings(change) {
    const r = await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify({ ...(await getSettings()), ...change }) });
    assert.equal(r.status, 204);
}

/** Opens the Customize page and notes the program requests it makes: {at, method, path, body}. */
async function openCustomize() {
    const page = await browser.newPage();
    await page.setViewportSize({ width: 1300, height: 900 });
    page.problems = watchProblems(page);
    page.calls = [];
    page.on('request', (r) => {
        const u = new URL(r.url());
        if (u.pathname.startsWith('/api/')) page.calls.push({ at: Date.now(), method: r.method(), path: u.pathname + u.search, body: r.postData() });
    });
    await page.goto(`${program.url}/#/customize/${id}`);
    await page.locator('.goalpad').waitFor();
    await page.locator('.cn-card[data-platform=tiktok] .cn-chip').filter({ hasText: 'Off' }).waitFor();
    return page;
}

const pad = (page) => page.evaluate(() => ({
    count: document.querySelector('.gp-count').textContent,
    goal: document.querySelector('.gp-goal').textContent,
    info: document.querySelector('.gp-info').textContent,
}));

/** The goal webhook requests the page made since `from`, as their query strings. */
const hookCalls = (page, from = 0) => page.calls.filter((c) => c.at >= from && c.path.startsWith('/api/goal/follow?') && c.path !== '/api/goal/follow?n=0')
    .map((c) => c.path.slice('/api/goal/follow?'.length));

async function waitToast(page, text) {
    await page.locator('#toast.show').filter({ hasText: text }).waitFor({ timeout: 5000 });
}

test('the goal pad changes the count through the webhook and follows counted follows', async () => {
    await hook('count=10');
    const page = await openCustomize();
    assert.deepEqual(await pad(page), { count: '10', goal: ' / 100', info: '90 to go · 10%' });
    assert.deepEqual(await page.locator('.gp-step').allTextContents(), ['\u221210', '\u22121', '+1', '+5', '+10', '+50', '+100']);

    // Each press shows at once and sends its step; the reply's values stay.
    const cases = [
        ['+5 at 10', async () => page.click('[data-step="5"]'), 'n=5&user=', '15'],
        ['Set with Enter', async () => { await page.fill('.gp-tools input', '4'); await page.press('.gp-tools input', 'Enter'); }, 'count=4', '4'],
        ['-10 at 4', async () => page.click('[data-step="-10"]'), 'n=-10', '0'],
        ['Set with the button', async () => { await page.fill('.gp-tools input', '250.4'); await page.click('[data-act=set]'); }, 'count=250', '250'],
    ];
    for (const [name, act, query, shown] of cases) {
        const from = Date.now();
        await act();
        assert.equal((await pad(page)).count, shown, `${name}: shown at once`);
        await assertEventually(() => hookCalls(page, from).length === 1, `${name}: one request`);
        assert.deepEqual(hookCalls(page, from), [query], name);
        await assertEventually(async () => (await getSettings()).current === Number(shown), `${name}: counted`);
        assert.equal(await page.inputValue('.gp-tools input'), '');
    }

    // Next goal: 100 with steps of 100 at 250 becomes 300, saved through the form.
    await page.click('[data-act=next]');
    await waitToast(page, 'Next goal: 300');
    await page.locator('.saveind[data-state=saved]').waitFor({ timeout: 5000 });
    assert.equal((await getSettings()).goal, 300);
    assert.equal((await pad(page)).goal, ' / 300');
    assert.equal(await page.getByLabel('Goal', { exact: true }).inputValue(), '300', 'the form is redrawn');

    // At 40 under a goal of 100 it still rises, to 200.
    await hook('count=40');
    await saveSettings({ goal: 100 });
    assert.deepEqual(page.problems, []);
    await page.reload();
    page.problems.length = 0; // the polls the reload cut off
    await page.locator('.goalpad').waitFor();
    await page.click('[data-act=next]');
    await waitToast(page, 'Next goal: 200');
    await assertEventually(async () => (await getSettings()).goal === 200, 'goal 200 saved');

    // Reset to 0 asks twice.
    await page.click('[data-act=reset]');
    assert.equal(await page.textContent('[data-act=reset]'), 'Click again');
    assert.equal((await getSettings()).current, 40);
    await page.click('[data-act=reset]');
    await assertEventually(async () => (await getSettings()).current === 0, 'reset counted');
    assert.equal((await pad(page)).count, '0');

    // A follow counted by the program reaches the pad with the panel's next poll.
    const sent = Date.now();
    await hook('user=Zed');
    await page.locator('.gp-count').filter({ hasText: /^1$/ }).waitFor({ timeout: 5000 });
    assert.ok(Date.now() - sent < 3500, `took ${Date.now() - sent} ms`);
    assert.equal((await pad(page)).info, '199 to go · 0%');
    assert.deepEqual(page.problems, []);
    await page.close();
});

test('the connections panel posts each action, opens the Twitch sign-in and paints the view', async () => {
    const page = await openCustomize();
    const base = `http://localhost:${program.port}`;
    const codes = await page.locator('.cn-code code').allTextContents();
    assert.deepEqual(codes, [`${base}/api/goal/follow`, `${base}/api/goal/follow?user=%user%`, `${base}/twitch/callback`]);

    /** Clicks and returns the bodies posted to the connection routes by that click. */
    const posts = async (act) => {
        const n = page.calls.length;
        const answered = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().includes('/api/connections/'));
        await act();
        await answered;
        return page.calls.slice(n).filter((c) => c.method === 'POST').map((c) => [c.path.replace('/api/connections/', ''), JSON.parse(c.body)]);
    };
    const card = (p) => `.cn-card[data-platform=${p}]`;
    for (const p of ['webhook', 'tiktok', 'twitch', 'kick']) await page.click(`${card(p)} .cn-head`);

    await page.fill(`${card('tiktok')} input[type=text]`, '@tester');
    await page.fill(`${card('tiktok')} input[type=password]`, 'abcd1234efgh5678');
    await page.fill(`${card('kick')} input >> nth=0`, 'mychannel');
    await page.fill(`${card('kick')} input >> nth=1`, '12345');
    const button = (p, text) => page.locator(`${card(p)} button`).filter({ hasText: new RegExp(`^${text}$`) });
    const check = (p) => page.locator(`${p} input[type=checkbox]`);

    const table = [
        ['TikTok connect', button('tiktok', 'Connect'), [['tiktok', { user: '@tester', apiKey: 'abcd1234efgh5678', action: 'connect' }]]],
        ['TikTok disconnect', button('tiktok', 'Disconnect'), [['tiktok', { action: 'disconnect' }]]],
        ['Twitch disconnect', button('twitch', 'Disconnect'), [['twitch', { action: 'disconnect' }]]],
        ['Twitch sign out', button('twitch', 'Sign out'), [['twitch', { action: 'signout' }]]],
        ['Twitch total', check(card('twitch')), [['twitch', { useTotal: true }]]],
        ['Kick connect', button('kick', 'Connect'), [['kick', { channel: 'mychannel', channelId: '12345', action: 'connect' }]]],
        ['Kick disconnect', button('kick', 'Disconnect'), [['kick', { action: 'disconnect' }]]],
        ['Kick total', check(card('kick')), [['kick', { useTotal: true }]]],
        ['dedupe', check('.conns > .toggle'), [['options', { dedupe: false }]]],
    ];
    for (const [name, target, want] of table) assert.deepEqual(await posts(() => target.click()), want, name);
    assert.equal(await page.inputValue(`${card('tiktok')} input[type=password]`), '', 'the key box is emptied');
    assert.equal(await check('.conns > .toggle').isChecked(), false);

    // Connect Twitch: without an id only a toast; with one, the id is saved and the sign-in tab opens.
    const before = page.calls.length;
    await button('twitch', 'Connect Twitch').click();
    await waitToast(page, 'Paste your Client ID first');
    assert.equal(page.calls.slice(before).filter((c) => c.method === 'POST').length, 0);
    await page.fill(`${card('twitch')} input[type=text]`, ' abc123 ');
    const [tab, sent] = await Promise.all([
        browser.waitForEvent('page'),
        posts(() => button('twitch', 'Connect Twitch').click()),
    ]);
    assert.deepEqual(sent, [['twitch', { clientId: 'abc123' }]]);
    await tab.waitForLoadState();
    assert.equal(tab.url(), 'https://id.twitch.tv/oauth2/authorize?response_type=token&client_id=abc123'
        + `&redirect_uri=${encodeURIComponent(`${base}/twitch/callback`)}&scope=moderator%3Aread%3Afollowers&force_verify=true`);
    await tab.close();

    // Counted follows show on their card's follow line with the next poll.
    await hook('platform=twitch&user=Ann');
    await page.locator(`${card('twitch')} .cn-follows`).filter({ hasText: /^1 follow counted · latest: Ann$/ }).waitFor({ timeout: 5000 });
    for (const user of ['Bob', 'Cid', 'Ann']) await hook(`platform=kick&user=${user}`);
    await page.locator(`${card('kick')} .cn-follows`).filter({ hasText: /^3 follows counted · latest: Ann$/ }).waitFor({ timeout: 5000 });
    assert.equal(await page.isVisible(`${card('tiktok')} .cn-follows`), false);
    assert.equal(await page.textContent(`${card('webhook')} .cn-chip`), 'Ready');
    assert.equal(await page.textContent(`${card('twitch')} .cn-signed`), 'Not signed in yet.');

    // A panel built afresh fills its inputs from the program once, with the saved key masked, and opens the
    // cards of connections that are not off.
    const r = await program.fetch('/api/connections/kick', { method: 'POST', body: '{"action":"connect"}' });
    assert.equal(r.status, 200);
    assert.deepEqual(page.problems, []);
    await page.reload();
    page.problems.length = 0; // the polls the reload cut off
    await page.locator('.conns').waitFor();
    await assertEventually(async () => (await page.inputValue(`${card('kick')} input >> nth=1`)) === '12345', 'kick id filled');
    assert.equal(await page.getAttribute(`${card('tiktok')} input[type=password]`, 'placeholder'), 'API key saved (\u2022\u2022\u2022\u20225678)');
    assert.equal(await page.inputValue(`${card('tiktok')} input[type=text]`), 'tester');
    assert.equal(await page.inputValue(`${card('twitch')} input[type=text]`), 'abc123');
    assert.equal(await page.inputValue(`${card('kick')} input >> nth=0`), 'mychannel');
    const view = await (await program.fetch('/api/connections')).json();
    const chipText = { off: 'Off', connecting: 'Connecting', connected: 'Connected', waiting: 'Waiting', error: 'Needs attention' };
    for (const p of ['tiktok', 'twitch', 'kick']) {
        const state = view.status[p].state;
        assert.equal(await page.evaluate((sel) => document.querySelector(sel).classList.contains('open'), card(p)), state !== 'off', `${p} open`);
        if (p !== 'kick') assert.equal(await page.textContent(`${card(p)} .cn-chip`), chipText[state]); // Kick's own task moves on by itself
    }
    assert.deepEqual(outside.filter((u) => !u.startsWith('https://id.twitch.tv/')), []);
    assert.deepEqual(page.problems, []);
    await page.close();
});

test('leaving the Customize page stops both polls', async () => {
    const page = await openCustomize();
    const polls = () => page.calls.filter((c) => c.path === '/api/connections' || c.path === '/api/goal/follow?n=0');
    await assertEventually(() => polls().length >= 2, 'polling');
    // A redrawn form (Next goal) replaces the panel; the old one must stop as well.
    await page.click('[data-act=next]');
    await waitToast(page, 'Next goal');
    await page.evaluate(() => { location.hash = '#/gallery'; });
    await page.locator('.cat').first().waitFor();
    const left = Date.now();
    await page.waitForTimeout(2800);
    assert.deepEqual(polls().filter((c) => c.at > left + 50), []);
    await page.close();
});

/** Retries a check for up to 5 s. */
async function assertEventually(check, what) {
    const end = Date.now() + 5000;
    for (;;) {
        if (await check()) return;
        if (Date.now() > end) assert.fail(`timed out: ${what}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}
