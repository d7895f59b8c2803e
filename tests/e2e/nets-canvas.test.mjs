// Nets scorecard renderer in node: the score at a moment, celebrations, the stretches of equal pictures, and
// the export plan built from them (layers, frames, file names and time codes).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const file = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web/sdk/nets-canvas.js');
const module = { exports: {} };
vm.runInThisContext(`(function (module) {${readFileSync(file, 'utf8')}\n})`, { filename: file })(module);
const NC = module.exports;

const two = [{ name: 'Ann', color: '#1f6bff' }, { name: 'Bo', color: '#a22bff' }];
/** Settings with events given as [t, k] pairs (or full records). */
const S = (events, extra = {}) => ({ players: two, events: events.map((e) => (Array.isArray(e) ? { t: e[0], k: e[1] } : e)), ...extra });
const zero = { runs: 0, balls: 0, fours: 0, sixes: 0, dots: 0, outs: 0 };

describe('state', () => {
    const cases = [
        {
            name: 'a six-ball over',
            s: S([[1, '1'], [2, '4'], [3, '0'], [4, 'W'], [5, '6'], [6, '2']]),
            t: 10,
            stats: [{ runs: 13, balls: 6, fours: 1, sixes: 1, dots: 1, outs: 1 }, zero],
            overs: [['1', '4', '0', 'W', '6', '2'], []],
        },
        {
            name: 'the seventh ball opens a new over',
            s: S([[1, '1'], [2, '1'], [3, '1'], [4, '1'], [5, '1'], [6, '1'], [7, '3']]),
            t: 10,
            stats: [{ runs: 9, balls: 7, fours: 0, sixes: 0, dots: 0, outs: 0 }, zero],
            overs: [['3'], []],
        },
        {
            name: 'wides and no-balls go in the over only, which may then hold more than six',
            s: S([[1, '1'], [2, 'wd'], [3, '1'], [4, 'nb'], [5, '1'], [6, '1'], [7, '1'], [8, '1']]),
            t: 10,
            stats: [{ runs: 6, balls: 6, fours: 0, sixes: 0, dots: 0, outs: 0 }, zero],
            overs: [['1', 'wd', '1', 'nb', '1', '1', '1', '1'], []],
        },
        {
            name: 'unknown kinds are balls worth their number, or nothing',
            s: S([[1, '5'], [2, 'x']]),
            t: 10,
            stats: [{ runs: 5, balls: 2, fours: 0, sixes: 0, dots: 1, outs: 0 }, zero],
            overs: [['5', '0'], []],
        },
        {
            name: 'batters keep their own counts and unfinished over',
            s: S([[1, '4'], [2, '1'], [3, 'next'], [4, '6'], [5, 'next']]),
            t: 10,
            current: 0,
            stats: [{ runs: 5, balls: 2, fours: 1, sixes: 0, dots: 0, outs: 0 }, { runs: 6, balls: 1, fours: 0, sixes: 1, dots: 0, outs: 0 }],
            overs: [['4', '1'], ['6']],
        },
        {
            name: 'events at the same time apply in list order',
            s: S([[2, 'next'], [2, '4']]),
            t: 2,
            current: 1,
            stats: [zero, { runs: 4, balls: 1, fours: 1, sixes: 0, dots: 0, outs: 0 }],
            overs: [[], ['4']],
        },
        {
            name: 'events later than t and times that are not numbers are left out',
            s: S([[1, '2'], { t: 'soon', k: '6' }, { t: null, k: '6' }, { k: '6' }, { t: Infinity, k: '6' }, [3, '4']]),
            t: 2,
            stats: [{ runs: 2, balls: 1, fours: 0, sixes: 0, dots: 0, outs: 0 }, zero],
            overs: [['2'], []],
        },
        {
            name: 'bat: picks a batter, out-of-range indexes are ignored',
            s: S([[1, 'bat:1'], [2, '1'], [3, 'bat:7'], [4, '1']]),
            t: 10,
            current: 1,
            stats: [zero, { runs: 2, balls: 2, fours: 0, sixes: 0, dots: 0, outs: 0 }],
            overs: [[], ['1', '1']],
        },
    ];
    for (const c of cases) {
        test(c.name, () => {
            const st = NC.state(c.s, c.t);
            assert.equal(st.current, c.current ?? 0);
            assert.deepEqual(st.stats, c.stats);
            assert.deepEqual(st.overs, c.overs);
        });
    }

    test('start batter, visibility, field and the last ball', () => {
        const f = { hand: 'LH', bowler: 'Sam', name: 'Slips', fielders: [] };
        const s = S([[1, 'hide'], [2, { t: 2, k: 'field', f }], [3, '4'], [4, 'show'], [5, 'fieldhide']].map((e) => (Array.isArray(e[1]) || typeof e[1] === 'object' ? e[1] : e)),
            { startBatter: 9, startVisible: false });
        assert.deepEqual([NC.state(s, 0).current, NC.state(s, 0).visible], [1, false]);
        const at3 = NC.state(s, 3.5);
        assert.deepEqual([at3.visible, at3.field, at3.lastBall], [false, f, { t: 3, k: '4' }]);
        const at5 = NC.state(s, 5);
        assert.deepEqual([at5.visible, at5.field], [true, null]);
    });
});

