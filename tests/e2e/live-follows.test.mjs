// Live follows against fakes of the remote services: Euler Stream over TLS, Twitch EventSub with
// Helix and the identity service, Kick's lookup and Pusher feed. Waits that last minutes run
// a hundred times faster through the program's time scale.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { httpService, makeCert, until, wsService } from './lib/fakes.mjs';
import { sleep, startProgram, underWine } from './lib/program.mjs';

const SCALE = 100;
/** A wait of the program in real milliseconds under the time scale. */
const scaled = (seconds) => (seconds * 1000) / SCALE;
const dots = '\u2026';
/**
 * Whether a measured wait is the one of `seconds` (5 or 60): never shorter, and a 5 s wait well
 * short of a minute. A loaded machine only ever makes waits longer, so nothing tighter is asked.
 */
const waited = (ms, seconds) => ms >= scaled(seconds) * 0.9 && (seconds >= 60 || ms < scaled(60) * 0.9);

let prog;
let euler;
let twitchWs;
let helix;
let kickWs;
let kickApi;

/** Twitch's validation replies by token. */
const tokens = {
    'tok-good-SECRET': { status: 200, json: { client_id: 'cid-app', login: 'caster', user_id: '1234', scopes: ['moderator:read:followers'], expires_in: 5000 } },
    'tok-noscope-SECRET': { status: 200, json: { client_id: 'cid-app', login: 'caster', user_id: '1234', scopes: ['user:read:email'] } },
    'tok-bad-SECRET': { status: 401, json: { status: 401, message: 'invalid access token' } },
};
const helixState = { subscribe: 202, total: { status: 200, json: { total: 321, data: [] } } };

before(async () => {
    // The Windows build trusts the system's store only, so under wine Euler Stream's fake is plain.
    const cert = underWine ? null : makeCert();
    euler = await wsService({ tls: cert });
    twitchWs = await wsService();
    kickWs = await wsService();
    helix = await httpService((r) => {
        if (r.url === '/oauth2/validate') return tokens[(r.headers.authorization || '').replace(/^OAuth /, '')] ?? { status: 401, json: {} };
        if (r.method === 'POST' && r.url === '/helix/eventsub/subscriptions') return { status: helixState.subscribe, json: { data: [] } };
        if (r.url.startsWith('/helix/channels/followers?')) return helixState.total;
        return null;
    });
    kickApi = await httpService((r) => {
        if (r.url === '/api/v2/channels/mychan') return { status: 200, json: { id: 668, slug: 'mychan', followers_count: 0, followersCount: 100 } };
        if (r.url === '/api/v2/channels/blocked') return { status: 403, json: { error: 'Request blocked' } };
        if (r.url === '/api/v2/channels/noid') return { status: 200, json: { slug: 'noid' } };
        return null;
    });
    prog = await startProgram({
        env: {
            ...(cert ? { SSL_CERT_FILE: cert.cert } : {}),
            TOLVANE_TIME_SCALE: String(SCALE),
            QRV_EULER_WS: euler.url,
            QRV_TWITCH_WS: `${twitchWs.url}/ws`,
            QRV_TWITCH_API: helix.url,
            QRV_TWITCH_ID: helix.url,
            QRV_KICK_API: kickApi.url,
            QRV_KICK_WS: `${kickWs.url}/app/0123456789abcdef0123?protocol=7&client=js&version=8.4.0-rc2&flash=false`,
        },
    });
});

after(async () => {
    await prog?.stop();
    await Promise.all([euler, twitchWs, kickWs, helix, kickApi].map((s) => s?.close()));
});

async function view() {
    return (await prog.fetch('/api/connections')).json();
}

async function post(p, body) {
    const res = await prog.fetch(`/api/connections/${p}`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200);
    return res.json();
}

async function goal() {
    return (await prog.fetch('/api/goal/follow?n=0')).json();
}

async function waitStatus(p, state, message, ms) {
    let last;
    return until(
        async () => {
            last = (await view()).status[p];
            return last.state === state && last.message === message && last;
        },
        () => `${p} to show ${state} "${message}", it shows ${JSON.stringify(last)}`,
        ms,
    );
}

/** Waits until "current" is `want`, then a little longer to see that it stays there. */
async function waitCurrent(want) {
    let g;
    await until(async () => (g = await goal()).current === want, () => `current ${want}, it is ${g.current}`);
    await sleep(100);
    g = await goal();
    assert.equal(g.current, want, 'current moved on');
    return g;
}

