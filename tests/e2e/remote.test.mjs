// Black-box tests of the remote controls: trigger URLs called as button tools call them (curl, no Origin),
// the scorer's phone routes on the local, public and local-network listeners, the webhook's own token, and
// the 404 that a wrong token, a revoked token and a feature turned off all get.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { startProgram } from './lib/program.mjs';
import { loadScript } from './lib/script.mjs';

const run = promisify(execFile);
const { cricketBall } = loadScript('cricket.js');
const NOT_FOUND = '404 page not found\n';

// Each group runs its own program, so that the wrong tries of one group don't slow the next.
let app;
function ownProgram() {
    before(async () => {
        app = await startProgram();
    });
    after(async () => {
        await app?.stop();
    });
}

/** A request as button tools send it: curl, no Origin, GET or POST. Gives status and body. */
async function curl(url, method = 'GET', headers = []) {
    const args = ['-s', '-o', '-', '-w', '\n%{http_code}', '-X', method, ...headers.flatMap((h) => ['-H', h]), url];
    const { stdout } = await run('curl', args);
    const cut = stdout.lastIndexOf('\n');
    return { status: Number(stdout.slice(cut + 1)), body: stdout.slice(0, cut) };
}

async function remote(change) {
    const r = await app.fetch('/api/remote', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(change) });
    assert.equal(r.status, 200, await r.clone().text());
    return r.json();
}

async function settings(id) {
    return (await app.fetch(`/api/overlays/${id}/settings`)).json();
}

async function save(id, S) {
    const r = await app.fetch(`/api/overlays/${id}/settings`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(S) });
    assert.equal(r.status, 204);
}

/** What a scoring check compares: everything the rule touches but the time stamp. */
const scored = (S) => JSON.stringify({ score: S.score, batters: S.batters, bowler: S.bowler, thisOver: S.thisOver, token: S._lastBall?.token });

