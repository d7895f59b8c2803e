// Overlay runtime scripts (web/sdk/overlay.js, web/sdk/icons.js) in node: text and icon helpers, the
// poll-reply rules and the start-up of the poller against stubbed browser globals.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const sdk = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/sdk');

/**
 * Runs a browser script as CommonJS would, handing it `module` and the given globals, and returns what it
 * put in module.exports. (The repository's package.json makes node read .js files as ES modules, so the
 * scripts can't be require()d directly.)
 */
function loadScript(file, globals = {}) {
    const names = Object.keys(globals);
    const source = readFileSync(path.join(sdk, file), 'utf8');
    const wrapped = vm.runInThisContext(`(function (module, ${names.join(', ')}) {${source}\n})`, { filename: file });
    const module = { exports: {} };
    wrapped(module, ...names.map((n) => globals[n]));
    return module.exports;
}

const icons = loadScript('icons.js');
const Overlay = loadScript('overlay.js', { OVERLAY_ICONS: icons });
const { internals } = Overlay;

describe('text helpers', () => {
    test('esc', () => {
        const rows = [
            { name: 'null', input: null, want: '' },
            { name: 'undefined', input: undefined, want: '' },
            { name: 'plain', input: 'Rohit 45*', want: 'Rohit 45*' },
            { name: 'all five', input: `<a href="x" title='y'>&</a>`, want: '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;' },
            { name: 'already escaped is escaped again', input: '&amp;', want: '&amp;amp;' },
            { name: 'number', input: 0, want: '0' },
            { name: 'false', input: false, want: 'false' },
            { name: 'object without a text form', input: Object.create(null), want: '' },
        ];
        for (const { name, input, want } of rows) assert.equal(Overlay.esc(input), want, name);
    });

    test('lines', () => {
        const rows = [
            { name: 'undefined', input: undefined, want: [] },
            { name: 'zero counts as false', input: 0, want: [] },
            { name: 'empty', input: '', want: [] },
            { name: 'one line', input: 'Follow us', want: ['Follow us'] },
            { name: 'trims and drops blanks', input: '  one \n\n   \n two\t\n', want: ['one', 'two'] },
            { name: 'CRLF', input: 'a\r\nb\r\n', want: ['a', 'b'] },
            { name: 'not escaped', input: '<b>', want: ['<b>'] },
            { name: 'number', input: 42, want: ['42'] },
        ];
        for (const { name, input, want } of rows) assert.deepEqual(Overlay.lines(input), want, name);
    });

    test('markup', () => {
        const rows = [
            { name: 'one word', input: 'a *big* six', want: 'a <em>big</em> six' },
            { name: 'single asterisk', input: 'Kohli 82*', want: 'Kohli 82*' },
            { name: 'two runs', input: '*one* and *two*', want: '<em>one</em> and <em>two</em>' },
            { name: 'run with spaces', input: '*what a shot*', want: '<em>what a shot</em>' },
            { name: 'empty pair stays', input: 'a ** b', want: 'a ** b' },
            { name: 'three asterisks pair the first two', input: '*a*b*', want: '<em>a</em>b*' },
            { name: 'escaped inside', input: '*<b>*', want: '<em>&lt;b&gt;</em>' },
            { name: 'null', input: null, want: '' },
        ];
        for (const { name, input, want } of rows) assert.equal(Overlay.markup(input), want, name);
    });
});

