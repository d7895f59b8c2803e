// Black-box tests of the quick tunnel: /api/tunnel drives the real program, which downloads a
// stand-in helper from a local server, runs it, reads the address it prints on standard error and
// reports its progress. The stand-in (a shell script, or under wine a small Windows program built
// here with mingw) is over 1 MiB, writes its arguments next to itself, copies helper.lines from
// there to standard error, then exits when helper.exit exists or waits to be killed. It serves
// nothing.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { sleep, startProgram, underWine } from './lib/program.mjs';
import { helperBytes, helperName, installHelper, script } from './lib/tunnel-stand-in.mjs';

const domain = 'localhost';
const apiLine = `ERR failed to request quick Tunnel: Post "https://api.${domain}/tunnel": EOF`;
const addressA = `https://quiet-amber-fox.${domain}`;
const slow = underWine ? 4 : 1;
const kMiB = 1024 * 1024;

const noHelper = helperBytes === null && 'no mingw compiler to build the stand-in helper';

const readyLines = (address = addressA) => [
    'INF Thank you for trying Cloudflare Tunnel.',
    apiLine,
    'INF Requesting new quick Tunnel on api.localhost...',
    'INF |  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |',
    `INF |  ${address}                                 |`,
    'INF Registered tunnel connection connIndex=0',
];

/** The local download server; `serve` decides each reply. */
let serve = (req, res) => res.end(helperBytes);
let downloads = 0;
const server = http.createServer((req, res) => {
    downloads++;
    serve(req, res);
});

let app;
let helperPath;

function running(pid) {
    try {
        process.kill(pid, 0);
    } catch {
        return false;
    }
    // An orphan that nobody reaped is no longer running either.
    try {
        return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
        return false;
    }
}

async function status(p = app) {
    const r = await p.fetch('/api/tunnel');
    assert.equal(r.status, 200);
    return r.json();
}

async function post(p = app) {
    const r = await p.fetch('/api/tunnel', { method: 'POST' });
    assert.equal(r.status, 200);
    return r.json();
}

/** Polls the status until `pred` holds; fails with the last status after `ms`. */
async function waitStatus(pred, { p = app, ms = 10000 } = {}) {
    const deadline = Date.now() + ms * slow;
    let st;
    for (;;) {
        st = await status(p);
        if (pred(st)) return st;
        if (Date.now() > deadline) assert.fail(`status stayed ${JSON.stringify(st)}`);
        await sleep(25);
    }
}

async function helperPid(data) {
    const file = path.join(data, 'helper.pid');
    for (let i = 0; i < 400 && !existsSync(file); i++) await sleep(25);
    return Number(readFileSync(file, 'utf8'));
}

async function gone(pid) {
    for (let i = 0; i < 200 && running(pid); i++) await sleep(25);
    return !running(pid);
}

/** Stops any tunnel and removes the helper and what it left in the data folder. */
async function reset() {
    const r = await app.fetch('/api/tunnel', { method: 'DELETE' });
    assert.deepEqual(await r.json(), { state: 'idle' });
    for (const f of [helperPath, `${helperPath}.part`, 'helper.pid', 'helper.args', 'helper.lines', 'helper.exit'])
        rmSync(path.resolve(app.data, f), { force: true });
}

function programEnv(extra = {}) {
    return {
        TOLVANE_TUNNEL_DOWNLOAD: `http://127.0.0.1:${server.address().port}/releases/cloudflared-linux-amd64`,
        TOLVANE_TUNNEL_DOMAIN: domain,
        TOLVANE_TUNNEL_ADDRESS_WAIT_MS: String(3000 * slow),
        TOLVANE_TUNNEL_PROBE_WAIT_MS: '200',
        ...extra,
    };
}

before(async () => {
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    app = await startProgram({ env: programEnv() });
    helperPath = path.join(app.data, helperName);
});
after(async () => {
    await app?.stop();
    server.close();
});