describe('celebrating', () => {
    const cases = [
        ['a four during its time', S([[10, '4']]), 11.49, '4'],
        ['a four after its time', S([[10, '4']]), 11.5, null],
        ['an out with its own length', S([[10, 'W']], { celebrateSecs: 3 }), 12.9, 'W'],
        ['length 0 counts as 1.5', S([[10, '6']], { celebrateSecs: 0 }), 11.4, '6'],
        ['switched off', S([[10, '6']], { celebrate: false }), 10.5, null],
        ['not for other runs', S([[10, '3']]), 10.5, null],
        ['a next with one batter stops it', { players: [two[0]], events: [{ t: 10, k: '4' }, { t: 10.5, k: 'next' }] }, 10.6, null],
        ['a batter change stops it', S([[10, 'W'], [10.2, 'next']]), 10.3, null],
    ];
    for (const [name, s, t, want] of cases) {
        test(name, () => assert.equal(NC.celebrating(s, NC.state(s, t), t), want));
    }
});

describe('segments', () => {
    const spans = (segs) => segs.map((g) => [g.start, g.end, g.celebrate]);

    test('a four cuts at its time and when its celebration ends', () => {
        assert.deepEqual(spans(NC.segments(S([[10, '4']]), 20)), [[0, 10, null], [10, 11.5, '4'], [11.5, 20, null]]);
    });

    test('the cut is made even with celebrations off, and equal pictures merge across it', () => {
        const segs = NC.segments(S([[10, '4']], { celebrate: false }), 20);
        assert.deepEqual(spans(segs), [[0, 10, null], [10, 20, null]]);
    });

    test('events that change nothing, or come closer than a millisecond, give no segment of their own', () => {
        const segs = NC.segments(S([[2, 'show'], [5, '1'], [5.0004, '1'], [30, '1']]), 8);
        assert.deepEqual(spans(segs), [[0, 5, null], [5.0004, 8, null]]);
        assert.deepEqual(segs[1].state.stats[0].runs, 2);
    });

    test('hidden stretches are segments too', () => {
        const segs = NC.segments(S([[2, 'hide'], [4, 'show']]), 6);
        assert.deepEqual(segs.map((g) => [g.start, g.end, g.state.visible]), [[0, 2, true], [2, 4, false], [4, 6, true]]);
    });
});

