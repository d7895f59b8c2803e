// Misbehaving stand-ins for the remote services. The WebSocket service answers the opening
// handshake by hand and then writes raw bytes, so it can send what no WebSocket library would
// (lengths that lie, frames cut by a reset, a TLS handshake that stops); `behaviour` decides what
// each new connection gets. Also the program's memory and CPU as the kernel counts them.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const kGuid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

/** A frame header: FIN, opcode and a length field that may promise more than ever comes. */
export function frameHead(opcode, length, { fin = true } = {}) {
    const first = (fin ? 0x80 : 0) | opcode;
    const n = BigInt(length);
    if (n < 126n) return Buffer.from([first, Number(n)]);
    if (n <= 0xffffn) return Buffer.from([first, 126, Number(n >> 8n), Number(n & 0xffn)]);
    const out = Buffer.alloc(10);
    out[0] = first;
    out[1] = 127;
    out.writeBigUInt64BE(n, 2);
    return out;
}

/** A whole unmasked frame. */
export function frame(opcode, payload, opts) {
    const body = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
    return Buffer.concat([frameHead(opcode, body.length, opts), body]);
}

/** Writes `chunk` until the socket ends or `limit` bytes went out, waiting for the socket to drain. */
export function pour(socket, chunk, limit = Infinity) {
    let sent = 0;
    const more = () => {
        while (!socket.destroyed && sent < limit) {
            const piece = limit - sent < chunk.length ? chunk.subarray(0, limit - sent) : chunk;
            sent += piece.length;
            if (!socket.write(piece)) return socket.once('drain', more);
        }
    };
    more();
}

/**
 * A WebSocket service on 127.0.0.1. `behaviour` is read at each new connection:
 *   { raw(tcp) }       takes the TCP connection before any TLS or handshake;
 *   { open(ws, tcp) }  runs once the handshake is answered: `ws` is the TLS socket over `tcp`
 *                      (or `tcp` itself without TLS).
 * What the client sends after the handshake is read and dropped. `accepted` counts TCP
 * connections, `upgraded` handshakes answered; `drop()` ends every open connection.
 */
export async function rawWsService({ cert = null, behaviour = {} } = {}) {
    const context = cert && tls.createSecureContext({ cert: readFileSync(cert.cert), key: readFileSync(cert.key) });
    const sockets = new Set();
    const upgradedSockets = new Set();
    const svc = {
        behaviour,
        accepted: 0,
        upgraded: 0,
        port: 0,
        drop() {
            for (const s of sockets) s.destroy();
        },
        /** The connections that got past the handshake and are still open. */
        open() {
            return [...upgradedSockets];
        },
        /** Stops listening (dials are then refused) until `listen` is called again. */
        async close() {
            svc.drop();
            await new Promise((r) => server.close(r));
        },
        listen() {
            return new Promise((r) => server.listen(svc.port, '127.0.0.1', r));
        },
    };
    const track = (s) => {
        sockets.add(s);
        s.on('close', () => sockets.delete(s));
        s.on('error', () => {});
    };
    const server = net.createServer((socket) => {
        svc.accepted++;
        track(socket);
        const b = svc.behaviour;
        if (b.raw) return b.raw(socket);
        const s = context ? new tls.TLSSocket(socket, { isServer: true, secureContext: context }) : socket;
        if (s !== socket) track(s);
        let head = Buffer.alloc(0);
        const onData = (d) => {
            head = Buffer.concat([head, d]);
            const end = head.indexOf('\r\n\r\n');
            if (end < 0) return;
            s.off('data', onData);
            s.on('data', () => {}); // the client's frames are read and dropped
            const key = /\r\nsec-websocket-key: *([^\r]*)/i.exec(head.subarray(0, end).toString('latin1'))?.[1] ?? '';
            const accept = crypto.createHash('sha1').update(key + kGuid).digest('base64');
            s.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
            svc.upgraded++;
            upgradedSockets.add(s);
            s.on('close', () => upgradedSockets.delete(s));
            b.open?.(s, socket);
        };
        s.on('data', onData);
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    svc.port = server.address().port;
    svc.url = `${cert ? 'wss' : 'ws'}://${cert ? 'localhost' : '127.0.0.1'}:${svc.port}`;
    return svc;
}

/** Resident memory of a process in bytes (VmRSS). */
export function residentBytes(pid) {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return Number(m[1]) * 1024;
}

/** Threads of a process. */
export function threadCount(pid) {
    return Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

/** CPU time a process has used so far (user + system), in seconds. */
export function cpuSeconds(pid) {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    // Fields after the command name, which sits in brackets and may hold blanks.
    const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(rest[11]) + Number(rest[12]); // utime, stime (fields 14 and 15)
    return ticks / clockTicks();
}

let ticksPerSecond;
function clockTicks() {
    ticksPerSecond ??= Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
    return ticksPerSecond;
}
