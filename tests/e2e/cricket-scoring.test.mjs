// The cricket scoring rule, overs arithmetic and the banner's worked-out status line (web/sdk/cricket.js) in node.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { loadScript } from './lib/script.mjs';

const { cricketBall, toBalls, fromBalls, status } = loadScript('cricket.js');

/** A fresh banner state: two named batters, batter 1 on strike, nothing scored. */
const fresh = (over = {}) => ({
    score: { runs: 0, wickets: 0, overs: '0.0', totalOvers: 20, target: 0 },
    batters: [{ name: 'A', runs: 0, balls: 0, striker: true }, { name: 'B', runs: 0, balls: 0, striker: false }],
    bowler: { name: 'Bo', overs: '0.0', runs: 0, wickets: 0 },
    thisOver: '',
    ...over,
});

/** What a row checks: the score line, both batters as [runs, balls, on strike], the bowler and this over. */
const view = (S) => ({
    score: `${S.score.runs}/${S.score.wickets} (${S.score.overs})`,
    bat: S.batters.map((b) => [b.runs, b.balls, b.striker === true]),
    bowler: `${S.bowler.wickets}-${S.bowler.runs} (${S.bowler.overs})`,
    over: S.thisOver,
});

describe('cricketBall', () => {
    const rows = [
        { name: 'six legal balls make an over and keep it on screen; strike changes at the over\'s end',
            S: fresh(), keys: ['0', '0', '0', '0', '0', '0'],
            want: { score: '0/0 (1.0)', bat: [[0, 6, false], [0, 0, true]], bowler: '0-0 (1.0)', over: '0 0 0 0 0 0' } },
        { name: 'the seventh tap starts a fresh over holding only the new ball',
            S: fresh(), keys: ['0', '0', '0', '0', '0', '0', '4'],
            want: { score: '4/0 (1.1)', bat: [[0, 6, false], [4, 1, true]], bowler: '0-4 (1.1)', over: '4' } },
        { name: 'wides and no-balls add one run and no ball, and nothing for the striker',
            S: fresh(), keys: ['1', 'wd', '4', 'nb', '0', '2'],
            want: { score: '9/0 (0.4)', bat: [[1, 1, false], [6, 3, true]], bowler: '0-9 (0.4)', over: '1 wd 4 nb 0 2' } },
        { name: 'an over with extras is cleared only after its sixth legal ball',
            S: fresh({ thisOver: '1 wd 4 nb 0 2', score: { runs: 9, wickets: 0, overs: '0.4' } }), keys: ['0', '0', '1'],
            want: { score: '10/0 (1.1)', bat: [[0, 2, true], [1, 1, false]], bowler: '0-1 (0.3)', over: '1' } },
        { name: 'a single off the last ball keeps the same batter on strike',
            S: fresh({ score: { runs: 0, wickets: 0, overs: '0.5' } }), keys: ['1'],
            want: { score: '1/0 (1.0)', bat: [[1, 1, true], [0, 0, false]], bowler: '0-1 (0.1)', over: '1' } },
        { name: 'a two off the last ball changes strike',
            S: fresh({ score: { runs: 0, wickets: 0, overs: '0.5' } }), keys: ['2'],
            want: { score: '2/0 (1.0)', bat: [[2, 1, false], [0, 0, true]], bowler: '0-2 (0.1)', over: '2' } },
        { name: 'odd runs change strike and credit the striker of the moment',
            S: fresh(), keys: ['3', '1', '6'],
            want: { score: '10/0 (0.3)', bat: [[9, 2, true], [1, 1, false]], bowler: '0-10 (0.3)', over: '3 1 6' } },
        { name: 'a wicket at 9 gives 10; another keeps 10 but still counts for the bowler and the overs',
            S: fresh({ score: { runs: 50, wickets: 9, overs: '10.0' } }), keys: ['W', 'W'],
            want: { score: '50/10 (10.2)', bat: [[0, 2, true], [0, 0, false]], bowler: '2-0 (0.2)', over: 'W W' } },
        { name: 'with no striker marked, batter 1 is marked and credited',
            S: fresh({ batters: [{ name: 'A' }, { name: 'B', striker: false }] }), keys: ['2'],
            want: { score: '2/0 (0.1)', bat: [[2, 1, true], [undefined, undefined, false]], bowler: '0-2 (0.1)', over: '2' } },
        { name: 'batter 2 marked alone is the striker',
            S: fresh({ batters: [{ name: 'A', runs: 1, balls: 1 }, { name: 'B', runs: 0, balls: 0, striker: true }] }), keys: ['4'],
            want: { score: '4/0 (0.1)', bat: [[1, 1, false], [4, 1, true]], bowler: '0-4 (0.1)', over: '4' } },
        { name: 'overs typed as 12.7 count as 12.5: the next legal ball gives 13.0',
            S: fresh({ score: { runs: 80, wickets: 2, overs: '12.7' } }), keys: ['0'],
            want: { score: '80/2 (13.0)', bat: [[0, 1, false], [0, 0, true]], bowler: '0-0 (0.1)', over: '0' } },
        { name: 'swap changes ends and nothing else',
            S: fresh({ thisOver: '1 2' }), keys: ['swap'],
            want: { score: '0/0 (0.0)', bat: [[0, 0, false], [0, 0, true]], bowler: '0-0 (0.0)', over: '1 2' } },
        { name: 'unreadable figures count as 0; missing records are made',
            S: { score: { runs: 'lots', overs: 'x' }, thisOver: '  ' }, keys: ['1'],
            want: { score: '1/0 (0.1)', bat: [[1, 1, false], [undefined, undefined, true]], bowler: '0-1 (0.1)', over: '1' } },
    ];
    for (const r of rows) {
        test(r.name, () => {
            const S = structuredClone(r.S);
            for (const k of r.keys) cricketBall(S, k);
            assert.deepEqual(view(S), r.want);
        });
    }

    test('every ball records the token and the time; swap and unknown keys record nothing', () => {
        const S = fresh();
        const before = Date.now();
        cricketBall(S, 'W');
        assert.equal(S._lastBall.token, 'W');
        assert.ok(S._lastBall.at >= before && S._lastBall.at <= Date.now());
        const last = S._lastBall;
        cricketBall(S, 'swap');
        cricketBall(S, '5');
        assert.equal(S._lastBall, last);
        assert.equal(S.thisOver, 'W');
    });
});