describe('export plan', () => {
    const field = { hand: 'RH', bowler: 'Sam', name: 'Std', fielders: [{ id: 'wk', x: 0, y: -0.36 }] };
    const clips = (layer) => layer.clips.map((c) => [c.file, c.start, c.end]);

    test('frame rates, time codes and file names', () => {
        assert.equal(NC.rateOf('29.97').rate, 30000 / 1001);
        assert.equal(NC.rateOf('nonsense').timebase, 30);
        const r = NC.rateOf('29.97');
        const cases = [
            // [start s, end s, rate, want start, want end]
            [10, 12.5, r.rate, 300, 375],
            [3, 3.01, 30, 90, 91],
            [0, 2, 25, 0, 50],
        ];
        for (const [a, b, rate, wa, wb] of cases) assert.deepEqual(NC.clipFrames(a, b, rate), { start: wa, end: wb });
        assert.equal(NC.clipFile('', 1, 300, 30), '001_0m10s00f.png');
        assert.equal(NC.clipFile('score', 12, 1950, 30), 'score_012_1m05s00f.png');
        assert.equal(NC.timecode(3617, 24), '2m30s17f');
    });

    test('the landscape card without a field is one nameless layer', () => {
        const plan = NC.exportPlan(S([[10, '1'], [12.5, '2']], { fps: '29.97' }), 20);
        assert.equal(plan.layers.length, 1);
        assert.deepEqual([plan.layers[0].name, plan.layers[0].prefix], ['', '']);
        assert.deepEqual(clips(plan.layers[0]), [['001_0m00s00f.png', 0, 300], ['002_0m10s00f.png', 300, 375], ['003_0m12s15f.png', 375, 599]]);
        const meta = NC.exportMeta({ exportName: '', videoName: 'nets.mp4' }, plan, 1920, 1080, 20);
        assert.deepEqual([meta.name, meta.timebase, meta.ntsc, meta.duration, meta.video, meta.sequences], ['Nets scorecard', 30, true, 599, 'nets.mp4', undefined]);
        assert.equal(meta.clips.length, 3);
    });

    test('a field on the timeline splits the export into Scorecard and Field', () => {
        const plan = NC.exportPlan(S([[1, '1'], { t: 2, k: 'field', f: field }, [3, '2'], [4, 'fieldhide']]), 6);
        assert.deepEqual(plan.layers.map((l) => l.name), ['Scorecard', 'Field']);
        // The field coming and going does not change the card's picture.
        assert.deepEqual(clips(plan.layers[0]), [['card_001_0m00s00f.png', 0, 30], ['card_002_0m01s00f.png', 30, 90], ['card_003_0m03s00f.png', 90, 180]]);
        assert.deepEqual(clips(plan.layers[1]), [['field_001_0m02s00f.png', 60, 120]]);
        assert.equal(NC.exportMeta({}, plan, 1920, 1080, 6).sequences.length, 2);
        assert.deepEqual(NC.exportPlan(S([{ t: 2, k: 'field', f: field }], { fieldShow: false }), 6).layers.map((l) => l.name), ['']);
    });

    test('the simple card puts its boxes on separate layers', () => {
        const s = S([[1, '1'], [2, 'next'], [3, '2']], { design: 'simple' });
        const plan = NC.exportPlan(s, 5);
        assert.deepEqual(plan.layers.map((l) => [l.name, l.prefix, l.only]), [['Batter box', 'bat', 'bat'], ['Score box', 'score', 'score']]);
        // A batter change starts a still in both; a score change for the same batter only in the score box.
        assert.deepEqual(clips(plan.layers[0]), [['bat_001_0m00s00f.png', 0, 60], ['bat_002_0m02s00f.png', 60, 150]]);
        assert.deepEqual(clips(plan.layers[1]).map((c) => c[1]), [0, 30, 60, 90]);
        assert.deepEqual(NC.exportPlan({ ...s, exportSplit: false }, 5).layers.map((l) => l.name), ['']);
        const runsOnly = { ...s, show: { runs: false, fours: false, sixes: false, outs: false, left: false, thisOver: false } };
        assert.deepEqual(NC.exportPlan(runsOnly, 5).layers.map((l) => l.name), ['Batter box']);
    });

    test('hiding the card splits the clips; a field shown meanwhile still exports', () => {
        const plan = NC.exportPlan(S([[2, 'hide'], { t: 3, k: 'field', f: field }, [4, 'show']]), 6);
        assert.deepEqual(clips(plan.layers[0]).map((c) => [c[1], c[2]]), [[0, 60], [120, 180]]);
        assert.deepEqual(clips(plan.layers[1]).map((c) => [c[1], c[2]]), [[90, 180]]);
        const hidden = NC.exportPlan(S([{ t: 3, k: 'field', f: field }], { startVisible: false }), 6);
        assert.deepEqual(hidden.layers.map((l) => l.name), ['Field']);
        assert.deepEqual(NC.exportPlan(S([], { startVisible: false }), 6).layers, []);
    });

    test('frame size and end time', () => {
        const cases = [
            [{ frame: '1080x1920' }, [1280, 720], [1080, 1920]],
            [{ frame: 'video' }, [1280, 720], [1280, 720]],
            [{ frame: 'video', videoFrame: ' 720 x 1280 ' }, null, [720, 1280]],
            [{}, null, [1920, 1080]],
            [{ frame: 'wide' }, null, [1920, 1080]],
        ];
        for (const [s, video, want] of cases) assert.deepEqual(NC.frameSize(s, video), want);
        assert.equal(NC.exportEnd({ videoDuration: 30 }, 12.5), 12.5);
        assert.equal(NC.exportEnd({ videoDuration: 30 }, NaN), 30);
        assert.equal(NC.exportEnd(S([[7, '1'], [3, '1']])), 12);
        assert.equal(NC.exportEnd({}), 10);
    });
});