describe('trigger URLs', () => {
    ownProgram();
    let base;
    before(async () => {
        const r = await remote({ triggers: { on: true } });
        assert.equal(r.triggers.token.length, 22);
        base = `${app.url}/api/trigger/${r.triggers.token}`;
    });

    test('scoring keys, swap and undo apply the same rule as the dashboard, with GET and POST alike', async () => {
        const start = await settings('cricket-score');
        const keys = ['1', '4', 'wd', '6', 'nb', 'W', '0', '3', '2', '1', '0', '0', 'swap', '4'];
        const want = structuredClone(start);
        for (const [i, k] of keys.entries()) {
            const url = k === 'swap' ? `${base}/swap` : `${base}/score/${k}`;
            const r = await curl(url, i % 2 ? 'POST' : 'GET');
            assert.equal(r.status, 200, `${k}: ${r.body}`);
            const reply = JSON.parse(r.body);
            assert.equal(reply.ok, true);
            cricketBall(want, k);
            assert.equal(reply.score, `${want.score.runs}/${want.score.wickets} (${want.score.overs})`);
        }
        assert.equal(scored(await settings('cricket-score')), scored(want));

        const undone = await curl(`${base}/undo`, 'POST');
        assert.equal(undone.status, 200);
        const back = structuredClone(start);
        for (const k of keys.slice(0, -1)) cricketBall(back, k);
        assert.equal(scored(await settings('cricket-score')), scored(back));
    });

    test('follower goal +1, −1 and reset', async () => {
        await curl(`${base}/goal/reset`);
        const plus = JSON.parse((await curl(`${base}/goal/plus`, 'POST')).body);
        assert.deepEqual([plus.ok, plus.current], [true, 1]);
        await curl(`${base}/goal/plus`);
        const minus = JSON.parse((await curl(`${base}/goal/minus`)).body);
        assert.equal(minus.current, 1);
        const reset = JSON.parse((await curl(`${base}/goal/reset`)).body);
        assert.equal(reset.current, 0);
        assert.equal((await settings('follower-goal')).current, 0);
    });

    test('test press, show, hide and toggle of an overlay with a visible switch', async () => {
        const t0 = (await (await app.fetch('/api/overlays/lower-third-1/state')).json()).t;
        assert.equal((await curl(`${base}/test/lower-third-1`)).status, 200);
        const t1 = (await (await app.fetch('/api/overlays/lower-third-1/state')).json()).t;
        assert.notEqual(t1, t0);

        const rows = [['hide', false], ['toggle', true], ['toggle', false], ['show', true], ['show', true]];
        for (const [verb, visible] of rows) {
            const r = await curl(`${base}/${verb}/lower-third-1`, 'POST');
            assert.deepEqual(JSON.parse(r.body), { ok: true, visible }, verb);
            assert.equal((await settings('lower-third-1')).visible, visible, verb);
        }
        // An overlay without the switch, an unknown overlay, an unknown action: nothing to press.
        for (const p of ['show/news-ticker', 'hide/no-such-overlay', 'test/No-Such', 'launch/cricket-bar', 'score/5', 'goal/double']) {
            const r = await curl(`${base}/${p}`);
            assert.deepEqual([r.status, r.body], [404, NOT_FOUND], p);
        }
    });

    test('next headline steps an overlay that rotates its headlines', async () => {
        const r = await curl(`${base}/next/cricket-bar`);
        assert.equal(r.status, 200, r.body);
        assert.ok((await settings('cricket-bar'))._next.at > 0);
        assert.equal((await curl(`${base}/next/cricket-score`)).status, 404);
    });

    test('a wrong token, an old token after "Make new URLs" and the feature turned off all get the plain 404 and change nothing', async () => {
        const before = JSON.stringify(await settings('cricket-score'));
        const token = base.split('/').pop();
        const renewed = await remote({ triggers: { renew: true } });
        assert.notEqual(renewed.triggers.token, token);
        const fresh = `${app.url}/api/trigger/${renewed.triggers.token}`;
        const wrong = [
            `${app.url}/api/trigger/${token}/score/4`,
            `${app.url}/api/trigger/${token.slice(0, -1)}x/score/4`,
            `${app.url}/api/trigger/score/4`,
        ];
        for (const url of wrong) {
            const r = await curl(url);
            assert.deepEqual([r.status, r.body], [404, NOT_FOUND], url);
        }
        const unknown = await curl(`${app.url}/api/no-such-route`);
        assert.equal(unknown.body, (await curl(wrong[0])).body, 'the same reply as an unknown path');
        assert.equal(JSON.stringify(await settings('cricket-score')), before);

        assert.equal((await curl(`${fresh}/swap`)).status, 200);
        await remote({ triggers: { on: false } });
        assert.equal((await curl(`${fresh}/swap`)).status, 404);
        await remote({ triggers: { on: true } });
        assert.equal((await curl(`${fresh}/swap`)).status, 200, 'turned on again, the same URLs work');
        base = fresh;
    });

    test('trigger URLs answer on the local address only, and the Host check still applies', async () => {
        const token = base.split('/').pop();
        const pub = await curl(`http://127.0.0.1:${app.port + 100}/api/trigger/${token}/swap`);
        assert.equal(pub.status, 404);
        const rebound = await curl(`${base}/swap`, 'GET', ['Host: evil.example']);
        assert.equal(rebound.status, 403);
    });
});

