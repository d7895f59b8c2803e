// Black-box tests of the overlay catalogue: the overlay list (built-ins, user overlays, shadowing, damaged
// folders, edits on disk), serving overlay files with the per-file fall-back to the built-ins, and removal.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, afterEach, before, describe, test } from 'node:test';

import { repoRoot, sleep, startProgram } from './lib/program.mjs';
import { rawExchange } from './lib/raw.mjs';

const kNotFound = '404 page not found\n';
const kBuiltinOnly = "Built-in overlays can't be removed\n";
const builtinDir = path.join(repoRoot, 'web', 'overlays');

// The built-in overlays in list order.
const kBuiltins = ['follower-goal', 'cricket-bar', 'nets-video', 'lower-third-1', 'lower-third-2', 'lower-third-3',
    'nets-video-portrait', 'social-rotator', 'phone-spin', 'news-ticker', 'sponsor-ticker', 'cricket-score', 'field-positions'];

/** JSON as the program writes it: object keys sorted at every level, compact, with <, > and & escaped. */
function goJson(v) {
    if (Array.isArray(v)) return `[${v.map(goJson).join(',')}]`;
    if (v !== null && typeof v === 'object') {
        return `{${Object.keys(v).sort().map((k) => `${goJson(k)}:${goJson(v[k])}`).join(',')}}`;
    }
    return JSON.stringify(v).replace(/[<>&\u2028\u2029]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

function builtinMeta(id) {
    return JSON.parse(readFileSync(path.join(builtinDir, id, 'meta.json'), 'utf8'));
}

function builtinEntry(id) {
    return { ...builtinMeta(id), id, builtin: true, userInstalled: false };
}

function userEntry(id, meta) {
    return { ...meta, id, builtin: false, userInstalled: true };
}

let app;
let userDir;
before(async () => {
    app = await startProgram();
    userDir = path.join(app.data, 'overlays');
    mkdirSync(userDir, { recursive: true });
});
after(async () => {
    await app?.stop();
});
// Every test starts with no user overlays.
afterEach(() => {
    for (const name of readdirSync(userDir)) rmSync(path.join(userDir, name), { recursive: true, force: true });
});

/**
 * Writes a user overlay folder. meta: an object (written as JSON), a string (written as is) or undefined
 * (no meta.json); files: further files by name.
 */
function addUserOverlay(id, meta, files = { 'index.html': `<p>${id}</p>` }) {
    const dir = path.join(userDir, id);
    mkdirSync(dir, { recursive: true });
    if (meta !== undefined) writeFileSync(path.join(dir, 'meta.json'), typeof meta === 'string' ? meta : JSON.stringify(meta));
    for (const [name, content] of Object.entries(files)) {
        mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
        writeFileSync(path.join(dir, name), content);
    }
    return dir;
}

async function getList() {
    const res = await app.fetch('/api/overlays');
    const text = await res.text();
    assert.equal(res.status, 200, text);
    return { res, text, list: JSON.parse(text) };
}

/** Checks the list against the expected ids in order; entries not in `entries` are the built-ins as shipped. */
async function assertList(ids, entries = {}) {
    const { text, list } = await getList();
    assert.deepEqual(list.map((e) => e.id), ids);
    const want = ids.map((id) => entries[id] ?? builtinEntry(id));
    assert.deepEqual(list, want);
    assert.equal(text, `${goJson(want)}\n`, 'keys sorted at every level, compact, one trailing newline');
}

describe('overlay list', () => {
    test('the thirteen built-ins with their whole meta.json', async () => {
        const { res } = await getList();
        assert.equal(res.headers.get('content-type'), 'application/json');
        assert.equal(res.headers.get('cache-control'), 'no-store');
        await assertList(kBuiltins);
    });

    const apple = { name: 'apple', order: 40, category: 'Mine' };
    const banana = { name: 'Banana', order: 40, category: 'Mine' };
    const shadow = { name: 'Aardvark Bar', order: 10, category: 'Lower Thirds', defaults: { headline: 'Mine' } };
    const extra = { name: 'Extra', order: 60, custom: { nested: [1, { b: 2, a: '<&>' }], '10': 'ten', '9': 'nine' }, flag: true };
    const rows = [
        {
            name: 'a user overlay without order lists after every built-in',
            users: { 'aaa-first': { name: 'AAA', category: 'Mine' } },
            ids: [...kBuiltins, 'aaa-first'],
            entries: { 'aaa-first': userEntry('aaa-first', { name: 'AAA', category: 'Mine' }) },
        },
        {
            name: 'the same order sorts by lower-cased name',
            users: { 'zz-apple': apple, 'aa-banana': banana },
            ids: [...kBuiltins.slice(0, 11), 'zz-apple', 'aa-banana', ...kBuiltins.slice(11)],
            entries: { 'zz-apple': userEntry('zz-apple', apple), 'aa-banana': userEntry('aa-banana', banana) },
        },
        {
            name: 'an id in meta.json that differs from the folder is replaced by the folder name',
            users: { 'folder-name': { id: 'other-name', name: 'Folder', order: 60 } },
            ids: [...kBuiltins, 'folder-name'],
            entries: { 'folder-name': userEntry('folder-name', { name: 'Folder', order: 60 }) },
        },
        {
            name: 'a number as name is replaced by the id',
            users: { 'num-name': { name: 42, order: 60 } },
            ids: [...kBuiltins, 'num-name'],
            entries: { 'num-name': userEntry('num-name', { name: 'num-name', order: 60 }) },
        },
        {
            name: 'a null name is replaced by the id',
            users: { 'null-name': { name: null, order: 60 } },
            ids: [...kBuiltins, 'null-name'],
            entries: { 'null-name': userEntry('null-name', { name: 'null-name', order: 60 }) },
        },
        {
            name: 'extra keys come back unchanged',
            users: { extra },
            ids: [...kBuiltins, 'extra'],
            entries: { extra: userEntry('extra', extra) },
        },
        {
            name: 'a user copy of a built-in shadows it and sorts by its own meta',
            users: { 'cricket-bar': shadow },
            ids: ['cricket-bar', 'follower-goal', ...kBuiltins.slice(2)],
            entries: { 'cricket-bar': { ...shadow, id: 'cricket-bar', builtin: true, userInstalled: true } },
        },
        {
            name: 'folders that are not overlays are left out',
            users: {
                'no-meta': undefined,
                CapsName: { name: 'Caps', order: 60 },
                '.hidden': { name: 'Hidden', order: 60 },
                'cut-off': '{"name": "Cut',
                'list-meta': '[{"name":"List"}]',
                'text-meta': '"text"',
                'null-meta': 'null',
                'number-meta': '12',
            },
            ids: kBuiltins,
        },
        {
            name: 'a damaged user copy of a built-in falls back to the built-in',
            users: { 'cricket-bar': '{oops', 'news-ticker': '[]' },
            ids: kBuiltins,
        },
    ];
    for (const row of rows) {
        test(row.name, async () => {
            for (const [id, meta] of Object.entries(row.users)) addUserOverlay(id, meta);
            await assertList(row.ids, row.entries);
        });
    }

    test('edits to a user meta.json show at the next request', async () => {
        const dir = addUserOverlay('live-edit', { name: 'Before', order: 60 });
        const meta = path.join(dir, 'meta.json');
        const nameOf = async () => (await getList()).list.find((e) => e.id === 'live-edit')?.name;
        assert.equal(await nameOf(), 'Before');

        writeFileSync(meta, JSON.stringify({ name: 'After a longer name', order: 60 }));
        assert.equal(await nameOf(), 'After a longer name');

        // Same size as the last edit: only the modification time tells them apart.
        const sameSize = JSON.stringify({ name: 'After a longer game', order: 60 });
        assert.equal(sameSize.length, statSync(meta).size);
        await sleep(50);
        writeFileSync(meta, sameSize);
        assert.equal(await nameOf(), 'After a longer game');

        rmSync(meta);
        assert.equal(await nameOf(), undefined, 'gone once meta.json is removed');
    });
});

/** GET over a raw socket so the path reaches the program exactly as written. */
async function rawGet(target) {
    const ex = await rawExchange(app.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\n\r\n`);
    assert.equal(ex.replies.length, 1, `no complete reply to ${target}: ${JSON.stringify(ex.text)}`);
    return ex.replies[0];
}

async function bodyOf(res) {
    return Buffer.from(await res.arrayBuffer());
}

describe('overlay files', () => {
    const builtinFile = (id, name) => readFileSync(path.join(builtinDir, id, name));

    test('a built-in page is never cached and has no modification time', async () => {
        for (const target of ['/overlay/cricket-bar/', '/overlay/cricket-bar/?preview=1&x=2']) {
            const res = await app.fetch(target);
            assert.equal(res.status, 200, target);
            assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
            assert.equal(res.headers.get('cache-control'), 'no-store');
            assert.equal(res.headers.get('last-modified'), null);
            assert.deepEqual(await bodyOf(res), builtinFile('cricket-bar', 'index.html'), target);
        }
    });

    test('a built-in meta.json is served like any file', async () => {
        for (const target of ['/overlay/cricket-bar/meta.json', '/overlay/cricket-bar/meta.json?v=3']) {
            const res = await app.fetch(target);
            assert.equal(res.status, 200, target);
            assert.equal(res.headers.get('content-type'), 'application/json');
            assert.notEqual(res.headers.get('cache-control'), 'no-store');
            assert.deepEqual(await bodyOf(res), builtinFile('cricket-bar', 'meta.json'), target);
        }
    });

    test('a user file has a modification time, conditional requests and ranges', async () => {
        const content = 'console.log("user overlay script");\n';
        const dir = addUserOverlay('user-files', { name: 'Files', order: 60 }, { 'index.html': '<p>user</p>', 'app.js': content });
        const mtime = statSync(path.join(dir, 'app.js')).mtime;
        const lastModified = new Date(Math.floor(mtime.getTime() / 1000) * 1000).toUTCString();

        const full = await app.fetch('/overlay/user-files/app.js');
        assert.equal(full.status, 200);
        assert.equal(full.headers.get('last-modified'), lastModified);
        assert.equal(await full.text(), content);

        const withQuery = await app.fetch('/overlay/user-files/app.js?cache=bust');
        assert.equal(await withQuery.text(), content, 'the query string changes nothing');

        const notModified = await app.fetch('/overlay/user-files/app.js', { headers: { 'If-Modified-Since': lastModified } });
        assert.equal(notModified.status, 304);
        assert.equal((await bodyOf(notModified)).length, 0);

        const older = new Date(mtime.getTime() - 3600_000).toUTCString();
        const modified = await app.fetch('/overlay/user-files/app.js', { headers: { 'If-Modified-Since': older } });
        assert.equal(modified.status, 200);
        assert.equal(await modified.text(), content);

        const part = await app.fetch('/overlay/user-files/app.js', { headers: { Range: 'bytes=2-5' } });
        assert.equal(part.status, 206);
        assert.equal(part.headers.get('content-range'), `bytes 2-5/${Buffer.byteLength(content)}`);
        assert.equal(await part.text(), content.slice(2, 6));

        const page = await app.fetch('/overlay/user-files/');
        assert.equal(page.status, 200);
        assert.equal(page.headers.get('cache-control'), 'no-store');
        assert.equal(await page.text(), '<p>user</p>');
    });

    test('a user copy of a built-in falls back to the built-in file by file', async () => {
        addUserOverlay('cricket-bar', undefined, { 'index.html': '<p>my bar</p>' });
        const page = await app.fetch('/overlay/cricket-bar/');
        assert.equal(page.status, 200);
        assert.equal(await page.text(), '<p>my bar</p>');
        const meta = await app.fetch('/overlay/cricket-bar/meta.json');
        assert.equal(meta.status, 200);
        assert.deepEqual(await bodyOf(meta), builtinFile('cricket-bar', 'meta.json'));
    });

    const refused = [
        { name: 'a name with two dots', target: '/overlay/dots/a..b' },
        { name: 'escaped dot-dots out of a built-in', target: '/overlay/cricket-bar/%2e%2e/%2e%2e/news.json' },
        { name: 'escaped dot-dots out of a user overlay', target: '/overlay/dots/%2e%2e/%2e%2e/news.json' },
        { name: 'escaped dot-dots out of a user copy of a built-in', target: '/overlay/news-ticker/%2e%2e/%2e%2e/news.json' },
        { name: 'a missing built-in file', target: '/overlay/cricket-bar/missing.js' },
        { name: 'a missing user file', target: '/overlay/dots/missing.js' },
        { name: 'an overlay that exists nowhere', target: '/overlay/no-such-overlay/' },
    ];
    for (const row of refused) {
        test(`404: ${row.name}`, async () => {
            // Files that exist, so only the program's checks stand between the request and them.
            addUserOverlay('dots', { name: 'Dots', order: 60 }, { 'index.html': '<p>dots</p>', 'a..b': 'secret two dots' });
            addUserOverlay('news-ticker', undefined, { 'index.html': '<p>my ticker</p>' });
            writeFileSync(path.join(app.data, 'news.json'), '{"secret":"news file"}');
            try {
                const r = await rawGet(row.target);
                assert.equal(r.status, 404);
                assert.equal(r.text, kNotFound);
            } finally {
                rmSync(path.join(app.data, 'news.json'), { force: true });
            }
        });
    }
});

describe('removing overlays', () => {
    const del = (id) => app.fetch(`/api/overlays/${id}`, { method: 'DELETE' });

    const refused = [
        { name: 'a built-in without a user copy', id: 'cricket-bar', status: 400, text: kBuiltinOnly },
        { name: 'an id that exists nowhere', id: 'nothing-here', status: 400, text: kBuiltinOnly },
        { name: 'a malformed id', id: 'Bad_Id', status: 404, text: kNotFound },
    ];
    for (const row of refused) {
        test(`refused: ${row.name}`, async () => {
            const res = await del(row.id);
            assert.equal(res.status, row.status);
            assert.equal(await res.text(), row.text);
            await assertList(kBuiltins);
        });
    }

    test('a user overlay is removed with its folder', async () => {
        const dir = addUserOverlay('remove-me', { name: 'Remove me', order: 60 }, { 'index.html': '<p>x</p>', 'img/logo.svg': '<svg/>' });
        await assertList([...kBuiltins, 'remove-me'], { 'remove-me': userEntry('remove-me', { name: 'Remove me', order: 60 }) });
        const res = await del('remove-me');
        assert.equal(res.status, 204);
        assert.equal(await res.text(), '');
        assert.equal(existsSync(dir), false, 'folder removed');
        await assertList(kBuiltins);
        assert.equal((await app.fetch('/overlay/remove-me/')).status, 404);
    });

    test('removing a user copy of a built-in brings the built-in back with its saved settings', async () => {
        const userDefaults = { headline: 'User default', tickerSpeed: 1 };
        addUserOverlay('cricket-bar', { name: 'My Bar', order: 10, defaults: userDefaults });
        const save = await app.fetch('/api/overlays/cricket-bar/settings', { method: 'POST', body: '{"headline":"Kept"}' });
        assert.equal(save.status, 204);
        const shadowed = await (await app.fetch('/api/overlays/cricket-bar/settings')).json();
        assert.deepEqual(shadowed, { headline: 'Kept', tickerSpeed: 1 }, 'the user copy\'s defaults while it is installed');

        const res = await del('cricket-bar');
        assert.equal(res.status, 204);
        assert.equal(existsSync(path.join(userDir, 'cricket-bar')), false);
        await assertList(kBuiltins);

        const settings = await (await app.fetch('/api/overlays/cricket-bar/settings')).text();
        assert.equal(settings, goJson({ ...builtinMeta('cricket-bar').defaults, headline: 'Kept' }));
    });
});
