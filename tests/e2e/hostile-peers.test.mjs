// Misbehaving services: the TikTok, Twitch and Kick feeds, their REST calls, the news feed and the
// tunnel helper each turn hostile in turn. Through every case the program stays up, keeps serving
// overlay state, keeps its resident memory within 32 MiB of where it started and shows sentences
// in its statuses; a peer that refuses every connection costs it under 2 % of a core.
// The follower connections' waits run 20 times faster through the program's time scale.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { makeCert, until } from './lib/fakes.mjs';
import { cpuSeconds, frame, frameHead, pour, rawWsService, residentBytes, threadCount } from './lib/hostile.mjs';
import { sleep, startProgram, tempDir, underWine } from './lib/program.mjs';
import { helperBytes, installHelper, script } from './lib/tunnel-stand-in.mjs';

const SCALE = 20;
const kMiB = 1024 * 1024;
const dots = '\u2026';
const platforms = ['tiktok', 'twitch', 'kick'];
const noKernelFigures = underWine && 'under wine the program is spread over wine processes; its figures are not one process\'s';
const noTls = underWine && 'the Windows build trusts only the system store, so the feeds are plain WebSockets under wine';

/** What each feed says when all is well; every case ends by going back to it. */
const welcome = { metadata: { message_type: 'session_welcome' }, payload: { session: { id: 'sess-1', keepalive_timeout_seconds: 600 } } };
const benign = {
    tiktok: {},
    twitch: { open: (ws) => ws.write(frame(1, JSON.stringify(welcome))) },
    kick: { open: (ws) => ws.write(frame(1, JSON.stringify({ event: 'pusher:connection_established', data: '{"socket_id":"1.2"}' }))) },
};
const connected = {
    tiktok: 'Connected to @caster. New follows count automatically.',
    twitch: 'Connected to caster. New follows count automatically.',
    kick: 'Connected to Kick channel 668. New follows count automatically.',
};
/** A follow in each feed's own words. */
const followText = {
    tiktok: (name) => JSON.stringify({ type: 'follow', nickname: name }),
    twitch: (name) =>
        JSON.stringify({
            metadata: { message_type: 'notification', message_id: crypto.randomUUID(), subscription_type: 'channel.follow' },
            payload: { event: { user_name: name } },
        }),
    kick: (name) => JSON.stringify({ event: 'App\\Events\\FollowersUpdated', channel: 'channel.668', data: JSON.stringify({ followed: true, username: name }) }),
};

const deepList = '['.repeat(100000) + ']'.repeat(100000);
const deepObject = '{"a":'.repeat(100000) + '1' + '}'.repeat(100000);
const beyond64 = ['18446744073709551616', '-9223372036854775809', '123456789012345678901234567890', '1e400', '-1e400', '1e-400'];

/**
 * The cases. `ws(p)` is what each feed does with a new connection (all three at once); `follow`
 * sends a good follow after it, which must still count; `rest` is how the REST services and the
 * news feed answer, and `kickSays` what the failed Kick lookup then shows; `tunnel` drives the
 * tunnel helper; `check` waits for what the case must show.
 */
