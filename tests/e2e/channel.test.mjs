// Black-box tests of the settings store and the live channel: defaults filled under saved settings,
// what a save accepts, the bytes of settings.json, the old single-overlay file, failed saves, the poll
// protocol, server-held keys and the event stream.
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { repoRoot, startProgram, tempDir, underWine } from './lib/program.mjs';

const kNotFound = '404 page not found\n';
const kNotObject = 'settings must be a JSON object\n';
const builtinDir = path.join(repoRoot, 'web', 'overlays');
const kBuiltins = readdirSync(builtinDir).filter((id) => existsSync(path.join(builtinDir, id, 'meta.json')));

/** JSON as the program writes it: object keys sorted at every level, compact, with <, > and & escaped. */
function goJson(v) {
    if (Array.isArray(v)) return `[${v.map(goJson).join(',')}]`;
    if (v !== null && typeof v === 'object') {
        return `{${Object.keys(v).sort().map((k) => `${goJson(k)}:${goJson(v[k])}`).join(',')}}`;
    }
    return JSON.stringify(v).replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

function defaultsOf(id) {
    return JSON.parse(readFileSync(path.join(builtinDir, id, 'meta.json'), 'utf8')).defaults;
}

/** A data folder whose settings.json holds `text` before the program starts. */
function seededData(text) {
    const data = path.join(tempDir(), 'data');
    mkdirSync(data, { recursive: true });
    writeFileSync(path.join(data, 'settings.json'), text);
    return data;
}

const settingsFile = (prog) => path.join(prog.data, 'settings.json');
const readSettingsFile = (prog) => readFileSync(settingsFile(prog), 'utf8');
const readLog = (prog) => readFileSync(path.join(prog.data, 'app.log'), 'utf8');

async function save(prog, id, body) {
    const res = await prog.fetch(`/api/overlays/${id}/settings`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: typeof body === 'string' ? body : JSON.stringify(body),
    });
    return { status: res.status, text: await res.text() };
}

async function settingsText(prog, id) {
    const res = await prog.fetch(`/api/overlays/${id}/settings`);
    const text = await res.text();
    assert.equal(res.status, 200, text);
    return text;
}

async function state(prog, id, v) {
    const res = await prog.fetch(`/api/overlays/${id}/state${v === undefined ? '' : `?v=${v}`}`);
    const text = await res.text();
    assert.equal(res.status, 200, text);
    assert.equal(res.headers.get('cache-control'), 'no-store');
    assert.ok(text.endsWith('}\n'), `one trailing newline: ${JSON.stringify(text.slice(-5))}`);
    return { text, body: JSON.parse(text) };
}

async function pressTest(prog, id) {
    const res = await prog.fetch(`/api/overlays/${id}/test`, { method: 'POST' });
    assert.equal(res.status, 204);
}

/** Opens the event stream of an overlay; next() resolves the next block that names an event. */
async function openEvents(prog, id) {
    const ac = new AbortController();
    const res = await prog.fetch(`/api/overlays/${id}/events`, { signal: ac.signal });
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    let buf = '';
    let pending = null;
    async function rawBlock(ms) {
        const deadline = Date.now() + ms;
        while (!buf.includes('\n\n')) {
            const left = deadline - Date.now();
            if (left <= 0) throw new Error(`no complete event block within ${ms} ms; have ${JSON.stringify(buf)}`);
            pending ??= reader.read();
            let timer;
            const r = await Promise.race([pending, new Promise((resolve) => (timer = setTimeout(() => resolve(null), left)))]);
            clearTimeout(timer);
            if (r === null) continue;
            pending = null;
            if (r.done) throw new Error(`stream ended; have ${JSON.stringify(buf)}`);
            buf += decoder.decode(r.value, { stream: true });
        }
        const end = buf.indexOf('\n\n') + 2;
        const block = buf.slice(0, end);
        buf = buf.slice(end);
        return block;
    }
    return {
        res,
        rawBlock,
        async next(ms = 3000) {
            for (;;) {
                const text = await rawBlock(ms);
                const fields = {};
                for (const line of text.split('\n')) {
                    const m = /^([a-z]+): (.*)$/.exec(line);
                    if (m) fields[m[1]] = m[1] in fields ? `${fields[m[1]]}\n${m[2]}` : m[2];
                }
                if (fields.event) return { text, ...fields };
            }
        },
        close() {
            ac.abort();
        },
    };
}

