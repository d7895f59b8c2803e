// Black-box tests of the public overlay server at the dashboard port + 100: what the tunnel may
// reach (read-only overlay traffic) and what it never reaches (the dashboard and the control API).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startProgram } from './lib/program.mjs';
import { rawExchange } from './lib/raw.mjs';

let app;
let publicPort;
let libraryFile;
before(async () => {
    app = await startProgram();
    publicPort = app.port + 100;
    // Something to find under /library/.
    const gif = Buffer.from('R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7', 'base64');
    const r = await app.fetch('/api/library?name=dot.gif', { method: 'POST', body: gif });
    libraryFile = (await r.json()).url;
});
after(async () => {
    await app?.stop();
});

/** One request over a raw socket, so the target reaches the server exactly as written. */
async function send(method, target, { body = '', headers = '', waitClose = false } = {}) {
    const length = body ? `Content-Length: ${Buffer.byteLength(body)}\r\n` : '';
    const ex = await rawExchange(
        publicPort,
        `${method} ${target} HTTP/1.1\r\nHost: quiet-amber-fox.trycloudflare.com\r\n${headers}${length}\r\n${body}`,
        { headRequest: method === 'HEAD', waitClose },
    );
    assert.equal(ex.replies.length, 1, `no reply to ${method} ${target}: ${JSON.stringify(ex.text.slice(0, 200))}`);
    return { ...ex.replies[0], closed: ex.closed };
}

describe('public overlay server', () => {
    test('lets read-only overlay traffic through and nothing else', async () => {
        assert.ok(libraryFile?.startsWith('/library/'), `library: ${libraryFile}`);
        const passed = [
            ['GET', '/overlay/cricket-bar/', 200],
            ['GET', '/overlay/', 302],
            ['HEAD', '/sdk/overlay.js', 200],
            ['GET', '/fonts/barlow.css', 200],
            ['GET', '/fonts/BarlowCondensed-Black.ttf', 200],
            ['GET', libraryFile, 200],
            ['GET', '/api/overlays/cricket-bar/settings', 200],
            ['GET', '/api/overlays/cricket-bar/state', 200],
            ['GET', 'http://127.0.0.1/overlay/cricket-bar/', 200],
            // The route table's own cleaning still applies behind the filter.
            ['GET', '/overlay//cricket-bar/', 301],
        ];
        for (const [method, target, want] of passed) {
            const r = await send(method, target);
            assert.equal(r.status, want, `${method} ${target}`);
        }
        for (const target of ['/', '/overlay', '/%6fverlay']) {
            const r = await send('GET', target);
            assert.equal(r.status, 302, target);
            assert.equal(r.headers.location, '/overlay/cricket-bar/', target);
        }

        const refused = [
            ['GET', '/index.html'],
            ['GET', '/categories.json'],
            ['GET', '/ui/logo-tile.png'],
            ['GET', '/examples/cricket-bar.jpg'],
            ['GET', '/api/ping'],
            ['GET', '/api/overlays'],
            ['GET', '/api/overlays/cricket-bar/test'],
            ['GET', '/api/overlays/Cricket-Bar/state'],
            ['GET', '/api/overlays/cricket-bar/settings/'],
            ['GET', '/api/tunnel'],
            ['GET', '/api/connections'],
            ['GET', '/OVERLAY/cricket-bar/'],
            ['GET', '/overlay/%2e%2e/api/ping'],
            ['GET', '/overlay/cricket-bar/%2E%2E/%2e%2e/index.html'],
            ['GET', '/sdk/%2e%2e/index.html'],
            ['GET', '/library/./%2e%2e/settings.json'],
            ['GET', '//api/ping'],
            ['GET', '//overlay/cricket-bar/'],
            ['GET', 'http://127.0.0.1/api/ping'],
            ['GET', 'http://127.0.0.1/'.concat('index.html')],
            ['GET', '/overlay/%zz/'],
            ['OPTIONS', '/overlay/cricket-bar/'],
            ['PUT', '/sdk/overlay.js'],
            ['DELETE', '/api/overlays/cricket-bar'],
            ['POST', '/'],
            ['POST', '/overlay'],
            ['POST', '/api/quit'],
            ['POST', '/api/tunnel'],
        ];
        // A POST to every path that GET reaches is refused too.
        for (const [method, target] of passed) if (method === 'GET') refused.push(['POST', target]);
        for (const [method, target] of refused) {
            const r = await send(method, target);
            assert.equal(r.status, 404, `${method} ${target}`);
            assert.equal(r.body.toString(), '404 page not found\n', `${method} ${target}`);
        }
        // The program still runs: nothing above reached quit.
        assert.equal((await app.fetch('/api/ping')).status, 200);
    });

    test('a refused request with a body unread closes the connection', async () => {
        const r = await send('POST', '/api/overlays/cricket-bar/settings', {
            headers: 'Content-Type: application/json\r\n',
            body: '{"title":"hijacked"}',
            waitClose: true,
        });
        assert.equal(r.status, 404);
        assert.equal(r.headers.connection, 'close');
        assert.ok(r.closed);
        const settings = await (await app.fetch('/api/overlays/cricket-bar/settings')).json();
        assert.notEqual(settings.title, 'hijacked');
    });
});