const cases = [
    { name: 'a frame announcing 2^63 bytes', ws: () => ({ open: (ws) => ws.write(frameHead(1, 2n ** 63n)) }) },
    {
        name: 'a 100 MiB frame',
        ws: () => ({ open: (ws) => { ws.write(frameHead(2, 100 * kMiB)); pour(ws, Buffer.alloc(kMiB, 0x61), 100 * kMiB); } }),
    },
    {
        name: 'a frame announcing 32 MiB that stops after 16 bytes',
        ws: () => ({ open: (ws) => ws.write(Buffer.concat([frameHead(1, 32 * kMiB), Buffer.alloc(16, 0x61)])) }),
    },
    {
        name: 'one byte a second',
        ws: () => ({
            open: (ws) => {
                ws.write(frameHead(1, 64 * 1024));
                const timer = setInterval(() => ws.write('x'), 1000);
                ws.on('close', () => clearInterval(timer));
            },
        }),
    },
    {
        name: 'invalid UTF-8 in a text frame',
        ws: (p) => ({
            open: (ws) => {
                const [before, after] = followText[p]('BAD').split('BAD');
                ws.write(frame(1, Buffer.from([0xff, 0xfe, 0xc0, 0xaf])));
                ws.write(frame(1, Buffer.concat([Buffer.from(before), Buffer.from([0xc3, 0x28, 0xed, 0xa0, 0x80]), Buffer.from(after)])));
            },
        }),
        follow: true,
    },
    {
        name: 'a TLS handshake that stops halfway',
        skip: noTls,
        // A handshake record that promises 4 KiB and brings 4 bytes: the dial's own 20 s time-out ends it.
        ws: () => ({ raw: (tcp) => tcp.once('data', () => tcp.write(Buffer.from([0x16, 0x03, 0x03, 0x10, 0x00, 0x02, 0x00, 0x0f, 0xfc]))) }),
        check: () =>
            Promise.all([
                waitStatus('tiktok', 'error', `Couldn't reach Euler Stream: it didn't answer in time. Trying again${dots}`, 30000),
                waitStatus('twitch', 'error', `Couldn't reach Twitch: it didn't answer in time. Trying again${dots}`, 30000),
                waitStatus('kick', 'error', `Couldn't reach Kick: it didn't answer in time. Trying again${dots}`, 30000),
            ]),
    },
    {
        name: 'a reset in the middle of a frame',
        ws: () => ({
            open: (ws, tcp) => {
                ws.write(Buffer.concat([frameHead(2, 4096), Buffer.alloc(1000, 0x62)]), () => setTimeout(() => tcp.resetAndDestroy(), 20));
            },
        }),
    },
    {
        name: 'a flood of pings',
        ws: () => ({ open: (ws) => pour(ws, Buffer.concat(Array.from({ length: 64 }, () => frame(9, 'p'.repeat(125))))) }),
    },
    {
        name: 'JSON nested 100,000 deep',
        ws: (p) => ({
            open: (ws) => {
                ws.write(frame(1, deepList));
                ws.write(frame(1, deepObject));
                if (p === 'kick') ws.write(frame(1, JSON.stringify({ event: 'App\\Events\\FollowersUpdated', data: deepObject })));
            },
        }),
        follow: true,
        rest: 'deep',
        kickSays: "its reply wasn't valid JSON",
    },
    {
        name: 'numbers beyond 64 bits',
        ws: (p) => ({
            open: (ws) => {
                for (const n of beyond64) {
                    const texts = {
                        tiktok: `{"type":"WebcastSocialMessage","data":{"action":${n},"user":{"nickname":"n${n}"}}}`,
                        twitch: `{"metadata":{"message_type":"session_welcome"},"payload":{"session":{"id":"s","keepalive_timeout_seconds":${n}}}}`,
                        kick: `{"event":"App\\\\Events\\\\FollowersUpdated","data":{"followed":true,"followersCount":${n},"followers_count":"${n}"}}`,
                    };
                    ws.write(frame(1, texts[p]));
                }
            },
        }),
        follow: true,
        rest: 'beyond64',
        kickSays: 'no channel id in the reply',
    },
    { name: 'a REST reply that never ends', rest: 'endless', kickSays: 'its reply was too big' },
    {
        name: 'a tunnel helper that prints 10 MiB of noise',
        skip: helperBytes === null && 'no mingw compiler to build the stand-in helper',
        tunnel: async () => {
            // Random bytes (with a line break every 256 bytes or so), then one line of 2 MiB.
            script(prog.data, { bytes: Buffer.concat([crypto.randomBytes(8 * kMiB), Buffer.alloc(2 * kMiB, 0x6e)]) });
            await tunnel('POST');
            const st = await until(async () => ((s) => s.state === 'error' && s)(await tunnel('GET')), 'the tunnel to give up', 15000);
            assert.equal(st.error, 'Cloudflare took too long to respond. Try again in a minute');
        },
    },
    {
        name: 'a tunnel helper that exits at once, started again and again',
        skip: helperBytes === null && 'no mingw compiler to build the stand-in helper',
        tunnel: async () => {
            script(prog.data, { lines: [], exit: true });
            for (let i = 0; i < 15; i++) {
                await tunnel('POST');
                const st = await until(async () => ((s) => s.state === 'error' && s)(await tunnel('GET')), 'the tunnel to give up', 15000);
                assert.equal(st.error, "Cloudflare didn't give us a link. Check your internet connection and try again");
            }
        },
    },
];

/** How the REST services answer in each mode; `kind` is "validate", "subscribe", "lookup" or "news". */
const restReplies = {
    good: (kind) =>
        ({
            validate: { client_id: 'cid-app', login: 'caster', user_id: '1234', scopes: ['moderator:read:followers'] },
            subscribe: { data: [] },
            lookup: { id: 668, followersCount: 100 },
            news: { news: [] },
        })[kind],
    deep: (kind) => (kind === 'news' ? `{"news":${deepList}}` : `{"id":${deepObject},"scopes":${deepList}}`),
    beyond64: () => `{"id":${beyond64[2]},"user_id":${beyond64[0]},"total":${beyond64[2]},"followersCount":1e400,"news":[${beyond64.join(',')}]}`,
};

