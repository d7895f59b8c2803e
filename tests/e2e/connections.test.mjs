// Black-box tests of the connection API: the view, every member rule of the connection action,
// bad bodies, connections.json (layout, owner-only mode, damaged file), start at launch and quit.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startProgram, tempDir, underWine } from './lib/program.mjs';

const bullets = '\u2022\u2022\u2022\u2022';
/** Endpoints of the remote services on a closed local port: nothing here reaches the internet. */
const closedServices = Object.fromEntries(
    ['QRV_EULER_WS', 'QRV_TWITCH_WS', 'QRV_KICK_WS'].map((k) => [k, 'ws://127.0.0.1:9/'])
        .concat(['QRV_TWITCH_API', 'QRV_TWITCH_ID', 'QRV_KICK_API'].map((k) => [k, 'http://127.0.0.1:9'])),
);
/** What each source says when Connect finds its settings missing (or, for Kick, its lookup failing). */
const missing = {
    tiktok: 'Add your TikTok username and Euler Stream API key.',
    twitch: 'Connect your Twitch account first.',
    kick: 'Add your Kick channel name.',
};

const defaultFile = {
    tiktok: { enabled: false, user: '', apiKey: '' },
    twitch: { enabled: false, clientId: '', token: '', userId: '', login: '', useTotal: false },
    kick: { enabled: false, channel: '', channelId: 0, useTotal: false },
    dedupe: true,
};

/** The file as the program writes it: members in their order, one space per level. */
const fileText = (cfg) => JSON.stringify(cfg, null, 1);

function seededData(cfgText) {
    const data = path.join(tempDir(), 'data');
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, 'connections.json'), cfgText);
    return data;
}

const connFile = (prog) => path.join(prog.data, 'connections.json');
const readConnFile = (prog) => JSON.parse(readFileSync(connFile(prog), 'utf8'));

async function view(prog) {
    const res = await prog.fetch('/api/connections');
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'application/json');
    assert.equal(res.headers.get('cache-control'), 'no-store');
    return res.json();
}