test('toBalls and fromBalls', () => {
    const rows = [['12.3', 75], ['12.7', 77], ['0.0', 0], ['', 0], [undefined, 0], ['7', 42], ['abc.2', 2], ['3.x', 18], [4.2, 26]];
    for (const [overs, balls] of rows) assert.equal(toBalls(overs), balls, String(overs));
    for (const [balls, overs] of [[75, '12.3'], [0, '0.0'], [6, '1.0'], [125, '20.5']]) assert.equal(fromBalls(balls), overs);
});

describe('status line', () => {
    const text = (S) => status(S).map(([t, em]) => (em ? `*${t}*` : t)).join('');
    const chase = (runs, overs, extra = {}) => ({
        team1: { name: 'England', short: 'ENG' }, team2: { name: 'India', short: '' }, batting: 'team2',
        score: { runs, wickets: 3, overs, totalOvers: 20, target: 150 }, ...extra,
    });
    const rows = [
        ['need X off Y with the required rate', chase(115, '16.2'), 'Need *35* off *22* · RRR 9.55'],
        ['target reached: the batting side wins, by name when it has no short name', chase(150, '18.1'), '*India* win'],
        ['no balls left: no required rate', chase(140, '20.0'), 'Need *10* off *0*'],
        ['rates hidden', chase(115, '16.2', { showRates: false }), 'Need *35* off *22*'],
        ['total overs missing counts 20', { score: { runs: 0, overs: '0.0', target: 10 } }, 'Need *10* off *120* · RRR 0.50'],
        ['first innings: current run rate', { score: { runs: 87, overs: '12.3', target: 0 } }, 'CRR 6.96'],
        ['first innings, no balls yet', { score: { runs: 0, overs: '0.0' } }, 'CRR 0.00'],
        ['first innings, rates hidden', { score: { runs: 87, overs: '12.3' }, showRates: false }, ''],
    ];
    for (const [name, S, want] of rows) test(name, () => assert.equal(text(S), want));
});