let app;
before(async () => {
    app = await startProgram();
});
after(async () => {
    await app?.stop();
});

describe('settings of a never-saved overlay', () => {
    for (const id of kBuiltins) {
        test(id, async () => {
            const res = await app.fetch(`/api/overlays/${id}/settings`);
            assert.equal(res.status, 200);
            assert.equal(res.headers.get('content-type'), 'application/json');
            assert.equal(res.headers.get('cache-control'), 'no-store');
            assert.equal(await res.text(), goJson(defaultsOf(id)));
        });
    }
});

describe('saved settings over the defaults', () => {
    const id = 'social-rotator';
    const d = defaultsOf(id);
    const rows = [
        {
            name: 'a nested object keeps the default keys it lacks',
            body: { colors: { accent: '#111111', glow: '#222222' } },
            want: { ...d, colors: { ...d.colors, accent: '#111111', glow: '#222222' } },
        },
        { name: 'an empty list replaces a default list', body: { socials: [] }, want: { ...d, socials: [] } },
        { name: 'null stays null', body: { label: null, colors: null }, want: { ...d, label: null, colors: null } },
        {
            name: 'keys the defaults lack survive',
            body: { extra: { b: [1, { z: null, a: '<b>' }], a: true } },
            want: { ...d, extra: { b: [1, { z: null, a: '<b>' }], a: true } },
        },
        {
            name: 'a later save replaces the earlier one',
            body: { interval: 9 },
            want: { ...d, interval: 9 },
        },
    ];
    for (const row of rows) {
        test(row.name, async () => {
            assert.deepEqual(await save(app, id, row.body), { status: 204, text: '' });
            assert.equal(await settingsText(app, id), goJson(row.want));
        });
    }
});

describe('what a save accepts', () => {
    const id = 'news-ticker';
    const rows = [
        { name: 'null', body: 'null' },
        { name: 'a list', body: '[]' },
        { name: 'a string', body: '"text"' },
        { name: 'a number', body: '12' },
        { name: 'cut-off JSON', body: '{' },
        { name: 'an empty body', body: '' },
    ];
    for (const row of rows) {
        test(`refused: ${row.name}`, async () => {
            assert.deepEqual(await save(app, id, { label: 'Known' }), { status: 204, text: '' });
            const before = { settings: await settingsText(app, id), file: readSettingsFile(app) };
            assert.deepEqual(await save(app, id, row.body), { status: 400, text: kNotObject });
            assert.equal(await settingsText(app, id), before.settings);
            assert.equal(readSettingsFile(app), before.file);
        });
    }

    const routes = [
        { method: 'GET', suffix: 'settings' },
        { method: 'POST', suffix: 'settings', body: '{}' },
        { method: 'GET', suffix: 'state' },
        { method: 'POST', suffix: 'test' },
        { method: 'GET', suffix: 'events' },
    ];
    for (const overlay of ['no-such-overlay', 'Bad_Id']) {
        for (const route of routes) {
            test(`404: ${route.method} ${route.suffix} of ${overlay}`, async () => {
                const res = await app.fetch(`/api/overlays/${overlay}/${route.suffix}`, { method: route.method, body: route.body });
                assert.equal(res.status, 404);
                assert.equal(await res.text(), kNotFound);
            });
        }
    }
});