let prog;
let feeds;
let rest;
let start = { rss: 0, threads: 0 };
const figures = [];

before(async () => {
    const cert = underWine ? null : makeCert();
    feeds = {};
    for (const p of platforms) feeds[p] = await rawWsService({ cert, behaviour: benign[p] });
    rest = { mode: 'good', open: new Set() };
    rest.server = http.createServer((req, res) => {
        res.on('error', () => {});
        rest.open.add(res);
        res.on('close', () => rest.open.delete(res));
        const kind = req.url === '/oauth2/validate' ? 'validate'
            : req.url.startsWith('/helix/eventsub/') ? 'subscribe'
            : req.url.startsWith('/api/v2/channels/') ? 'lookup'
            : req.url === '/news.json' ? 'news' : null;
        if (!kind) return res.writeHead(404).end();
        res.writeHead(kind === 'subscribe' ? 202 : 200, { 'Content-Type': 'application/json' });
        // A body that never ends: an open list of numbers, as fast as the program takes it.
        if (rest.mode === 'endless') return pour(res, Buffer.from('1234567890,'.repeat(6000)));
        const body = restReplies[rest.mode](kind);
        res.end(typeof body === 'string' ? body : JSON.stringify(body));
    });
    await new Promise((r) => rest.server.listen(0, '127.0.0.1', r));
    const restURL = `http://127.0.0.1:${rest.server.address().port}`;

    const data = path.join(tempDir(), 'data');
    prog = await startProgram({
        data,
        env: {
            ...(cert ? { SSL_CERT_FILE: cert.cert } : {}),
            TOLVANE_TIME_SCALE: String(SCALE),
            QRV_EULER_WS: feeds.tiktok.url,
            QRV_TWITCH_WS: `${feeds.twitch.url}/ws`,
            QRV_KICK_WS: `${feeds.kick.url}/app/0123456789abcdef0123?protocol=7&client=js&version=8.4.0-rc2&flash=false`,
            QRV_TWITCH_API: restURL,
            QRV_TWITCH_ID: restURL,
            QRV_KICK_API: restURL,
            QRV_NEWS_FEED: `${restURL}/news.json`,
            TOLVANE_TUNNEL_DOMAIN: 'localhost',
            TOLVANE_TUNNEL_ADDRESS_WAIT_MS: '2500',
            TOLVANE_TUNNEL_PROBE_WAIT_MS: '500',
        },
    });
    if (helperBytes) installHelper(prog.data);
    await post('twitch', { clientId: 'cid-app' });
    await post('tiktok', { user: 'caster', apiKey: 'key-SECRET' });
    await restore();
    // Where it started: every feed connected, overlays served, the news fetched once.
    for (let i = 0; i < 10; i++) await pollOverlay();
    await prog.fetch('/api/news?refresh');
    if (!noKernelFigures) start = { rss: residentBytes(prog.child.pid), threads: threadCount(prog.child.pid) };
});

after(async () => {
    await prog?.stop();
    for (const res of rest?.open ?? []) res.destroy();
    rest?.server.close();
    await Promise.all(Object.values(feeds ?? {}).map((f) => f.close()));
});

async function post(p, body) {
    const res = await prog.fetch(`/api/connections/${p}`, { method: 'POST', body: JSON.stringify(body) });
    assert.equal(res.status, 200);
    return res.json();
}

async function view() {
    return (await prog.fetch('/api/connections')).json();
}

async function tunnel(method) {
    const r = await prog.fetch('/api/tunnel', { method });
    assert.equal(r.status, 200);
    return r.json();
}

function signIn() {
    return prog.fetch('/api/connections/twitch/token', { method: 'POST', body: JSON.stringify({ token: 'tok-SECRET' }) });
}