/** Asserts that no new connection (or dial attempt) reaches `svc` within `ms`. */
async function noNewAttempt(svc, ms) {
    const n = svc.attempts.length;
    await sleep(ms);
    assert.equal(svc.attempts.length, n, 'another attempt came');
}

describe('TikTok through Euler Stream', () => {
    const social = (action, user, extra = {}) => ({ type: 'WebcastSocialMessage', data: { action, user, ...extra } });

    test('the address, follows in one frame, shares and other frames skipped', async () => {
        await post('tiktok', { user: ' @caster.one ', apiKey: ' k&y=1 2/SECRET ', action: 'connect' });
        const c = await euler.conn(0);
        await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
        assert.equal(c.url, '/?uniqueId=caster.one&apiKey=k%26y%3D1+2%2FSECRET');
        const start = (await goal()).current;
        c.ws.send('not json');
        c.ws.send(Buffer.from([0x0a, 0x02, 0x08, 0x01]), { binary: true });
        c.ws.send(JSON.stringify({ messages: [social(3, { nickname: 'Sharer' }, { displayType: 'pm_mt_guidance_share' })] }));
        c.ws.send(JSON.stringify({ messages: [social(1, { nickname: 'Ann', uniqueId: 'ann1' }), social(1, { uniqueId: 'bob2', displayId: 'b' })] }));
        const g = await waitCurrent(start + 2);
        assert.equal(g.lastFollower, 'bob2');
        const s = (await view()).status.tiktok;
        assert.equal(s.follows, 2);
        assert.equal(s.last, 'bob2');
    });

    test('close codes: sentences, and the wait before the next attempt', async () => {
        const notLive = "You're not live on TikTok right now. It connects by itself once you go live.";
        const rows = [
            { code: 4404, state: 'waiting', message: notLive, wait: 60 },
            { code: 4005, state: 'waiting', message: notLive, wait: 60 },
            { code: 4429, state: 'waiting', message: 'Too many connections on your Euler Stream account. Trying again in a minute.', wait: 60 },
            { code: 4000, state: 'connecting', message: `Connection closed (4000). Reconnecting${dots}`, wait: 5 },
            { code: 4400, state: 'error', message: 'TikTok username not found. Check it and connect again.', wait: null },
            { code: 4401, state: 'error', message: "Euler Stream didn't accept the API key. Check it and connect again.", wait: null },
            { code: 4403, state: 'error', message: "Euler Stream didn't accept the API key. Check it and connect again.", wait: null },
        ];
        for (const row of rows) {
            const i = euler.conns.length - 1;
            await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
            const closedAt = Date.now();
            euler.conns[i].ws.close(row.code, 'bye');
            await waitStatus('tiktok', row.state, row.message);
            if (row.wait === null) {
                await noNewAttempt(euler, scaled(60) + 200);
                assert.equal((await view()).status.tiktok.message, row.message, `${row.code}: the task ended`);
                await post('tiktok', { action: 'connect' });
            }
            const next = await euler.conn(i + 1);
            if (row.wait !== null) {
                const gap = next.at - closedAt;
                assert.ok(waited(gap, row.wait), `${row.code}: next attempt after ${gap} ms`);
            }
        }
        // A dropped connection without a close frame: connected again after 5 s.
        const i = euler.conns.length - 1;
        await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
        const droppedAt = Date.now();
        euler.conns[i].ws.terminate();
        const next = await euler.conn(i + 1);
        assert.ok(waited(next.at - droppedAt, 5), `dropped: ${next.at - droppedAt} ms`);
    });

    test('dial failures back off 5, 10, 20, 40, 60, 60 s, and a successful dial resets it', async () => {
        euler.refuse = 503;
        const first = euler.attempts.length;
        euler.conns.at(-1).ws.close(4000);
        await waitStatus('tiktok', 'error', `Couldn't reach Euler Stream: server said 503 Service Unavailable. Trying again${dots}`);
        await until(() => euler.attempts.length >= first + 7, 'seven refused dials', 8000);
        const at = euler.attempts.slice(first, first + 7).map((a) => a.at);
        const gaps = at.slice(1).map((t, k) => t - at[k]);
        [5, 10, 20, 40, 60, 60].forEach((s, k) => assert.ok(gaps[k] >= scaled(s) * 0.9, `gap ${k}: ${gaps.join(', ')}`));
        assert.ok(gaps[5] < gaps[4] * 1.5, `the wait stops growing at 60 s: ${gaps.join(', ')}`);
        euler.refuse = 0;
        const n = euler.conns.length;
        const c = await euler.conn(n, 3000);
        await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
        euler.refuse = 503;
        const again = euler.attempts.length;
        c.ws.close(4000);
        await until(() => euler.attempts.length >= again + 2, 'two more dials');
        const [a, b] = euler.attempts.slice(again, again + 2).map((x) => x.at);
        assert.ok(waited(b - a, 5), `the first wait after a successful dial is back to 5 s: ${b - a} ms`);
        euler.refuse = 0;
        await euler.conn(n + 1, 3000);
    });

    test('stop during a wait and during a blocked read ends the task at once', async () => {
        await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
        const c = euler.conns.at(-1);
        c.ws.close(4404);
        await waitStatus('tiktok', 'waiting', "You're not live on TikTok right now. It connects by itself once you go live.");
        const off = await post('tiktok', { action: 'disconnect' });
        assert.equal(off.status.tiktok.state, 'off');
        await noNewAttempt(euler, scaled(60) + 300);
        assert.equal((await view()).status.tiktok.state, 'off');

        const n = euler.conns.length;
        await post('tiktok', { action: 'connect' });
        const live = await euler.conn(n);
        await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
        const stoppedAt = Date.now();
        await post('tiktok', { action: 'disconnect' });
        const closed = await live.closed;
        assert.ok(closed.at - stoppedAt < 1000, `closed ${closed.at - stoppedAt} ms after the stop`);
        await noNewAttempt(euler, scaled(5) + 200);
        assert.deepEqual((await view()).status.tiktok.state, 'off');
    });

    test('the key stays out of statuses and the log', async () => {
        const text = JSON.stringify(await view()) + readFileSync(path.join(prog.data, 'app.log'), 'utf8');
        assert.ok(!text.includes('SECRET'));
    });
});

