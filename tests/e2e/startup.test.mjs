// Start-up, single instance, data folder, log and quit, against the real program.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { describe, test } from 'node:test';

import { freePort, runToExit, sleep, startProgram, tempDir, underWine } from './lib/program.mjs';

const logLine = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

function readLog(data) {
    return readFileSync(path.join(data, 'app.log'), 'utf8');
}

/** A stand-in for the desktop opener that records its arguments, one call per line. */
function fakeOpener() {
    const dir = tempDir('opener-');
    const record = path.join(dir, 'calls.txt');
    const script = path.join(dir, 'opener.sh');
    writeFileSync(script, `#!/bin/sh\necho "$@" >> '${record}'\n`);
    chmodSync(script, 0o755);
    return {
        env: { TOLVANE_OPENER: script },
        calls: () => (existsSync(record) ? readFileSync(record, 'utf8').trim().split('\n') : []),
    };
}

/** An HTTP server on 127.0.0.1:port that answers /api/ping with `pingBody` and closes on quit. */
async function fakeCopy(port, pingBody) {
    const seen = [];
    const server = http.createServer((req, res) => {
        seen.push(`${req.method} ${req.url}`);
        if (req.url === '/api/ping') return res.end(pingBody);
        if (req.url === '/api/quit' && req.method === 'POST') {
            res.writeHead(204).end();
            server.close();
            server.closeAllConnections();
            return;
        }
        res.writeHead(404).end();
    });
    await new Promise((r) => server.listen(port, '127.0.0.1', r));
    return { server, seen, close: () => new Promise((r) => server.close(r)) };
}

// Generous: a loaded machine can take seconds to start a detached child.
async function waitFor(check, ms = 15000) {
    const deadline = Date.now() + ms;
    while (Date.now() < deadline) {
        if (await check()) return true;
        await sleep(50);
    }
    return false;
}

describe('command line', () => {
    const cases = [
        { name: '-h prints usage', args: ['-h'], code: 0 },
        { name: 'unknown option', args: ['--colour', 'red'], code: 2, err: 'flag provided but not defined: -colour' },
        { name: 'malformed port', args: ['-port', 'abc'], code: 2, err: 'invalid value "abc" for flag -port' },
        { name: 'missing value', args: ['--data'], code: 2, err: 'flag needs an argument: -data' },
    ];
    for (const c of cases) {
        test(c.name, async () => {
            const r = await runToExit(c.args);
            assert.equal(r.code, c.code);
            assert.match(r.stderr, /Usage of tolvane-studio:/);
            assert.match(r.stderr, /port for the dashboard and overlays \(default 3000\)/);
            if (c.err) assert.ok(r.stderr.includes(c.err), r.stderr);
        });
    }
});

describe('a running program', () => {
    test('logs where it serves, answers on IPv6 loopback and the public port, and quits on POST only', async () => {
        const p = await startProgram();
        try {
            const log = readLog(p.data);
            const lines = log.trim().split('\n');
            for (const l of lines) assert.match(l, logLine);
            assert.ok(log.includes(`serving http://localhost:${p.port}/ (data in ${p.data})`), log);
            assert.ok(existsSync(path.join(p.data, 'overlays')));
            assert.ok(existsSync(path.join(p.data, 'library')));

            const v6 = await fetch(`http://[::1]:${p.port}/api/version`).catch(() => null);
            if (v6) assert.equal(await v6.text(), '4.8');

            const pub = `http://127.0.0.1:${p.port + 100}`;
            const root = await fetch(`${pub}/`, { redirect: 'manual' });
            assert.equal(root.status, 302);
            assert.equal(root.headers.get('location'), '/overlay/cricket-bar/');
            for (const [method, url] of [['GET', '/api/ping'], ['GET', '/'.concat('index.html')], ['POST', '/overlay/x/'],
                ['GET', '/api/overlays'], ['GET', '/api/overlays/Cricket-Bar/state'], ['POST', '/api/quit']]) {
                const r = await fetch(pub + url, { method, redirect: 'manual' });
                assert.equal(r.status, 404, `${method} ${url}`);
                assert.equal(await r.text(), '404 page not found\n');
            }
            assert.equal((await fetch(`${pub}/fonts/barlow.css`, { method: 'HEAD' })).status, 200);

            const get = await p.fetch('/api/quit');
            assert.equal(get.status, 405);
            assert.equal(await get.text(), 'method not allowed\n');
            assert.equal(await (await p.fetch('/api/ping')).text(), 'marlowcast 4.8');

            const quit = await p.fetch('/api/quit', { method: 'POST' });
            assert.equal(quit.status, 204);
            assert.equal(await p.exited, 0);
        } finally {
            await p.stop();
        }
    });

    test('a restart truncates app.log to the current run', async () => {
        const first = await startProgram();
        await first.stop();
        const before = readLog(first.data);
        const second = await startProgram({ data: first.data });
        await second.stop();
        const after = readLog(first.data);
        assert.equal(after.trim().split('\n').length, before.trim().split('\n').length);
    });

    test('an unwritable data folder still serves', async () => {
        const dir = tempDir();
        const file = path.join(dir, 'not-a-folder');
        writeFileSync(file, 'x');
        const p = await startProgram({ data: path.join(file, 'data') });
        try {
            assert.equal(await (await p.fetch('/api/version')).text(), '4.8');
            await sleep(100);
            assert.match(p.stderr, /serving http:\/\/localhost:/);
        } finally {
            await p.stop();
        }
    });
});

