// Black-box tests of the route table: the dashboard page, embedded files (types, caching, ranges,
// conditional requests), path cleaning and slash redirects, the overlay front and the small APIs.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { repoRoot, startProgram } from './lib/program.mjs';
import { rawExchange } from './lib/raw.mjs';

const kNotFound = '404 page not found\n';

let app;
before(async () => {
    app = await startProgram();
});
after(async () => {
    await app?.stop();
});

/** GET over a raw socket so the path reaches the program exactly as written (fetch normalises dots). */
async function rawGet(target) {
    const ex = await rawExchange(app.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1:${app.port}\r\n\r\n`);
    assert.equal(ex.replies.length, 1, `no complete reply to ${target}: ${JSON.stringify(ex.text)}`);
    return ex.replies[0];
}

function webFile(rel) {
    return readFileSync(path.join(repoRoot, 'web', rel));
}

async function bodyOf(res) {
    return Buffer.from(await res.arrayBuffer());
}

describe('dashboard page', () => {
    for (const p of ['/', '/index.html']) {
        test(`GET ${p}`, async () => {
            const res = await app.fetch(p);
            assert.equal(res.status, 200);
            assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
            assert.equal(res.headers.get('cache-control'), 'no-store');
            assert.match(await res.text(), /Tolvane Studio/);
        });
    }
});

describe('embedded files', () => {
    const rows = [
        { name: 'stylesheet', path: '/fonts/barlow.css', file: 'fonts/barlow.css', type: 'text/css; charset=utf-8' },
        { name: 'font', path: '/fonts/BarlowCondensed-Bold.ttf', file: 'fonts/BarlowCondensed-Bold.ttf', type: 'font/ttf' },
        { name: 'categories', path: '/categories.json', file: 'categories.json', type: 'application/json' },
    ];
    for (const row of rows) {
        test(row.name, async () => {
            const res = await app.fetch(row.path);
            assert.equal(res.status, 200);
            assert.equal(res.headers.get('content-type'), row.type);
            assert.equal(res.headers.get('cache-control'), 'no-cache');
            assert.equal(res.headers.get('accept-ranges'), 'bytes');
            assert.equal(res.headers.get('last-modified'), null, 'embedded files carry no modification time');
            assert.ok(res.headers.get('etag'), 'an ETag');
            // Byte for byte what the source tree holds: catches truncation or text-mode mangling of binaries.
            assert.deepEqual(await bodyOf(res), webFile(row.file));
        });
    }

    test('categories.json lists five categories, the last for video', async () => {
        const list = await (await app.fetch('/categories.json')).json();
        assert.ok(Array.isArray(list));
        assert.equal(list.length, 5);
        for (const c of list) {
            assert.equal(typeof c.name, 'string');
            assert.equal(typeof c.description, 'string');
        }
        assert.equal(list.at(-1).video, true);
        assert.ok(list.slice(0, -1).every((c) => c.video !== true));
    });
});

describe('not found', () => {
    const rows = [
        ['GET', '/news.json'],
        ['GET', '/overlays/cricket-bar/meta.json'],
        ['GET', '/favicon.ico'],
        ['GET', '/nope'],
        ['GET', '/fonts/missing.ttf'],
        ['GET', '/fonts/'],
        ['DELETE', '/api/overlays'],
        ['PUT', '/api/overlays'],
        ['GET', '/api/overlays/import'],
    ];
    for (const [method, p] of rows) {
        test(`${method} ${p}`, async () => {
            const res = await app.fetch(p, { method });
            assert.equal(res.status, 404);
            assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
            assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
            assert.equal(await res.text(), kNotFound);
        });
    }
});

describe('path cleaning and slash redirects', () => {
    const rows = [
        { name: 'dot-dot segment', target: '/fonts/../categories.json', location: '/categories.json' },
        { name: 'doubled slashes', target: '//api//ping', location: '/api/ping' },
        { name: 'dot segment keeps the query', target: '/a/./b?x=1', location: '/a/b?x=1' },
        { name: 'subtree without its slash', target: '/library', location: '/library/' },
        { name: 'subtree slash keeps the query', target: '/overlay?preview=1', location: '/overlay/?preview=1' },
    ];
    for (const row of rows) {
        test(row.name, async () => {
            const r = await rawGet(row.target);
            assert.equal(r.status, 301);
            assert.equal(r.headers.location, row.location);
        });
    }

    test('escaped dots are not cleaned and reach no file outside the tree', async () => {
        const r = await rawGet('/fonts/%2e%2e/categories.json');
        assert.notEqual(r.status, 301);
        assert.ok(r.status >= 400 && r.status < 500, `status ${r.status}`);
        assert.ok(!r.text.includes('"description"'), 'categories.json must not be served');
    });
});

describe('overlay front', () => {
    const redirects = [
        { target: '/overlay/', location: '/overlay/cricket-bar/' },
        { target: '/overlay/cricket-bar', location: '/overlay/cricket-bar/' },
        { target: '/overlay/cricket-bar?preview=1', location: '/overlay/cricket-bar/?preview=1' },
    ];
    for (const row of redirects) {
        test(`${row.target} redirects`, async () => {
            const res = await app.fetch(row.target);
            assert.equal(res.status, 302);
            assert.equal(res.headers.get('location'), row.location);
        });
    }

    const badIds = [
        { name: 'capital letter', id: 'Cricket-bar' },
        { name: 'leading dash', id: '-cricket' },
        { name: '41 characters', id: 'a'.repeat(41) },
        { name: 'underscore', id: 'cricket_bar' },
    ];
    for (const row of badIds) {
        for (const suffix of ['/', '']) {
            test(`id with ${row.name}${suffix ? '' : ', no slash'}`, async () => {
                const res = await app.fetch(`/overlay/${row.id}${suffix}`);
                assert.equal(res.status, 404);
                assert.equal(await res.text(), kNotFound);
            });
        }
    }

    test('a 40-character id is still an id', async () => {
        const res = await app.fetch(`/overlay/${'a'.repeat(40)}`);
        assert.equal(res.status, 302);
        assert.equal(res.headers.get('location'), `/overlay/${'a'.repeat(40)}/`);
    });
});

describe('small APIs', () => {
    const rows = [
        { method: 'GET', path: '/api/ping', want: 'marlowcast 4.8' },
        { method: 'POST', path: '/api/ping', want: 'marlowcast 4.8' },
        { method: 'PUT', path: '/api/ping', want: 'marlowcast 4.8' },
        { method: 'GET', path: '/api/version', want: '4.8' },
    ];
    for (const row of rows) {
        test(`${row.method} ${row.path}`, async () => {
            const res = await app.fetch(row.path, { method: row.method });
            assert.equal(res.status, 200);
            assert.equal(res.headers.get('content-type'), 'text/plain; charset=utf-8');
            assert.equal(await res.text(), row.want);
        });
    }

    test('quit refuses other methods and the program keeps running', async () => {
        for (const method of ['GET', 'PUT']) {
            const res = await app.fetch('/api/quit', { method });
            assert.equal(res.status, 405, method);
            assert.equal(await res.text(), 'method not allowed\n');
        }
        const ping = await app.fetch('/api/ping');
        assert.equal(ping.status, 200);
        assert.equal(app.child.exitCode, null);
    });
});

describe('HEAD, ranges and conditional requests', () => {
    const target = '/fonts/barlow.css';
    let full;
    let etag;
    before(async () => {
        const res = await app.fetch(target);
        full = await bodyOf(res);
        etag = res.headers.get('etag');
        assert.ok(full.length > 200, 'a file long enough for the ranges below');
    });

    test('HEAD gives the length and no body', async () => {
        const res = await app.fetch(target, { method: 'HEAD' });
        assert.equal(res.status, 200);
        assert.equal(res.headers.get('content-length'), String(full.length));
        assert.equal((await bodyOf(res)).length, 0);
    });

    test('HEAD sends no body bytes on the wire', async () => {
        // fetch would hide stray bytes after a HEAD reply; a second request on the same socket shows them.
        const head = `HEAD ${target} HTTP/1.1\r\nHost: localhost\r\n\r\n`;
        const ping = 'GET /api/ping HTTP/1.1\r\nHost: localhost\r\n\r\n';
        const ex = await rawExchange(app.port, head + ping, { until: (b) => b.includes('marlowcast 4.8') });
        assert.ok(ex.text.startsWith('HTTP/1.1 200'));
        const second = ex.text.indexOf('\r\n\r\n') + 4;
        assert.ok(ex.text.slice(second).startsWith('HTTP/1.1 200'), `bytes after the HEAD reply: ${JSON.stringify(ex.text.slice(second, second + 40))}`);
    });

    const ranges = [
        { name: 'first bytes', range: 'bytes=0-9', from: 0, to: 9 },
        { name: 'suffix', range: 'bytes=-5', from: -5 },
        { name: 'open end', range: 'bytes=100-', from: 100 },
        { name: 'end past the size', range: 'bytes=100-99999999', from: 100 },
    ];
    for (const row of ranges) {
        test(`range: ${row.name}`, async () => {
            const from = row.from < 0 ? full.length + row.from : row.from;
            const to = row.to ?? full.length - 1;
            const res = await app.fetch(target, { headers: { Range: row.range } });
            assert.equal(res.status, 206);
            assert.equal(res.headers.get('content-range'), `bytes ${from}-${to}/${full.length}`);
            assert.equal(res.headers.get('content-length'), String(to - from + 1));
            assert.deepEqual(await bodyOf(res), full.subarray(from, to + 1));
        });
    }

    test('range: two ranges make a multipart reply', async () => {
        const res = await app.fetch(target, { headers: { Range: 'bytes=0-1,5-6' } });
        assert.equal(res.status, 206);
        const m = /^multipart\/byteranges; boundary=(.+)$/.exec(res.headers.get('content-type'));
        assert.ok(m, res.headers.get('content-type'));
        const body = (await bodyOf(res)).toString('latin1');
        assert.equal(res.headers.get('content-length'), String(Buffer.byteLength(body, 'latin1')));
        const parts = body.split(`--${m[1]}`);
        assert.equal(parts.at(-1).trim(), '--', 'closing delimiter');
        const got = parts.slice(1, -1).map((p) => {
            const [head, data] = p.replace(/^\r\n/, '').split('\r\n\r\n');
            return { head, data: data.replace(/\r\n$/, '') };
        });
        assert.equal(got.length, 2);
        const want = [
            [0, 1],
            [5, 6],
        ];
        for (const [i, [from, to]] of want.entries()) {
            assert.match(got[i].head, new RegExp(`^Content-Range: bytes ${from}-${to}/${full.length}$`, 'mi'));
            assert.match(got[i].head, /^Content-Type: text\/css; charset=utf-8$/im);
            assert.equal(got[i].data, full.subarray(from, to + 1).toString('latin1'));
        }
    });

    const unsatisfiable = [
        { name: 'start past the end', range: 'bytes=999999-' },
        { name: 'malformed', range: 'bytes=abc' },
    ];
    for (const row of unsatisfiable) {
        test(`range: ${row.name} is 416`, async () => {
            const res = await app.fetch(target, { headers: { Range: row.range } });
            assert.equal(res.status, 416);
            if (row.name === 'start past the end') assert.equal(res.headers.get('content-range'), `bytes */${full.length}`);
            assert.ok(!(await res.text()).includes('Barlow'), 'no file content in a 416');
        });
    }

    test('ranges on a binary font', async () => {
        const font = webFile('fonts/BarlowCondensed-Bold.ttf');
        const res = await app.fetch('/fonts/BarlowCondensed-Bold.ttf', { headers: { Range: 'bytes=-16' } });
        assert.equal(res.status, 206);
        assert.equal(res.headers.get('content-range'), `bytes ${font.length - 16}-${font.length - 1}/${font.length}`);
        assert.deepEqual(await bodyOf(res), font.subarray(font.length - 16));
    });

    const conditionals = [
        { name: 'If-None-Match with the ETag', headers: () => ({ 'If-None-Match': etag }), status: 304 },
        { name: 'If-None-Match with the ETag among others', headers: () => ({ 'If-None-Match': `"other", ${etag}` }), status: 304 },
        { name: 'If-None-Match: *', headers: () => ({ 'If-None-Match': '*' }), status: 304 },
        { name: 'If-None-Match with another tag', headers: () => ({ 'If-None-Match': '"other"' }), status: 200 },
        { name: 'If-Match with another tag', headers: () => ({ 'If-Match': '"other"' }), status: 412 },
        { name: 'If-Match with the ETag', headers: () => ({ 'If-Match': etag }), status: 200 },
        { name: 'If-Range with another tag ignores the range', headers: () => ({ 'If-Range': '"other"', Range: 'bytes=0-9' }), status: 200 },
        { name: 'If-Range with the ETag honours the range', headers: () => ({ 'If-Range': etag, Range: 'bytes=0-9' }), status: 206 },
    ];
    for (const row of conditionals) {
        test(`conditional: ${row.name}`, async () => {
            assert.match(etag, /^(W\/)?"[^"]*"$/, 'the ETag is a quoted tag');
            const res = await app.fetch(target, { headers: row.headers() });
            assert.equal(res.status, row.status);
            const body = await bodyOf(res);
            if (row.status === 304) {
                assert.equal(body.length, 0);
                assert.equal(res.headers.get('etag'), etag);
            }
            if (row.status === 412) assert.ok(!body.includes('Barlow'), 'no file content in a 412');
            if (row.status === 200) assert.deepEqual(body, full);
            if (row.status === 206) assert.deepEqual(body, full.subarray(0, 10));
        });
    }
});