describe('quick tunnel API', () => {
    test('idle status, headers and methods', async () => {
        const r = await app.fetch('/api/tunnel');
        assert.equal(r.headers.get('content-type'), 'application/json');
        assert.equal(r.headers.get('cache-control'), 'no-store');
        assert.equal(await r.text(), '{"state":"idle"}\n');
        for (const method of ['PUT', 'PATCH']) {
            const bad = await app.fetch('/api/tunnel', { method });
            assert.equal(bad.status, 405, method);
            assert.equal(await bad.text(), 'method not allowed\n');
        }
    });

    const kAsset = 2 * 1024 * 1024;
    for (const c of [
        {
            name: 'a status other than 200',
            serve: (req, res) => {
                res.writeHead(404);
                res.end('Not Found');
            },
            error: 'the Cloudflare helper download failed (error 404)',
        },
        {
            name: 'a whole body under 1 MiB',
            serve: (req, res) => res.end('#!/bin/sh\n'.padEnd(1000, '#')),
            error: 'the Cloudflare helper download was incomplete. Try again',
        },
        {
            name: 'a body cut off midway',
            serve: (req, res) => {
                res.writeHead(200, { 'Content-Length': kAsset });
                res.write(Buffer.alloc(600 * 1024, 'x'), () => setTimeout(() => res.destroy(), 50));
            },
            error: 'the download was interrupted. Try again',
        },
        {
            name: 'no reply at all',
            serve: (req, res) => res.socket.destroy(),
            error: "couldn't download the Cloudflare helper. Check your internet connection",
        },
    ]) {
        test(`download failure: ${c.name}`, async () => {
            await reset();
            serve = c.serve;
            await post();
            const st = await waitStatus((s) => s.state === 'error');
            assert.deepEqual(st, { state: 'error', error: c.error });
            assert.ok(!existsSync(helperPath));
            // No partial download is left behind, whatever cut it short.
            assert.ok(!existsSync(`${helperPath}.part`));
        });
    }
});

