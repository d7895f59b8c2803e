// The Home page with its news feed, the Assets page, the Stream setup page and the sidebar's "Add overlay
// pack", in a real browser against the real program and a local feed server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';

import { repoRoot, startProgram, tempDir } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';

const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==', 'base64');
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==', 'base64');

let browser;
let program;
let feed;
let pages = [];
let feedCount = 0;

before(async () => {
    feed = { routes: {} };
    feed.server = http.createServer((req, res) => {
        const body = feed.routes[req.url];
        if (body === undefined) {
            res.writeHead(404);
            return res.end();
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
    });
    await new Promise((resolve) => feed.server.listen(0, '127.0.0.1', resolve));
    browser = await launchBrowser();
    program = await startProgram();
});

after(async () => {
    await browser?.close();
    await program?.stop();
    if (program) rmSync(path.dirname(program.data), { recursive: true, force: true });
    feed.server.close();
});

afterEach(async () => {
    for (const p of pages) await p.close().catch(() => {});
    pages = [];
});

/** Serves `body` as the feed at a new address, so that the program fetches it at the next look. */
function serveFeed(body) {
    feedCount += 1;
    const route = `/feed-${feedCount}.json`;
    feed.routes[route] = body;
    writeFileSync(path.join(program.data, 'news-feed.txt'), `http://127.0.0.1:${feed.server.address().port}${route}`);
}

/** Opens the dashboard at a hash with the toasts recorded in window.toasts, and waits for its page. */
async function open(hash) {
    const page = await browser.newPage();
    pages.push(page);
    const problems = watchProblems(page);
    await page.addInitScript(() => {
        window.toasts = [];
        document.addEventListener('DOMContentLoaded', () => {
            const t = document.getElementById('toast');
            new MutationObserver(() => {
                if (t.classList.contains('show')) window.toasts.push(`${t.classList.contains('err') ? 'ERR ' : ''}${t.textContent}`);
            }).observe(t, { childList: true, characterData: true, subtree: true, attributes: true, attributeFilter: ['class'] });
        });
    });
    await page.goto(`${program.url}/${hash}`);
    await page.locator('#main .page').first().waitFor();
    return { page, problems };
}

const toasts = (page) => page.evaluate(() => [...new Set(window.toasts)]);

/** A local calendar date "YYYY-MM-DD", `days` from today. */
function localDay(days) {
    const d = new Date();
    d.setDate(d.getDate() + days);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

test('version comparison', () => {
    const html = readFileSync(path.join(repoRoot, 'web', 'index.html'), 'utf8');
    const source = /^function newer\(a, b\) \{[\s\S]*?^\}/m.exec(html)[0];
    const newer = new Function(`${source}; return newer;`)();
    const cases = [
        ['4.8', '4.8', false],
        ['4.8.1', '4.8', true],
        ['4.8', '4.8.1', false],
        ['4.8.0', '4.8', false],
        ['5', '4.99', true],
        ['4.10', '4.9', true],
        ['4.9', '4.10', false],
    ];
    for (const [a, b, want] of cases) assert.equal(newer(a, b), want, `${a} vs ${b}`);
});

test('Home draws the feed: refused links and images left out, routes in the same tab, open competitions, update offer', async () => {
    const evil = `http://127.0.0.1:${feed.server.address().port}/tracker.png`;
    serveFeed({
        banners: [
            { image: evil, label: 'Bad', title: 'Script link', text: 'Plain http picture', link: 'javascript:alert(1)', button: 'Go' },
            { image: '/ui/emblem.png', label: 'Partner', title: 'Good banner', text: 'Fine', link: 'https://example.com/deal', button: 'See the deal' },
            { label: 'No image or title' },
        ],
        news: [
            { date: '2026-10-13', tag: 'New', title: 'Route item', text: 'To the examples', link: '#/examples' },
            { date: 'soon', tag: 'Hot', title: 'Web item', text: 'Outside', link: 'https://example.com/post' },
            { date: '2026-01-02', title: 'Data link', link: 'data:text/html,hi' },
        ],
        competitions: [
            { title: 'Ends today', ends: localDay(0), image: 'http://example.com/x.png' },
            { title: 'Ended yesterday', ends: localDay(-1) },
            { title: 'No end', text: 'Always on', image: '/ui/emblem.png' },
            { text: 'Untitled' },
        ],
        coming: ['Rain delay screens'],
        discord: 'https://discord.gg/cricket',
        app: { latest: 'v4.10', download: 'https://example.com/setup.exe', notes: 'Faster previews.' },
    });
    const outside = [];
    const { page, problems } = await open('#/home');
    page.on('request', (r) => !r.url().startsWith(program.url) && outside.push(r.url()));
    await page.locator('.slideshow').waitFor();

    // Banners: the one with refused link and image keeps its words only; the one without image or title is dropped.
    const slides = await page.locator('.slide').evaluateAll((nodes) => nodes.map((n) => ({
        tag: n.tagName, href: n.getAttribute('href'), target: n.getAttribute('target'), img: n.querySelector('img')?.getAttribute('src') ?? null,
        title: n.querySelector('h3').textContent, button: n.querySelector('.btn')?.textContent ?? null,
    })));
    assert.deepEqual(slides, [
        { tag: 'DIV', href: null, target: null, img: null, title: 'Script link', button: null },
        { tag: 'A', href: 'https://example.com/deal', target: '_blank', img: '/ui/emblem.png', title: 'Good banner', button: 'See the deal' },
    ]);
    assert.equal(await page.locator('.dot-btn').count(), 2);

    const news = await page.locator('.news-item').evaluateAll((nodes) => nodes.map((n) => [
        n.tagName, n.getAttribute('href'), n.getAttribute('target'), n.querySelector('.date')?.textContent ?? null, n.querySelector('b').textContent,
    ]));
    assert.deepEqual(news, [
        ['A', '#/examples', null, '13 Oct 2026', 'Route item'],
        ['A', 'https://example.com/post', '_blank', 'soon', 'Web item'],
        ['DIV', null, null, '2 Jan 2026', 'Data link'],
    ]);

    const comps = await page.locator('.comp').evaluateAll((nodes) => nodes.map((n) => [
        n.querySelector('b').textContent, n.querySelector('.comp-pic img')?.getAttribute('src') ?? 'icon', n.querySelector('.ends')?.textContent ?? null,
    ]));
    const today = localDay(0).split('-').map(Number);
    const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
    assert.deepEqual(comps, [
        ['Ends today', 'icon', `Ends ${today[2]} ${months[today[1] - 1]} ${today[0]}`],
        ['No end', '/ui/emblem.png', null],
    ]);
    assert.deepEqual(await page.locator('.coming li').allTextContents(), ['Rain delay screens']);

    assert.equal(await page.locator('.discord a').getAttribute('href'), 'https://discord.gg/cricket');
    await page.locator('#help:not([hidden])').waitFor();
    assert.equal((await page.locator('.update-note').textContent()).replace(/\s+/g, ' '),
        'Version 4.10 is out. Faster previews. Your settings are kept when you install it.Download the update');
    assert.equal(await page.locator('.hero + .update-note').count(), 1, 'the notice sits right after the hero');
    assert.equal((await page.locator('#update').textContent()).trim(), 'Update to v4.10');
    assert.equal(await page.locator('#update').isVisible(), true);

    // A dashboard route opens in the same tab.
    await page.locator('.news-item', { hasText: 'Route item' }).click();
    await page.waitForURL(/#\/examples$/);
    assert.equal(pages.length, 1);
    assert.deepEqual(outside, []);
    assert.deepEqual(problems, []);
});

test('Home with the built-in copy only: no update, no Discord, empty partner and competition boxes', async () => {
    serveFeed({}); // a feed of nothing leaves the built-in copy
    const { page } = await open('');
    await page.locator('.partners-empty').waitFor();
    assert.equal(await page.locator('.partners-empty h3').textContent(), 'Sponsor banners and offers will appear here');
    assert.equal(await page.locator('.news-item').count(), 4);
    assert.equal(await page.locator('.competitions .dashed b').textContent(), 'Competitions coming soon');
    assert.equal(await page.locator('.coming li').count(), 5);
    assert.equal(await page.locator('.discord').count(), 0);
    assert.equal(await page.locator('.update-note').count(), 0);
    assert.equal(await page.locator('#update').isHidden(), true);
    assert.equal(await page.locator('#help').isHidden(), true);
    assert.equal(await page.locator('.hero-phone video').count(), 1);
    // Every overlay is listed, stream categories before video ones.
    const inside = await page.locator('.inside a').evaluateAll((nodes) => nodes.map((n) => n.dataset.overlay));
    const overlays = await (await program.fetch('/api/overlays')).json();
    assert.deepEqual([...inside].sort(), overlays.map((o) => o.id).sort());
    assert.deepEqual(inside.slice(-2).sort(), ['nets-video', 'nets-video-portrait']);
    // Each tile shows its overlay's thumbnail in place of the placeholder icon.
    await page.waitForFunction((n) => document.querySelectorAll('.inside .shot img').length === n, overlays.length);
    const shown = await page.locator('.inside a').evaluateAll((nodes) => nodes.map((n) => {
        const img = n.querySelector('.shot img');
        return img && img.complete && img.naturalWidth > 0 && !n.querySelector('.shot .ic') && decodeURIComponent(img.src.split('/').pop());
    }));
    assert.deepEqual(shown, inside.map((id) => `${id}.png`));

    // Feed rules in the page itself: Discord's own https addresses only; dates in any time zone.
    const cdp = await page.context().newCDPSession(page);
    for (const tz of ['Pacific/Kiritimati', 'Pacific/Pago_Pago']) {
        await cdp.send('Emulation.setTimezoneOverride', { timezoneId: tz });
        assert.equal(await page.evaluate(() => fmtDate('2026-10-13')), '13 Oct 2026', tz);
    }
    const discord = await page.evaluate(() => [
        'https://discord.gg/abc', 'https://discord.com/invite/abc', 'http://discord.gg/abc', 'https://discord.gg.evil.com/abc',
        'https://evil.com/discord.gg', 'https://discord.gg@evil.com/x', 'javascript:alert(1)',
    ].map((u) => discordLink({ discord: u }) !== ''));
    assert.deepEqual(discord, [true, true, false, false, false, false, false]);
});

test('Assets: uploads one after another, toasts the refused file and the count, drops, copies and deletes', async () => {
    const { page } = await open('#/assets');
    assert.equal(await page.locator('.asset-grid .empty').textContent(), 'No assets yet. Upload a logo to use it in your overlays.');
    const posts = [];
    page.on('request', (r) => r.method() === 'POST' && r.url().includes('/api/library') && posts.push('start'));
    page.on('requestfinished', (r) => r.method() === 'POST' && r.url().includes('/api/library') && posts.push('end'));

    await page.locator('.page input[type=file]').setInputFiles([
        { name: 'team logo.png', mimeType: 'image/png', buffer: PNG },
        { name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('just some text, not a picture') },
        { name: 'sponsor.gif', mimeType: 'image/gif', buffer: GIF },
    ]);
    await page.locator('.asset').nth(1).waitFor();
    await page.waitForFunction(() => window.toasts.includes('2 images added'));
    assert.deepEqual(await toasts(page), ["ERR notes.png: That file isn't an image the app can read", '2 images added']);
    assert.deepEqual(posts, ['start', 'end', 'start', 'end', 'start', 'end'], 'never two uploads at once');
    assert.deepEqual(await page.locator('.asset .name').allTextContents(), ['sponsor.gif', 'team logo.png']);
    assert.equal(await page.locator('.asset[data-name="team logo.png"] .size').textContent(), `${PNG.length} B`);

    // Dropping a file lights the zone while it is over it, then adds the file.
    const zone = page.locator('.dropzone');
    const lit = await zone.evaluate((z) => {
        const dt = new DataTransfer();
        dt.items.add(new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0])], 'dropped.png', { type: 'image/png' }));
        z.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
        const over = z.classList.contains('over');
        z.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
        return over && !z.classList.contains('over');
    });
    assert.equal(lit, true);
    await page.waitForFunction(() => window.toasts.includes('Image added'));
    assert.equal(await page.locator('.asset').count(), 3);

    await page.locator('.asset[data-name="team logo.png"] button', { hasText: 'Copy link' }).click();
    await page.waitForFunction(() => window.toasts.includes('Image link copied'));

    const del = page.locator('.asset[data-name="sponsor.gif"] button.danger');
    await del.click();
    assert.equal((await del.textContent()).trim(), 'Click again');
    assert.ok(existsSync(path.join(program.data, 'library', 'sponsor.gif')), 'one click deletes nothing');
    await del.click();
    await page.waitForFunction(() => window.toasts.includes('Deleted sponsor.gif'));
    assert.deepEqual(await page.locator('.asset .name').allTextContents(), ['dropped.png', 'team logo.png']);
    assert.equal(existsSync(path.join(program.data, 'library', 'sponsor.gif')), false);
    for (const name of ['dropped.png', 'team logo.png']) rmSync(path.join(program.data, 'library', name));
});

