// Raw HTTP/1.x over a plain socket, for requests fetch cannot send (odd Host, bad framing, huge heads).
import net from 'node:net';

/**
 * Splits raw reply bytes into complete HTTP replies. Bodies are framed by Content-Length or
 * chunked encoding; 1xx, 204 and 304 replies (and replies to HEAD, when headRequest) have none.
 * Returns {replies: [{status, reason, headers, body}], rest} where rest is the unparsed tail.
 */
export function parseReplies(buf, { headRequest = false } = {}) {
    const replies = [];
    let at = 0;
    for (;;) {
        const headEnd = buf.indexOf('\r\n\r\n', at);
        if (headEnd < 0) break;
        const lines = buf.subarray(at, headEnd).toString('latin1').split('\r\n');
        const m = /^HTTP\/1\.[01] (\d{3}) ?(.*)$/.exec(lines[0]);
        if (!m) break;
        const status = Number(m[1]);
        const headers = {};
        for (const line of lines.slice(1)) {
            const colon = line.indexOf(':');
            if (colon < 0) continue;
            const name = line.slice(0, colon).trim().toLowerCase();
            const value = line.slice(colon + 1).trim();
            headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
        }
        let bodyStart = headEnd + 4;
        let body;
        let next;
        if (headRequest || status < 200 || status === 204 || status === 304) {
            body = Buffer.alloc(0);
            next = bodyStart;
        } else if (/chunked/i.test(headers['transfer-encoding'] || '')) {
            const parts = [];
            let p = bodyStart;
            let done = false;
            for (;;) {
                const lineEnd = buf.indexOf('\r\n', p);
                if (lineEnd < 0) break;
                const size = parseInt(buf.subarray(p, lineEnd).toString('latin1'), 16);
                if (Number.isNaN(size)) break;
                if (size === 0) {
                    const trailerEnd = buf.indexOf('\r\n\r\n', lineEnd);
                    if (trailerEnd < 0) break;
                    next = trailerEnd + 4;
                    done = true;
                    break;
                }
                if (buf.length < lineEnd + 2 + size + 2) break;
                parts.push(buf.subarray(lineEnd + 2, lineEnd + 2 + size));
                p = lineEnd + 2 + size + 2;
            }
            if (!done) break;
            body = Buffer.concat(parts);
        } else if ('content-length' in headers) {
            const len = Number(headers['content-length']);
            if (buf.length < bodyStart + len) break;
            body = buf.subarray(bodyStart, bodyStart + len);
            next = bodyStart + len;
        } else {
            // Body runs to the end of the connection: complete only once the caller saw the close.
            body = buf.subarray(bodyStart);
            next = buf.length;
            replies.push({ status, reason: m[2], headers, body, text: body.toString('utf8'), open: true });
            at = next;
            break;
        }
        replies.push({ status, reason: m[2], headers, body, text: body.toString('utf8') });
        at = next;
    }
    return { replies: replies, rest: buf.subarray(at) };
}

/**
 * Sends data (string or Buffer, or an array of them written one after another) to 127.0.0.1:port
 * and collects what comes back.
 * Ends when `replies` complete replies have arrived (or, given `until`, when until(rawBytes) is
 * true), when the server closes, or after timeoutMs; with waitClose only the close or the timeout
 * end it.
 * Resolves {raw, text, replies, closed, error, ms}: closed tells whether the server ended the
 * connection before we gave up; ms is the time from connect to the end.
 */
export function rawExchange(port, data, { replies = 1, until = null, waitClose = false, timeoutMs = 5000, headRequest = false } = {}) {
    return new Promise((resolve) => {
        const chunks = [];
        const started = Date.now();
        let finished = false;
        let error = null;
        const sock = net.connect({ host: '127.0.0.1', port });
        const finish = (closed) => {
            if (finished) return;
            finished = true;
            clearTimeout(timer);
            sock.destroy();
            const raw = Buffer.concat(chunks);
            resolve({
                raw,
                text: raw.toString('latin1'),
                replies: parseReplies(raw, { headRequest }).replies,
                closed,
                error,
                ms: Date.now() - started,
            });
        };
        const timer = setTimeout(() => finish(false), timeoutMs);
        sock.on('connect', () => {
            for (const piece of Array.isArray(data) ? data : [data]) sock.write(piece);
        });
        sock.on('data', (d) => {
            chunks.push(d);
            if (waitClose) return;
            if (until) {
                if (until(Buffer.concat(chunks))) finish(false);
                return;
            }
            const got = parseReplies(Buffer.concat(chunks), { headRequest }).replies.filter((r) => !r.open);
            if (got.length >= replies) finish(false);
        });
        sock.on('error', (e) => {
            error = e;
            finish(true);
        });
        sock.on('end', () => finish(true));
        sock.on('close', () => finish(true));
    });
}

/** Sends raw request text and resolves the raw reply text (see rawExchange for when it stops). */
export async function rawRequest(port, text, opts) {
    return (await rawExchange(port, text, opts)).text;
}

/**
 * An open socket for step-by-step exchanges: send(text) writes, replies(n) waits until n complete
 * replies have arrived in total (rejects after timeoutMs), closed resolves when the server ends it.
 */
export function connectRaw(port) {
    const sock = net.connect({ host: '127.0.0.1', port });
    let buf = Buffer.alloc(0);
    let waiters = [];
    let isClosed = false;
    const wake = () => {
        const got = parseReplies(buf).replies.filter((r) => !r.open);
        waiters = waiters.filter((w) => {
            if (got.length >= w.n || isClosed) {
                clearTimeout(w.timer);
                w.resolve(got);
                return false;
            }
            return true;
        });
    };
    const closed = new Promise((resolve) => {
        sock.on('close', () => {
            isClosed = true;
            wake();
            resolve();
        });
    });
    sock.on('error', () => {});
    sock.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        wake();
    });
    const connected = new Promise((resolve) => sock.once('connect', resolve));
    return {
        async send(data) {
            await connected;
            sock.write(data);
        },
        replies(n, timeoutMs = 5000) {
            return new Promise((resolve, reject) => {
                const w = { n, resolve, timer: setTimeout(() => reject(new Error(`only ${parseReplies(buf).replies.length} of ${n} replies after ${timeoutMs} ms`)), timeoutMs) };
                waiters.push(w);
                wake();
            });
        },
        closed,
        get isClosed() {
            return isClosed;
        },
        close() {
            sock.destroy();
        },
    };
}