describe('icons', () => {
    test('the table: thirteen 24 x 24 path drawings in order', () => {
        assert.deepEqual(
            Object.entries(icons).map(([k, e]) => [k, e.name, e.color]),
            [
                ['tiktok', 'TikTok', '#ff0050'], ['youtube', 'YouTube', '#ff0000'],
                ['instagram', 'Instagram', '#e4405f'], ['x', 'X', '#000000'], ['twitch', 'Twitch', '#9146ff'],
                ['kick', 'Kick', '#53fc18'], ['facebook', 'Facebook', '#0866ff'], ['discord', 'Discord', '#5865f2'],
                ['snapchat', 'Snapchat', '#fffc00'], ['threads', 'Threads', '#000000'], ['patreon', 'Patreon', '#ff424d'],
                ['spotify', 'Spotify', '#1db954'], ['website', 'Website', '#ffffff'],
            ],
        );
        for (const [key, e] of Object.entries(icons)) {
            assert.equal(e.vb, '0 0 24 24', key);
            assert.match(e.d, /^M[0-9MmLlHhVvCcSsQqTtAaZz.,\s-]+$/, key);
            assert.ok(e.d.length > 50, key);
        }
        assert.equal(new Set(Object.values(icons).map((e) => e.d)).size, 13, 'every logo is its own drawing');
        assert.equal(Overlay.platforms, icons);
    });

    test('icon', () => {
        const rows = [
            { name: 'brand colour', platform: 'tiktok', fill: 'brand', want: { fill: '#ff0050', d: icons.tiktok.d } },
            { name: 'black brand turns white', platform: 'x', fill: 'brand', want: { fill: '#ffffff', d: icons.x.d } },
            { name: 'threads is black too', platform: 'threads', fill: 'brand', want: { fill: '#ffffff', d: icons.threads.d } },
            { name: 'given colour', platform: 'youtube', fill: '#123456', want: { fill: '#123456', d: icons.youtube.d } },
            { name: 'no fill', platform: 'kick', fill: undefined, want: { fill: 'currentColor', d: icons.kick.d } },
            { name: 'empty fill', platform: 'kick', fill: '', want: { fill: 'currentColor', d: icons.kick.d } },
            { name: 'unknown key is the globe', platform: 'myspace', fill: undefined, want: { fill: 'currentColor', d: icons.website.d } },
            { name: 'unknown key in brand colour', platform: 'myspace', fill: 'brand', want: { fill: '#ffffff', d: icons.website.d } },
            { name: 'inherited names are not platforms', platform: 'constructor', fill: '', want: { fill: 'currentColor', d: icons.website.d } },
            { name: 'keys are case sensitive', platform: 'TikTok', fill: '', want: { fill: 'currentColor', d: icons.website.d } },
            { name: 'missing platform', platform: undefined, fill: 'red', want: { fill: 'red', d: icons.website.d } },
            { name: 'fill is escaped', platform: 'x', fill: '"><script>', want: { fill: '&quot;&gt;&lt;script&gt;', d: icons.x.d } },
        ];
        for (const { name, platform, fill, want } of rows) {
            const svg = Overlay.icon(platform, fill);
            const m = /^<svg [^>]*viewBox="0 0 24 24"[^>]* aria-hidden="true"><path fill="([^"]*)" d="([^"]*)"\/><\/svg>$/.exec(svg);
            assert.ok(m, `${name}: ${svg.slice(0, 120)}`);
            assert.deepEqual({ fill: m[1], d: m[2] }, want, name);
        }
    });

    test('brandColor', () => {
        const rows = [
            { input: 'x', want: '#000000' },
            { input: 'twitch', want: '#9146ff' },
            { input: 'website', want: '#ffffff' },
            { input: 'myspace', want: '#222222' },
            { input: 'toString', want: '#222222' },
            { input: undefined, want: '#222222' },
        ];
        for (const { input, want } of rows) assert.equal(Overlay.brandColor(input), want, String(input));
    });

    test('without the icon table', () => {
        const bare = loadScript('overlay.js', { OVERLAY_ICONS: undefined });
        assert.equal(bare.icon('tiktok', 'brand'), '');
        assert.equal(bare.brandColor('tiktok'), '#222222');
    });
});