describe('markers and chapters', () => {
    const one = [{ name: 'Batter One' }, { name: '' }];

    test('off unless asked for by name: the description is the one it always was', () => {
        const s = S([[1, '4'], [2, 'W']]);
        const plan = NC.exportPlan(s, 20);
        const plain = NC.exportMeta(s, plan, 1920, 1080, 20);
        assert.deepEqual(Object.keys(plain), ['name', 'timebase', 'ntsc', 'width', 'height', 'duration', 'video', 'clips']);
        for (const extra of [{ exportMarkers: false, exportChapters: false }, { exportMarkers: 'true', exportChapters: 1 }]) {
            assert.deepEqual(NC.exportMeta({ ...s, ...extra }, plan, 1920, 1080, 20), plain);
        }
    });

    test('a marker at every four, six and wicket, named with the batter and their score just after it', () => {
        const s = S([[1, '4'], [2, '1'], [2, '6'], [3, '0'], [4, 'next'], [5, 'W'], [6, '4'], [30, '6']],
            { players: one, sixText: 'Maximum!', fps: '25' });
        assert.deepEqual(NC.exportMarkers(s, 20, 25), [
            { name: 'FOUR! Batter One 4 (1)', comment: '', in: 25 },
            // Two balls at the same moment count in list order: the six comes after the single.
            { name: 'MAXIMUM! Batter One 11 (3)', comment: '', in: 50 },
            { name: 'OUT! Batter 0 (1)', comment: '', in: 125 },
            { name: 'FOUR! Batter 4 (2)', comment: '', in: 150 },
        ]);
        const plan = NC.exportPlan(s, 20);
        assert.equal(NC.exportMeta({ ...s, exportMarkers: true }, plan, 1920, 1080, 20).markers.length, 4);
    });

    test('chapters: 0:00 Start, then wickets and fifties at least 10 s apart and 10 s before the end', () => {
        const sixes = (from, n, gap) => Array.from({ length: n }, (_, i) => [from + i * gap, '6']);
        const cases = [
            { name: 'nothing to mark', events: [[5, '1']], end: 60, want: ['0:00 Start'] },
            {
                name: 'a wicket too soon after the start or another is left out',
                events: [[4, 'W'], [15, 'W'], [20, 'W'], [40.9, 'W']],
                end: 100,
                want: ['0:00 Start', '0:15 OUT! Batter One 0 (2)', '0:40 OUT! Batter One 0 (4)'],
            },
            { name: 'nothing in the last 10 s', events: [[12, 'W'], [55, 'W']], end: 64, want: ['0:00 Start', '0:12 OUT! Batter One 0 (1)'] },
            {
                name: 'a fifty, and the second batter\'s own',
                events: [...sixes(10, 9, 2), [40, 'next'], ...sixes(60, 9, 3)],
                end: 200,
                want: ['0:00 Start', '0:26 FIFTY! Batter One 54 (9)', '1:24 FIFTY! Batter 54 (9)'],
            },
            { name: 'past an hour', events: [[3725, 'W']], end: 4000, want: ['0:00 Start', '1:02:05 OUT! Batter One 0 (1)'] },
        ];
        for (const c of cases) {
            const text = NC.youtubeChapters(S(c.events, { players: one }), c.end);
            assert.equal(text, `${c.want.join('\n')}\n`, c.name);
        }
        const s = S([[12, 'W']], { players: one, exportChapters: true });
        assert.equal(NC.exportMeta(s, NC.exportPlan(s, 30), 1920, 1080, 30).chapters, '0:00 Start\n0:12 OUT! Batter One 0 (1)\n');
    });
});