describe('settings.json', () => {
    test('a damaged file starts an empty store and is replaced, byte for byte, at the next save', async () => {
        const prog = await startProgram({ data: seededData('{oops') });
        try {
            assert.equal(await settingsText(prog, 'news-ticker'), goJson(defaultsOf('news-ticker')));
            assert.equal(await settingsText(prog, 'cricket-bar'), goJson(defaultsOf('cricket-bar')));

            assert.equal((await save(prog, 'news-ticker', '{"b":1,"a":"<x>"}')).status, 204);
            assert.equal(readSettingsFile(prog),
                '{\n "overlays": {\n  "news-ticker": {\n   "b": 1,\n   "a": "\\u003cx\\u003e"\n  }\n },\n "version": 2\n}');
            assert.equal(existsSync(`${settingsFile(prog)}.tmp`), false);

            assert.equal((await save(prog, 'cricket-bar', { z: 1 })).status, 204);
            const file = JSON.parse(readSettingsFile(prog));
            assert.deepEqual(Object.keys(file.overlays), ['cricket-bar', 'news-ticker'], 'overlay ids sorted');
            assert.deepEqual(file.overlays['news-ticker'], { b: 1, a: '<x>' });
        } finally {
            await prog.stop();
        }
    });

    test('a version-1 file moves to the cricket-bar overlay at start', async () => {
        const prog = await startProgram({ data: seededData('{"headline":"Old","tickerSpeed":5}') });
        try {
            assert.deepEqual(JSON.parse(readSettingsFile(prog)), { overlays: { 'cricket-bar': { headline: 'Old', tickerSpeed: 5 } }, version: 2 });
            assert.match(readLog(prog), /moved v1 settings to the cricket-bar overlay/);
            assert.equal(await settingsText(prog, 'cricket-bar'), goJson({ ...defaultsOf('cricket-bar'), headline: 'Old', tickerSpeed: 5 }));
        } finally {
            await prog.stop();
        }
    });

    test('a file with overlays keeps only them, old top-level keys are dropped', async () => {
        const prog = await startProgram({ data: seededData('{"overlays":{"news-ticker":{"label":"Kept"}},"headline":"Old"}') });
        try {
            assert.equal(await settingsText(prog, 'cricket-bar'), goJson(defaultsOf('cricket-bar')));
            assert.equal(await settingsText(prog, 'news-ticker'), goJson({ ...defaultsOf('news-ticker'), label: 'Kept' }));
            assert.equal((await save(prog, 'social-rotator', { width: 400 })).status, 204);
            assert.deepEqual(JSON.parse(readSettingsFile(prog)), {
                overlays: { 'news-ticker': { label: 'Kept' }, 'social-rotator': { width: 400 } },
                version: 2,
            });
            assert.doesNotMatch(readLog(prog), /moved v1 settings/);
        } finally {
            await prog.stop();
        }
    });

    const failures = [
        {
            name: 'settings.json replaced by a folder',
            break: (data) => {
                rmSync(path.join(data, 'settings.json'), { force: true });
                mkdirSync(path.join(data, 'settings.json', 'inside'), { recursive: true });
                writeFileSync(path.join(data, 'settings.json', 'inside', 'file'), 'x');
            },
        },
        {
            name: 'a read-only data folder',
            skip: (process.getuid?.() === 0 && 'root ignores file modes') || (underWine && 'no POSIX file modes'),
            break: (data) => chmodSync(data, 0o555),
        },
    ];
    for (const row of failures) {
        test(`a save that can't be written: ${row.name}`, { skip: row.skip }, async () => {
            const prog = await startProgram();
            try {
                assert.equal((await save(prog, 'news-ticker', { label: 'First' })).status, 204);
                row.break(prog.data);
                // The fixed text, then why.
                const failed = await save(prog, 'news-ticker', { label: 'Second' });
                assert.equal(failed.status, 500);
                assert.match(failed.text, /^could not save settings: [^\n]+\.\n$/);
                assert.equal(await settingsText(prog, 'news-ticker'), goJson({ ...defaultsOf('news-ticker'), label: 'Second' }));
                assert.match(readLog(prog), /save failed: /);
            } finally {
                chmodSync(prog.data, 0o755);
                await prog.stop();
            }
        });
    }
});

describe('poll protocol', () => {
    const id = 'cricket-score';

    test('settings come with a version; the same version gets only t and v', async () => {
        const first = await state(app, id);
        assert.deepEqual(Object.keys(first.body).sort(), ['settings', 't', 'v']);
        assert.match(first.body.v, /^\d+$/);
        assert.equal(first.body.t, '');
        const settings = await settingsText(app, id);
        assert.equal(first.text, `{"settings":${settings},"t":"","v":"${first.body.v}"}\n`);

        const same = await state(app, id, first.body.v);
        assert.equal(same.text, `{"t":"","v":"${first.body.v}"}\n`);
    });

    test('a save changes the version and sends the settings again', async () => {
        const before = await state(app, id);
        assert.equal((await save(app, id, { title: 'Final' })).status, 204);
        const after = await state(app, id, before.body.v);
        assert.match(after.body.v, /^\d+$/);
        assert.notEqual(after.body.v, before.body.v);
        assert.equal(after.text, `{"settings":${await settingsText(app, id)},"t":"${after.body.t}","v":"${after.body.v}"}\n`);
        assert.equal(after.body.settings.title, 'Final');
        assert.equal((await state(app, id, after.body.v)).body.settings, undefined);
    });

    test('a test press changes t each time', async () => {
        const { v, t } = (await state(app, id)).body;
        await pressTest(app, id);
        const one = await state(app, id, v);
        assert.match(one.body.t, /^\d+$/);
        assert.notEqual(one.body.t, t);
        assert.equal(one.text, `{"t":"${one.body.t}","v":"${v}"}\n`, 'a test press is not a settings change');
        await pressTest(app, id);
        const two = await state(app, id, v);
        assert.match(two.body.t, /^\d+$/);
        assert.notEqual(two.body.t, one.body.t);
    });
});

