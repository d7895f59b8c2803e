// The follower goal page in a real browser against the real program: one run of deliveries driven through the
// settings route and the goal webhook, each read back from the drawing (line, bar text, stumps, badge, ticks,
// and the pops and celebrations counted by the elements they add); a curl follow reaching an open page; and
// the page at rest doing no work.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, test } from 'node:test';

import { startProgram } from '../e2e/lib/program.mjs';
import { launchBrowser, watchProblems } from './lib/browser.mjs';

const id = 'follower-goal';
const run = promisify(execFile);

let browser;
let program;
let page;
let problems;

before(async () => {
    [browser, program] = await Promise.all([launchBrowser(), startProgram()]);
});

after(async () => {
    await browser?.close();
    if (program) {
        await program.stop();
        rmSync(path.dirname(program.data), { recursive: true, force: true });
    }
});

async function getSettings() {
    const r = await program.fetch(`/api/overlays/${id}/settings`);
    assert.equal(r.status, 200);
    return r.json();
}

/** Changes the goal the way the program's users do: settings through the form's route, the count through the webhook. */
async function change({ settings, count, user }) {
    if (settings) {
        const s = { ...(await getSettings()), ...settings };
        const r = await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(s) });
        assert.equal(r.status, 204, await r.text());
    }
    if (count !== undefined) {
        const q = `count=${count}${user !== undefined ? `&user=${encodeURIComponent(user)}` : ''}`;
        const r = await program.fetch(`/api/goal/follow?${q}`);
        assert.equal(r.status, 200, await r.text());
    }
    return getSettings();
}

/** Waits until the page holds the program's settings of this moment. */
async function delivered(want) {
    await page.waitForFunction((w) => {
        const s = window.Overlay && Overlay.settings;
        return !!s && Object.keys(w).every((k) => JSON.stringify(s[k]) === JSON.stringify(w[k]));
    }, want, { timeout: 5000, polling: 100 });
}

