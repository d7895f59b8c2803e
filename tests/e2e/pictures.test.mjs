// Checks the pictures and videos the program embeds: every file a built-in overlay, its page or the dashboard
// names exists in web/, decodes in full (ImageMagick for images, ffmpeg for videos) and has the size the
// overlay's drawing is built around.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { repoRoot } from './lib/program.mjs';

const webDir = path.join(repoRoot, 'web');
const overlaysDir = path.join(webDir, 'overlays');
const overlays = readdirSync(overlaysDir).map((id) => ({ id, meta: JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8')) }));

// Artwork whose geometry the overlay pages are laid out on.
const kSized = [
    ['overlays/cricket-bar/assets/bar.png', 941, 235],
    ['overlays/cricket-bar/assets/emb-left.png', 150, 145],
    ['overlays/cricket-bar/assets/emb-right.png', 150, 145],
    ['overlays/lower-third-1/assets/bar.png', 1672, 206],
    ['overlays/lower-third-2/assets/bar.png', 1672, 190],
    ['overlays/lower-third-3/assets/bar.png', 1672, 187],
];
// The Home page's tiles show thumbnails at the tile's proportions, drawn for sharp screens.
const kThumb = [420, 220];

/** Fully decodes an image and returns its format and size; fails on any decoder warning. */
function image(rel) {
    const file = path.join(webDir, rel);
    assert.ok(existsSync(file), `${rel} is missing`);
    const r = spawnSync('identify', ['-regard-warnings', '-format', '%m %w %h\\n', file], { encoding: 'utf8' });
    assert.equal(r.status, 0, `${rel} does not decode: ${r.stderr}`);
    const [format, w, h] = r.stdout.trim().split('\n')[0].split(' ');
    return { format, width: Number(w), height: Number(h) };
}

/** Probes a video's first video stream and decodes every frame; fails on any decoder message. */
function video(rel) {
    const file = path.join(webDir, rel);
    assert.ok(existsSync(file), `${rel} is missing`);
    const probe = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
        'stream=codec_name,width,height,pix_fmt:format=duration', '-of', 'json', file], { encoding: 'utf8' });
    assert.equal(probe.status, 0, `${rel} does not probe: ${probe.stderr}`);
    const info = JSON.parse(probe.stdout);
    assert.equal(info.streams.length, 1, `${rel} has no video stream`);
    const decode = spawnSync('ffmpeg', ['-v', 'error', '-nostdin', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
    assert.equal(decode.status, 0, `${rel} does not decode`);
    assert.equal(decode.stderr.trim(), '', `${rel} decodes with errors: ${decode.stderr}`);
    return { ...info.streams[0], duration: Number(info.format.duration) };
}

test('overlay artwork decodes at the size its page is drawn for', () => {
    for (const [rel, width, height] of kSized) {
        const got = image(rel);
        assert.equal(got.format, 'PNG', rel);
        assert.deepEqual([got.width, got.height], [width, height], rel);
    }
    // Every asset a page names by a fixed address exists and decodes, including ones not listed above.
    for (const { id } of overlays) {
        const html = readFileSync(path.join(overlaysDir, id, 'index.html'), 'utf8');
        for (const [, name] of html.matchAll(/\bassets\/([\w.-]+\.(?:png|jpe?g|webp|gif))/g)) image(`overlays/${id}/assets/${name}`);
    }
});

test('every built-in overlay has a thumbnail at the tile size', () => {
    const extra = new Set(readdirSync(path.join(webDir, 'ui', 'thumbs')));
    for (const { id } of overlays) {
        const got = image(`ui/thumbs/${id}.png`);
        assert.equal(got.format, 'PNG', id);
        assert.deepEqual([got.width, got.height], kThumb, id);
        extra.delete(`${id}.png`);
    }
    assert.deepEqual([...extra], [], 'thumbnails for overlays that are not built in');
});

test('the dashboard art exists and decodes', () => {
    const html = readFileSync(path.join(webDir, 'index.html'), 'utf8');
    const named = new Set(['emblem.png', 'favicon.png', 'logo-tile.png', 'pattern-b.png']);
    for (const [, name] of html.matchAll(/\/ui\/([\w.-]+\.(?:png|jpe?g|svg|webp))/g)) named.add(name);
    for (const name of named) image(`ui/${name}`);
});

test('every example video plays in Chromium and has a poster of its size', () => {
    const withExample = overlays.filter(({ meta }) => meta.example);
    assert.ok(withExample.length > 0);
    for (const { id, meta } of withExample) {
        assert.match(meta.example, /^\/examples\/[\w-]+\.mp4$/, id);
        const rel = meta.example.slice(1);
        const v = video(rel);
        assert.equal(v.codec_name, 'h264', rel);
        assert.equal(v.pix_fmt, 'yuv420p', `${rel}: a pixel format every browser plays`);
        assert.ok(v.duration >= 1 && v.duration <= 20, `${rel} lasts ${v.duration} s`);
        const poster = image(rel.replace(/\.mp4$/, '.jpg'));
        assert.equal(poster.format, 'JPEG', rel);
        assert.deepEqual([poster.width, poster.height], [v.width, v.height], `${rel}: poster and video sizes`);
    }
});