async function waitStatus(p, state, message, ms = 5000) {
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

/** Every feed friendly again, every platform (re)connected. */
async function restore() {
    rest.mode = 'good';
    for (const p of platforms) {
        feeds[p].behaviour = benign[p];
        feeds[p].drop();
    }
    await post('tiktok', { action: 'connect' });
    assert.equal((await signIn()).status, 200);
    await post('kick', { channel: 'mychan', channelId: '668', action: 'connect' });
    await Promise.all(platforms.map((p) => waitStatus(p, 'connected', connected[p])));
}

/** One overlay poll, as an OBS browser source makes it; the program must answer it at once. */
async function pollOverlay() {
    const r = await prog.fetch('/api/overlays/cricket-bar/state', { signal: AbortSignal.timeout(3000) });
    assert.equal(r.status, 200);
    assert.equal(typeof (await r.json()), 'object');
}

/** Raw network words that must never reach a status. */
const rawWords = /dial tcp|i\/o timeout|\bEOF\b|by peer|errno|boost|at byte|\bread:|\bwrite:|\bConnection refused/;

function assertSentence(text, where) {
    assert.match(text, /^[A-Z].*[.\u2026]$/s, `${where}: "${text}" is not a sentence`);
    assert.doesNotMatch(text, rawWords, `${where}: "${text}" shows a raw network error`);
}

/** Runs `work` while watching the program: overlay polls, resident memory; returns the peak. */
async function watched(work) {
    let peak = noKernelFigures ? 0 : residentBytes(prog.child.pid);
    let done = false;
    const sampler = (async () => {
        let n = 0;
        while (!done) {
            if (!noKernelFigures) peak = Math.max(peak, residentBytes(prog.child.pid));
            if (n++ % 6 === 0) await pollOverlay();
            await sleep(50);
        }
    })();
    try {
        await work();
    } finally {
        done = true;
        await sampler;
    }
    return peak;
}

function mib(bytes) {
    return (bytes / kMiB).toFixed(1);
}

describe('hostile peers', () => {
    for (const c of cases) {
        test(c.name, { skip: c.skip }, async (t) => {
            const peak = await watched(async () => {
                if (c.ws) {
                    const upgraded = platforms.map((p) => feeds[p].upgraded);
                    for (const p of platforms) {
                        feeds[p].behaviour = c.ws(p);
                        feeds[p].drop();
                    }
                    if (c.follow) {
                        // Once the bad frames are in, a good follow must still count on every feed.
                        await until(() => platforms.every((p, i) => feeds[p].upgraded > upgraded[i]), 'every feed to connect again');
                        await sleep(300);
                        for (const p of platforms) for (const ws of feeds[p].open()) ws.write(frame(1, followText[p](`good-${p}`)));
                        await until(async () => {
                            const s = (await view()).status;
                            return platforms.every((p) => s[p].last === `good-${p}`);
                        }, 'a good follow to count on every feed after the bad frames');
                    }
                }
                const rested = [];
                if (c.rest) {
                    rest.mode = c.rest;
                    // Drop the feeds too, so Twitch subscribes again against the hostile Helix.
                    if (!c.ws) for (const p of platforms) feeds[p].drop();
                    await post('kick', { channel: 'lookup-me', action: 'connect' });
                    rested.push(
                        signIn().then(async (r) => {
                            assert.equal(r.status, 400);
                            assert.doesNotMatch(await r.text(), rawWords, 'the Twitch sign-in');
                        }),
                        prog.fetch('/api/news?refresh').then(async (r) => {
                            const news = await r.json();
                            assert.equal(typeof news._live, 'boolean');
                            // Numbers past 64 bits are still JSON: such a feed is taken as it is.
                            if (c.rest !== 'beyond64') assert.equal(typeof news._error, 'string');
                        }),
                    );
                    await waitStatus('kick', 'error', `Kick blocked the channel lookup (${c.kickSays}). Paste your channel ID below (see the steps), then connect again.`, 20000);
                }
                if (c.tunnel) await c.tunnel();
                if (c.check) await c.check();
                await Promise.all(rested);
                await sleep(c.ws && !c.check ? 2000 : 300);
            });
            assert.equal(prog.child.exitCode, null, 'the program is still running');
            await pollOverlay();
            const s = (await view()).status;
            for (const p of platforms) assertSentence(s[p].message, `${c.name}: ${p}`);
            const tn = await tunnel('GET');
            if (tn.error) assert.doesNotMatch(tn.error, rawWords, `${c.name}: the tunnel`);
            if (c.tunnel) await tunnel('DELETE');
            await restore();
            if (noKernelFigures) {
                t.diagnostic(`memory not measured: ${noKernelFigures}`);
                figures.push({ name: c.name });
                return;
            }
            const threads = threadCount(prog.child.pid);
            figures.push({ name: c.name, peak, threads });
            t.diagnostic(`peak resident memory ${mib(peak)} MiB (started at ${mib(start.rss)} MiB, +${mib(peak - start.rss)} MiB); threads ${threads} (started with ${start.threads})`);
            assert.ok(peak - start.rss <= 32 * kMiB, `resident memory rose ${mib(peak - start.rss)} MiB`);
        });
    }
});

/**
 * The most dial attempts a feed may make in `ms` after its connection drops, by the back-off:
 * a first wait of 5 s, then 5, 10, 20, 40, 60, 60 … s between failed dials (TikTok waits 5 s
 * after a lost connection and starts its back-off afresh; Twitch and Kick go straight into it,
 * which only makes their waits longer).
 */
function mostAttempts(ms) {
    const waits = [5, 5, 10, 20, 40, 60];
    let at = 0;
    let n = 0;
    for (let i = 0; ; i++) {
        at += ((waits[i] ?? 60) * 1000) / SCALE;
        if (at > ms) return n;
        n++;
    }
}

test('a peer that refuses every connection: the back-off holds, under 2 % of a core', async (t) => {
    const pid = prog.child.pid;
    const site = { tiktok: 'Euler Stream', twitch: 'Twitch', kick: 'Kick' };
    const cpu = () => (noKernelFigures ? 0 : cpuSeconds(pid));
    // The program at rest, every feed connected: what it costs when nothing happens.
    const idleSeconds = 2;
    const idle0 = cpu();
    await sleep(idleSeconds * 1000);
    const idleRate = (cpu() - idle0) / idleSeconds;

    // Every feed takes each TCP connection and resets it at once; nothing polls meanwhile.
    const before = platforms.map((p) => feeds[p].accepted);
    for (const p of platforms) {
        feeds[p].behaviour = { raw: (tcp) => tcp.resetAndDestroy() };
        feeds[p].drop();
    }
    const t0 = Date.now();
    const cpu0 = cpu();
    await sleep(8000);
    const used = cpu() - cpu0;
    const elapsed = (Date.now() - t0) / 1000;
    const attempts = platforms.map((p, i) => feeds[p].accepted - before[i]);
    assert.equal(prog.child.exitCode, null, 'the program is still running');
    await pollOverlay();
    const s = (await view()).status;
    for (const p of platforms) {
        assert.match(s[p].message, new RegExp(`^Couldn't reach ${site[p]}: .+\\. Trying again${dots}$`), p);
        assertSentence(s[p].message, p);
        t.diagnostic(`${p} while reset: "${s[p].message}"`);
    }
    const allowed = mostAttempts(elapsed * 1000) + 1;
    attempts.forEach((n, i) => assert.ok(n >= 2 && n <= allowed, `${platforms[i]}: ${n} dials in ${elapsed.toFixed(1)} s (at most ${allowed})`));

    // A closed port: every dial refused.
    for (const p of platforms) await feeds[p].close();
    await Promise.all(platforms.map((p) => waitStatus(p, 'error', `Couldn't reach ${site[p]}: the connection was refused. Trying again${dots}`, 8000)));
    for (const p of platforms) await feeds[p].listen();
    await restore();

    const total = attempts.reduce((a, b) => a + b, 0);
    t.diagnostic(`dials refused in ${elapsed.toFixed(1)} s under a ${SCALE}x time scale: ${platforms.map((p, i) => `${p} ${attempts[i]}`).join(', ')}`);
    if (noKernelFigures) {
        t.diagnostic(`CPU not measured: ${noKernelFigures}`);
        return;
    }
    // Measured with every wait 20 times shorter, so 20 times the dials of real time: an upper bound.
    const pct = (used / elapsed) * 100;
    const perDial = Math.max(0, used - idleRate * elapsed) / total;
    // In real time, once the back-off reaches its ceiling: one dial a minute per feed.
    const realPct = (idleRate + (perDial * platforms.length) / 60) * 100;
    t.diagnostic(
        `CPU while refused: ${pct.toFixed(2)} % of a core (scaled), at rest ${(idleRate * 100).toFixed(2)} %, ` +
            `${(perDial * 1000).toFixed(2)} ms per refused dial, ${realPct.toFixed(3)} % of a core at the real pace`,
    );
    assert.ok(pct < 2, `refused dials cost ${pct.toFixed(2)} % of a core`);
});

after(() => {
    if (figures.length === 0 || noKernelFigures) return;
    console.log(`# hostile peers, resident memory (start ${mib(start.rss)} MiB):`);
    for (const f of figures) console.log(`#   ${f.name}: peak ${mib(f.peak)} MiB (+${mib(f.peak - start.rss)})`);
});
