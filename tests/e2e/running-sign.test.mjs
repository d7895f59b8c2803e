// On Linux the program says where its dashboard is when a person started it from a terminal, and
// nothing when its output goes elsewhere (a pipe, a service manager).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';

import { binary, freePort, sleep, tempDir, underWine } from './lib/program.mjs';

const quote = (s) => `'${s.replaceAll("'", "'\\''")}'`;

/** Waits until `text()` matches `re`, or fails after `ms`. */
async function waitForText(text, re, ms) {
    const deadline = Date.now() + ms;
    while (!re.test(text())) {
        if (Date.now() > deadline) assert.fail(`no ${re} in ${JSON.stringify(text())}`);
        await sleep(50);
    }
}

test('started from a terminal, the program prints one line with the dashboard address', { skip: underWine && 'Linux only' }, async () => {
    const port = await freePort();
    const data = path.join(tempDir(), 'data');
    // script(1) gives the program a terminal of its own and copies what it writes there to us.
    const command = [binary, '--port', String(port), '--no-browser', '--data', data].map(quote).join(' ');
    const child = spawn('script', ['-qfec', command, '/dev/null'], {
        env: { ...process.env, QRV_NEWS_FEED: 'http://127.0.0.1:9/news.json' },
        stdio: ['pipe', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const exited = new Promise((resolve) => child.on('exit', resolve));
    try {
        await waitForText(() => out, /\n/, 15000);
        const lines = out.split(/\r?\n/).filter(Boolean);
        assert.equal(lines.length, 1, `expected one line: ${JSON.stringify(out)}`);
        assert.match(lines[0], new RegExp(`http://localhost:${port}/`));
    } finally {
        await fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST' }).catch(() => {});
        await exited;
    }
    assert.equal(out.split(/\r?\n/).filter(Boolean).length, 1, 'more output after the line');
});

test('with its output on a pipe, the program prints nothing', { skip: underWine && 'Linux only' }, async () => {
    const port = await freePort();
    const child = spawn(binary, ['--port', String(port), '--no-browser', '--data', path.join(tempDir(), 'data')], {
        env: { ...process.env, QRV_NEWS_FEED: 'http://127.0.0.1:9/news.json' },
        stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const exited = new Promise((resolve) => child.on('exit', resolve));
    try {
        for (let i = 0; ; i++) {
            const r = await fetch(`http://127.0.0.1:${port}/api/version`).catch(() => null);
            if (r?.ok) break;
            if (i > 200) assert.fail('the program did not answer');
            await sleep(50);
        }
    } finally {
        await fetch(`http://127.0.0.1:${port}/api/quit`, { method: 'POST' }).catch(() => {});
        await exited;
    }
    assert.equal(out, '');
});
