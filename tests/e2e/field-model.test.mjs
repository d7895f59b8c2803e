// The field model (web/sdk/field.js) and the field card's pure parts (web/sdk/field-card.js) in node:
// the picture mapping, mirroring, nearest positions and labels, label placement, and the field on show.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { loadScript } from './lib/script.mjs';

const FieldPos = loadScript('field.js');
const FieldCard = loadScript('field-card.js', { FieldPos });

const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1e-9, `${what}: ${a} vs ${b}`);

describe('picture mapping', () => {
    test('fromScreen undoes toScreen for every position, both hands, and points across the knee', () => {
        const points = [...FieldPos.POSITIONS, { x: 0, y: 0 }, { x: 0.59, y: 0.1 }, { x: -0.3, y: 0.8 }, { x: 0.7, y: -0.7 }];
        for (const hand of ['RH', 'LH']) {
            for (const p of points) {
                const s = FieldPos.toScreen(p, hand);
                const q = FieldPos.fromScreen(s.x, s.y, hand);
                near(q.x, p.x, `${hand} ${p.id || `${p.x},${p.y}`} x`);
                near(q.y, p.y, `${hand} ${p.id || `${p.x},${p.y}`} y`);
            }
        }
    });

    test('close fielders spread out and the boundary stays on the boundary', () => {
        near(FieldPos.out(0.6), 0.81, 'knee');
        near(FieldPos.out(1), 1, 'boundary');
        near(FieldPos.out(0.3), 0.405, 'inside');
        near(FieldPos.toScreen({ x: 0, y: 1 }, 'RH').y, 1, 'long-on line');
        near(FieldPos.toScreen({ x: 0, y: -0.36 }, 'RH').y, -0.486, 'keeper behind the batter, up the picture');
    });

    test('the off side is on the left for a right-hander and the picture mirrors for a left-hander', () => {
        for (const p of FieldPos.POSITIONS) {
            const rh = FieldPos.toScreen(p, 'RH');
            const lh = FieldPos.toScreen(p, 'LH');
            near(lh.x, -rh.x, `${p.id} mirrored`);
            near(lh.y, rh.y, `${p.id} same height`);
            if (p.x > 0) assert.ok(rh.x < 0 && lh.x > 0, `${p.id}: off side left for RH, right for LH`);
        }
        // Anything but "LH" is a right-hander.
        assert.deepEqual(FieldPos.toScreen({ x: 0.4, y: 0.2 }, 'xx'), FieldPos.toScreen({ x: 0.4, y: 0.2 }, 'RH'));
    });
});

describe('positions and labels', () => {
    test('the tables hold what the editors rely on', () => {
        assert.equal(FieldPos.POSITIONS.length, 40);
        assert.equal(FieldPos.BY.deepmid.name, 'Deep midwicket');
        assert.deepEqual(FieldPos.PRESETS.map((p) => p.name), ['Pace · attacking', 'Pace · standard', 'Pace · defensive',
            'Short ball plan', 'Spin · attacking', 'Spin · defensive', 'Powerplay (2 out)', 'Death overs']);
        for (const p of FieldPos.PRESETS) {
            assert.equal(FieldPos.fromIds(p.ids).length, 10, p.name);
            assert.equal(p.ids[0], 'wk', p.name);
        }
    });

    test('fromIds drops unknown ids and places the rest on their positions', () => {
        assert.deepEqual(FieldPos.fromIds(['wk', 'nope', 'gully', 7]), [{ id: 'wk', x: 0, y: -0.36 }, { id: 'gully', x: 0.47, y: -0.2 }]);
        assert.deepEqual(FieldPos.fromIds(undefined), []);
    });

    test('nearest and label', () => {
        const rows = [
            { name: 'own label wins', f: { id: 'point', x: 0.55, y: 0.02, label: 'Backward-ish' }, short: 'Backward-ish', full: 'Backward-ish' },
            { name: 'known id', f: { id: 'deepcover', x: 0.86, y: 0.42 }, short: 'Dp cover', full: 'Deep cover (sweeper)' },
            { name: 'unknown id: nearest position', f: { id: 'silly', x: 0.53, y: 0.05 }, short: 'Point', full: 'Point' },
            { name: 'no id, leg side deep', f: { x: -0.9, y: 0.45 }, short: 'Dp mid', full: 'Deep midwicket' },
            { name: 'empty label ignored', f: { id: 'wk', x: 0, y: -0.36, label: '' }, short: 'WK', full: 'Wicketkeeper' },
        ];
        for (const r of rows) {
            assert.equal(FieldPos.label(r.f), r.short, r.name);
            assert.equal(FieldPos.label(r.f, true), r.full, r.name);
        }
        const n = FieldPos.nearest(0.4, 0.27);
        assert.equal(n.pos.id, 'cover');
        near(n.dist, 0.01, 'distance');
    });
});