describe('Twitch through EventSub', () => {
    const keepalives = new Set();
    before(async () => {
        // The fake sends keep-alives so that the 75 s silence limit (0.75 s here) never trips by itself.
        twitchWs.onConnection = (conn) => {
            if (!conn.url.includes('quiet')) {
                const t = setInterval(() => conn.ws.send(JSON.stringify({ metadata: { message_type: 'session_keepalive' }, payload: {} })), 100);
                keepalives.add(t);
                conn.ws.on('close', () => clearInterval(t));
            }
        };
        await post('options', { dedupe: false });
    });
    after(() => keepalives.forEach(clearInterval));

    const welcome = (id, keepalive) => JSON.stringify({ metadata: { message_id: `w-${id}`, message_type: 'session_welcome' }, payload: { session: { id, status: 'connected', keepalive_timeout_seconds: keepalive } } });
    const notification = (id, event, subType = 'channel.follow', metaType = 'channel.follow') =>
        JSON.stringify({
            metadata: { message_id: id, message_type: 'notification', subscription_type: metaType, subscription_version: '2' },
            payload: { subscription: { type: subType, status: 'enabled' }, event },
        });
    const subscriptions = () => helix.requests.filter((r) => r.url === '/helix/eventsub/subscriptions');
    const connected = 'Connected to caster. New follows count automatically.';

    async function tokenRoute(body) {
        const res = await prog.fetch('/api/connections/twitch/token', { method: 'POST', body: typeof body === 'string' ? body : JSON.stringify(body) });
        return { status: res.status, text: await res.text() };
    }

    test('sign-in: refused tokens save nothing; a good one saves its own client id and starts', async () => {
        await post('twitch', { clientId: 'cid-typed' });
        const fileBefore = readFileSync(path.join(prog.data, 'connections.json'), 'utf8');
        const rows = [
            { body: '{}', text: 'No sign-in came back from Twitch\n' },
            { body: 'nonsense', text: 'No sign-in came back from Twitch\n' },
            { body: { token: '' }, text: 'No sign-in came back from Twitch\n' },
            { body: { token: 'tok-noscope-SECRET' }, text: 'the sign-in is missing the follower permission\n' },
            { body: { token: 'tok-bad-SECRET' }, text: "Twitch didn't accept the sign-in (401 Unauthorized)\n" },
        ];
        for (const row of rows) assert.deepEqual(await tokenRoute(row.body), { status: 400, text: row.text }, JSON.stringify(row.body).slice(0, 40));
        assert.equal(readFileSync(path.join(prog.data, 'connections.json'), 'utf8'), fileBefore);
        const validations = helix.requests.filter((r) => r.url === '/oauth2/validate');
        assert.equal(validations.at(-1).headers.authorization, 'OAuth tok-bad-SECRET');

        assert.deepEqual(await tokenRoute({ token: 'tok-good-SECRET' }), { status: 200, text: '{"login":"caster"}\n' });
        const v = await view();
        assert.deepEqual(v.twitch, { clientId: 'cid-app', enabled: true, login: 'caster', signedIn: true, useTotal: false });
        const file = JSON.parse(readFileSync(path.join(prog.data, 'connections.json'), 'utf8'));
        assert.equal(file.twitch.userId, '1234');
        await twitchWs.conn(0);
        await waitStatus('twitch', 'connecting', `Connecting to Twitch${dots}`);
    });

    test('welcome creates the subscription; follows by name and by login; a resent message counts once', async () => {
        const c = twitchWs.conns[0];
        assert.equal(c.url, '/ws');
        c.ws.send(welcome('sess-1'));
        await waitStatus('twitch', 'connected', connected);
        const sub = subscriptions()[0];
        assert.equal(sub.body, JSON.stringify({
            type: 'channel.follow', version: '2',
            condition: { broadcaster_user_id: '1234', moderator_user_id: '1234' },
            transport: { method: 'websocket', session_id: 'sess-1' },
        }));
        assert.equal(sub.headers['client-id'], 'cid-app');
        assert.equal(sub.headers.authorization, 'Bearer tok-good-SECRET');
        assert.equal(sub.headers['content-type'], 'application/json');
        assert.equal(sub.headers.accept, 'application/json');
        assert.match(sub.headers['user-agent'], /^Mozilla\/5\.0 /);

        const start = (await goal()).current;
        c.ws.send(notification('n-1', { user_name: 'Viewer One', user_login: 'viewer1' }));
        c.ws.send(notification('n-1', { user_name: 'Viewer One', user_login: 'viewer1' }));
        c.ws.send(notification('n-2', { user_name: 'Other', user_login: 'other' }, 'channel.subscribe', 'channel.subscribe'));
        c.ws.send(notification('n-3', { user_name: '', user_login: 'login_only' }, '', 'channel.follow'));
        const g = await waitCurrent(start + 2);
        assert.equal(g.lastFollower, 'login_only');
        c.ws.send(notification('n-4', { user_name: 'Viewer One', user_login: 'viewer1' }));
        assert.equal((await waitCurrent(start + 3)).lastFollower, 'Viewer One');
    });

    test('session_reconnect dials the given URL at once and subscribes again', async () => {
        const n = twitchWs.conns.length;
        const subs = subscriptions().length;
        const sentAt = Date.now();
        twitchWs.conns[n - 1].ws.send(JSON.stringify({ metadata: { message_type: 'session_reconnect' }, payload: { session: { id: 'sess-1', reconnect_url: `${twitchWs.url}/moved?x=1` } } }));
        const next = await twitchWs.conn(n);
        assert.equal(next.url, '/moved?x=1');
        assert.ok(next.at - sentAt < scaled(60) * 0.9, `dialled after ${next.at - sentAt} ms`);
        next.ws.send(welcome('sess-2'));
        await until(() => subscriptions().length > subs, 'a new subscription');
        await waitStatus('twitch', 'connected', connected);
        assert.match(subscriptions().at(-1).body, /"session_id":"sess-2"/);
    });

    test('the keep-alive from the welcome sets the silence limit', async () => {
        const n = twitchWs.conns.length;
        twitchWs.conns[n - 1].ws.send(JSON.stringify({ metadata: { message_type: 'session_reconnect' }, payload: { session: { reconnect_url: `${twitchWs.url}/quiet` } } }));
        const q = await twitchWs.conn(n);
        const subs = subscriptions().length;
        q.ws.send(welcome('sess-q', 10));
        await until(() => subscriptions().length > subs, 'a new subscription');
        const welcomed = Date.now();
        const closed = await q.closed;
        const silence = closed.at - welcomed;
        assert.ok(silence >= scaled(25) * 0.9 && silence < scaled(75) * 0.9, `closed after ${silence} ms of silence`);
        // Read failures go back to the EventSub address.
        assert.equal((await twitchWs.conn(n + 1)).url, '/ws');
    });

    test('subscription refusals: 409 retries after the back-off, 403 ends with the expiry sentence', async () => {
        helixState.subscribe = 409;
        let c = twitchWs.conns.at(-1);
        const n = twitchWs.conns.length;
        c.ws.send(welcome('sess-409'));
        await waitStatus('twitch', 'error', `Twitch didn't accept the follow subscription: 409 Conflict. Trying again${dots}`);
        c = await twitchWs.conn(n);
        helixState.subscribe = 403;
        c.ws.send(welcome('sess-403'));
        await waitStatus('twitch', 'error', 'Twitch sign-in has expired or is missing permission. Click Connect Twitch again.');
        await c.closed;
        await noNewAttempt(twitchWs, scaled(60));
        helixState.subscribe = 202;
    });

    test('useTotal: the total when it can be read, one more when it cannot', async () => {
        const n = twitchWs.conns.length;
        await post('twitch', { useTotal: true, action: 'connect' });
        const c = await twitchWs.conn(n);
        helixState.total = { status: 200, json: { total: 321 } };
        c.ws.send(welcome('sess-t'));
        await waitStatus('twitch', 'connected', connected);
        await waitCurrent(321);
        const totalReq = helix.requests.filter((r) => r.url.startsWith('/helix/channels/followers')).at(-1);
        assert.equal(totalReq.url, '/helix/channels/followers?first=1&broadcaster_id=1234');
        assert.equal(totalReq.headers['client-id'], 'cid-app');
        assert.equal(totalReq.headers.authorization, 'Bearer tok-good-SECRET');
        helixState.total = { status: 200, json: { total: 400 } };
        c.ws.send(notification('t-1', { user_name: 'Totaler', user_login: 'totaler' }));
        assert.equal((await waitCurrent(400)).lastFollower, 'Totaler');
        helixState.total = { status: 500, json: {} };
        c.ws.send(notification('t-2', { user_name: 'Plus', user_login: 'plus' }));
        assert.equal((await waitCurrent(401)).lastFollower, 'Plus');
        await post('twitch', { useTotal: false });
    });

    test('revocation ends the task with its sentence', async () => {
        const c = twitchWs.conns.at(-1);
        c.ws.send(JSON.stringify({ metadata: { message_type: 'revocation', subscription_type: 'channel.follow' }, payload: { subscription: { type: 'channel.follow', status: 'authorization_revoked' } } }));
        await waitStatus('twitch', 'error', 'Twitch stopped sending follows (authorization_revoked). Click Connect Twitch again.');
        await c.closed;
        await noNewAttempt(twitchWs, scaled(10));
    });

    test('the token stays out of statuses and the log', async () => {
        const text = JSON.stringify(await view()) + readFileSync(path.join(prog.data, 'app.log'), 'utf8');
        assert.ok(!text.includes('SECRET'));
    });
});

