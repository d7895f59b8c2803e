// Launches Debian's Chromium headless through playwright-core with a fresh profile.
import { chromium } from 'playwright-core';

import { tempDir } from '../../e2e/lib/program.mjs';

export const chromiumPath = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser() {
    return chromium.launchPersistentContext(tempDir('chromium-'), {
        executablePath: chromiumPath,
        headless: true,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
        ],
    });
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