describe('server-held keys', () => {
    test('stored values win over the form; a restart gives a new version', async () => {
        const data = seededData('{"overlays":{"follower-goal":{"current":57,"lastFollower":"sam"}},"version":2}');
        let prog = await startProgram({ data });
        let v;
        try {
            assert.equal((await save(prog, 'follower-goal', { current: 0, lastFollower: 'x', title: 'Road to 100' })).status, 204);
            const s = JSON.parse(await settingsText(prog, 'follower-goal'));
            assert.equal(s.current, 57);
            assert.equal(s.lastFollower, 'sam');
            assert.equal(s.title, 'Road to 100');
            assert.deepEqual(JSON.parse(readSettingsFile(prog)).overlays['follower-goal'], { current: 57, lastFollower: 'sam', title: 'Road to 100' });
            v = (await state(prog, 'follower-goal')).body.v;
        } finally {
            await prog.stop();
        }
        prog = await startProgram({ data });
        try {
            const again = await state(prog, 'follower-goal', v);
            assert.notEqual(again.body.v, v, 'a restart must not reuse the version an overlay already holds');
            assert.equal(again.body.settings?.current, 57);
        } finally {
            await prog.stop();
        }
    });

    test('with nothing stored the form value is stored, and then held', async () => {
        assert.equal((await save(app, 'follower-goal', { current: 0, lastFollower: 'x' })).status, 204);
        assert.deepEqual(JSON.parse(readSettingsFile(app)).overlays['follower-goal'], { current: 0, lastFollower: 'x' });
        assert.equal((await save(app, 'follower-goal', { current: 9, lastFollower: 'y', goal: 500 })).status, 204);
        const s = JSON.parse(await settingsText(app, 'follower-goal'));
        assert.deepEqual([s.current, s.lastFollower, s.goal], [0, 'x', 500]);
    });
});

