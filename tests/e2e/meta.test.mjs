// Checks the packages of the built-in overlays straight from web/overlays: the thirteen ids and their
// top level, the list order, and that every settings field addresses a value its defaults hold.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { repoRoot } from './lib/program.mjs';

const overlaysDir = path.join(repoRoot, 'web', 'overlays');

// The built-in overlays, in the order the overlay list returns them.
const kBuiltins = [
    { id: 'follower-goal', name: 'Follower Goal', category: 'Goals', order: 10, canvas: [1100, 170], testLabel: 'Test' },
    { id: 'cricket-bar', name: 'Neon Cricket Bar', category: 'Lower Thirds', order: 10, canvas: [1080, 1920], testLabel: 'Play logo effect' },
    { id: 'nets-video', name: 'Nets Scorecard for Premiere Pro', category: 'Video Editing Overlays', order: 10, canvas: [1920, 1080], kind: 'video', testLabel: 'Refresh' },
    { id: 'lower-third-1', name: 'Neon Edge Bar', category: 'Lower Thirds', order: 11, canvas: [1920, 237], testLabel: 'Play shine' },
    { id: 'lower-third-2', name: 'Stadium Lights Bar', category: 'Lower Thirds', order: 12, canvas: [1920, 218], testLabel: 'Play shine' },
    { id: 'lower-third-3', name: 'Neon Wave Bar', category: 'Lower Thirds', order: 13, canvas: [1920, 215], testLabel: 'Play shine' },
    { id: 'nets-video-portrait', name: 'Portrait Nets Scorecard for Premiere Pro', category: 'Video Editing Overlays', order: 20, canvas: [1080, 1920], kind: 'video', testLabel: 'Refresh' },
    { id: 'social-rotator', name: 'Social Rotator', category: 'Social', order: 20, canvas: [900, 120], testLabel: 'Show next account' },
    { id: 'phone-spin', name: 'Phone Spin', category: 'Social', order: 21, canvas: [520, 880], testLabel: 'Play now' },
    { id: 'news-ticker', name: 'News Ticker', category: 'Tickers', order: 30, canvas: [1080, 80], testLabel: 'Flash the label' },
    { id: 'sponsor-ticker', name: 'Sponsor Ticker', category: 'Tickers', order: 35, canvas: [1080, 110], testLabel: 'Flash the label' },
    { id: 'cricket-score', name: 'Cricket Score Banner', category: 'Scores', order: 50, canvas: [1920, 150], testLabel: 'Play celebration' },
    { id: 'field-positions', name: 'Field Positions', category: 'Scores', order: 55, canvas: [600, 600], testLabel: 'Highlight' },
];

const kTopLevelKeys = new Set(['name', 'category', 'categoryDescription', 'order', 'description', 'canvas', 'testLabel',
    'defaults', 'fields', 'serverKeys', 'kind', 'example', 'nextLabel']);

const isText = (v) => typeof v === 'string';
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isList = (check) => (v) => Array.isArray(v) && v.every(check);

