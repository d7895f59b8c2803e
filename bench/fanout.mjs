// Event-stream fan-out: N subscribers on one overlay, time from a settings save to the last
// subscriber's "settings" event, and the program's memory with N open streams.
//
// Usage: node bench/fanout.mjs [subscribers=1000] [saves=20]
// Starts the program from build/tolvane-studio (or TOLVANE_BIN) on a free port with a fresh data folder.
import { readFileSync } from 'node:fs';
import http from 'node:http';

import { startProgram } from '../tests/e2e/lib/program.mjs';

const subscribers = Number(process.argv[2] || 1000);
const saves = Number(process.argv[3] || 20);
const id = 'news-ticker';

function rssKiB(pid, field = 'VmRSS') {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) : NaN;
}

const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
const program = await startProgram();
const idleRss = rssKiB(program.child.pid);

// Each stream resolves `waiters[i]` when an event whose data carries the wanted marker arrives.
let marker = '';
const pending = new Set();
let onAllSeen = null;
const streams = [];
for (let i = 0; i < subscribers; i++) {
    await new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port: program.port, path: `/api/overlays/${id}/events`, agent }, (res) => {
            let buf = '';
            res.setEncoding('utf8');
            res.on('data', (chunk) => {
                buf += chunk;
                if (buf.includes('retry: 2000')) resolve();
                if (marker && buf.includes(marker) && pending.delete(i) && pending.size === 0) onAllSeen?.();
                if (buf.length > 4096) buf = buf.slice(-2048);
            });
        });
        req.on('error', reject);
        streams.push(req);
    });
}
const openRss = rssKiB(program.child.pid);

const times = [];
for (let s = 0; s < saves; s++) {
    marker = `fanout-${s}-${Date.now()}`;
    for (let i = 0; i < subscribers; i++) pending.add(i);
    const done = new Promise((r) => (onAllSeen = r));
    const t0 = process.hrtime.bigint();
    await program.fetch(`/api/overlays/${id}/settings`, { method: 'POST', body: JSON.stringify({ headline: marker }) });
    await done;
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
const peakRss = rssKiB(program.child.pid, 'VmHWM');
for (const r of streams) r.destroy();
await program.stop();

const med = times[Math.floor(times.length / 2)];
console.log(`subscribers ${subscribers}, saves ${saves}`);
console.log(`save -> last subscriber: median ${med.toFixed(1)} ms, min ${times[0].toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms`);
console.log(`RSS: idle ${(idleRss / 1024).toFixed(1)} MiB, with ${subscribers} streams ${(openRss / 1024).toFixed(1)} MiB, peak ${(peakRss / 1024).toFixed(1)} MiB`);
process.exit(0);