describe('scorer phone link', () => {
    ownProgram();
    let token;
    const pub = () => `http://127.0.0.1:${app.port + 100}`;

    test('is off until turned on', async () => {
        const view = await (await app.fetch('/api/remote')).json();
        assert.equal(view.phone.on, false);
        assert.equal(view.phone.token, '', 'no secret is handed out while off');
        assert.equal((await curl(`${app.url}/remote/anything/`)).status, 404);
        assert.equal((await curl(`${pub()}/remote/anything/`)).status, 404);
    });

    test('serves its page, state and actions on the local and public listeners with the right token', async () => {
        token = (await remote({ phone: { on: true } })).phone.token;
        for (const origin of [app.url, pub()]) {
            const r = await fetch(`${origin}/remote/${token}/`);
            assert.equal(r.status, 200, origin);
            assert.equal(r.headers.get('referrer-policy'), 'no-referrer');
            assert.match(await r.text(), /Tolvane <b>Scorer<\/b>/);

            const st = await (await fetch(`${origin}/remote/${token}/state`)).json();
            const again = await (await fetch(`${origin}/remote/${token}/state?v=${st.v}`)).json();
            assert.deepEqual(Object.keys(again), ['v'], 'settings only when they changed');

            const tap = await fetch(`${origin}/remote/${token}/score`, { method: 'POST', body: JSON.stringify({ action: 'ball', key: '6' }) });
            assert.equal(tap.status, 200, origin);
            const reply = await tap.json();
            assert.equal(reply.settings._lastBall.token, '6');
            assert.notEqual(reply.v, st.v);
        }
        // The public listener passes the phone link only: nothing else below /remote/, and no other method.
        for (const [method, p] of [['GET', `/remote/${token}/score`], ['POST', `/remote/${token}/`], ['DELETE', `/remote/${token}/state`], ['GET', `/remote/${token}/x/y`]]) {
            assert.equal((await fetch(`${pub()}${p}`, { method })).status, 404, `${method} ${p}`);
        }
    });

    test('names change without touching the score; a stale undo is refused, a current one undoes once', async () => {
        const score = (body) => fetch(`${app.url}/remote/${token}/score`, { method: 'POST', body: JSON.stringify(body) });
        const named = await (await score({ action: 'names', batters: ['Ann', 'Bea'], bowler: 'Cat' })).json();
        assert.deepEqual([named.settings.batters[0].name, named.settings.batters[1].name, named.settings.bowler.name], ['Ann', 'Bea', 'Cat']);

        const a = await (await score({ action: 'ball', key: '4' })).json();
        const b = await (await score({ action: 'ball', key: '1' })).json();
        // A phone that still shows the state after the four tries to undo: refused, nothing changes.
        const stale = await score({ action: 'undo', v: a.v });
        assert.equal(stale.status, 409);
        assert.match(await stale.text(), /changed on another device/);
        const undo = await (await score({ action: 'undo', v: b.v })).json();
        assert.equal(scored(undo.settings), scored(a.settings));
        // The same tap arriving twice (two phones, one mistake) undoes one ball only.
        const twice = await score({ action: 'undo', v: b.v });
        assert.equal(twice.status, 409);
        assert.equal(scored(await settings('cricket-score')), scored(a.settings));
        // Once the history is used up (at most 60 steps), undo answers that there is nothing to undo.
        let last = undo;
        for (let i = 0; i <= 60 && !last.refused; i += 1) {
            const r = await score({ action: 'undo', v: last.v });
            assert.equal(r.status, 200);
            const next = await r.json();
            if (next.refused) {
                assert.equal(next.refused, 'Nothing to undo');
                assert.equal(scored(await settings('cricket-score')), scored(last.settings));
            }
            last = next.refused ? { ...last, refused: next.refused } : next;
        }
        assert.equal(last.refused, 'Nothing to undo');

        for (const bad of [{ action: 'ball', key: '5' }, { action: 'fly' }, []]) assert.equal((await score(bad)).status, 400);
    });

    test('with the phone link on, an undo takes back the score only: what was changed since stays', async () => {
        const score = (body) => fetch(`${app.url}/remote/${token}/score`, { method: 'POST', body: JSON.stringify(body) });
        const before = await (await score({ action: 'ball', key: '1' })).json();
        const tapped = await (await score({ action: 'ball', key: '4' })).json();
        // Meanwhile the dashboard takes the banner off the stream and changes the title.
        const edited = { ...tapped.settings, visible: false, title: 'Rain delay' };
        const saved = await app.fetch('/api/overlays/cricket-score/settings', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(edited) });
        assert.equal(saved.status, 204);
        const seen = await (await app.fetch('/api/overlays/cricket-score/state')).json();
        const undone = await (await score({ action: 'undo', v: seen.v })).json();
        assert.equal(scored(undone.settings), scored(before.settings));
        assert.equal(undone.settings.visible, false, 'the banner stays off the stream');
        assert.equal(undone.settings.title, 'Rain delay');
    });

    test('a form saved from an older version than a tap is refused unstored; one from the latest is stored and tagged', async () => {
        const save = (body, v) => app.fetch('/api/overlays/cricket-score/settings', {
            method: 'POST', headers: { 'Content-Type': 'application/json', ...(v ? { 'If-Match': `"${v}"` } : {}) }, body: JSON.stringify(body),
        });
        const seen = await (await app.fetch('/api/overlays/cricket-score/state')).json();
        const tapped = await (await fetch(`${app.url}/remote/${token}/score`, { method: 'POST', body: JSON.stringify({ action: 'ball', key: '6' }) })).json();

        const stale = await save({ ...seen.settings, title: 'Stale' }, seen.v);
        assert.equal(stale.status, 412);
        assert.equal(scored(await settings('cricket-score')), scored(tapped.settings), 'the tap stays');

        const fresh = await save({ ...tapped.settings, title: 'Fresh' }, tapped.v);
        assert.equal(fresh.status, 204);
        const now = await (await app.fetch('/api/overlays/cricket-score/state')).json();
        assert.equal(fresh.headers.get('ETag'), `"${now.v}"`);
        assert.equal(now.settings.title, 'Fresh');
        // Without the header a save is stored as always, and answers no tag.
        const plain = await save({ ...now.settings, title: 'Plain' });
        assert.equal(plain.status, 204);
        assert.equal(plain.headers.get('ETag'), null);
    });

    test('the local-network listener serves the phone link only, and only while asked to', async () => {
        const view = await remote({ phone: { lan: true } });
        assert.ok(view.phone.lanPort > 0, JSON.stringify(view.phone));
        const lan = `http://127.0.0.1:${view.phone.lanPort}`;
        assert.equal((await fetch(`${lan}/remote/${token}/`, { headers: { Host: '192.168.1.20:3200' } })).status, 200);
        const tap = await fetch(`${lan}/remote/${token}/score`, { method: 'POST', body: JSON.stringify({ action: 'ball', key: '0' }) });
        assert.equal(tap.status, 200);
        const foreign = await fetch(`${lan}/remote/${token}/score`, {
            method: 'POST', headers: { Origin: 'http://evil.example' }, body: JSON.stringify({ action: 'ball', key: '6' }),
        });
        assert.equal(foreign.status, 404, 'another site\'s page may not post to it');
        for (const p of ['/', '/index.html', '/api/overlays', '/overlay/cricket-bar/', '/api/remote', `/api/trigger/${token}/swap`, '/remote/wrong/']) {
            assert.equal((await fetch(`${lan}${p}`)).status, 404, p);
        }
        await remote({ phone: { lan: false } });
        const off = await fetch(`${lan}/remote/${token}/`).then((r) => r.status, () => 'closed');
        assert.ok(off === 404 || off === 'closed', String(off));
    });

    test('"Make a new link" and turning it off end the old link everywhere', async () => {
        const renewed = (await remote({ phone: { renew: true } })).phone.token;
        assert.notEqual(renewed, token);
        for (const origin of [app.url, pub()]) {
            const headers = { 'Cf-Connecting-IP': '192.0.2.1' }; // counted apart from this machine's own tries
            assert.deepEqual([(await fetch(`${origin}/remote/${token}/`, { headers })).status, (await fetch(`${origin}/remote/${renewed}/`)).status], [404, 200]);
            const old = await fetch(`${origin}/remote/${token}/score`, { method: 'POST', headers, body: JSON.stringify({ action: 'ball', key: '6' }) });
            assert.deepEqual([old.status, await old.text()], [404, NOT_FOUND]);
        }
        await remote({ phone: { on: false } });
        for (const origin of [app.url, pub()]) assert.equal((await fetch(`${origin}/remote/${renewed}/state`)).status, 404);
    });

    test('wrong tries from one address are slowed down; other addresses and the right link are not', async () => {
        const token2 = (await remote({ phone: { on: true } })).phone.token;
        const from = (ip) => ({ headers: { 'Cf-Connecting-IP': ip } });
        for (let i = 0; i < 6; i++) assert.equal((await fetch(`${pub()}/remote/guess${i}/state`, from('203.0.113.9'))).status, 404);
        const timed = async (url, ip) => {
            const t = Date.now();
            const r = await fetch(url, from(ip));
            return [r.status, Date.now() - t];
        };
        const [slowStatus, slow] = await timed(`${pub()}/remote/guess/state`, '203.0.113.9');
        assert.equal(slowStatus, 404);
        assert.ok(slow >= 400, `the guessing address waits (${slow} ms)`);
        const [rightStatus, right] = await timed(`${pub()}/remote/${token2}/state`, '203.0.113.9');
        assert.equal(rightStatus, 200);
        assert.ok(right < slow, `the right link is not held up (${right} ms)`);
        const [otherStatus, other] = await timed(`${pub()}/remote/guess/state`, '198.51.100.4');
        assert.equal(otherStatus, 404);
        assert.ok(other < slow, `another address is not slowed (${other} ms)`);
    });
});

