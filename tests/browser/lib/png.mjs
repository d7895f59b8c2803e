// A small PNG reader for the tests and benchmarks: 8-bit RGBA (or RGB, grey, palette) without interlacing,
// decoded to raw RGBA with node's zlib, so that stills can be compared pixel by pixel.
import { inflateSync } from 'node:zlib';

/** {width, height, rgba (Uint8Array, 4 bytes a pixel)}; throws on what it doesn't read. */
export function decodePNG(buf) {
    const sig = [137, 80, 78, 71, 13, 10, 26, 10];
    if (!sig.every((b, i) => buf[i] === b)) throw new Error('not a PNG');
    let width = 0;
    let height = 0;
    let depth = 0;
    let type = 0;
    let palette = null;
    let alphas = null;
    const idat = [];
    for (let p = 8; p < buf.length;) {
        const len = buf.readUInt32BE(p);
        const kind = buf.toString('latin1', p + 4, p + 8);
        const data = buf.subarray(p + 8, p + 8 + len);
        if (kind === 'IHDR') {
            width = data.readUInt32BE(0);
            height = data.readUInt32BE(4);
            depth = data[8];
            type = data[9];
            if (data[12] !== 0) throw new Error('interlaced PNG');
        } else if (kind === 'PLTE') palette = data;
        else if (kind === 'tRNS') alphas = data;
        else if (kind === 'IDAT') idat.push(data);
        else if (kind === 'IEND') break;
        p += 12 + len;
    }
    const channels = { 0: 1, 2: 3, 3: 1, 6: 4 }[type];
    if (!channels || (depth !== 8 && !(type === 3 && depth <= 8))) throw new Error(`PNG type ${type} depth ${depth}`);
    const bpp = Math.max(1, (channels * depth) / 8);
    const stride = Math.ceil((width * channels * depth) / 8);
    const raw = inflateSync(Buffer.concat(idat));
    if (raw.length < (stride + 1) * height) throw new Error('PNG data too short');
    const rows = new Uint8Array(stride * height);
    for (let y = 0; y < height; y++) {
        const f = raw[y * (stride + 1)];
        const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
        const out = rows.subarray(y * stride, (y + 1) * stride);
        const up = y ? rows.subarray((y - 1) * stride, y * stride) : new Uint8Array(stride);
        for (let i = 0; i < stride; i++) {
            const a = i >= bpp ? out[i - bpp] : 0;
            const b = up[i];
            const c = i >= bpp ? up[i - bpp] : 0;
            let v = src[i];
            if (f === 1) v += a;
            else if (f === 2) v += b;
            else if (f === 3) v += (a + b) >> 1;
            else if (f === 4) {
                const pa = Math.abs(b - c);
                const pb = Math.abs(a - c);
                const pc = Math.abs(a + b - 2 * c);
                v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            } else if (f !== 0) throw new Error(`PNG filter ${f}`);
            out[i] = v & 255;
        }
    }
    const rgba = new Uint8Array(width * height * 4);
    for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
            const o = (y * width + x) * 4;
            const r = y * stride;
            if (type === 6) rgba.set(rows.subarray(r + x * 4, r + x * 4 + 4), o);
            else if (type === 2) rgba.set([rows[r + x * 3], rows[r + x * 3 + 1], rows[r + x * 3 + 2], 255], o);
            else if (type === 0) rgba.set([rows[r + x], rows[r + x], rows[r + x], 255], o);
            else {
                const bit = x * depth;
                const idx = (rows[r + (bit >> 3)] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
                rgba.set([palette[idx * 3], palette[idx * 3 + 1], palette[idx * 3 + 2], alphas && idx < alphas.length ? alphas[idx] : 255], o);
            }
        }
    }
    return { width, height, rgba };
}

/** The largest difference of any channel between two decoded pictures of the same size, and how many pixels differ. */
export function comparePixels(a, b) {
    if (a.width !== b.width || a.height !== b.height) return { maxDiff: 256, differing: Infinity };
    let maxDiff = 0;
    let differing = 0;
    for (let i = 0; i < a.rgba.length; i += 4) {
        let d = 0;
        for (let k = 0; k < 4; k++) d = Math.max(d, Math.abs(a.rgba[i + k] - b.rgba[i + k]));
        if (d) differing += 1;
        maxDiff = Math.max(maxDiff, d);
    }
    return { maxDiff, differing };
}
