// What overlay pages' styles may use: OBS 30's browser source is Chromium 103. Two checks of the
// same target, as each knows features the other doesn't: browser-compat data (properties, values,
// functions such as color-mix(), selectors such as :has()) and caniuse (CSS nesting). Run by
// scripts/test.sh; by hand: npx stylelint "web/overlays/**/*.{html,css}" "web/fonts/*.css"
const browsers = ['chrome 103'];

export default {
    plugins: ['stylelint-browser-compat', 'stylelint-no-unsupported-browser-features'],
    rules: {
        'plugin/browser-compat': [true, { browserslist: browsers, allow: { flagged: false, partialImplementation: true, prefix: true } }],
        'plugin/no-unsupported-browser-features': [true, { browsers, ignorePartialSupport: true, severity: 'error' }],
    },
    overrides: [{ files: ['**/*.html'], customSyntax: 'postcss-html' }],
};