describe('address and layout', () => {
    test('overlay id from the page path', () => {
        const rows = [
            { input: '/overlay/neon-bar/', want: 'neon-bar' },
            { input: '/overlay/neon-bar/index.html', want: 'neon-bar' },
            { input: '/overlay/goal2', want: 'goal2' },
            { input: '/overlay/', want: '' },
            { input: '/overlays/neon-bar/', want: '' },
            { input: '/', want: '' },
            { input: '/overlay/Neon/', want: '' },
            { input: '/overlay/ab_cd/', want: 'ab' },
            { input: '/public/overlay/x1/', want: 'x1' },
            { input: '/overlay/a/overlay/b/', want: 'a' },
            { input: undefined, want: '' },
        ];
        for (const { input, want } of rows) assert.equal(internals.idFromPath(input), want, String(input));
    });

    test('preview flag from the query', () => {
        const rows = [
            { input: '', want: false },
            { input: '?preview=1', want: true },
            { input: '?preview', want: true },
            { input: '?preview=0', want: true },
            { input: '?a=1&preview=', want: true },
            { input: '?previews=1', want: false },
            { input: '?x=preview', want: false },
        ];
        for (const { input, want } of rows) assert.equal(internals.previewFromQuery(input), want, input);
    });

    test('chroma-key background', () => {
        const rows = [
            { name: 'green', settings: { background: 'green' }, preview: false, want: '#00ff00' },
            { name: 'blue', settings: { background: 'blue' }, preview: false, want: '#0000ff' },
            { name: 'black', settings: { background: 'black' }, preview: false, want: '#000000' },
            { name: 'green in preview', settings: { background: 'green' }, preview: true, want: 'transparent' },
            { name: 'other colour', settings: { background: 'red' }, preview: false, want: 'transparent' },
            { name: 'upper case', settings: { background: 'Green' }, preview: false, want: 'transparent' },
            { name: 'inherited name', settings: { background: 'toString' }, preview: false, want: 'transparent' },
            { name: 'missing', settings: {}, preview: false, want: 'transparent' },
        ];
        for (const { name, settings, preview, want } of rows) assert.equal(internals.backgroundFor(settings, preview), want, name);
    });

    test('fitting a design to the window', () => {
        const rows = [
            { name: 'same size', win: [1920, 1080], design: [1920, 1080], want: { s: 1, left: 0, top: 0 } },
            { name: 'half size', win: [960, 540], design: [1920, 1080], want: { s: 0.5, left: 0, top: 0 } },
            { name: 'scaled up', win: [3840, 2160], design: [1920, 1080], want: { s: 2, left: 0, top: 0 } },
            { name: 'tall window: bands above and below', win: [1000, 1000], design: [800, 200], want: { s: 1.25, left: 0, top: 375 } },
            { name: 'wide window: bands left and right', win: [1920, 1080], design: [1080, 1920], want: { s: 0.5625, left: 656, top: 0 } },
            { name: 'offsets rounded', win: [101, 50], design: [50, 50], want: { s: 1, left: 26, top: 0 } },
            { name: 'no design size', win: [100, 100], design: [0, 100], want: null },
        ];
        for (const { name, win, design, want } of rows) assert.deepEqual(internals.fitBox(...win, ...design), want, name);
    });

    test('bounds key', () => {
        assert.equal(internals.boundsKey({ left: 10.4, top: 0.5, width: 199.6, height: 49.49 }), '10,1,200,49');
    });
});