describe('the webhook\'s own token', () => {
    ownProgram();
    test('off by default; turned on, a call without it is 404 and a cross-site call with it counts', async () => {
        assert.equal((await curl(`${app.url}/api/goal/follow?n=0`)).status, 200);
        const token = (await remote({ webhook: { on: true } })).webhook.token;
        for (const q of ['n=0', 'count=999', `token=${token}x&count=999`]) {
            const r = await curl(`${app.url}/api/goal/follow?${q}`, 'POST');
            assert.deepEqual([r.status, r.body], [404, NOT_FOUND], q);
        }
        assert.notEqual((await settings('follower-goal')).current, 999);
        const cross = await curl(`${app.url}/api/goal/follow?token=${token}&count=7`, 'POST', ['Origin: https://relay.example', 'Sec-Fetch-Site: cross-site']);
        assert.equal(cross.status, 200);
        assert.equal(JSON.parse(cross.body).current, 7);
        const form = await curl(`${app.url}/api/goal/follow`, 'POST', ['Content-Type: application/x-www-form-urlencoded']);
        assert.equal(form.status, 404);
        const { stdout } = await run('curl', ['-s', '-d', `token=${token}&n=2`, `${app.url}/api/goal/follow`]);
        assert.equal(JSON.parse(stdout).current, 9, 'the token may come in a form body too');
        await remote({ webhook: { on: false } });
        assert.equal((await curl(`${app.url}/api/goal/follow?n=0`)).status, 200, 'existing set-ups work again');
    });

    test('the secrets never reach the log, and remote.json is owner-only', async () => {
        await remote({ phone: { on: true, lan: true }, triggers: { on: true } });
        const file = JSON.parse(readFileSync(path.join(app.data, 'remote.json'), 'utf8'));
        const tokens = Object.values(file).map((x) => x.token).filter(Boolean);
        assert.equal(tokens.length, 3);
        const log = readFileSync(path.join(app.data, 'app.log'), 'utf8');
        for (const t of tokens) assert.ok(!log.includes(t), 'token in the log');
        if (!process.env.TOLVANE_RUNNER) {
            const { stdout } = await run('stat', ['-c', '%a', path.join(app.data, 'remote.json')]);
            assert.equal(stdout.trim(), '600');
        }
    });
});
