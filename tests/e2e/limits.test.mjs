// Black-box tests of the request guards (Host check against rebinding, cross-site write refusal)
// and of the connection limits (head size, header count, framing errors, keep-alive, idle timeout).
// All requests go over raw sockets so that the exact headers (or their absence) reach the program.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startProgram } from './lib/program.mjs';
import { connectRaw, rawExchange } from './lib/raw.mjs';

let app;
before(async () => {
    app = await startProgram();
});
after(async () => {
    await app?.stop();
});

/** Builds one request head; headers is a list of [name, value] so order and repeats are kept. */
function request(method, target, headers, { version = '1.1', body = '' } = {}) {
    const lines = [`${method} ${target} HTTP/${version}`, ...headers.map(([k, v]) => `${k}: ${v}`)];
    return `${lines.join('\r\n')}\r\n\r\n${body}`;
}

async function one(text, opts) {
    const ex = await rawExchange(app.port, text, opts);
    assert.ok(ex.replies.length >= 1, `no complete reply: ${JSON.stringify(ex.text.slice(0, 300))}`);
    return { ...ex.replies[0], ex };
}

describe('Host check', () => {
    const refused = ['evil.example', 'evil.example:80', 'localhost.evil.example', '127.0.0.1.evil.example', 'localhostx'];
    for (const host of refused) {
        test(`refuses Host: ${host}`, async () => {
            const r = await one(request('GET', '/api/ping', [['Host', host]]));
            assert.equal(r.status, 403);
            assert.equal(r.text, 'forbidden\n');
        });
    }

    const allowed = ['localhost', 'LOCALHOST.', 'localhost:1234', '127.0.0.1', '127.1.2.3:80', '[::1]:3000'];
    for (const host of allowed) {
        test(`allows Host: ${host}`, async () => {
            const r = await one(request('GET', '/api/ping', [['Host', host]]));
            assert.equal(r.status, 200);
            assert.equal(r.text, 'marlowcast 4.8');
        });
    }

    test('allows an HTTP/1.0 request without Host', async () => {
        const r = await one(request('GET', '/api/ping', [], { version: '1.0' }));
        assert.equal(r.status, 200);
        assert.equal(r.text, 'marlowcast 4.8');
    });
});

describe('cross-site writes', () => {
    const host = () => ['Host', `localhost:${app.port}`];
    const rows = [
        { name: 'foreign Origin', method: 'POST', headers: () => [['Origin', 'https://evil.example']], refused: true },
        { name: 'own Origin', method: 'POST', headers: () => [['Origin', `http://localhost:${app.port}`]], refused: false },
        { name: 'Sec-Fetch-Site: cross-site', method: 'POST', headers: () => [['Sec-Fetch-Site', 'cross-site']], refused: true },
        { name: 'Sec-Fetch-Site: same-origin', method: 'POST', headers: () => [['Sec-Fetch-Site', 'same-origin']], refused: false },
        { name: 'Sec-Fetch-Site: none', method: 'POST', headers: () => [['Sec-Fetch-Site', 'none']], refused: false },
        { name: 'no Origin, no Sec-Fetch-Site (a command-line client)', method: 'POST', headers: () => [], refused: false },
        { name: 'GET with a foreign Origin', method: 'GET', headers: () => [['Origin', 'https://evil.example']], refused: false },
    ];
    for (const row of rows) {
        test(`${row.method} /api/ping, ${row.name}`, async () => {
            const r = await one(request(row.method, '/api/ping', [host(), ...row.headers(), ['Content-Length', '0']]));
            if (row.refused) {
                assert.equal(r.status, 403);
            } else {
                assert.equal(r.status, 200);
                assert.equal(r.text, 'marlowcast 4.8');
            }
        });
    }

    test('the follow webhook is not refused for a foreign Origin', async () => {
        const body = '{}';
        const r = await one(
            request('POST', '/api/goal/follow', [host(), ['Origin', 'https://hooks.example'], ['Content-Type', 'application/json'], ['Content-Length', String(body.length)]], { body }),
        );
        assert.notEqual(r.status, 403);
    });
});