describe('poll replies', () => {
    // Each step: a reply, then what the page is told: the settings handed on (or null) and whether a test plays.
    const s1 = { title: 'One' };
    const s2 = { title: 'Two' };
    const rows = [
        {
            name: 'first reply hands on settings, its t is only remembered',
            steps: [[{ v: 'boot', t: '17', settings: s1 }, s1, false]],
        },
        {
            name: 'a reply without settings hands nothing on',
            steps: [[{ v: 'boot', t: '', settings: s1 }, s1, false], [{ v: 'boot', t: '' }, null, false]],
        },
        {
            name: 'new version with the same text does not redraw',
            steps: [[{ v: '1', t: '', settings: s1 }, s1, false], [{ v: '2', t: '', settings: { title: 'One' } }, null, false],
                [{ v: '3', t: '', settings: s2 }, s2, false]],
        },
        {
            name: 'every change of t plays once',
            steps: [[{ v: '1', t: '', settings: s1 }, s1, false], [{ v: '1', t: '100' }, null, true], [{ v: '1', t: '100' }, null, false],
                [{ v: '1', t: '200' }, null, true]],
        },
        {
            name: 'a press before the page opened is not played',
            steps: [[{ v: '1', t: '100', settings: s1 }, s1, false], [{ v: '1', t: '100' }, null, false], [{ v: '1', t: '300' }, null, true]],
        },
        {
            name: 'a restart clears t without playing, the next press plays',
            steps: [[{ v: '1', t: '100', settings: s1 }, s1, false], [{ v: 'boot2', t: '', settings: s1 }, null, false],
                [{ v: 'boot2', t: '400' }, null, true]],
        },
        {
            name: 'settings and a press in one reply',
            steps: [[{ v: '1', t: '', settings: s1 }, s1, false], [{ v: '2', t: '5', settings: s2 }, s2, true]],
        },
        {
            name: 'replies that are not objects change nothing',
            steps: [[null, null, false], [[1, 2], null, false], ['text', null, false], [{ v: '1', t: '9', settings: s1 }, s1, false]],
        },
        {
            name: 'settings that are not an object are ignored',
            steps: [[{ v: '1', t: '', settings: null }, null, false], [{ v: '1', t: '', settings: [1] }, null, false]],
        },
    ];
    for (const { name, steps } of rows) {
        test(name, () => {
            const state = internals.pollState();
            steps.forEach(([reply, settings, played], i) => {
                assert.deepEqual(internals.applyReply(state, reply), { settings, test: played }, `step ${i + 1}`);
            });
        });
    }

    test('the version sent next is the one that came with settings', () => {
        const state = internals.pollState();
        assert.equal(state.version, '');
        internals.applyReply(state, { v: 'boot', t: '', settings: s1 });
        assert.equal(state.version, 'boot');
        internals.applyReply(state, { v: 'later', t: '' });
        assert.equal(state.version, 'boot', 'a reply without settings keeps the version');
        internals.applyReply(state, { v: '9', t: '', settings: s1 });
        assert.equal(state.version, '9', 'unchanged text still moves the version');
    });
});

/**
 * The runtime started in node with stubbed browser globals: a page at `pathname`, timers run by hand, and
 * fetch answered by the test. Returns the page's Overlay, the pending requests and the timers.
 */
function stubPage({ pathname = '/overlay/demo/', search = '' } = {}) {
    const timers = [];
    const requests = [];
    const warnings = [];
    const window = {
        location: { pathname, search },
        document: { documentElement: { style: {} }, body: { style: {} }, querySelector: () => null },
        innerWidth: 1920,
        innerHeight: 1080,
        addEventListener() {},
    };
    window.parent = window;
    const globals = {
        window,
        OVERLAY_ICONS: icons,
        console: { warn: (...args) => warnings.push(args.join(' ')) },
        setTimeout: (fn, ms) => timers.push({ fn, ms, repeat: false }),
        setInterval: (fn, ms) => timers.push({ fn, ms, repeat: true }),
        clearTimeout() {},
        fetch: (url, init) => new Promise((resolve, reject) => requests.push({ url, init, resolve, reject })),
    };
    const page = { Overlay: loadScript('overlay.js', globals), window, timers, requests, warnings };
    /** Runs the deferred start (the one zero-delay timer) and lets promises settle. */
    page.start = async () => {
        timers.find((t) => t.ms === 0 && !t.repeat).fn();
        await settle();
    };
    /** Runs the poll interval once. */
    page.interval = async () => {
        timers.find((t) => t.repeat && (t.ms === 300 || t.ms === 600)).fn();
        await settle();
    };
    /** Answers the oldest pending request with a JSON body. */
    page.answer = async (body, { ok = true } = {}) => {
        const req = requests.find((r) => !r.done);
        req.done = true;
        req.resolve({ ok, json: async () => body });
        await settle();
    };
    return page;
}

function settle() {
    return new Promise((r) => setImmediate(r));
}

