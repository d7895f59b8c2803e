// Event-stream fan-out: N subscribers on one overlay, the time from a settings save to the last
// subscriber's "settings" event and to the save's own reply, next to a minimal Node http
// broadcaster (bench/fanout-baseline.mjs) that keeps the same number of streams and sends the
// same event bytes, measured in the same run, round by round in turn.
//
// Usage: node bench/fanout.mjs [subscriber counts=100,1000] [saves=20]
//   ROUNDS=2; the program is build/tolvane-studio (or TOLVANE_BIN) with a fresh data folder.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

import { startProgram } from '../tests/e2e/lib/program.mjs';
import { cpuMark, otherShare } from './cpu.mjs';

const counts = (process.argv[2] || '100,1000').split(',').map(Number);
const saves = Number(process.argv[3] || 20);
const rounds = Number(process.env.ROUNDS || 2);
const warmup = 3;
const id = 'news-ticker';

function rssKiB(pid, field = 'VmRSS') {
    const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`));
    return m ? Number(m[1]) : NaN;
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const mib = (k) => `${(k / 1024).toFixed(1)} MiB`;

const program = await startProgram();
const here = path.dirname(fileURLToPath(import.meta.url));
const baselineChild = spawn(process.execPath, [path.join(here, 'fanout-baseline.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
const baselinePort = Number(await readline.createInterface({ input: baselineChild.stdout })[Symbol.asyncIterator]().next().then((r) => r.value));

// The program's event data for a save: its effective settings, with a marker in a key the
// overlay has. The baseline gets the same text as its POST body and sends it as the data.
const servers = {
    program: { port: program.port, pid: program.child.pid, events: `/api/overlays/${id}/events`, save: `/api/overlays/${id}/settings`, body: (m) => JSON.stringify({ label: m }) },
    node: { port: baselinePort, pid: baselineChild.pid, events: '/events', save: '/save', body: null },
};

const saveAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function post(port, p, body) {
    return new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, path: p, method: 'POST', agent: saveAgent }, (res) => {
            res.resume();
            res.on('end', () => (res.statusCode < 300 ? resolve() : reject(new Error(`POST ${p}: ${res.statusCode}`))));
        });
        req.on('error', reject);
        req.end(body);
    });
}

/** Opens n event streams; each calls back with its index when an event carries the marker. The
 *  streams are plain sockets with a hand-written request and a byte search for the marker, so
 *  that the client's own work per event stays small next to the servers'. */
async function openStreams(server, n, onMarker) {
    const streams = [];
    const request = `GET ${server.events} HTTP/1.1\r\nHost: localhost\r\n\r\n`;
    for (let i = 0; i < n; i++) {
        await new Promise((resolve, reject) => {
            const sock = net.connect({ host: '127.0.0.1', port: server.port }, () => sock.write(request));
            let started = false;
            let tail = Buffer.alloc(0);
            sock.on('data', (chunk) => {
                // Keep the last bytes of the previous chunk so a marker cut in two is still found.
                const buf = tail.length ? Buffer.concat([tail, chunk]) : chunk;
                if (!started && buf.includes('retry: 2000')) {
                    started = true;
                    resolve();
                }
                onMarker(i, buf);
                tail = buf.subarray(Math.max(0, buf.length - 64));
            });
            sock.on('error', reject);
            streams.push(sock);
        });
    }
    return streams;
}

let eventTemplate = null; // the program's event data, with MARKER where the marker goes

/** Makes `count` saves with n streams open; returns the times to the last subscriber and to the reply. */
async function measure(name, n, count) {
    const server = servers[name];
    let marker = '';
    let pending = new Set();
    let onAllSeen = null;
    const streams = await openStreams(server, n, (i, buf) => {
        if (marker && pending.has(i) && buf.includes(marker)) {
            pending.delete(i);
            if (pending.size === 0) onAllSeen?.();
        }
    });
    const withStreams = rssKiB(server.pid);
    const last = [];
    const reply = [];
    for (let s = 0; s < warmup + count; s++) {
        marker = `fanout-${name}-${n}-${s}-${process.hrtime.bigint()}`.padEnd(48, '.');
        pending = new Set(Array.from({ length: n }, (_, i) => i));
        const all = n ? new Promise((r) => (onAllSeen = r)) : Promise.resolve();
        const body = server.body ? server.body(marker) : eventTemplate.replace('MARKER', marker);
        const t0 = process.hrtime.bigint();
        await post(server.port, server.save, body);
        const tReply = process.hrtime.bigint();
        await all;
        const tLast = process.hrtime.bigint();
        if (s >= warmup) {
            reply.push(Number(tReply - t0) / 1e6);
            last.push(Number(tLast - t0) / 1e6);
        }
    }
    for (const r of streams) r.destroy();
    return { last: median(last), reply: median(reply), rss: withStreams };
}

// The event data the program sends for a save with a 48-character marker.
await post(program.port, servers.program.save, servers.program.body('MARKER'.padEnd(48, '.')));
eventTemplate = await (await program.fetch(`/api/overlays/${id}/settings`)).text();
eventTemplate = eventTemplate.replace('MARKER'.padEnd(48, '.'), 'MARKER');
const idleRss = rssKiB(program.child.pid);

const results = {}; // `${n} ${name}` -> list of {last, reply}
const others = [];
let peakStreamsRss = 0;
for (let r = 1; r <= rounds; r++) {
    for (const n of [0, ...counts]) {
        for (const name of Object.keys(servers)) {
            const mark = cpuMark();
            const m = await measure(name, n, saves);
            const other = otherShare(mark);
            others.push(other);
            if (name === 'program') peakStreamsRss = Math.max(peakStreamsRss, m.rss);
            (results[`${n} ${name}`] ||= []).push(m);
            console.log(
                `round ${r}/${rounds}  ${String(n).padStart(5)} subscribers  ${name.padEnd(7)}  last ${m.last.toFixed(2).padStart(7)} ms  ` +
                    `reply ${m.reply.toFixed(2).padStart(6)} ms  other load ${(100 * other).toFixed(0)}% of the cpus`,
            );
            // Let the servers see the closed streams go before the next measurement.
            await new Promise((res) => setTimeout(res, 300));
        }
    }
}
const peakRss = rssKiB(program.child.pid, 'VmHWM');
baselineChild.kill();
await program.stop();

console.log();
console.log(`${saves} saves per round after ${warmup} unmeasured, ${rounds} round(s); medians over the rounds' medians`);
console.log('subscribers  server    to last ms  reply ms   program/node (to last)   reply - reply with none');
for (const n of [0, ...counts]) {
    const get = (name, k) => median(results[`${n} ${name}`].map((m) => m[k]));
    const ratio = n ? (get('program', 'last') / get('node', 'last')).toFixed(2) : '';
    for (const name of Object.keys(servers)) {
        const extra = get(name, 'reply') - median(results[`0 ${name}`].map((m) => m.reply));
        console.log(
            `${String(n).padStart(11)}  ${name.padEnd(7)} ${(n ? get(name, 'last').toFixed(2) : '-').padStart(12)} ${get(name, 'reply').toFixed(2).padStart(9)}` +
                `   ${(name === 'program' ? ratio : '').padStart(20)}   ${(n ? `${extra >= 0 ? '+' : ''}${extra.toFixed(2)} ms` : '').padStart(22)}`,
        );
    }
}
console.log(`other processes took ${(100 * Math.min(...others)).toFixed(0)}-${(100 * Math.max(...others)).toFixed(0)}% of the cpus during the measurements`);
console.log(`program RSS: idle ${mib(idleRss)}, with ${Math.max(...counts)} streams ${mib(peakStreamsRss)}, peak ${mib(peakRss)} (VmHWM)`);
process.exit(0);