async function action(prog, platform, body) {
    const res = await prog.fetch(`/api/connections/${platform}`, {
        method: 'POST',
        body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    return { status: res.status, text: await res.text() };
}

/**
 * Posts a body only after the server asks for it ("Expect: 100-continue"), so that a refusal sent
 * before the body is read can't be lost to a reset of a connection still full of unread bytes.
 */
function postAfterContinue(prog, urlPath, body) {
    return new Promise((resolve, reject) => {
        const req = http.request({
            host: '127.0.0.1',
            port: prog.port,
            method: 'POST',
            path: urlPath,
            headers: { 'Content-Length': Buffer.byteLength(body), Expect: '100-continue' },
        });
        req.on('continue', () => req.end(body));
        req.on('response', (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => {
                resolve({ status: res.statusCode, text });
                req.destroy();
            });
        });
        req.on('error', reject);
        req.flushHeaders();
    });
}

async function waitForState(prog, platform, want) {
    const deadline = Date.now() + 5000;
    for (;;) {
        const s = (await view(prog)).status[platform];
        if (s.state === want.state && s.message === want.message) return;
        if (Date.now() > deadline) assert.fail(`${platform} stayed ${JSON.stringify(s)}`);
        await new Promise((r) => setTimeout(r, 20));
    }
}

describe('connection API', () => {
    let prog;
    before(async () => {
        // A signed-in Twitch account, so that changing the client id has a token to clear.
        const seeded = { ...defaultFile, twitch: { ...defaultFile.twitch, clientId: 'cid-1', token: 'tok-SECRET', userId: 'uid-SECRET', login: 'caster' } };
        prog = await startProgram({ data: seededData(fileText(seeded)), env: closedServices });
    });
    after(async () => {
        await prog?.stop();
    });

    test('the view of saved settings', async () => {
        assert.deepEqual(await view(prog), {
            dedupe: true,
            kick: { channel: '', channelId: 0, enabled: false, useTotal: false },
            status: {
                kick: { state: 'off', message: '', follows: 0 },
                tiktok: { state: 'off', message: '', follows: 0 },
                twitch: { state: 'off', message: '', follows: 0 },
            },
            tiktok: { apiKey: '', enabled: false, hasKey: false, user: '' },
            twitch: { clientId: 'cid-1', enabled: false, login: 'caster', signedIn: true, useTotal: false },
        });
    });

    test('member rules', async () => {
        // Each row runs on the state the rows before it left; `view` and `file` list what must hold.
        const rows = [
            { name: 'TikTok user trimmed, one @ removed', p: 'tiktok', body: { user: '  @@bob ' }, view: { 'tiktok.user': '@bob' } },
            { name: 'TikTok user of another type ignored', p: 'tiktok', body: { user: 7 }, view: { 'tiktok.user': '@bob' } },
            {
                name: 'TikTok key stored, shown masked',
                p: 'tiktok',
                body: { user: '@bob', apiKey: ' key-12345678 ' },
                view: { 'tiktok.user': 'bob', 'tiktok.apiKey': `${bullets}5678`, 'tiktok.hasKey': true },
                file: { 'tiktok.apiKey': 'key-12345678' },
            },
            { name: 'empty key box keeps the key', p: 'tiktok', body: { apiKey: '' }, file: { 'tiktok.apiKey': 'key-12345678' } },
            { name: 'the masked value keeps the key', p: 'tiktok', body: { apiKey: `${bullets}5678` }, file: { 'tiktok.apiKey': 'key-12345678' } },
            {
                name: 'a short key shows the mask alone',
                p: 'tiktok',
                body: { apiKey: 'abc' },
                view: { 'tiktok.apiKey': bullets },
                file: { 'tiktok.apiKey': 'abc' },
            },
            { name: 'an empty user clears the name', p: 'tiktok', body: { user: '' }, view: { 'tiktok.user': '' } },
            { name: 'Twitch useTotal', p: 'twitch', body: { useTotal: true }, view: { 'twitch.useTotal': true, 'twitch.signedIn': true } },
            { name: 'same client id keeps the token', p: 'twitch', body: { clientId: ' cid-1 ' }, view: { 'twitch.signedIn': true } },
            {
                name: 'another client id clears the token',
                p: 'twitch',
                body: { clientId: 'cid-2' },
                view: { 'twitch.clientId': 'cid-2', 'twitch.signedIn': false, 'twitch.login': 'caster' },
                file: { 'twitch.token': '', 'twitch.userId': 'uid-SECRET' },
            },
            {
                name: 'sign-out clears the account',
                p: 'twitch',
                body: { action: ' signout ' },
                view: { 'twitch.login': '', 'twitch.enabled': false },
                file: { 'twitch.userId': '', 'twitch.login': '' },
            },
            {
                name: 'Kick channel page address',
                p: 'kick',
                body: { channel: ' https://kick.com/@Streamer ', channelId: '668' },
                view: { 'kick.channel': 'Streamer', 'kick.channelId': 668 },
            },
            { name: 'letter case only keeps the id', p: 'kick', body: { channel: 'streamer' }, view: { 'kick.channel': 'streamer', 'kick.channelId': 668 } },
            { name: 'another channel resets the id', p: 'kick', body: { channel: 'www.kick.com/other' }, view: { 'kick.channel': 'other', 'kick.channelId': 0 } },
            { name: '15 digits are an id', p: 'kick', body: { channelId: ' 123456789012345 ' }, view: { 'kick.channelId': 123456789012345 } },
            { name: '16 digits are not, and the id stays', p: 'kick', body: { channelId: '1234567890123456' }, view: { 'kick.channelId': 123456789012345 } },
            {
                name: 'a pasted lookup reply',
                p: 'kick',
                body: { channelId: '{"id": 4321, "slug": "other", "followers_count": 9}' },
                view: { 'kick.channelId': 4321 },
            },
            { name: 'a pasted reply without an id keeps the id', p: 'kick', body: { channelId: '{"slug":"other"}' }, view: { 'kick.channelId': 4321 } },
            { name: 'other text keeps the id', p: 'kick', body: { channelId: 'not an id' }, view: { 'kick.channelId': 4321 } },
            { name: 'channel id of another type ignored', p: 'kick', body: { channelId: 99 }, view: { 'kick.channelId': 4321 } },
            { name: 'an empty id resets it', p: 'kick', body: { channelId: '', useTotal: true }, view: { 'kick.channelId': 0, 'kick.useTotal': true } },
            {
                name: 'options: dedupe off, a connect starts nothing',
                p: 'options',
                body: { dedupe: false, action: 'connect' },
                view: { dedupe: false, 'status.tiktok.state': 'off', 'status.twitch.state': 'off', 'status.kick.state': 'off' },
                file: { dedupe: false, 'tiktok.enabled': false },
            },
            { name: 'options: dedupe on', p: 'options', body: { dedupe: true }, view: { dedupe: true } },
        ];
        const pick = (obj, dotted) => dotted.split('.').reduce((o, k) => o?.[k], obj);
        for (const row of rows) {
            const r = await action(prog, row.p, row.body);
            assert.equal(r.status, 200, `${row.name}: ${r.text}`);
            const v = JSON.parse(r.text);
            assert.deepEqual(v, await view(prog), `${row.name}: the reply is the view`);
            for (const [key, want] of Object.entries(row.view ?? {})) assert.deepEqual(pick(v, key), want, `${row.name}: ${key}`);
            const file = readConnFile(prog);
            for (const [key, want] of Object.entries(row.file ?? {})) assert.deepEqual(pick(file, key), want, `${row.name}: file ${key}`);
            for (const secret of ['tok-SECRET', 'uid-SECRET', 'key-12345678']) assert.ok(!r.text.includes(secret), `${row.name}: ${secret} left the server`);
        }
    });

    test('bad requests change nothing', async () => {
        const rows = [
            { name: 'not JSON', p: 'tiktok', body: 'user=bob', status: 400, text: 'bad request\n' },
            { name: 'a list', p: 'tiktok', body: '[]', status: 400, text: 'bad request\n' },
            { name: 'null', p: 'kick', body: 'null', status: 400, text: 'bad request\n' },
            { name: 'cut short', p: 'kick', body: '{"channel":', status: 400, text: 'bad request\n' },
            { name: 'over 1 MiB', p: 'tiktok', body: JSON.stringify({ user: 'x'.repeat(1024 * 1024) }), status: 400, text: 'bad request\n', expect: true },
            { name: 'unknown platform', p: 'youtube', body: '{"action":"connect"}', status: 404, text: '404 page not found\n' },
        ];
        for (const row of rows) {
            const before = { view: await view(prog), file: readFileSync(connFile(prog), 'utf8') };
            const r = row.expect ? await postAfterContinue(prog, `/api/connections/${row.p}`, row.body) : await action(prog, row.p, row.body);
            assert.deepEqual(r, { status: row.status, text: row.text }, row.name);
            assert.deepEqual(await view(prog), before.view, row.name);
            assert.equal(readFileSync(connFile(prog), 'utf8'), before.file, row.name);
        }
        const exact = await action(prog, 'tiktok', JSON.stringify({ user: 'y'.repeat(1024 * 1024 - 20) }).padEnd(1024 * 1024, ' '));
        assert.equal(exact.status, 200, 'a body of exactly 1 MiB is read');
        await action(prog, 'tiktok', { user: '' });
    });

    test('connect and disconnect', async () => {
        await action(prog, 'kick', { channel: '' });
        for (const p of ['tiktok', 'twitch', 'kick']) {
            const r = await action(prog, p, { action: 'connect' });
            assert.equal(r.status, 200);
            assert.equal(JSON.parse(r.text)[p].enabled, true);
            assert.equal(readConnFile(prog)[p].enabled, true);
            await waitForState(prog, p, { state: 'error', message: missing[p] });
            const d = JSON.parse((await action(prog, p, { action: 'disconnect' })).text);
            assert.equal(d[p].enabled, false);
            assert.deepEqual(d.status[p], { state: 'off', message: '', follows: d.status[p].follows });
            assert.equal(readConnFile(prog)[p].enabled, false);
        }
    });

    test('connections.json layout and mode', async () => {
        await action(prog, 'kick', { channel: 'Layout<&>' });
        const text = readFileSync(connFile(prog), 'utf8');
        const cfg = JSON.parse(text);
        assert.deepEqual(Object.keys(cfg), ['tiktok', 'twitch', 'kick', 'dedupe']);
        assert.deepEqual(Object.keys(cfg.twitch), Object.keys(defaultFile.twitch));
        assert.equal(text, fileText(cfg).replace(/[<>&]/g, (c) => `\\u00${c.charCodeAt(0).toString(16)}`));
        // Windows keeps no POSIX modes; there the file has the ACLs it was created with.
        if (!underWine) assert.equal(statSync(connFile(prog)).mode & 0o777, 0o600);
    });

    test('secrets stay out of the log', async () => {
        const log = readFileSync(path.join(prog.data, 'app.log'), 'utf8');
        for (const secret of ['tok-SECRET', 'uid-SECRET', 'key-12345678']) assert.ok(!log.includes(secret), secret);
    });
});

describe('connections.json at start', () => {
    test('a damaged file gives the defaults and is replaced whole at the next save', async () => {
        const prog = await startProgram({ data: seededData('{"tiktok": {"enabled": tru') });
        try {
            const v = await view(prog);
            assert.equal(v.dedupe, true);
            assert.equal(v.tiktok.enabled, false);
            assert.equal((await action(prog, 'options', { dedupe: true })).status, 200);
            assert.equal(readFileSync(connFile(prog), 'utf8'), fileText(defaultFile));
            if (!underWine) assert.equal(statSync(connFile(prog)).mode & 0o777, 0o600);
        } finally {
            await prog.stop();
        }
    });

    test('enabled platforms start at launch; Twitch only when signed in; quit stops them', async () => {
        const cfg = {
            ...defaultFile,
            tiktok: { ...defaultFile.tiktok, enabled: true },
            twitch: { ...defaultFile.twitch, enabled: true },
            kick: { ...defaultFile.kick, enabled: true },
        };
        const prog = await startProgram({ data: seededData(fileText(cfg)), env: closedServices });
        try {
            await waitForState(prog, 'tiktok', { state: 'error', message: missing.tiktok });
            await waitForState(prog, 'kick', { state: 'error', message: missing.kick });
            assert.equal((await view(prog)).status.twitch.state, 'off');
        } finally {
            await prog.stop();
        }
        assert.equal(prog.child.exitCode, 0);
    });
});
