// Field model: the named fielding positions, ready-made fields, the mapping between off/leg coordinates and
// the picture, and the field diagram drawn on a 2-D canvas.
//
// Coordinates: the field is a circle of radius 1; x > 0 is the off side, y < 0 is behind the batter. Stored
// fields are in these terms, so one field serves both hands: the picture mirrors itself for a left-hander.
// Picture coordinates are a square from -1 to 1 with the batter's end at the top. Used by the Field Positions
// overlay, the field card, the dashboard's editors and the nets scorecards; also loads in node for tests.
var FieldPos = (() => {
    'use strict';

    // [id, name, short, x, y]
    const TABLE = [
        ['wk', 'Wicketkeeper', 'WK', 0, -0.36],
        ['slip1', 'First slip', '1st slip', 0.11, -0.39],
        ['slip2', 'Second slip', '2nd slip', 0.21, -0.38],
        ['slip3', 'Third slip', '3rd slip', 0.31, -0.35],
        ['slip4', 'Fourth slip', '4th slip', 0.40, -0.30],
        ['gully', 'Gully', 'Gully', 0.47, -0.20],
        ['flyslip', 'Fly slip', 'Fly slip', 0.36, -0.62],
        ['thirdman', 'Third man', '3rd man', 0.55, -0.78],
        ['shortthird', 'Short third man', 'Sh 3rd', 0.40, -0.48],
        ['dbpoint', 'Deep backward point', 'Dp bk pt', 0.86, -0.42],
        ['bpoint', 'Backward point', 'Bk point', 0.52, -0.10],
        ['point', 'Point', 'Point', 0.55, 0.02],
        ['sillypoint', 'Silly point', 'Silly pt', 0.17, -0.10],
        ['deeppoint', 'Deep point', 'Dp point', 0.95, -0.04],
        ['coverpoint', 'Cover point', 'Cov pt', 0.46, 0.12],
        ['cover', 'Cover', 'Cover', 0.40, 0.26],
        ['shortcover', 'Short cover', 'Sh cover', 0.22, 0.12],
        ['extracover', 'Extra cover', 'Ex cover', 0.32, 0.38],
        ['deepcover', 'Deep cover (sweeper)', 'Dp cover', 0.86, 0.42],
        ['deepextra', 'Deep extra cover', 'Dp ex cov', 0.62, 0.74],
        ['sillymidoff', 'Silly mid-off', 'Silly mo', 0.10, 0.04],
        ['midoff', 'Mid-off', 'Mid-off', 0.16, 0.50],
        ['longoff', 'Long-off', 'Long-off', 0.24, 0.94],
        ['legslip', 'Leg slip', 'Leg slip', -0.14, -0.39],
        ['leggully', 'Leg gully', 'Leg gully', -0.32, -0.25],
        ['shortleg', 'Short leg', 'Short leg', -0.17, -0.10],
        ['shortfine', 'Short fine leg', 'Sh fine', -0.24, -0.46],
        ['fineleg', 'Fine leg', 'Fine leg', -0.34, -0.92],
        ['longleg', 'Long leg', 'Long leg', -0.62, -0.76],
        ['dbsquare', 'Deep backward square', 'Dp bk sq', -0.86, -0.42],
        ['bsquare', 'Backward square leg', 'Bk sq leg', -0.52, -0.12],
        ['squareleg', 'Square leg', 'Sq leg', -0.55, 0.02],
        ['deepsquare', 'Deep square leg', 'Dp sq leg', -0.95, -0.04],
        ['shortmid', 'Short midwicket', 'Sh mid', -0.22, 0.12],
        ['midwicket', 'Midwicket', 'Midwicket', -0.44, 0.20],
        ['deepmid', 'Deep midwicket', 'Dp mid', -0.86, 0.42],
        ['cowcorner', 'Cow corner', 'Cow cnr', -0.62, 0.74],
        ['sillymidon', 'Silly mid-on', 'Silly mon', -0.10, 0.04],
        ['midon', 'Mid-on', 'Mid-on', -0.16, 0.50],
        ['longon', 'Long-on', 'Long-on', -0.24, 0.94],
    ];

    const POSITIONS = Object.freeze(TABLE.map(([id, name, short, x, y]) => Object.freeze({ id, name, short, x, y })));
    const BY = Object.freeze(Object.fromEntries(POSITIONS.map((p) => [p.id, p])));

    const PRESETS = Object.freeze([
        ['Pace · attacking', 'wk slip1 slip2 slip3 gully point cover midoff midon fineleg'],
        ['Pace · standard', 'wk slip1 slip2 gully point cover midoff midon squareleg fineleg'],
        ['Pace · defensive', 'wk slip1 thirdman deeppoint cover midoff midon deepsquare fineleg deepmid'],
        ['Short ball plan', 'wk slip1 gully point midoff shortleg legslip deepsquare fineleg midwicket'],
        ['Spin · attacking', 'wk slip1 sillypoint shortleg point cover midoff midon midwicket squareleg'],
        ['Spin · defensive', 'wk point cover longoff longon deepmid midwicket squareleg deepcover midoff'],
        ['Powerplay (2 out)', 'wk slip1 point cover extracover midoff midon midwicket thirdman fineleg'],
        ['Death overs', 'wk thirdman deeppoint deepcover longoff longon cowcorner deepsquare fineleg shortcover'],
    ].map(([name, ids]) => Object.freeze({ name, ids: Object.freeze(ids.split(' ')) })));

    /** The field used wherever one is missing. */
    const DEFAULT_PRESET = 'Pace · standard';

    // Close fielders are spread out and the outfield squeezed: radius r maps to out(r).
    const K = 1.35;
    const KR = 0.6;
    const KNEE = KR * K;

    const DEFAULT_FONT = '"Barlow Condensed", "Arial Narrow", "Roboto Condensed", sans-serif';
    const KEEPER_COLOR = '#ffd21f';
    const DARK = '#0b1406';
    const PITCH = 'rgba(201, 178, 122, 0.9)';

    const hasOwn = (obj, key) => Object.prototype.hasOwnProperty.call(obj, key);
    const num = (v) => (typeof v === 'number' ? v : Number(v));

    /** Picture radius of an off/leg radius. */
    function out(r) {
        return r < KR ? r * K : KNEE + (r - KR) * (1 - KNEE) / (1 - KR);
    }

    /** Off/leg radius of a picture radius. */
    function back(s) {
        return s < KNEE ? s / K : KR + (s - KNEE) * (1 - KR) / (1 - KNEE);
    }

    /** The fielders of a list of position ids, unknown ids dropped, each at its position. */
    function fromIds(ids) {
        const list = [];
        for (const id of Array.isArray(ids) ? ids : []) {
            if (typeof id === 'string' && hasOwn(BY, id)) list.push({ id, x: BY[id].x, y: BY[id].y });
        }
        return list;
    }

    /** A field set {name, fielders} copied from the ready-made field of that name ("Pace · standard" when unknown). */
    function presetSet(name) {
        const p = PRESETS.find((x) => x.name === name) || PRESETS.find((x) => x.name === DEFAULT_PRESET);
        return { name: p.name, fielders: fromIds(p.ids) };
    }

    /** The named position closest to an off/leg point, and how far it is: {pos, dist}. */
    function nearest(x, y) {
        let best = POSITIONS[0];
        let dist = Infinity;
        for (const p of POSITIONS) {
            const d = Math.hypot(p.x - x, p.y - y);
            if (d < dist) {
                dist = d;
                best = p;
            }
        }
        return { pos: best, dist };
    }

    /** The position a fielder stands for: its own id, else the nearest named position to where it stands. */
    function positionOf(f) {
        if (f && typeof f.id === 'string' && hasOwn(BY, f.id)) return BY[f.id];
        const x = f ? num(f.x) : 0;
        const y = f ? num(f.y) : 0;
        return nearest(Number.isFinite(x) ? x : 0, Number.isFinite(y) ? y : 0).pos;
    }

    /** A fielder's text: their own label, else the position's short name (its full name when `full`). */
    function label(fielder, full) {
        if (fielder && typeof fielder.label === 'string' && fielder.label !== '') return fielder.label;
        const p = positionOf(fielder);
        return full ? p.name : p.short;
    }

    const sideOf = (hand) => (hand === 'LH' ? 1 : -1);

    /** Picture coordinates {x, y} of a fielder's off/leg point, mirrored for the batter's hand. */
    function toScreen(fielder, hand) {
        const x = num(fielder && fielder.x) || 0;
        const y = num(fielder && fielder.y) || 0;
        const r = Math.hypot(x, y);
        const k = r > 0 ? out(r) / r : K;
        return { x: sideOf(hand) * x * k, y: y * k };
    }

    /** Off/leg coordinates {x, y} of a point in the picture. */
    function fromScreen(sx, sy, hand) {
        const x = sideOf(hand) * (num(sx) || 0);
        const y = num(sy) || 0;
        const s = Math.hypot(x, y);
        const k = s > 0 ? back(s) / s : 1 / K;
        return { x: x * k, y: y * k };
    }

    /** Whether two boxes {x, y, w, h} share any area. */
    function overlaps(a, b) {
        return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
    }

    /**
     * Places label boxes around dots without overlaps. items: [{x, y, r, w, h}] (dot centre and radius, label
     * box size). opts: cx, cy, R (the ground), gap, selected (index). Every dot's square is reserved first;
     * each label then takes the first free place of below, above, right, left (below goes last when it would
     * reach past R * 1.04 under the centre). Returns a box {x, y, w, h} or null (no room) per item; the
     * selected fielder's label goes below its dot even without room.
     */
    function placeLabels(items, opts) {
        const o = opts || {};
        const gap = o.gap || 0;
        const reserved = items.map((it) => ({ x: it.x - it.r, y: it.y - it.r, w: it.r * 2, h: it.r * 2 }));
        const floor = (o.cy || 0) + (o.R || 0) * 1.04;
        return items.map((it, i) => {
            const below = { x: it.x - it.w / 2, y: it.y + it.r + gap, w: it.w, h: it.h };
            const above = { x: it.x - it.w / 2, y: it.y - it.r - gap - it.h, w: it.w, h: it.h };
            const right = { x: it.x + it.r + gap, y: it.y - it.h / 2, w: it.w, h: it.h };
            const left = { x: it.x - it.r - gap - it.w, y: it.y - it.h / 2, w: it.w, h: it.h };
            const order = below.y + below.h > floor ? [above, right, left, below] : [below, above, right, left];
            let box = order.find((c) => !reserved.some((r) => overlaps(c, r))) || null;
            if (!box && i === o.selected) box = below;
            if (box) reserved.push(box);
            return box;
        });
    }

    // ---- Drawing ----------------------------------------------------------------------------------------------

    /** "#rrggbb" (or "#rgb") with an alpha, as rgba(); other colour texts come back unchanged. */
    function alpha(color, a) {
        let hex = typeof color === 'string' ? color.trim() : '';
        if (/^#[0-9a-f]{3}$/i.test(hex)) hex = `#${hex[1]}${hex[1]}${hex[2]}${hex[2]}${hex[3]}${hex[3]}`;
        if (!/^#[0-9a-f]{6}$/i.test(hex)) return color;
        const n = parseInt(hex.slice(1), 16);
        return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
    }

    function roundRect(ctx, x, y, w, h, r) {
        const rr = Math.max(0, Math.min(r, w / 2, h / 2));
        ctx.beginPath();
        ctx.moveTo(x + rr, y);
        ctx.arcTo(x + w, y, x + w, y + h, rr);
        ctx.arcTo(x + w, y + h, x, y + h, rr);
        ctx.arcTo(x, y + h, x, y, rr);
        ctx.arcTo(x, y, x + w, y, rr);
        ctx.closePath();
    }

    function disc(ctx, x, y, r) {
        ctx.beginPath();
        ctx.arc(x, y, r, 0, Math.PI * 2);
    }

    const on = (v) => v !== false;
    const fontStack = (font) => (typeof font === 'string' && font.trim() !== '' ? `${font}, ${DEFAULT_FONT}` : DEFAULT_FONT);

    /**
     * Draws the diagram of a field {hand, fielders} into the square (x, y, size) of a 2-D canvas. opts: font,
     * accent, grass, line, dot, labelColor, selected (index), and labels, ring, offLeg, showBowler, batter,
     * keeperColor (each drawn unless false). opts.layer "ground" draws all but the fielders and their labels,
     * "fielders" only those: a moving picture keeps the ground in an image and redraws only the dots.
     */
    function draw(ctx, x, y, size, field, opts) {
        const o = opts || {};
        const f = field || {};
        const hand = f.hand === 'LH' ? 'LH' : 'RH';
        const fielders = Array.isArray(f.fielders) ? f.fielders.filter((d) => d && typeof d === 'object') : [];
        const accent = o.accent || '#7cff1f';
        const grass = o.grass || '#0f3d14';
        const line = o.line || 'rgba(255, 255, 255, 0.55)';
        const dotColor = o.dot || '#ffffff';
        const labelColor = o.labelColor || '#ffffff';
        const family = fontStack(o.font);
        const R = size / 2 * 0.86;
        const cx = x + size / 2;
        const cy = y + size / 2 + size * 0.02;

        ctx.save();
        if (o.layer !== 'fielders') drawGround(ctx, size, hand, cx, cy, R, o, accent, grass, line, family);
        if (o.layer !== 'ground') drawFielders(ctx, size, hand, fielders, cx, cy, R, o, accent, dotColor, labelColor, family);
        ctx.restore();
    }

    function drawGround(ctx, size, hand, cx, cy, R, o, accent, grass, line, family) {
        // 1. Ground with mowing stripes.
        const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, R * 1.05);
        g.addColorStop(0.1 / 1.05, grass);
        g.addColorStop(1, alpha(grass, 0.85));
        ctx.fillStyle = g;
        disc(ctx, cx, cy, R);
        ctx.fill();
        ctx.save();
        disc(ctx, cx, cy, R);
        ctx.clip();
        ctx.fillStyle = 'rgba(255, 255, 255, 0.035)';
        for (const k of [-6, -4, -2, 0, 2, 4]) ctx.fillRect(cx + k * R / 6, cy - R, R / 6, R * 2);
        ctx.restore();

        // 2. Boundary.
        ctx.save();
        ctx.strokeStyle = accent;
        ctx.lineWidth = Math.max(2, size * 0.008);
        ctx.shadowColor = alpha(accent, 0.7);
        ctx.shadowBlur = size * 0.03;
        disc(ctx, cx, cy, R);
        ctx.stroke();
        ctx.restore();

        // 3. The 30-yard circle.
        if (on(o.ring)) {
            ctx.save();
            ctx.setLineDash([size * 0.014, size * 0.012]);
            ctx.lineWidth = Math.max(1, size * 0.004);
            ctx.strokeStyle = line;
            disc(ctx, cx, cy, R * out(0.56));
            ctx.stroke();
            ctx.restore();
        }

        // 4. Pitch and creases.
        const pw = R * 0.08;
        const pl = R * 0.34;
        const top = cy - R * 0.18;
        ctx.fillStyle = PITCH;
        ctx.fillRect(cx - pw / 2, top, pw, pl);
        ctx.fillStyle = '#ffffff';
        const ct = Math.max(1, size * 0.004);
        ctx.fillRect(cx - pw * 0.35, top + R * 0.02, pw * 0.7, ct);
        ctx.fillRect(cx - pw * 0.35, top + pl - R * 0.02 - ct, pw * 0.7, ct);

        // 5. The batter, on the bat's side of the stumps.
        if (on(o.batter)) {
            const side = hand === 'RH' ? 1 : -1;
            const bx = cx + side * pw * 0.95;
            const by = top + R * 0.05;
            ctx.fillStyle = '#ffffff';
            disc(ctx, bx, by, size * 0.018);
            ctx.fill();
            ctx.font = `italic 900 ${size * 0.034}px ${family}`;
            ctx.textAlign = side > 0 ? 'left' : 'right';
            ctx.textBaseline = 'middle';
            ctx.fillText(hand, bx + side * size * 0.045, by);
        }

        // 6. The bowler, past the far end.
        if (on(o.showBowler)) {
            const r = size * 0.022;
            ctx.fillStyle = alpha(accent, 0.9);
            disc(ctx, cx, top + pl + R * 0.04 + r, r);
            ctx.fill();
            ctx.strokeStyle = DARK;
            ctx.lineWidth = Math.max(1.5, size * 0.006);
            ctx.stroke();
        }

        // 7. OFF and LEG.
        if (on(o.offLeg)) {
            ctx.save();
            ctx.font = `700 ${size * 0.03}px ${family}`;
            if ('letterSpacing' in ctx) ctx.letterSpacing = `${size * 0.006}px`;
            ctx.fillStyle = 'rgba(255, 255, 255, 0.55)';
            ctx.textBaseline = 'middle';
            // The boundary passes through (±0.78 R, −0.62 R): each word starts there and runs inwards.
            const ly = cy - R * 0.62;
            ctx.textAlign = 'left';
            ctx.fillText(hand === 'RH' ? 'OFF' : 'LEG', cx - R * 0.78, ly);
            ctx.textAlign = 'right';
            ctx.fillText(hand === 'RH' ? 'LEG' : 'OFF', cx + R * 0.78, ly);
            ctx.restore();
        }
    }

    function drawFielders(ctx, size, hand, fielders, cx, cy, R, o, accent, dotColor, labelColor, family) {
        // 8. Fielders.
        const dotR = size * 0.026;
        const pts = fielders.map((d) => {
            const p = toScreen(d, hand);
            return { x: cx + p.x * R, y: cy + p.y * R };
        });
        fielders.forEach((d, i) => {
            const sel = i === o.selected;
            const r = sel ? dotR * 1.35 : dotR;
            ctx.save();
            ctx.shadowColor = 'rgba(0, 0, 0, 0.45)';
            ctx.shadowBlur = size * 0.012;
            ctx.shadowOffsetY = size * 0.003;
            ctx.fillStyle = d.id === 'wk' && on(o.keeperColor) ? KEEPER_COLOR : dotColor;
            disc(ctx, pts[i].x, pts[i].y, r);
            ctx.fill();
            ctx.restore();
            ctx.strokeStyle = sel ? accent : DARK;
            ctx.lineWidth = Math.max(1.5, size * 0.006);
            disc(ctx, pts[i].x, pts[i].y, r);
            ctx.stroke();
        });

        // 9. Labels where they fit.
        if (on(o.labels) && fielders.length) {
            const fs = size * 0.032;
            ctx.font = `italic 800 ${fs}px ${family}`;
            const texts = fielders.map((d) => label(d).toUpperCase());
            const h = fs * 1.3;
            const items = fielders.map((d, i) => ({
                x: pts[i].x,
                y: pts[i].y,
                r: i === o.selected ? dotR * 1.35 : dotR,
                w: ctx.measureText(texts[i]).width + fs * 0.6,
                h,
            }));
            const boxes = placeLabels(items, { cx, cy, R, gap: size * 0.006, selected: o.selected });
            ctx.textAlign = 'center';
            ctx.textBaseline = 'middle';
            boxes.forEach((b, i) => {
                if (!b) return;
                ctx.fillStyle = 'rgba(0, 0, 0, 0.6)';
                roundRect(ctx, b.x, b.y, b.w, b.h, h * 0.3);
                ctx.fill();
                ctx.fillStyle = labelColor;
                ctx.fillText(texts[i], b.x + b.w / 2, b.y + b.h / 2 + fs * 0.04);
            });
        }
    }

    return {
        POSITIONS,
        BY,
        PRESETS,
        DEFAULT_PRESET,
        K,
        KR,
        DEFAULT_FONT,
        out,
        back,
        fromIds,
        presetSet,
        nearest,
        label,
        toScreen,
        fromScreen,
        placeLabels,
        overlaps,
        alpha,
        roundRect,
        fontStack,
        draw,
    };
})();

if (typeof module === 'object') module.exports = FieldPos;
