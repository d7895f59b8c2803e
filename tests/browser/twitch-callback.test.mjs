// The Twitch sign-in landing page in a real browser: a token from the fragment is sent to the
// program (which validates it against a local stand-in of Twitch's identity service), an error
// from the query is shown, and the address no longer holds the token afterwards.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { httpService } from '../e2e/lib/fakes.mjs';
import { startProgram } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';

let browser;
let program;
let identity;

before(async () => {
    identity = await httpService((r) => {
        const token = (r.headers.authorization || '').replace(/^OAuth /, '');
        if (r.url !== '/oauth2/validate') return null;
        if (token === 'good-token') return { status: 200, json: { client_id: 'cid', login: 'caster', user_id: '7', scopes: ['moderator:read:followers'] } };
        if (token === 'narrow-token') return { status: 200, json: { client_id: 'cid', login: 'caster', user_id: '7', scopes: [] } };
        return { status: 401, json: {} };
    });
    // Twitch's EventSub address points at a closed port: the sign-in is what is tested here.
    program = await startProgram({ env: { QRV_TWITCH_ID: identity.url, QRV_TWITCH_API: identity.url, QRV_TWITCH_WS: 'ws://127.0.0.1:9/ws' } });
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await program?.stop();
    await identity?.close();
});

const close = ' Close this tab and try again from Tolvane Studio.';

test('the landing page: token, refused token, error and nothing', async () => {
    const rows = [
        {
            name: 'a token',
            suffix: '#access_token=good-token&scope=moderator%3Aread%3Afollowers&token_type=bearer',
            heading: 'Twitch connected',
            text: 'Signed in as caster. New follows now count on your Follower Goal. You can close this tab.',
        },
        { name: 'a token without the permission', suffix: '#access_token=narrow-token', heading: 'Not connected', text: 'the sign-in is missing the follower permission', refused: true },
        {
            name: 'an error',
            suffix: '?error=access_denied&error_description=The+user+denied+you+access#',
            heading: 'Not connected',
            text: `The user denied you access${close}`,
        },
        { name: 'neither', suffix: '', heading: 'Not connected', text: `Twitch didn't send a sign-in.${close}` },
    ];
    for (const row of rows) {
        const page = await browser.newPage();
        const problems = watchProblems(page);
        await page.goto(`http://localhost:${program.port}/twitch/callback${row.suffix}`);
        const heading = page.locator('h1');
        await page.waitForFunction(() => document.querySelector('h1').textContent !== 'Connecting\u2026');
        assert.equal(await heading.textContent(), row.heading, row.name);
        assert.equal((await page.locator('p').textContent()).trim(), row.text, row.name);
        assert.equal(page.url(), `http://localhost:${program.port}/twitch/callback`, `${row.name}: the address is bare`);
        assert.equal(await page.title(), 'Twitch connected');
        // A refused sign-in is a 400 reply that the page reads; it is the only problem allowed.
        const others = problems.filter((p) => !(row.refused && /\b400\b/.test(p)));
        assert.deepEqual(others, [], row.name);
        await page.close();
    }
    const v = await (await program.fetch('/api/connections')).json();
    assert.equal(v.twitch.signedIn, true);
    assert.equal(v.twitch.login, 'caster');
});

test('the page is drawn as a centred bordered box', async () => {
    const page = await browser.newPage();
    await page.goto(`http://localhost:${program.port}/twitch/callback`);
    const look = await page.evaluate(() => {
        const box = document.querySelector('.box');
        const cs = getComputedStyle(box);
        const h = getComputedStyle(document.querySelector('h1'));
        const r = box.getBoundingClientRect();
        return {
            bg: getComputedStyle(document.body).backgroundColor,
            color: getComputedStyle(document.body).color,
            border: `${cs.borderTopWidth} ${cs.borderTopStyle} ${cs.borderTopColor}`,
            radius: cs.borderTopLeftRadius,
            padding: cs.paddingTop,
            maxWidth: cs.maxWidth,
            heading: [h.color, h.fontStyle, h.textTransform],
            centred: Math.abs(r.left + r.width / 2 - innerWidth / 2) < 2 && Math.abs(r.top + r.height / 2 - innerHeight / 2) < 2,
        };
    });
    assert.deepEqual(look, {
        bg: 'rgb(11, 14, 11)',
        color: 'rgb(233, 239, 230)',
        border: '2px solid rgb(124, 255, 31)',
        radius: '16px',
        padding: '30px',
        maxWidth: '460px',
        heading: ['rgb(124, 255, 31)', 'italic', 'uppercase'],
        centred: true,
    });
    await page.close();
});