test('a pack added from the sidebar opens its Customize page; a broken one toasts the reason', async () => {
    const work = tempDir('pack-');
    const dir = path.join(work, 'Rain Delay');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'meta.json'), JSON.stringify({ name: 'Rain Delay Screen', category: 'Scores', fields: [] }));
    writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>Rain</title>');
    execFileSync('zip', ['-qr', path.join(work, 'rain.zip'), 'Rain Delay'], { cwd: work });
    writeFileSync(path.join(work, 'broken.zip'), 'not a zip at all');

    const { page } = await open('#/setup');
    await page.locator('#packfile').setInputFiles(path.join(work, 'broken.zip'));
    await page.waitForFunction(() => window.toasts.some((t) => t.startsWith('ERR')));
    assert.deepEqual(await toasts(page), ['Adding broken.zip…', "ERR That file isn't a .zip overlay pack"]);

    // The Stream setup page's own button opens the same chooser.
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.locator('.panel button', { hasText: 'Add overlay pack' }).click()]);
    await chooser.setFiles(path.join(work, 'rain.zip'));
    await page.waitForURL(/#\/customize\/rain-delay$/);
    await page.locator('.cz-title h1, .page-title').filter({ hasText: 'Rain Delay Screen' }).first().waitFor();
    assert.ok((await toasts(page)).includes('Added Rain Delay Screen'));
    assert.equal(await page.locator('#nav a.active').getAttribute('data-key'), 'c/scores');
    rmSync(work, { recursive: true, force: true });
});

test('Stream setup: the guides, the link buttons at rest, and a QR code that reads back as the link', async () => {
    const { page } = await open('#/setup');
    assert.deepEqual(await page.locator('.panel > h2').allTextContents(), [
        'OBS Studio', 'TikTok LIVE Studio', 'Score from a phone', 'Stream Deck & buttons', 'Adding new overlays',
    ]);
    assert.equal(await page.locator('.panel ol.steps').count(), 3);

    const url = 'https://quiet-river-1234.example.com/overlay/cricket-bar/';
    const shot = path.join(tempDir('qr-'), 'qr.png');
    await page.evaluate(async (u) => {
        const c = document.createElement('canvas');
        c.id = 'qr-check';
        document.body.prepend(c);
        await drawQr(c, u);
    }, url);
    await page.locator('#qr-check').screenshot({ path: shot });
    assert.equal(execFileSync('zbarimg', ['--raw', '-q', shot], { encoding: 'utf8' }).trim(), url);
    rmSync(path.dirname(shot), { recursive: true, force: true });
});
