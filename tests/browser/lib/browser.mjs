// Launches Chromium headless through playwright-core with a fresh profile: Debian's, or the one TOLVANE_CHROMIUM names.
import assert from 'node:assert/strict';

import { tempDir } from '../../e2e/lib/program.mjs';

export const chromiumPath = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';

// Playwright from 1.64 on calls Element.checkVisibility (Chromium 105) in the pages it drives: an older
// Chromium, named by TOLVANE_CHROMIUM_MAJOR, is driven by the last release that does without it.
const olderChromium = Number(process.env.TOLVANE_CHROMIUM_MAJOR) < 105;
export const { chromium } = olderChromium ? await import('playwright-core-103') : await import('playwright-core');

/**
 * Fails when TOLVANE_CHROMIUM_MAJOR is set and the browser is of another major version, so that a run
 * meant for a given browser cannot quietly pass in a different one.
 */
export function checkVersion(browser) {
    const want = process.env.TOLVANE_CHROMIUM_MAJOR;
    if (want) assert.equal(browser.version().split('.')[0], want, `${chromiumPath} is Chromium ${browser.version()}`);
    return browser;
}

export async function launchBrowser() {
    const context = await chromium.launchPersistentContext(tempDir('chromium-'), {
        executablePath: chromiumPath,
        headless: true,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ],
    });
    checkVersion(context.browser());
    if (olderChromium) {
        // There a new tab's first blank document runs none of the context's init scripts, so a clock installed
        // for an earlier page would be missing in it: a fresh blank document runs them.
        const newPage = context.newPage.bind(context);
        context.newPage = async () => {
            const page = await newPage();
            await page.goto('about:blank');
            return page;
        };
    }
    return context;
}

/** Collects console errors and failed requests of a page, for asserting a clean load. */
export function watchProblems(page) {
    const problems = [];
    page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    page.on('response', (r) => r.status() >= 400 && problems.push(`${r.status()} ${r.url()}`));
    return problems;
}