describe('runtime start-up', () => {
    test('a page without an overlay id never polls', async () => {
        const page = stubPage({ pathname: '/somewhere/else/' });
        let calls = 0;
        page.Overlay.onSettings(() => calls++);
        assert.equal(page.Overlay.id, '');
        await page.start();
        assert.equal(page.requests.length, 0);
        assert.ok(!page.timers.some((t) => t.repeat && (t.ms === 300 || t.ms === 600)), 'no poll timer');
        assert.equal(calls, 0);
    });

    test('polling waits for the page scripts, runs every 300 ms (600 in preview), one request at a time', async () => {
        for (const { search, ms, preview } of [{ search: '', ms: 300, preview: false }, { search: '?preview=1', ms: 600, preview: true }]) {
            const page = stubPage({ search });
            assert.equal(page.Overlay.preview, preview);
            assert.equal(page.requests.length, 0, 'nothing before the deferred start');
            await page.start();
            assert.ok(page.timers.some((t) => t.repeat && t.ms === ms), `interval ${ms}`);
            assert.deepEqual(page.requests.map((r) => r.url), ['/api/overlays/demo/state?v=']);
            assert.equal(page.requests[0].init.cache, 'no-store');
            await page.interval();
            await page.interval();
            assert.equal(page.requests.length, 1, 'no second request while one is in flight');
            await page.answer({ v: 'a b&c', t: '', settings: { n: 1 } });
            await page.interval();
            assert.equal(page.requests[1].url, '/api/overlays/demo/state?v=a%20b%26c');
        }
    });

    test('failed polls change nothing and polling goes on', async () => {
        const page = stubPage();
        const seen = [];
        page.Overlay.onSettings((s) => seen.push(s));
        await page.start();
        await page.answer({ v: '1', t: '', settings: { n: 1 } });
        await page.interval();
        await page.answer({ v: '2', t: '', settings: { n: 2 } }, { ok: false });
        await page.interval();
        page.requests.at(-1).done = true;
        page.requests.at(-1).reject(new TypeError('Failed to fetch'));
        await settle();
        await page.interval();
        page.requests.at(-1).done = true;
        page.requests.at(-1).resolve({ ok: true, json: async () => { throw new SyntaxError('not JSON'); } });
        await settle();
        await page.interval();
        assert.equal(page.requests.at(-1).url, '/api/overlays/demo/state?v=1');
        assert.deepEqual(seen, [{ n: 1 }]);
        assert.deepEqual(page.Overlay.settings, { n: 1 });
        assert.deepEqual(page.warnings, []);
    });

    test('callbacks: in order, late ones called at once, a failing one does not stop the rest', async () => {
        const page = stubPage();
        const calls = [];
        assert.equal(page.Overlay.settings, null);
        page.Overlay.onSettings((s, info) => calls.push(['first', s.n, info]));
        page.Overlay.onSettings(() => {
            throw new Error('page bug');
        });
        page.Overlay.onSettings((s, info) => calls.push(['third', s.n, info]));
        page.Overlay.onTest((info) => {
            calls.push(['test', info]);
            throw new Error('page bug');
        });
        page.Overlay.onTest((info) => calls.push(['test 2', info]));
        await page.start();
        await page.answer({ v: '1', t: '', settings: { n: 1, background: 'green' } });
        assert.deepEqual(calls, [['first', 1, {}], ['third', 1, {}]]);
        assert.equal(page.window.document.body.style.background, '#00ff00');
        assert.equal(page.window.document.documentElement.style.background, '#00ff00');

        calls.length = 0;
        page.Overlay.onSettings((s, info) => calls.push(['late', s.n, info]));
        assert.deepEqual(calls, [['late', 1, {}]]);

        calls.length = 0;
        await page.interval();
        await page.answer({ v: '1', t: '55' });
        assert.deepEqual(calls, [['test', {}], ['test 2', {}]]);
        assert.equal(page.warnings.length, 2, page.warnings.join('\n'));
    });
});
