// The page's modules run in the browser (the client list's worker in a worker), the browser
// tests and the page benchmark in node. Beyond the recommended rules: nothing the page's
// Content-Security-Policy forbids (eval, new Function, string timers), and events bound one
// way only, with addEventListener (dom.js `on`), never through on* properties.
import js from '@eslint/js';
import globals from 'globals';

const onProperty = {
  selector: "AssignmentExpression > MemberExpression.left[property.name=/^on[a-z]+$/]",
  message: 'Bind events with on() from dom.js, not through on* properties.',
};
const onProp = {
  selector: "CallExpression[callee.name='h'] > ObjectExpression > Property[key.name=/^on[a-z]+$/]",
  message: 'h() binds no events: use on() or onAction() from dom.js.',
};

export default [
  js.configs.recommended,
  {
    files: ['web/**/*.js'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.browser } },
    rules: {
      'no-eval': 'error',
      'no-implied-eval': 'error',
      'no-new-func': 'error',
      'no-restricted-syntax': ['error', onProperty, onProp],
      'no-unused-vars': ['error', { args: 'after-used' }],
      eqeqeq: ['error', 'always'],
      'prefer-const': 'error',
      'no-var': 'error',
    },
  },
  {
    files: ['web/clients-worker.js'],
    languageOptions: { globals: { ...globals.worker } },
  },
  {
    files: ['tests/browser/**/*.mjs', 'bench/**/*.mjs'],
    languageOptions: { ecmaVersion: 2022, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
    rules: { 'no-unused-vars': ['error', { args: 'after-used' }], 'prefer-const': 'error' },
  },
];