describe('event stream', () => {
    const id = 'lower-third-2';

    test('settings at once, then on every save, and test presses', async () => {
        const events = await openEvents(app, id);
        try {
            assert.equal(events.res.status, 200);
            assert.equal(events.res.headers.get('content-type'), 'text/event-stream');
            assert.equal(events.res.headers.get('cache-control'), 'no-store');
            assert.equal(events.res.headers.get('x-accel-buffering'), 'no');
            const first = await events.rawBlock(2000);
            assert.equal(first, `retry: 2000\nevent: settings\ndata: ${await settingsText(app, id)}\n\n`);

            assert.equal((await save(app, id, { headline: 'Live <now>' })).status, 204);
            const saved = await events.next();
            assert.equal(saved.event, 'settings');
            assert.equal(saved.data, await settingsText(app, id));
            assert.equal(JSON.parse(saved.data).headline, 'Live <now>');

            const pressed = Date.now();
            await pressTest(app, id);
            const t = await events.next();
            assert.equal(t.event, 'test');
            assert.match(t.data, /^\{"at":\d+\}$/);
            const at = JSON.parse(t.data).at;
            assert.ok(Math.abs(at - pressed) < 2000, `at ${at} is ${at - pressed} ms from the press`);
        } finally {
            events.close();
        }
    });

    test('a closed stream can be opened again', async () => {
        for (let i = 0; i < 3; i++) {
            const events = await openEvents(app, id);
            try {
                assert.equal((await events.next()).event, 'settings');
                assert.equal((await save(app, id, { round: i })).status, 204);
                const s = await events.next();
                assert.equal(s.event, 'settings');
                assert.equal(JSON.parse(s.data).round, i);
            } finally {
                events.close();
            }
        }
    });

    /** Saves rounds 0..count-1, pressing Test after each round r with r % testEvery === 1; gives the events to expect. */
    async function saveRounds(count, testEvery) {
        const expected = [];
        for (let i = 0; i < count; i++) {
            assert.equal((await save(app, id, { round: i })).status, 204);
            expected.push(`settings ${i}`);
            if (i % testEvery === 1) {
                await pressTest(app, id);
                expected.push('test');
            }
        }
        return expected;
    }

    /** The next count events of a stream, named as saveRounds names them. */
    async function eventNames(stream, count) {
        const got = [];
        while (got.length < count) {
            const e = await stream.next();
            got.push(e.event === 'settings' ? `settings ${JSON.parse(e.data).round}` : e.event);
        }
        return got;
    }

    /** Makes count saves at once; gives the settings text stored after them all. */
    async function racingSaves(count) {
        const results = await Promise.all(Array.from({ length: count }, (_, i) => save(app, id, { race: i })));
        for (const r of results) assert.equal(r.status, 204);
        return settingsText(app, id);
    }

    /** The data of the last of a stream's next count events. */
    async function lastData(stream, count) {
        let last = null;
        for (let seen = 0; seen < count; seen++) last = (await stream.next()).data;
        return last;
    }

    test('many subscribers each get every event, in order', async () => {
        const streams = await Promise.all(Array.from({ length: 60 }, () => openEvents(app, id)));
        try {
            for (const s of streams) assert.equal((await s.next()).event, 'settings');
            const expected = await saveRounds(20, 4);
            for (const s of streams) assert.deepEqual(await eventNames(s, expected.length), expected);
        } finally {
            for (const s of streams) s.close();
        }
    });

    test('after racing saves every subscriber ends on the settings stored last', async () => {
        const streams = await Promise.all(Array.from({ length: 20 }, () => openEvents(app, id)));
        try {
            for (const s of streams) await s.next();
            const stored = await racingSaves(16);
            for (const s of streams) assert.equal(await lastData(s, 16), stored);
        } finally {
            for (const s of streams) s.close();
        }
    });

    // 60 subscribers are shared between the saving thread and the fan-out threads; 200 are past
    // what the saving thread takes part in. Saves racing each other must still reach everyone in
    // one order.
    for (const [n, how] of [
        [60, 'shared with the saving thread'],
        [200, 'too large for the saving thread'],
    ]) {
        test(`a fan-out ${how} keeps every subscriber in order`, async () => {
            const streams = await Promise.all(Array.from({ length: n }, () => openEvents(app, id)));
            try {
                for (const s of streams) await s.next();
                const expected = await saveRounds(10, 2);
                const stored = await racingSaves(16);
                for (const s of streams) {
                    assert.deepEqual(await eventNames(s, expected.length), expected);
                    assert.equal(await lastData(s, 16), stored);
                }
            } finally {
                for (const s of streams) s.close();
            }
        });
    }

    test('a subscriber that stops reading does not hold up saves', async () => {
        // Large settings so the stalled connection's buffers fill within a few saves.
        const filler = 'x'.repeat(512 * 1024);
        const sock = net.connect({ host: '127.0.0.1', port: app.port });
        await new Promise((resolve) => sock.once('connect', resolve));
        sock.on('error', () => {});
        sock.write(`GET /api/overlays/${id}/events HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\n\r\n`);
        // Never attach a reader: the socket stops taking bytes once its small buffer is full.
        // A second subscriber keeps reading throughout and must see every save through to the last.
        const live = await openEvents(app, id);
        try {
            await live.next();
            const sawLast = (async () => {
                for (let round; round !== 19;) {
                    const e = await live.next(10000);
                    if (e.event === 'settings') round = JSON.parse(e.data).round;
                }
            })();
            sawLast.catch(() => {}); // awaited below; a failed save must not leave it unhandled
            for (let i = 0; i < 20; i++) {
                const started = Date.now();
                const res = await save(app, id, { filler, round: i });
                const ms = Date.now() - started;
                assert.equal(res.status, 204, `save ${i}`);
                assert.ok(ms < 1000, `save ${i} took ${ms} ms`);
            }
            await sawLast;
        } finally {
            live.close();
            sock.destroy();
        }
        assert.equal((await save(app, id, { after: true })).status, 204);
    });
});
