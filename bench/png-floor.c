// Native PNG floor for bench/nets-export.mjs: encodes raw RGBA frames as PNG the way the browser's own encoder
// does (every row filtered "Up", zlib at level 1, the fastest), straight from memory with zlib, and prints the
// processor time the encoding took. The frames come from 8-bit RGBA PNGs (an export's stills), decoded first
// and not timed; the PNGs made are kept in memory and dropped.
//
// Usage: png-floor FILE.png...
// Prints: "<frames> <cpu seconds> <bytes of PNG made>"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

static double cpuSeconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void put32(unsigned char* p, unsigned long v) {
    p[0] = v >> 24;
    p[1] = v >> 16;
    p[2] = v >> 8;
    p[3] = v;
}

/* Appends a chunk to out; returns its new length. */
static size_t chunk(unsigned char* out, size_t at, const char* type, const unsigned char* data, size_t len) {
    put32(out + at, len);
    memcpy(out + at + 4, type, 4);
    if (len) memcpy(out + at + 8, data, len);
    put32(out + at + 8 + len, crc32(crc32(0, NULL, 0), out + at + 4, len + 4));
    return at + 12 + len;
}

/* One frame as a PNG in `out` (big enough); returns its size. */
static size_t encode(const unsigned char* rgba, unsigned w, unsigned h, unsigned char* filtered, unsigned char* z, size_t zcap,
                     unsigned char* out) {
    size_t stride = (size_t)w * 4;
    for (unsigned y = 0; y < h; y++) {
        unsigned char* row = filtered + y * (stride + 1);
        const unsigned char* cur = rgba + y * stride;
        row[0] = 2; /* Up */
        if (y == 0) {
            memcpy(row + 1, cur, stride);
        } else {
            const unsigned char* up = cur - stride;
            for (size_t i = 0; i < stride; i++) row[1 + i] = (unsigned char)(cur[i] - up[i]);
        }
    }
    z_stream s;
    memset(&s, 0, sizeof s);
    if (deflateInit2(&s, 1, Z_DEFLATED, 15, 8, Z_FILTERED) != Z_OK) exit(2);
    s.next_in = filtered;
    s.avail_in = (uInt)((stride + 1) * h);
    s.next_out = z;
    s.avail_out = (uInt)zcap;
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) exit(3);
    size_t zlen = s.total_out;
    deflateEnd(&s);

    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    unsigned char ihdr[13];
    put32(ihdr, w);
    put32(ihdr + 4, h);
    ihdr[8] = 8;
    ihdr[9] = 6;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    memcpy(out, sig, 8);
    size_t at = chunk(out, 8, "IHDR", ihdr, 13);
    at = chunk(out, at, "IDAT", z, zlen);
    return chunk(out, at, "IEND", NULL, 0);
}

static unsigned long get32(const unsigned char* p) {
    return ((unsigned long)p[0] << 24) | ((unsigned long)p[1] << 16) | ((unsigned long)p[2] << 8) | p[3];
}

/* Decodes an 8-bit RGBA PNG without interlacing into raw RGBA (malloc'd); NULL when it isn't one. */
static unsigned char* decode(const char* path, unsigned* w, unsigned* h) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* buf = malloc(size);
    if (!buf || fread(buf, 1, size, f) != (size_t)size) return NULL;
    fclose(f);
    unsigned char* z = malloc(size);
    size_t zlen = 0;
    *w = *h = 0;
    for (long p = 8; p + 12 <= size;) {
        unsigned long len = get32(buf + p);
        if (!memcmp(buf + p + 4, "IHDR", 4)) {
            *w = get32(buf + p + 8);
            *h = get32(buf + p + 12);
            if (buf[p + 16] != 8 || buf[p + 17] != 6 || buf[p + 20] != 0) return NULL;
        } else if (!memcmp(buf + p + 4, "IDAT", 4)) {
            memcpy(z + zlen, buf + p + 8, len);
            zlen += len;
        }
        p += 12 + len;
    }
    free(buf);
    size_t stride = (size_t)*w * 4;
    uLongf rawLen = (stride + 1) * *h;
    unsigned char* raw = malloc(rawLen);
    if (!raw || uncompress(raw, &rawLen, z, zlen) != Z_OK) return NULL;
    free(z);
    unsigned char* out = malloc(stride * *h);
    for (unsigned y = 0; y < *h; y++) {
        unsigned char ft = raw[y * (stride + 1)];
        const unsigned char* src = raw + y * (stride + 1) + 1;
        unsigned char* row = out + y * stride;
        const unsigned char* up = y ? row - stride : NULL;
        for (size_t i = 0; i < stride; i++) {
            int a = i >= 4 ? row[i - 4] : 0, b = up ? up[i] : 0, c = (up && i >= 4) ? up[i - 4] : 0, v = src[i];
            if (ft == 1) v += a;
            else if (ft == 2) v += b;
            else if (ft == 3) v += (a + b) >> 1;
            else if (ft == 4) {
                int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
                v += (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
            }
            row[i] = (unsigned char)v;
        }
    }
    free(raw);
    return out;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: png-floor FILE.png...\n");
        return 1;
    }
    double cpu = 0;
    size_t bytes = 0, frames = 0;
    for (int i = 1; i < argc; i++) {
        unsigned w, h;
        unsigned char* rgba = decode(argv[i], &w, &h);
        if (!rgba) {
            fprintf(stderr, "png-floor: can't read %s\n", argv[i]);
            return 1;
        }
        unsigned char* filtered = malloc((size_t)(w * 4 + 1) * h);
        size_t zcap = compressBound((uLong)((w * 4 + 1) * h));
        unsigned char* z = malloc(zcap);
        unsigned char* out = malloc(zcap + 64);
        double t0 = cpuSeconds();
        bytes += encode(rgba, w, h, filtered, z, zcap, out);
        cpu += cpuSeconds() - t0;
        frames += 1;
        free(rgba);
        free(filtered);
        free(z);
        free(out);
    }
    printf("%zu %.6f %zu\n", frames, cpu, bytes);
    return 0;
}