// Field types. `value` checks what the field stores at its key, which must then exist in the defaults;
// types without `value` hold nothing at their key (it only names the control). `writes` lists other
// settings keys the control changes, which the defaults must hold as well.
const kTypes = {
    text: { value: isText },
    textarea: { value: isText },
    range: { value: Number.isFinite },
    number: { value: Number.isFinite },
    toggle: { value: (v) => typeof v === 'boolean' },
    color: { value: (v) => /^#[0-9a-f]{6}$/i.test(v) },
    select: { value: isText },
    font: { value: isText },
    background: { value: (v) => ['transparent', 'green', 'blue', 'black'].includes(v) },
    image: { value: isText },
    socials: { value: isList((a) => isText(a.platform) && isText(a.username)) },
    imagelist: { value: isList((i) => isText(i.image) && isText(i.name)) },
    goalpad: { value: Number.isFinite, writes: ['goal', 'start', 'goalStep', 'lastFollower'] },
    cricketpad: {
        value: isObject,
        writes: ['score.runs', 'score.wickets', 'score.overs', 'batters.0.runs', 'batters.0.balls', 'batters.0.striker',
            'batters.1.striker', 'bowler.name', 'bowler.overs', 'bowler.runs', 'bowler.wickets', 'thisOver'],
    },
    netsroster: { value: isList((p) => isText(p.name) && isText(p.image) && /^#[0-9a-f]{6}$/i.test(p.color)) },
    videotimeline: { value: Array.isArray, writes: ['players', 'videoFrame', 'fps', 'frame'] },
    scorerlink: {},
    fieldeditor: { writes: ['hand', 'current', 'bowlers.0.RH.fielders', 'bowlers.0.LH.fielders', 'presets'] },
    fieldlink: {},
    connections: {},
    netspad: {},
    note: {},
};

/** Looks up a dotted key ("colors.accent", "batters.0.name") in a settings object. */
function lookUp(obj, dotted) {
    let v = obj;
    for (const part of dotted.split('.')) {
        if (Array.isArray(v) && /^\d+$/.test(part) && Number(part) < v.length) v = v[Number(part)];
        else if (isObject(v) && Object.hasOwn(v, part)) v = v[part];
        else return { found: false };
    }
    return { found: true, value: v };
}

function readMeta(id) {
    return JSON.parse(readFileSync(path.join(overlaysDir, id, 'meta.json'), 'utf8'));
}

test('the built-in overlay folders are exactly the thirteen listed overlays', () => {
    const dirs = readdirSync(overlaysDir, { withFileTypes: true }).filter((d) => d.isDirectory()).map((d) => d.name);
    assert.deepEqual(dirs.sort(), kBuiltins.map((b) => b.id).sort());
});

test('order and then lower-case name sort the overlays into the list order', () => {
    const entries = kBuiltins.map(({ id }) => ({ id, ...readMeta(id) }));
    const lower = (e) => Buffer.from(e.name.toLowerCase());
    entries.sort((a, b) => a.order - b.order || Buffer.compare(lower(a), lower(b)));
    assert.deepEqual(entries.map((e) => e.id), kBuiltins.map((b) => b.id));
});

for (const want of kBuiltins) {
    describe(want.id, () => {
        const dir = path.join(overlaysDir, want.id);
        let meta;
        test('meta.json is a JSON object with the listed top level', () => {
            meta = readMeta(want.id);
            assert.ok(isObject(meta));
            for (const k of Object.keys(meta)) assert.ok(kTopLevelKeys.has(k), `unexpected top-level key ${k}`);
            assert.equal(meta.name, want.name);
            assert.equal(meta.category, want.category);
            assert.equal(meta.order, want.order);
            assert.deepEqual(meta.canvas, { width: want.canvas[0], height: want.canvas[1] });
            assert.equal(meta.kind, want.kind);
            assert.equal(meta.testLabel, want.testLabel);
            assert.ok(isText(meta.description) && meta.description.length > 0);
            if ('categoryDescription' in meta) assert.ok(isText(meta.categoryDescription) && meta.categoryDescription.length > 0);
            if ('example' in meta) assert.match(meta.example, /^\/examples\/[a-z0-9-]+\.mp4$/);
            assert.ok(isObject(meta.defaults));
            assert.ok(Array.isArray(meta.fields) && meta.fields.length > 0);
            if (want.id === 'follower-goal') {
                assert.deepEqual(meta.serverKeys, ['current', 'lastFollower']);
                for (const k of meta.serverKeys) assert.ok(Object.hasOwn(meta.defaults, k), `server key ${k} has no default`);
            } else {
                assert.equal(meta.serverKeys, undefined);
            }
        });

        test('every field is well formed and addresses values its defaults hold', () => {
            meta ??= readMeta(want.id);
            const D = meta.defaults;
            const seenKeys = new Set();
            meta.fields.forEach((f, i) => {
                const where = `field ${i} (${f.section ?? f.key ?? f.type})`;
                assert.ok(isObject(f), where);
                if ('section' in f) {
                    assert.ok(isText(f.section) && f.section.length > 0, where);
                    assert.equal(f.type, undefined, `${where}: a section has no type`);
                    if ('open' in f) assert.equal(typeof f.open, 'boolean', where);
                    return;
                }
                const kind = kTypes[f.type];
                assert.ok(kind, `${where}: unknown type ${f.type}`);
                for (const k of ['label', 'help', 'placeholder', 'unit', 'text', 'itemLabel', 'nameLabel']) {
                    if (k in f) assert.ok(isText(f[k]), `${where}: ${k} is not text`);
                }
                for (const k of ['half', 'signed', 'presets', 'noSwitch', 'username']) {
                    if (k in f) assert.equal(typeof f[k], 'boolean', `${where}: ${k} is not a boolean`);
                }
                for (const k of ['rows', 'min', 'max', 'step']) {
                    if (k in f) assert.ok(Number.isFinite(f[k]), `${where}: ${k} is not a number`);
                }
                if (f.type === 'note') assert.ok(isText(f.text) && f.text.length > 0, `${where}: a note needs its text`);
                else assert.ok(isText(f.key) && f.key.length > 0, `${where}: no key`);

                if (kind.value) {
                    assert.ok(!seenKeys.has(f.key), `${where}: key ${f.key} is edited by two fields`);
                    seenKeys.add(f.key);
                    const got = lookUp(D, f.key);
                    assert.ok(got.found, `${where}: ${f.key} is not in defaults`);
                    assert.ok(kind.value(got.value), `${where}: default ${JSON.stringify(got.value)} does not suit a ${f.type}`);
                    if (f.type === 'range' || f.type === 'number') {
                        assert.ok(f.min < f.max, `${where}: min must be below max`);
                        if ('step' in f) assert.ok(f.step > 0, `${where}: step must be positive`);
                        assert.ok(got.value >= f.min && got.value <= f.max, `${where}: default ${got.value} outside ${f.min}…${f.max}`);
                    }
                }
                for (const k of kind.writes ?? []) assert.ok(lookUp(D, k).found, `${where}: ${k} is not in defaults`);

                if (f.type === 'select') {
                    assert.ok(Array.isArray(f.options) && f.options.length > 0, `${where}: no options`);
                    const values = f.options.map((o) => (Array.isArray(o) ? o[0] : o.value));
                    for (const o of f.options) {
                        const label = Array.isArray(o) ? o[1] : o.label;
                        assert.ok(isText(label) && label.length > 0, `${where}: option without a label`);
                    }
                    assert.ok(values.every(isText), `${where}: option values are stored as text`);
                    assert.equal(new Set(values).size, values.length, `${where}: duplicate option values`);
                    assert.ok(values.includes(lookUp(D, f.key).value), `${where}: default is not one of the options`);
                } else {
                    assert.equal(f.options, undefined, `${where}: options on a ${f.type}`);
                }

                if ('showIf' in f) {
                    const conds = Array.isArray(f.showIf) ? f.showIf : [f.showIf];
                    assert.ok(conds.length > 0, `${where}: empty showIf`);
                    for (const c of conds) {
                        assert.ok(isText(c.key) && lookUp(D, c.key).found, `${where}: showIf key ${c.key} is not in defaults`);
                        const tests = ['equals', 'notEquals', 'in'].filter((t) => t in c);
                        assert.ok(tests.length <= 1, `${where}: more than one test in a condition`);
                        if ('in' in c) assert.ok(Array.isArray(c.in) && c.in.length > 0, `${where}: "in" needs a list`);
                    }
                }
            });
        });

        test('index.html loads the icon table and then the runtime from /sdk/', () => {
            assert.ok(existsSync(path.join(dir, 'index.html')));
            const html = readFileSync(path.join(dir, 'index.html'), 'utf8');
            const icons = html.indexOf('src="/sdk/icons.js"');
            const runtime = html.indexOf('src="/sdk/overlay.js"');
            assert.ok(icons >= 0 && runtime > icons, 'scripts missing or out of order');
        });
    });
}