describe('Kick through Pusher', () => {
    const established = JSON.stringify({ event: 'pusher:connection_established', data: JSON.stringify({ socket_id: '1.2', activity_timeout: 120 }) });
    const followEvent = (data, event = 'App\\Events\\FollowersUpdated', asText = true) =>
        JSON.stringify({ event, channel: 'channel.668', data: asText ? JSON.stringify(data) : data });
    const lookups = () => kickApi.requests.filter((r) => r.url.startsWith('/api/v2/channels/'));

    test('lookup failures end the task with the blocked-lookup sentence and save nothing', async () => {
        for (const [channel, why] of [['Blocked', '403 Forbidden'], ['noid', 'no channel id in the reply']]) {
            await post('kick', { channel, action: 'connect' });
            await waitStatus('kick', 'error', `Kick blocked the channel lookup (${why}). Paste your channel ID below (see the steps), then connect again.`);
            assert.equal((await view()).kick.channelId, 0);
        }
        assert.equal(kickWs.attempts.length, 0);
    });

    test('lookup once, subscribe in order, pong, and the follower-count arithmetic', async () => {
        await post('options', { dedupe: false });
        await post('kick', { channel: 'MyChan', action: 'connect' });
        const c = await kickWs.conn(0);
        assert.equal((await view()).kick.channelId, 668);
        assert.equal(lookups().at(-1).url, '/api/v2/channels/mychan');
        assert.equal(c.headers.origin, 'https://kick.com');
        assert.equal(c.url, '/app/0123456789abcdef0123?protocol=7&client=js&version=8.4.0-rc2&flash=false');
        await waitStatus('kick', 'connecting', `Connecting to Kick${dots}`);
        c.ws.send(established);
        await waitStatus('kick', 'connected', 'Connected to Kick channel 668. New follows count automatically.');
        await until(() => c.messages.length >= 2, 'two subscribe messages');
        assert.deepEqual(c.messages, [
            '{"event":"pusher:subscribe","data":{"auth":"","channel":"channel.668"}}',
            '{"event":"pusher:subscribe","data":{"auth":"","channel":"channel_668"}}',
        ]);
        c.ws.send(JSON.stringify({ event: 'pusher:ping', data: {} }));
        await until(() => c.messages.length >= 3, 'the pong');
        assert.equal(c.messages[2], '{"event":"pusher:pong","data":{}}');

        // The lookup saw 100 followers.
        let current = (await goal()).current;
        const rows = [
            { data: { username: 'three', followersCount: 103, followed: true }, add: 3, last: 'three' },
            { data: { username: 'same', followersCount: 103 }, add: 0, last: 'three' },
            { data: { user: { username: 'nested' }, followers_count: '104' }, add: 1, last: 'nested', event: 'app\\events\\FOLLOWersUpdated', asText: false },
            { data: { username: 'nocount' }, add: 1, last: 'nocount' },
            { data: { username: 'gone', followersCount: 90, followed: false }, add: 0, last: 'nocount' },
            { data: { username: 'after', followersCount: 91 }, add: 1, last: 'after' },
            { data: { username: 'ignored', followersCount: 500 }, add: 0, last: 'after', event: 'App\\Events\\ChatMessageEvent' },
        ];
        for (const row of rows) {
            c.ws.send(followEvent(row.data, row.event, row.asText ?? true));
            current += row.add;
            const g = await waitCurrent(current);
            assert.equal(g.lastFollower, row.last, JSON.stringify(row.data));
        }
    });

    test('a lost connection reconnects without another lookup; useTotal follows the count both ways', async () => {
        const n = kickWs.conns.length;
        const lookupsBefore = lookups().length;
        kickWs.conns[n - 1].ws.terminate();
        const c = await kickWs.conn(n);
        c.ws.send(established);
        await waitStatus('kick', 'connected', 'Connected to Kick channel 668. New follows count automatically.');
        assert.equal(lookups().length, lookupsBefore);

        await post('kick', { useTotal: true, action: 'connect' });
        const t = await kickWs.conn(n + 1);
        t.ws.send(established);
        await waitStatus('kick', 'connected', 'Connected to Kick channel 668. New follows count automatically.');
        t.ws.send(followEvent({ username: 'Big', followersCount: 250 }));
        assert.equal((await waitCurrent(250)).lastFollower, 'Big');
        t.ws.send(followEvent({ username: 'Big', followersCount: 249, followed: false }));
        assert.equal((await waitCurrent(249)).lastFollower, 'Big');
        assert.equal(lookups().length, lookupsBefore, 'the saved id needs no lookup');
    });
});

describe('quit', () => {
    test('quit with three live connections ends the program within a second', async () => {
        const counts = [euler, twitchWs, kickWs].map((svc) => svc.conns.length);
        await post('tiktok', { action: 'connect' });
        await post('twitch', { action: 'connect' });
        await post('kick', { action: 'connect' });
        await waitStatus('tiktok', 'connected', 'Connected to @caster.one. New follows count automatically.');
        await twitchWs.conn(counts[1]);
        await kickWs.conn(counts[2]);
        await waitStatus('twitch', 'connecting', `Connecting to Twitch${dots}`);
        await waitStatus('kick', 'connecting', `Connecting to Kick${dots}`);
        const t0 = Date.now();
        await prog.fetch('/api/quit', { method: 'POST' });
        await prog.exited;
        assert.ok(Date.now() - t0 < (underWine ? 3000 : 1000), `ended after ${Date.now() - t0} ms`);
        assert.equal(prog.child.exitCode, 0);
    });
});
