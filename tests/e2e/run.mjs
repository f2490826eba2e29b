// End-to-end tests of the page in Debian's Chromium against the real program and the development
// service.
//   node tests/e2e/run.mjs BUILD_DIR OUTPUT_DIR
// BUILD_DIR holds `vorlane` and `vorlane-devservice`; screenshots of the main screens and the
// programs' output go to OUTPUT_DIR. Node's own test runner reports, and the exit status is non-zero
// when a test fails.
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';

const [buildArg, outputArg] = process.argv.slice(2);
if (!buildArg || !outputArg) {
  console.error('usage: node tests/e2e/run.mjs BUILD_DIR OUTPUT_DIR');
  process.exit(2);
}
process.env.VORLANE_E2E_BUILD = resolve(buildArg);
process.env.VORLANE_E2E_OUTPUT = resolve(outputArg);
if (!existsSync('/usr/bin/chromium')) {
  console.error('/usr/bin/chromium is missing (scripts/setup installs it)');
  process.exit(1);
}

// The harness reads the folders above when it loads, so the flows are loaded after they are set.
await import('./sign_in.test.mjs');
await import('./usage.test.mjs');
await import('./tools.test.mjs');
await import('./recharge.test.mjs');