describe('quick tunnel with a stand-in helper', { skip: noHelper }, () => {
    // A download held midway until the test has seen its progress, with and without a length.
    for (const withLength of [false, true]) {
        test(`download ${withLength ? 'with' : 'without'} a content length, then starting, ready and stop`, async () => {
            await reset();
            // A helper of 1 MiB or less is not used.
            writeFileSync(helperPath, 'x'.repeat(kMiB), { mode: 0o755 });
            script(app.data, { lines: readyLines() });
            const body = helperBytes;
            const half = 768 * 1024;
            let release;
            const released = new Promise((r) => (release = r));
            serve = (req, res) => {
                if (req.url !== '/files/cloudflared') {
                    // The real download location redirects to a file host.
                    res.writeHead(302, { Location: '/files/cloudflared' });
                    return res.end();
                }
                res.writeHead(200, withLength ? { 'Content-Length': body.length } : {});
                res.write(body.subarray(0, half));
                released.then(() => res.end(body.subarray(half)));
            };
            const first = await post();
            assert.ok(['starting', 'downloading'].includes(first.state), JSON.stringify(first));
            // The held half may arrive in pieces: the share shown climbs to the half's and stops there.
            const halfPct = Math.floor((half * 100) / body.length);
            const mid = await waitStatus((s) => s.state === 'downloading' && (!withLength || s.pct >= halfPct));
            if (withLength) assert.equal(mid.pct, halfPct);
            else assert.deepEqual(mid, { state: 'downloading' });
            // A second start while one runs changes nothing.
            assert.equal((await post()).state, 'downloading');
            release();

            const ready = await waitStatus((s) => s.state === 'ready');
            assert.deepEqual(ready, { state: 'ready', url: addressA });
            assert.equal(statSync(helperPath).size, body.length);
            if (!underWine) assert.equal(statSync(helperPath).mode & 0o777, 0o755);
            assert.ok(!existsSync(`${helperPath}.part`));
            const pid = underWine ? null : await helperPid(app.data);
            if (pid) assert.ok(running(pid));
            assert.equal(
                readFileSync(path.join(app.data, 'helper.args'), 'utf8').trim(),
                `tunnel --no-autoupdate --url http://127.0.0.1:${app.port + 100}`,
            );
            assert.deepEqual(await post(), ready);
            const log = readFileSync(path.join(app.data, 'app.log'), 'utf8');
            assert.ok(log.includes(`cloudflared: ${apiLine}\n`), log);

            const stopped = await app.fetch('/api/tunnel', { method: 'DELETE' });
            assert.deepEqual(await stopped.json(), { state: 'idle' });
            if (pid) assert.ok(await gone(pid), 'the helper still runs after DELETE');
            await sleep(300);
            assert.deepEqual(await status(), { state: 'idle' });
        });
    }

    test('a stop during the download abandons the start', async () => {
        await reset();
        script(app.data, { lines: readyLines() });
        let release;
        const released = new Promise((r) => (release = r));
        serve = (req, res) => {
            res.writeHead(200, { 'Content-Length': helperBytes.length });
            res.write(helperBytes.subarray(0, 600 * 1024));
            released.then(() => res.end(helperBytes.subarray(600 * 1024)));
        };
        await post();
        await waitStatus((s) => s.state === 'downloading' && s.pct > 0);
        const r = await app.fetch('/api/tunnel', { method: 'DELETE' });
        assert.deepEqual(await r.json(), { state: 'idle' });
        release();
        await sleep(500 * slow);
        assert.deepEqual(await status(), { state: 'idle' });
        assert.ok(!existsSync(helperPath), 'the abandoned download became the helper');
        assert.ok(!existsSync(path.join(app.data, 'helper.args')), 'the helper was started after the stop');
    });

    for (const c of [
        {
            name: 'the helper ends before giving an address',
            lines: [apiLine, 'ERR Couldn\'t start tunnel error="dial tcp: lookup api.localhost: no such host"'],
            error: "Cloudflare didn't give us a link. Check your internet connection and try again",
        },
        {
            name: 'a helper that cannot be started',
            lines: ['never printed'],
            mode: 0o644,
            skip: underWine && 'Windows has no execute permission to take away',
            error: "couldn't start the Cloudflare helper. Your antivirus may have blocked it",
        },
        {
            name: 'the service refuses a new tunnel',
            lines: [
                'ERR Error unmarshaling QuickTunnel response: error code: 1015 status_code="429 Too Many Requests"',
                'failed to unmarshal quick Tunnel: invalid character \'e\' looking for beginning of value',
            ],
            error: 'Cloudflare refused to make a new link right now (too many requests). Try again in a few minutes',
        },
    ]) {
        test(c.name, { skip: c.skip }, async () => {
            await reset();
            installHelper(app.data, c.mode);
            script(app.data, { lines: c.lines, exit: true });
            const before = downloads;
            await post();
            assert.deepEqual(await waitStatus((s) => s.state === 'error'), { state: 'error', error: c.error });
            assert.equal(downloads, before, 'a helper in the data folder is used without a download');
        });
    }

    test('no address within the wait kills the helper', async () => {
        await reset();
        installHelper(app.data);
        script(app.data, { lines: [apiLine, 'INF Requesting new quick Tunnel on api.localhost...'] });
        await post();
        const pid = underWine ? null : await helperPid(app.data);
        const st = await waitStatus((s) => s.state !== 'starting', { ms: 8000 });
        assert.deepEqual(st, { state: 'error', error: 'Cloudflare took too long to respond. Try again in a minute' });
        if (pid) assert.ok(await gone(pid));
    });

    const unixOnly = underWine && 'the test kills the helper by its process id';
    test('a helper that ends while ready turns the link into an error; a new start gives a new address', { skip: unixOnly }, async () => {
        await reset();
        installHelper(app.data);
        script(app.data, { lines: readyLines() });
        await post();
        await waitStatus((s) => s.state === 'ready');
        process.kill(await helperPid(app.data), 'SIGKILL');
        const st = await waitStatus((s) => s.state === 'error');
        assert.deepEqual(st, {
            state: 'error',
            error: 'the TikTok link stopped working. Click Get TikTok link to make a new one',
        });

        const addressB = `https://brisk-green-owl.${domain}`;
        script(app.data, { lines: readyLines(addressB) });
        assert.deepEqual(await post(), { state: 'starting' });
        assert.deepEqual(await waitStatus((s) => s.state === 'ready'), { state: 'ready', url: addressB });
    });
});

describe('the helper never outlives the program', { skip: underWine && 'the test finds the helper by its process id' }, () => {
    for (const how of ['quit', 'SIGKILL']) {
        test(how, async () => {
            const p = await startProgram({ env: programEnv() });
            try {
                installHelper(p.data);
                script(p.data, { lines: readyLines() });
                await post(p);
                await waitStatus((s) => s.state === 'ready', { p });
                const pid = await helperPid(p.data);
                assert.ok(running(pid));
                if (how === 'quit') {
                    await p.fetch('/api/quit', { method: 'POST' });
                    assert.equal(await p.exited, 0);
                } else {
                    p.child.kill('SIGKILL');
                    await p.exited;
                }
                assert.ok(await gone(pid), `the helper runs on after ${how}`);
            } finally {
                await p.stop();
            }
        });
    }
});