describe('single instance', () => {
    test('a second start of the same version with -no-browser leaves the first alone', async () => {
        const p = await startProgram();
        try {
            // The first copy may answer pings a moment before its "serving" line is written.
            assert.ok(await waitFor(() => readLog(p.data).includes('serving ')));
            const logBefore = readLog(p.data);
            const r = await runToExit(['--port', String(p.port), '--no-browser', '--data', tempDir()]);
            assert.equal(r.code, 0);
            assert.equal(readLog(p.data), logBefore);
            assert.equal((await p.fetch('/api/ping')).status, 200);
        } finally {
            await p.stop();
        }
    });

    test('a second start of the same version opens the dashboard and ends', { skip: underWine && 'needs a POSIX opener' }, async () => {
        const p = await startProgram();
        const opener = fakeOpener();
        try {
            const r = await runToExit(['--port', String(p.port)], { env: opener.env });
            assert.equal(r.code, 0);
            assert.ok(await waitFor(() => opener.calls().length > 0));
            assert.ok(opener.calls()[0].endsWith(`http://localhost:${p.port}/`), opener.calls()[0]);
            assert.equal((await p.fetch('/api/ping')).status, 200);
        } finally {
            await p.stop();
        }
    });

    const handOvers = [
        { name: 'an older copy', ping: 'marlowcast 4.7', version: '4.7' },
        { name: 'a copy without a version word', ping: 'marlowcast', version: '1.0' },
        { name: 'a newer copy', ping: 'marlowcast 9.1', version: '9.1' },
    ];
    for (const h of handOvers) {
        test(`${h.name} is asked to quit and the port is taken over`, async () => {
            const port = await freePort();
            const fake = await fakeCopy(port, h.ping);
            const p = await startProgram({ port });
            try {
                assert.ok(fake.seen.includes('GET /api/ping'));
                assert.equal(fake.seen.at(-1), 'POST /api/quit');
                assert.equal(p.port, port);
                const log = readLog(p.data);
                assert.ok(log.includes(`closed older running version ${h.version}\n`), log);
                assert.ok(log.indexOf('closed older') < log.indexOf('serving'));
            } finally {
                await p.stop();
            }
        });
    }

    test('another program on the port moves the dashboard and the public server one port on', async () => {
        const port = await freePort();
        const other = http.createServer((req, res) => res.end('hello from someone else'));
        await new Promise((r) => other.listen(port, '127.0.0.1', r));
        const p = await startProgram({ port, waitForPing: false });
        p.port = port + 1;
        try {
            assert.ok(await waitFor(async () => (await fetch(`http://127.0.0.1:${port + 1}/api/ping`).catch(() => null))?.ok));
            const log = readLog(p.data);
            assert.ok(log.includes(`port ${port} busy: `), log);
            assert.ok(log.includes(`serving http://localhost:${port + 1}/`), log);
            const pub = await fetch(`http://127.0.0.1:${port + 101}/`, { redirect: 'manual' });
            assert.equal(pub.status, 302);
        } finally {
            await p.stop();
            other.close();
        }
    });

    test('with the port and the next 20 taken the program ends with status 1', async () => {
        const port = await freePort();
        const held = [];
        for (let i = 0; i <= 20; i++) {
            const s = net.createServer();
            await new Promise((resolve, reject) => s.once('error', reject).listen(port + i, '127.0.0.1', resolve)).catch(() => {});
            held.push(s);
        }
        try {
            const data = path.join(tempDir(), 'data');
            const r = await runToExit(['--port', String(port), '--no-browser', '--data', data]);
            assert.equal(r.code, 1);
            const log = readLog(data);
            assert.ok(log.trim().endsWith('no free port found'), log);
            assert.equal(log.match(/busy: /g).length, 21);
        } finally {
            held.forEach((s) => s.close());
        }
    });
});

describe('data folder', () => {
    test('the newest legacy folder moves into the config folder once', { skip: underWine && 'uses the XDG config folder' }, async () => {
        const config = tempDir('config-');
        mkdirSync(path.join(config, 'QuillfenContentStudio'));
        writeFileSync(path.join(config, 'QuillfenContentStudio', 'settings.json'), '{}');
        mkdirSync(path.join(config, 'Marlowcast'));
        const p = await startProgram({ data: null, env: { XDG_CONFIG_HOME: config } });
        try {
            const data = path.join(config, 'TolvaneStudio');
            assert.ok(existsSync(path.join(data, 'settings.json')));
            assert.ok(!existsSync(path.join(config, 'QuillfenContentStudio')));
            assert.ok(existsSync(path.join(config, 'Marlowcast')));
            const log = readLog(data);
            assert.ok(log.includes(`moved data from ${path.join(config, 'QuillfenContentStudio')}\n`), log);
        } finally {
            await p.stop();
        }
    });

    test('with -data given nothing is migrated', { skip: underWine && 'uses the XDG config folder' }, async () => {
        const config = tempDir('config-');
        mkdirSync(path.join(config, 'Marlowcast'));
        const p = await startProgram({ env: { XDG_CONFIG_HOME: config } });
        try {
            assert.ok(existsSync(path.join(config, 'Marlowcast')));
            assert.ok(!existsSync(path.join(config, 'TolvaneStudio')));
        } finally {
            await p.stop();
        }
    });
});

describe('browser', { skip: underWine && 'needs a POSIX opener' }, () => {
    test('the dashboard opens in the default browser after start', async () => {
        const opener = fakeOpener();
        const p = await startProgram({ noBrowser: false, env: opener.env });
        try {
            assert.ok(await waitFor(() => opener.calls().length > 0));
            assert.deepEqual(opener.calls(), [`http://localhost:${p.port}/`]);
        } finally {
            await p.stop();
        }
    });
});
