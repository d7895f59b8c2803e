// Helpers for driving built-in overlay pages against the real program: save settings, press Test, open a page
// at its design size with a record of the Web Animations it starts, and measure a scrolling strip.
import assert from 'node:assert/strict';

import { checkVersion, chromium, chromiumPath } from './browser.mjs';

/**
 * Launches Debian's Chromium headless for overlay pages. Each page gets a context of its own, so that a page
 * whose timers are faked (Playwright's clock belongs to the context) leaves the others on real time.
 */
export async function launchOverlayBrowser() {
    const browser = await chromium.launch({
        executablePath: chromiumPath,
        headless: true,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ],
    });
    return checkVersion(browser);
}

/** Saves an overlay's whole settings object through the dashboard's route. */
export async function save(program, id, settings) {
    const r = await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify(settings) });
    assert.equal(r.status, 204, `save ${id}: ${await r.text()}`);
}

/** Presses an overlay's Test button. */
export async function press(program, id) {
    const r = await program.fetch(`/api/overlays/${id}/test`, { method: 'POST' });
    assert.equal(r.status, 204, `test ${id}`);
}

// Runs in the page before its scripts: every Element.animate call is written down (the element's class, the
// duration and the keyframes' transforms) in window.__anims, and the animation itself runs as usual.
function recordAnimations() {
    window.__anims = [];
    const animate = Element.prototype.animate;
    Element.prototype.animate = function (frames, options) {
        const duration = typeof options === 'number' ? options : options && options.duration;
        const list = Array.isArray(frames) ? frames : [];
        window.__anims.push({
            cls: String(this.className && this.className.baseVal !== undefined ? this.className.baseVal : this.className),
            duration,
            transforms: list.map((f) => f.transform || ''),
            at: performance.now(),
        });
        return animate.call(this, frames, options);
    };
}

/**
 * Opens an overlay page in a fresh context of the shared browser at the given viewport. Options: preview (adds
 * ?preview), clock: true installs Playwright's clock before the page loads, so that timers can be fast-forwarded
 * while time otherwise flows; "paused" also stops time, which then moves only when the test moves it.
 */
export async function openOverlay(browser, program, id, { width, height, preview = false, clock = false } = {}) {
    const context = await browser.newContext();
    const page = await context.newPage();
    page.on('close', () => context.close().catch(() => {}));
    page.problems = [];
    page.on('pageerror', (e) => page.problems.push(e.message));
    page.on('console', (m) => m.type() === 'warning' && page.problems.push(m.text()));
    await page.setViewportSize({ width, height });
    await page.addInitScript(recordAnimations);
    if (clock) await page.clock.install();
    if (clock === 'paused') await page.clock.pauseAt(Date.now() + 1000);
    await page.goto(`${program.url}/overlay/${id}/${preview ? '?preview=1' : ''}`);
    // With time stopped, the runtime's start (a zero-delay timer) has to be let through.
    if (clock === 'paused') await page.clock.runFor(20);
    return page;
}

/** The animations recorded so far whose element class contains cls. */
export function animations(page, cls) {
    return page.evaluate((c) => window.__anims.filter((a) => a.cls.split(/\s+/).includes(c)), cls);
}

/**
 * Measures a scrolling strip (the element matching stripSel inside areaSel): its moving speed in design
 * pixels per second (its own transform is unscaled) two animation frames apart, the width of one cycle, and the
 * widths that show whether the strip covers the area for the whole cycle.
 */
export function measureStrip(page, areaSel, stripSel) {
    return page.evaluate(async ([a, s]) => {
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        // A strip rebuilt when the web fonts arrive starts over, and a new animation holds still until the
        // compositor has started it.
        await document.fonts.ready;
        await frame();
        const area = document.querySelector(a);
        const strip = area.querySelector(s);
        const x = () => new DOMMatrixReadOnly(getComputedStyle(strip).transform).m41;
        for (let tries = 0; tries < 10; tries++) {
            const anim = strip.getAnimations()[0];
            await anim.ready;
            await frame();
            const kf = anim.effect.getKeyframes();
            const cycle = -new DOMMatrixReadOnly(kf[kf.length - 1].transform).m41;
            const period = anim.effect.getTiming().duration;
            const t0 = document.timeline.currentTime;
            const x0 = x();
            await frame();
            const t1 = document.timeline.currentTime;
            const x1 = x();
            // A page with nothing but compositor animations may draw main-thread frames seldom: the distance is
            // taken modulo the cycle, which holds while the frames are less than a cycle apart.
            if (t1 === t0 || t1 - t0 > period * 0.9 || strip.getAnimations()[0] !== anim) continue;
            const moved = (((x0 - x1) % cycle) + cycle) % cycle;
            return {
                speed: (moved / (t1 - t0)) * 1000,
                cycle,
                stripWidth: strip.scrollWidth,
                areaWidth: area.clientWidth,
                running: anim.playState,
            };
        }
        return null;
    }, [areaSel, stripSel]);
}
