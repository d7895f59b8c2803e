// Nets export band: how an export still is cut to the band that holds the card and encoded as PNG, shared by
// the dashboard (which finds the band of the stills it draws itself) and the export worker (which encodes).
//
// A still is mostly see-through: the card sits in a band at the bottom and every row above it is empty. Only
// the band that reaches the bottom edge goes through the browser's encoder; the empty rows are put in front
// of it as ready-made compressed data, so the zlib work for them (about half of a full-frame encode) is done
// once per band height instead of once per still. The decoded pixels are those of a full-frame encode.
//
// Loaded by the dashboard page and, through importScripts, by /ui/nets-export-worker.js.
var NetsBand = (() => {
    'use strict';

    const kBandMargin = 96; // rows kept above the card's laid-out top for its glow, shadows and tilt (at least)

    /**
     * The first row of the band to encode for a still just drawn on `g` (W x H), given what NetsCanvas.draw
     * laid out: the top of everything laid out less a margin, or 0 (the whole frame) when that row isn't
     * empty, which would mean something reaches above it.
     */
    function top(g, W, H, rect, only) {
        const boxes = only === 'field' ? [] : [rect];
        for (const p of Object.values(rect.parts || {})) if (p) boxes.push(p);
        let t = H;
        for (const b of boxes) if (b.w > 0 && b.h > 0) t = Math.min(t, b.y);
        if (t >= H) return 0; // nothing laid out: encode as it is
        const y0 = Math.floor(t - Math.max(kBandMargin, 0.1 * H));
        if (y0 <= 0) return 0;
        const row = g.getImageData(0, y0, W, 1).data;
        for (let i = 3; i < row.length; i += 4) if (row[i] !== 0) return 0;
        return y0;
    }

    let bandCanvas = null; // reused while the band keeps its size

    /**
     * The PNG of a W x H still whose rows from y0 down are those of `source` from row `sy` down and whose rows
     * above y0 are empty (y0 = 0: the whole still is in `source`). The rows are copied as they are (no
     * blending, no smoothing) onto a canvas of the band's size. Null when the browser's PNG of the band isn't
     * the kind `extend` takes; the caller then encodes the still whole.
     */
    async function encode(source, sy, W, H, y0) {
        const bh = H - y0;
        if (!bandCanvas || bandCanvas.width !== W || bandCanvas.height !== bh) bandCanvas = new OffscreenCanvas(W, bh);
        const bg = bandCanvas.getContext('2d');
        bg.globalCompositeOperation = 'copy';
        bg.imageSmoothingEnabled = false;
        bg.drawImage(source, 0, sy, W, bh, 0, 0, W, bh);
        const png = await bandCanvas.convertToBlob({ type: 'image/png' });
        if (y0 <= 0) return png;
        return extend(new Uint8Array(await png.arrayBuffer()), W, H, y0);
    }

    // -- PNG pieces: the browser's encoding of the bottom band becomes the encoding of the whole frame.
    // Deflate blocks can follow one another, so the empty rows go first as one block of their own (a zero
    // byte, then copies of it), aligned to a byte by an empty stored block, and the band's blocks follow
    // unchanged; the checksum is combined from both parts.

    const kSig = [137, 80, 78, 71, 13, 10, 26, 10];
    const kAdlerBase = 65521;
    const crcTable = new Int32Array(256).map((_, n) => {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        return c;
    });
    const emptyRows = new Map(); // "W,y0" -> deflate bytes of the empty rows

    function crc32(bytes, crc = -1) {
        let c = crc;
        for (let i = 0; i < bytes.length; i++) c = crcTable[(c ^ bytes[i]) & 255] ^ (c >>> 8);
        return c;
    }

    /** A writer of deflate's bit stream (least significant bit first). */
    function bitWriter(size) {
        const out = new Uint8Array(size);
        let pos = 0;
        let acc = 0;
        let n = 0;
        return {
            bits(value, count) {
                acc |= value << n;
                n += count;
                while (n >= 8) {
                    out[pos++] = acc & 255;
                    acc >>>= 8;
                    n -= 8;
                }
            },
            /** A Huffman code, which deflate writes most significant bit first. */
            code(value, count) {
                let r = 0;
                for (let i = 0; i < count; i++) r |= ((value >>> i) & 1) << (count - 1 - i);
                this.bits(r, count);
            },
            align() {
                if (n > 0) this.bits(0, 8 - n);
            },
            bytes: () => out.subarray(0, pos),
        };
    }

    /** `count` zero bytes as a fixed-code deflate block that isn't the last, ending on a byte boundary. */
    function zeros(count) {
        const matches = Math.floor((count - 1) / 258);
        const literals = count - matches * 258; // the first byte and what is left under one match
        const w = bitWriter(Math.ceil(((matches * 13) + (literals * 8) + 3 + 7 + 3) / 8) + 8);
        w.bits(0, 1); // not the last block
        w.bits(1, 2); // fixed codes
        w.code(0x30, 8); // literal 0
        for (let i = 0; i < matches; i++) {
            w.code(0xc5, 8); // length 258
            w.code(0, 5); // distance 1
        }
        for (let i = 1; i < literals; i++) w.code(0x30, 8);
        w.code(0, 7); // end of block
        w.bits(0, 3); // an empty stored block, not the last: aligns to a byte
        w.align();
        const b = w.bytes();
        const out = new Uint8Array(b.length + 4);
        out.set(b);
        out.set([0, 0, 255, 255], b.length);
        return out;
    }

    const u32 = (b, i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;

    function chunk(type, data) {
        const out = new Uint8Array(12 + data.length);
        const dv = new DataView(out.buffer);
        dv.setUint32(0, data.length);
        for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
        out.set(data, 8);
        dv.setUint32(8 + data.length, (crc32(out.subarray(4, 8 + data.length)) ^ -1) >>> 0);
        return out;
    }

    /**
     * The PNG of a W x H frame from the PNG of its rows y0 … H - 1 when every row above is empty; null when
     * the band's PNG isn't the plain 8-bit RGBA kind this expects.
     */
    function extend(png, W, H, y0) {
        for (let i = 0; i < 8; i++) if (png[i] !== kSig[i]) return null;
        const idat = [];
        const extra = [];
        let ihdr = null;
        for (let p = 8; p + 12 <= png.length;) {
            const len = u32(png, p);
            const type = String.fromCharCode(png[p + 4], png[p + 5], png[p + 6], png[p + 7]);
            const data = png.subarray(p + 8, p + 8 + len);
            if (type === 'IHDR') ihdr = data;
            else if (type === 'IDAT') idat.push(data);
            else if (type !== 'IEND') extra.push(png.subarray(p, p + 12 + len));
            p += 12 + len;
        }
        // 8-bit RGBA, no interlacing, as wide as the frame and as high as the band.
        if (!ihdr || u32(ihdr, 0) !== W || u32(ihdr, 4) !== H - y0 || ihdr[8] !== 8 || ihdr[9] !== 6 || ihdr[12] !== 0) return null;
        const zlen = idat.reduce((n, d) => n + d.length, 0);
        const z = new Uint8Array(zlen);
        let at = 0;
        for (const d of idat) {
            z.set(d, at);
            at += d.length;
        }
        if (zlen < 6 || (z[0] & 15) !== 8 || (z[1] & 32) || ((z[0] << 8) | z[1]) % 31 !== 0) return null;

        const stride = W * 4 + 1;
        const key = `${W},${y0}`;
        if (!emptyRows.has(key)) {
            if (emptyRows.size > 8) emptyRows.clear();
            emptyRows.set(key, zeros(stride * y0));
        }
        const head = emptyRows.get(key);
        // Adler-32 of the empty rows then the band: a zero byte adds the running sum (1) to the second half.
        const bandAdler = u32(z, zlen - 4);
        const a = bandAdler & 0xffff;
        const b = ((bandAdler >>> 16) + ((stride * y0) % kAdlerBase)) % kAdlerBase;
        const deflated = z.subarray(2, zlen - 4);
        const data = new Uint8Array(2 + head.length + deflated.length + 4);
        data.set([0x78, 0x01]);
        data.set(head, 2);
        data.set(deflated, 2 + head.length);
        new DataView(data.buffer).setUint32(data.length - 4, ((b << 16) | a) >>> 0);

        const ihdrOut = new Uint8Array(ihdr);
        new DataView(ihdrOut.buffer).setUint32(4, H);
        return new Blob([new Uint8Array(kSig), chunk('IHDR', ihdrOut), ...extra, chunk('IDAT', data), chunk('IEND', new Uint8Array(0))], { type: 'image/png' });
    }

    return { top, encode, extend };
})();
