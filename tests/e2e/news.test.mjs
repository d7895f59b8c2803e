// The news feed behind /api/news against a local feed server: fetching and its 30-minute rule, the feed
// address from news-feed.txt, the cache file, failures, and a slow feed.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { repoRoot, sleep, startProgram, tempDir } from './lib/program.mjs';

const builtin = JSON.parse(readFileSync(path.join(repoRoot, 'web', 'news.json'), 'utf8'));

/** A local feed server: `routes[path]` is a body (string) or a function (req, res); every hit is counted. */
let feed;
before(async () => {
    feed = { routes: {}, hits: {} };
    feed.server = http.createServer((req, res) => {
        feed.hits[req.url] = (feed.hits[req.url] || 0) + 1;
        const r = feed.routes[req.url];
        if (typeof r === 'function') return r(req, res);
        if (typeof r !== 'string') {
            res.writeHead(404, { 'Content-Type': 'text/plain' });
            return res.end('no feed here');
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(r);
    });
    await new Promise((resolve) => feed.server.listen(0, '127.0.0.1', resolve));
    feed.base = `http://127.0.0.1:${feed.server.address().port}`;
});
after(() => feed.server.close());

const programs = [];
after(async () => {
    for (const p of programs) {
        await p.stop();
        rmSync(path.dirname(p.data), { recursive: true, force: true });
    }
});

/** Starts a program whose default feed address is the fake's /default.json; `files` go into its data folder first. */
async function start(files = {}) {
    const data = path.join(tempDir(), 'data');
    mkdirSync(data, { recursive: true });
    for (const [name, text] of Object.entries(files)) writeFileSync(path.join(data, name), text);
    const p = await startProgram({ data, env: { QRV_NEWS_FEED: `${feed.base}/default.json` } });
    programs.push(p);
    return p;
}

async function news(p, query = '') {
    const r = await p.fetch(`/api/news${query}`);
    assert.equal(r.status, 200);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(r.headers.get('cache-control'), 'no-store');
    const text = await r.text();
    return { text, body: JSON.parse(text) };
}

const hits = (p) => feed.hits[p] || 0;

test('the feed is fetched on first look, kept for 30 minutes, refreshed on request and cached on disk', async () => {
    // Member values are kept as written, strings with quotes and brackets in them included.
    const extra = { s: 'q"}] ,{ \u2028', n: [1, { x: 2 }] };
    feed.routes['/a.json'] = `{ "news": [ {"title": "Fresh <b>", "n": 1.50} ],\n "discord": "https://discord.gg/abc", "extra" : ${JSON.stringify(extra, null, 1)} }`;
    // The address is used trimmed of its surrounding spaces and line break.
    const p = await start({ 'news-feed.txt': `  ${feed.base}/a.json \r\n` });
    await sleep(300);
    assert.equal(hits('/a.json') + hits('/default.json'), 0, 'nothing is fetched at start-up');

    const first = await news(p);
    assert.equal(hits('/a.json'), 1);
    // The feed's sections replace the built-in ones whole; the others stay built in.
    assert.deepEqual(first.body, {
        ...builtin, news: [{ title: 'Fresh <b>', n: 1.5 }], discord: 'https://discord.gg/abc', extra, _live: true,
    });
    assert.match(first.text, /"n":1\.50/, 'member values stay as the feed wrote them');
    assert.match(first.text, /Fresh \\u003cb\\u003e/);
    assert.match(first.text, /"s":"q\\"}] ,{ \\u2028"/);
    assert.deepEqual(Object.keys(first.body), Object.keys(first.body).sort());
    const cache = path.join(p.data, 'news-cache.json');
    assert.deepEqual(JSON.parse(readFileSync(cache, 'utf8')), { news: [{ title: 'Fresh <b>', n: 1.5 }], discord: 'https://discord.gg/abc', extra });

    feed.routes['/a.json'] = '{"news": [{"title": "Second"}]}';
    assert.deepEqual((await news(p)).body, first.body, 'a second look within 30 minutes fetches nothing');
    assert.equal(hits('/a.json'), 1);

    const refreshed = await news(p, '?refresh');
    assert.equal(hits('/a.json'), 2);
    assert.deepEqual(refreshed.body.news, [{ title: 'Second' }]);
    assert.equal(refreshed.body.discord, '', 'a section the new feed lacks is built in again');

    // A changed address counts at the next look; one without http(s) falls back to the default address.
    const steps = [
        { file: `${feed.base}/b.json`, fetched: '/b.json' },
        { file: `127.0.0.1:${feed.server.address().port}/c.json`, fetched: '/default.json' },
        { file: `ftp://127.0.0.1:${feed.server.address().port}/c.json`, fetched: null },
    ];
    feed.routes['/b.json'] = '{"coming": ["B"]}';
    feed.routes['/default.json'] = '{"coming": ["Default"]}';
    for (const step of steps) {
        writeFileSync(path.join(p.data, 'news-feed.txt'), step.file);
        const before = { ...feed.hits };
        const { body } = await news(p);
        const fetched = Object.keys(feed.hits).filter((k) => feed.hits[k] !== before[k]);
        assert.deepEqual(fetched, step.fetched ? [step.fetched] : [], step.file);
        assert.deepEqual(body.coming, [step.fetched === '/b.json' ? 'B' : 'Default'], step.file);
    }
});

test('a feed that answers 404 gives the built-in copy, or the cached feed when an earlier run left one', async () => {
    const cached = { news: [{ title: 'From last time' }], app: { latest: '9.9' } };
    for (const cacheFile of [null, JSON.stringify(cached)]) {
        const files = { 'news-feed.txt': `${feed.base}/missing.json` };
        if (cacheFile) files['news-cache.json'] = cacheFile;
        const p = await start(files);
        const { body } = await news(p);
        const want = cacheFile ? { ...builtin, ...cached, _live: true } : { ...builtin, _live: false };
        assert.deepEqual(body, { ...want, _error: '404 Not Found' }, cacheFile ? 'with cache' : 'without cache');
    }
});

test('a body over 2 MiB or a top level that is no object is a parse error', async () => {
    const big = `{"news": [], "pad": "${'x'.repeat(2 * 1024 * 1024)}"}`;
    const cases = [
        { name: 'over 2 MiB', body: big, error: /JSON/ },
        { name: 'a list', body: '[{"title": "x"}]', error: /isn't a JSON object/ },
        { name: 'broken text', body: '{"news": [', error: /isn't valid JSON/ },
    ];
    const p = await start();
    for (const c of cases) {
        const file = `/${c.name.replace(/\W+/g, '-')}.json`;
        feed.routes[file] = c.body;
        writeFileSync(path.join(p.data, 'news-feed.txt'), feed.base + file);
        const { body } = await news(p);
        assert.equal(hits(file), 1, c.name);
        assert.match(body._error, c.error, c.name);
        assert.equal(body._live, false, c.name);
        assert.deepEqual(body.news, builtin.news, c.name);
    }
});

test('a slow feed gives up after 6 s and holds up nothing else meanwhile', async () => {
    const pending = [];
    feed.routes['/slow.json'] = (req, res) => pending.push(res);
    const p = await start({ 'news-feed.txt': `${feed.base}/slow.json` });
    try {
        const t0 = Date.now();
        // Two dashboards looking at once both wait on the feed.
        const slow = [news(p), news(p)];
        await sleep(200);
        const t1 = Date.now();
        assert.equal((await p.fetch('/api/library')).status, 200);
        const saved = await p.fetch('/api/overlays/cricket-bar/settings', { method: 'POST', body: '{"headline":"Quick"}' });
        assert.equal(saved.status, 204);
        assert.ok(Date.now() - t1 < 1500, `other requests took ${Date.now() - t1} ms`);
        for (const { body } of await Promise.all(slow)) {
            const took = Date.now() - t0;
            assert.ok(took >= 5500 && took < 9000, `news answered after ${took} ms`);
            assert.equal(body._live, false);
            assert.match(body._error, /time/i);
        }
    } finally {
        for (const res of pending) res.destroy();
    }
});