describe('limits', () => {
    const host = ['Host', 'localhost'];
    const manyFields = (n) => Array.from({ length: n }, (_, i) => [`X-Field-${i}`, 'v']);

    const heads = [
        { name: 'one header over 64 KiB', headers: () => [host, ['X-Big', 'a'.repeat(70 * 1024)]], status: 431 },
        { name: 'more than 100 header fields', headers: () => [host, ...manyFields(101)], status: 431 },
        { name: '100 header fields in all', headers: () => [host, ...manyFields(99)], status: 200 },
        { name: 'a head of some 60 KiB', headers: () => [host, ['X-Big', 'a'.repeat(60 * 1024)]], status: 200 },
    ];
    for (const row of heads) {
        test(row.name, async () => {
            const r = await one(request('GET', '/api/ping', row.headers()));
            assert.equal(r.status, row.status);
        });
    }

    test('a malformed request line is 400', async () => {
        const r = await one('GARBAGE\r\n\r\n');
        assert.equal(r.status, 400);
    });

    const framing = [
        {
            name: 'Content-Length with chunked Transfer-Encoding',
            text: request('POST', '/api/ping', [host, ['Content-Length', '5'], ['Transfer-Encoding', 'chunked']], { body: '0\r\n\r\n' }),
        },
        {
            name: 'two different Content-Length values',
            text: request('POST', '/api/ping', [host, ['Content-Length', '5'], ['Content-Length', '6']], { body: 'hello!' }),
        },
    ];
    for (const row of framing) {
        test(`${row.name}: 400 and the connection closes`, async () => {
            // A smuggled second request follows; it must never be answered.
            const ex = await rawExchange(app.port, row.text + request('GET', '/api/version', [host]), { waitClose: true, timeoutMs: 4000 });
            assert.ok(ex.replies.length >= 1, `no reply: ${JSON.stringify(ex.text.slice(0, 200))}`);
            assert.equal(ex.replies[0].status, 400);
            assert.equal(ex.replies.length, 1, 'nothing answered after the 400');
            assert.ok(ex.closed, 'the connection closes');
        });
    }

    test('a bad chunk size is refused', async () => {
        const text = request('POST', '/api/ping', [host, ['Transfer-Encoding', 'chunked']], { body: 'zz\r\nhello\r\n0\r\n\r\n' });
        const ex = await rawExchange(app.port, text, { waitClose: true, timeoutMs: 4000 });
        assert.ok(ex.closed, 'the connection closes');
        assert.ok(!ex.replies.some((r) => r.status === 200), `answered: ${JSON.stringify(ex.text.slice(0, 200))}`);
        if (ex.replies.length) assert.equal(ex.replies[0].status, 400);
    });

    test('keep-alive: two requests on one socket get two replies', async () => {
        const conn = connectRaw(app.port);
        try {
            await conn.send(request('GET', '/api/ping', [host]));
            const first = await conn.replies(1);
            assert.equal(first[0].text, 'marlowcast 4.8');
            assert.ok(!conn.isClosed);
            await conn.send(request('GET', '/api/version', [host]));
            const both = await conn.replies(2);
            assert.equal(both.length, 2);
            assert.equal(both[1].status, 200);
            assert.equal(both[1].text, '4.8');
        } finally {
            conn.close();
        }
    });

    test('pipelined requests are answered in order', async () => {
        const text = request('GET', '/api/version', [host]) + request('GET', '/api/ping', [host]) + request('GET', '/nope', [host]);
        const ex = await rawExchange(app.port, text, { replies: 3 });
        assert.deepEqual(
            ex.replies.map((r) => [r.status, r.text]),
            [
                [200, '4.8'],
                [200, 'marlowcast 4.8'],
                [404, '404 page not found\n'],
            ],
        );
    });

    test('a body the handler leaves unread: the reply, then the connection closes', async () => {
        const text = request('POST', '/api/version', [host, ['Content-Length', '5']], { body: 'hello' });
        const ex = await rawExchange(app.port, text, { waitClose: true, timeoutMs: 4000 });
        assert.equal(ex.replies.length, 1, JSON.stringify(ex.text.slice(0, 300)));
        assert.equal(ex.replies[0].status, 200);
        assert.equal(ex.replies[0].text, '4.8');
        assert.match(ex.replies[0].headers.connection || '', /close/i);
        assert.ok(ex.closed, 'the connection closes');
    });

    // Slow on purpose: the program drops a silent connection only after its ~10 s idle timeout,
    // and the test has to wait that long to see it happen.
    test('a client that sends nothing is disconnected after about 10 s', { timeout: 20000 }, async () => {
        const ex = await rawExchange(app.port, '', { waitClose: true, timeoutMs: 15000 });
        assert.ok(ex.closed, `still open after ${ex.ms} ms`);
        assert.ok(ex.ms >= 9000 && ex.ms <= 13000, `closed after ${ex.ms} ms`);
    });
});
