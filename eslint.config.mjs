// What overlay pages and the overlay runtime may use: OBS 30's browser source is Chromium 103, so
// their scripts are checked against it (web APIs through browser-compat data, language features
// by edition: ES2022 and Array.prototype.findLast, which Chromium 103 has). The dashboard runs in
// the user's own browser and is not checked here. Run by scripts/test.sh; by hand: npx eslint web/sdk web/overlays
import compat from 'eslint-plugin-compat';
import esx from 'eslint-plugin-es-x';
import html from 'eslint-plugin-html';

export const overlayBrowsers = ['chrome 103'];

export default [
    {
        files: ['web/sdk/**/*.js', 'web/overlays/**/*.js', 'web/overlays/**/*.html'],
        linterOptions: { reportUnusedDisableDirectives: 'off' },
        languageOptions: { ecmaVersion: 'latest', sourceType: 'script' },
        plugins: { compat, 'es-x': esx, html },
        settings: {
            browsers: overlayBrowsers,
            lintAllEsApis: true,
            // Flag methods like toSorted on any receiver, not only on literal arrays.
            'es-x': { aggressive: true },
        },
        rules: {
            'compat/compat': 'error',
            ...esx.configs['flat/restrict-to-es2022'].rules,
            ...esx.configs['flat/restrict-to-es2022-intl-api'].rules,
            'es-x/no-array-prototype-findlast-findlastindex': 'off',
            // With any receiver flagged, these iterator helpers can't be told apart from the array
            // methods of the same names, which Chromium 103 has; take, drop and toArray stay checked.
            ...Object.fromEntries(['every', 'filter', 'find', 'flatmap', 'foreach', 'map', 'reduce', 'some']
                .map((name) => [`es-x/no-iterator-prototype-${name}`, 'off'])),
        },
    },
];