/** What the page shows, read off its elements; `rebuilt` tells whether the bar's SVG is new since the last read. */
function read() {
    return page.evaluate(() => {
        const bar = document.getElementById('bar');
        const svg = bar.querySelector('svg');
        const rebuilt = svg.dataset.probe !== 'seen';
        svg.dataset.probe = 'seen';
        const line = document.getElementById('line');
        const badge = document.getElementById('badge');
        const tab = document.getElementById('tab');
        const panel = document.getElementById('panel');
        const ball = svg.querySelector('.ballpos');
        const hl = line.querySelector('.hl');
        return {
            bar: svg.querySelector('.count').textContent,
            count: svg.querySelector('.count tspan').textContent,
            line: line.hidden ? null : [...line.children].map((n) => n.innerText),
            lineMarkup: line.querySelector('b, script, img') !== null,
            hlColor: hl ? getComputedStyle(hl).color : null,
            out: bar.classList.contains('out'),
            tab: tab.hidden ? null : tab.innerText,
            badge: badge.hidden ? null : { bg: getComputedStyle(badge).backgroundColor, ink: badge.querySelector('path')?.getAttribute('fill') },
            width: Number(svg.getAttribute('width')),
            ticks: [...svg.querySelectorAll('.tick')].map((t) => Number(t.getAttribute('x1'))),
            fill: parseFloat(svg.querySelector('.fill').style.width),
            ballX: ball ? Number(/translate\(([-\d.]+)px/.exec(ball.style.transform)[1]) : null,
            panelBottom: panel.hidden ? null : Math.round(panel.getBoundingClientRect().bottom),
            away: document.getElementById('card').classList.contains('away'),
            bat: svg.classList.contains('bat'),
            rebuilt,
            pops: window.moments.pops.splice(0),
            celebrations: Math.round(window.moments.confetti.splice(0).length / 46),
        };
    });
}

/** Records every "+N" pop and confetti piece the page adds, so that moments are counted by their elements. */
function recordMoments() {
    window.moments = { pops: [], confetti: [] };
    document.addEventListener('DOMContentLoaded', () => {
        new MutationObserver((records) => {
            for (const r of records) {
                for (const n of r.addedNodes) {
                    if (!n.classList) continue;
                    if (n.classList.contains('pop')) window.moments.pops.push(n.textContent);
                    if (n.classList.contains('confetti')) window.moments.confetti.push(n);
                }
            }
        }).observe(document.getElementById('card'), { childList: true });
    });
    // Counts animation frames asked for, to show that a page at rest asks for none.
    window.rafCalls = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (fn) => {
        window.rafCalls += 1;
        return raf(fn);
    };
}

const strip = (w) => w - 0.62 * 72; // the pitch's length in a wide bar with stumps
const near = (a, b) => Math.abs(a - b) < 0.01;

// Deliveries in order: each step's expectations hold for the drawing after it (keys left out are not checked).
const steps = [
    { name: '57 of 100 after a first drawing above the goal', count: 57,
        want: { bar: '57 / 100', line: ['43', 'TO GO', '57%'], hlColor: 'rgb(124, 255, 31)', out: false, pops: [], celebrations: 0, rebuilt: false,
            tab: 'FOLLOWER GOAL', width: 954, fill: strip(954) * 0.57, ballX: strip(954) * 0.57,
            badge: { bg: 'rgb(255, 0, 80)', ink: '#ffffff' } } },
    { name: 'a rise of three pops +3', count: 60, want: { pops: ['+3'], celebrations: 0, rebuilt: false } },
    { name: 'a drop pops nothing', count: 59, want: { pops: [], bar: '59 / 100' } },
    { name: 'one short of the goal', count: 99, want: { pops: ['+40'], celebrations: 0, out: false } },
    { name: 'reaching the goal celebrates once and knocks the stumps', count: 100,
        want: { pops: ['+1'], celebrations: 1, out: true, line: ['GOAL SMASHED!', '100%'], ballX: strip(954) - 0.2 * 21.6 } },
    { name: 'past the goal does not celebrate again', count: 101, want: { pops: ['+1'], celebrations: 0, out: true } },
    { name: 'raising the goal above the count', settings: { goal: 150 }, want: { celebrations: 0, pops: [], out: false, bar: '101 / 150' } },
    { name: 'lowering the goal below the count knocks without a celebration', settings: { goal: 100 }, want: { celebrations: 0, out: true } },
    { name: 'dropping below the goal puts the bails back', count: 80, want: { out: false, pops: [] } },
    { name: 'a bar that starts from 1000', settings: { start: 1000, goal: 1100 }, count: 1050,
        want: { bar: '1,050 / 1,100', line: ['50', 'TO GO', '50%'], fill: strip(954) * 0.5 } },
    { name: 'compact thousands', settings: { compact: true, start: 0, goal: 100000000 }, count: 1234, want: { count: '1.2K' } },
    { name: 'compact above 100K', count: 123456, want: { count: '123K' } },
    { name: 'compact millions', count: 2500000, want: { count: '2.5M', line: ['97.5M', 'TO GO', '2%'] } },
    { name: 'full numbers', settings: { compact: false }, count: 1234, want: { count: '1,234' } },
    { name: 'four ticks mark the quarters', settings: { goal: 100, ticks: 4 }, count: 25, want: { ticks: [0.25, 0.5, 0.75].map((f) => strip(954) * f), rebuilt: false } },
    { name: 'one tick draws none', settings: { ticks: 1 }, want: { ticks: [], rebuilt: true } },
    { name: 'no ticks', settings: { ticks: 0 }, want: { ticks: [], rebuilt: true } },
    { name: 'no logo widens the bar', settings: { platform: 'none' }, want: { badge: null, width: 954 + 64 + 14, rebuilt: true } },
    { name: 'the Kick logo in dark ink on its green', settings: { platform: 'kick' }, want: { badge: { bg: 'rgb(83, 252, 24)', ink: '#0b1406' }, width: 954 } },
    { name: 'an empty title hides the tab', settings: { title: '' }, want: { tab: null } },
    { name: 'a name that looks like markup is text', count: 30, user: '<b>',
        want: { line: ['70', 'TO GO', '30%', 'LATEST: <B>'], lineMarkup: false, pops: ['+5'] } },
    { name: 'only the first {n} inside a to-go text is the number', settings: { toGoText: 'Only {n} {n} left' },
        want: { line: ['ONLY 70 {N} LEFT', '30%', 'LATEST: <B>'] } },
    { name: 'an empty line hides it and shortens the panel', settings: { showToGo: false, showPercent: false, showLast: false },
        want: { line: null, panelBottom: 58 + 72 + 16 } },
    { name: 'the bat fills from its handle', settings: { style: 'bat', showToGo: true }, count: 50,
        want: { bat: true, rebuilt: true, fill: 0.16 * 954 + 0.84 * 954 * 0.5, out: false } },
    { name: 'the narrow layout', settings: { layout: 'card' }, want: { width: 640 - 2 * 24 - (58 + 14), rebuilt: true } },
    { name: 'an unknown layout is the wide one', settings: { layout: 'portrait' }, want: { width: 954, rebuilt: true } },
    { name: 'hidden', settings: { visible: false }, want: { away: true, rebuilt: false } },
];

test('the drawing follows every delivery: line, bar, stumps, logo, ticks, pops and celebrations', async () => {
    // The first delivery already above the goal: stumps knocked, nothing played.
    await change({ count: 150 });
    page = await browser.newPage();
    await page.setViewportSize({ width: 1100, height: 170 }); // the design size: one design pixel is one pixel
    problems = watchProblems(page);
    await page.addInitScript(recordMoments);
    await page.goto(`${program.url}/overlay/${id}/`);
    await delivered({ current: 150 });
    const first = await read();
    assert.equal(first.out, true, 'knocked at once');
    assert.deepEqual(first.pops, []);
    assert.equal(first.celebrations, 0);
    assert.deepEqual(first.line, ['GOAL SMASHED!', '100%']);

    for (const step of steps) {
        const s = await change(step);
        await delivered({ ...(step.settings || {}), current: s.current, lastFollower: s.lastFollower });
        const got = await read();
        for (const [k, want] of Object.entries(step.want)) {
            if (typeof want === 'number' && k !== 'width' && k !== 'panelBottom') assert.ok(near(got[k], want), `${step.name}: ${k} is ${got[k]}, want ${want}`);
            else if (k === 'ticks') assert.ok(want.length === got.ticks.length && want.every((x, i) => near(x, got.ticks[i])), `${step.name}: ticks ${got.ticks}`);
            else assert.deepEqual(got[k], want, `${step.name}: ${k}`);
        }
    }
    assert.deepEqual(problems, []);
});

test('the Test button pops +1 or celebrates, and changes no count', async () => {
    await change({ settings: { visible: true, testMoment: 'follow', celebrate: true }, count: 20 });
    await delivered({ visible: true, current: 20 });
    await read();
    for (const [moment, want] of [['follow', { pops: ['+1'], celebrations: 0 }], ['goal', { pops: [], celebrations: 1 }]]) {
        await change({ settings: { testMoment: moment } });
        await delivered({ testMoment: moment });
        await read();
        const r = await program.fetch(`/api/overlays/${id}/test`, { method: 'POST' });
        assert.equal(r.status, 204);
        await page.waitForFunction(() => window.moments.pops.length + window.moments.confetti.length > 0, null, { timeout: 5000, polling: 100 });
        const got = await read();
        assert.deepEqual({ pops: got.pops, celebrations: got.celebrations }, want, moment);
        assert.equal(got.bar.startsWith('20 /'), true);
        assert.equal(got.out, false);
    }
});

test('a follow sent with curl pops +1 on the open page within one poll', async () => {
    await change({ settings: { popUp: true }, count: 10 });
    await delivered({ current: 10, popUp: true });
    await read();
    const sent = Date.now();
    await run('curl', ['-s', '-f', `http://127.0.0.1:${program.port}/api/goal/follow?user=Ann`]);
    await page.waitForFunction(() => window.moments.pops.length > 0, null, { timeout: 5000, polling: 100 });
    const took = Date.now() - sent;
    const got = await read();
    assert.deepEqual(got.pops, ['+1']);
    assert.equal(got.count, '11');
    // One poll is 300 ms; the rest is slack for a loaded machine.
    assert.ok(took < 1500, `took ${took} ms`);
});

test('at rest the page runs no animations and asks for no frames', async () => {
    // Whatever played before has ended and removed itself.
    await page.waitForFunction(() => document.getAnimations().length === 0 && !document.querySelector('.pop, .confetti'), null, { timeout: 6000, polling: 100 });
    const before = await page.evaluate(() => window.rafCalls);
    await page.waitForTimeout(1000);
    const got = await page.evaluate(() => ({ frames: window.rafCalls, animations: document.getAnimations().length }));
    assert.deepEqual(got, { frames: before, animations: 0 });
});