describe('label placement', () => {
    const size = 600;
    const R = size / 2 * 0.86;
    const cx = size / 2;
    const cy = size / 2 + size * 0.02;
    const fs = size * 0.032;
    const layout = (fielders, hand, selected) => {
        const items = fielders.map((f) => {
            const s = FieldPos.toScreen(f, hand);
            // A label's width as a condensed face sets it: about half the font size a letter.
            return { x: cx + s.x * R, y: cy + s.y * R, r: size * 0.026, w: FieldPos.label(f).length * fs * 0.5 + fs * 0.6, h: fs * 1.3 };
        });
        return { items, boxes: FieldPos.placeLabels(items, { cx, cy, R, gap: 4, selected }) };
    };
    const crowded = FieldPos.fromIds(['wk', 'slip1', 'slip2', 'slip3', 'slip4', 'gully', 'legslip', 'shortleg', 'sillypoint', 'sillymidoff', 'sillymidon']);

    test('no two labels overlap, and no label covers a dot, in every ready-made field and a crowded one', () => {
        const fields = [...FieldPos.PRESETS.map((p) => [p.name, FieldPos.fromIds(p.ids)]), ['crowded', crowded]];
        for (const [name, fielders] of fields) {
            for (const hand of ['RH', 'LH']) {
                const { items, boxes } = layout(fielders, hand);
                const dots = items.map((it) => ({ x: it.x - it.r, y: it.y - it.r, w: it.r * 2, h: it.r * 2 }));
                boxes.forEach((a, i) => {
                    if (!a) return;
                    for (const d of dots) assert.ok(!FieldPos.overlaps(a, d), `${name} ${hand}: label ${i} covers a dot`);
                    boxes.forEach((b, j) => {
                        if (b && j > i) assert.ok(!FieldPos.overlaps(a, b), `${name} ${hand}: labels ${i} and ${j} overlap`);
                    });
                });
                // A tight slips cordon may leave one name out; no ready-made field loses more.
                if (name !== 'crowded') assert.ok(boxes.filter((b) => !b).length <= 1, `${name} ${hand}: labels left out`);
            }
        }
        // The slips cordon can't label everyone; the selected fielder is labelled anyway, below the dot.
        const plain = layout(crowded, 'RH');
        const left = plain.boxes.findIndex((b) => b === null);
        assert.ok(left >= 0, 'the crowded field leaves someone unlabelled');
        const picked = layout(crowded, 'RH', left);
        assert.ok(picked.boxes[left].y > picked.items[left].y, 'the selected label sits below its dot');
    });

    test('a label that would fall off the bottom of the ground goes above first', () => {
        const { items, boxes } = layout([{ id: 'longon', x: -0.05, y: 1 }], 'RH');
        assert.ok(boxes[0].y + boxes[0].h < items[0].y, 'above the dot');
        const mid = layout([{ id: 'midon', x: -0.16, y: 0.5 }], 'RH');
        assert.ok(mid.boxes[0].y > mid.items[0].y, 'an ordinary label goes below');
    });
});

describe('field card', () => {
    const lh = { name: 'Left plan', fielders: [{ id: 'wk', x: '0', y: '-0.36' }, { id: 'gully', x: 0.47, y: -0.2, label: 'Gully 2' }, null] };
    const rows = [
        { name: 'empty settings', S: {}, want: { hand: 'RH', bowler: '', name: 'Pace · standard', n: 10 } },
        { name: 'LH field of the current bowler, numbers made numeric', S: { hand: 'LH', current: 1, bowlers: [{ name: 'A' }, { name: 'Zed', LH: lh }] },
            want: { hand: 'LH', bowler: 'Zed', name: 'Left plan', n: 2 } },
        { name: 'current beyond the list shows the last bowler', S: { current: 9, bowlers: [{ name: 'A' }, { name: 'Last', RH: lh }] },
            want: { hand: 'RH', bowler: 'Last', name: 'Left plan', n: 2 } },
        { name: 'only an LH field: RH shows the fallback', S: { hand: 'RH', bowlers: [{ name: 'B', LH: lh }] },
            want: { hand: 'RH', bowler: 'B', name: 'Pace · standard', n: 10 } },
        { name: 'any other hand is RH', S: { hand: 'left', bowlers: [{ name: 'C', RH: { name: 'x', fielders: [] } }] },
            want: { hand: 'RH', bowler: 'C', name: 'x', n: 0 } },
    ];
    test('fieldOf picks the field on show', () => {
        for (const r of rows) {
            const f = FieldCard.fieldOf(r.S);
            assert.deepEqual({ hand: f.hand, bowler: f.bowler, name: f.name, n: f.fielders.length }, r.want, r.name);
        }
        const f = FieldCard.fieldOf(rows[1].S);
        assert.deepEqual(f.fielders, [{ id: 'wk', x: 0, y: -0.36 }, { id: 'gully', x: 0.47, y: -0.2, label: 'Gully 2' }]);
        // A copy: drawing code may move dots without touching the settings.
        f.fielders[0].x = 5;
        assert.equal(lh.fielders[0].x, '0');
    });

    test('sizes by style', () => {
        assert.deepEqual(FieldCard.size({}), [600, 600]);
        assert.deepEqual(FieldCard.size({ style: 'detailed' }), [600, 704]);
        assert.deepEqual(FieldCard.size({ style: 'detailed', showHeader: false }), [600, 600]);
        assert.equal(FieldCard.simple({ style: 'simple' }), true);
    });
});
