// Drives the web status page in a headless Chromium against the local server on
// loopback: every section must be filled from the API, a diagnostics button must
// show its result, and a screenshot is saved.
//   node status_page_test.mjs <status-page-harness> <screenshot.png>
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const SKIP = 77;
const required = !!process.env.VEXO_REQUIRE_BROWSER;
const executablePath = process.env.VEXO_CHROMIUM || '/usr/bin/chromium';
const [harnessPath, screenshot] = process.argv.slice(2);

function skip(why) {
  console.log((required ? 'FAIL: ' : 'SKIP: ') + why);
  process.exit(required ? 1 : SKIP);
}

let chromium;
try {
  ({ chromium } = createRequire(import.meta.url)('playwright-core'));
} catch (e) {
  skip('playwright-core is not installed (npm ci in tests/browser)');
}
if (!existsSync(executablePath)) skip(executablePath + ' is not installed');

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed++;
  } else {
    failed++;
    console.log('FAILED: ' + name + (detail !== undefined ? ': ' + JSON.stringify(detail) : ''));
  }
}

// Starts the harness and waits (bounded) for its two addresses.
function startHarness() {
  return new Promise((resolve, reject) => {
    const child = spawn(harnessPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    const addrs = {};
    const timer = setTimeout(() => reject(new Error('harness did not start within 30 s')), 30000);
    child.on('exit', (code) => reject(new Error('harness exited with ' + code)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const [kind, addr] = line.split(' ');
      if (kind === 'HTTP' || kind === 'HTTPS') addrs[kind] = addr;
      if (addrs.HTTP && addrs.HTTPS) {
        clearTimeout(timer);
        resolve({ child, addrs });
      }
    });
  });
}

const { child, addrs } = await startHarness();
const profile = mkdtempSync(join(tmpdir(), 'vexo-chromium-'));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    ignoreHTTPSErrors: true, // the listener's certificate is self-signed
    timeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(30000);
  const failedRequests = [];
  page.on('requestfailed', (r) => failedRequests.push(r.url()));

  // Under the package path, over HTTPS, as the camera's web server forwards it.
  const base = 'https://' + addrs.HTTPS + '/local/vexo_edge_poc/';
  const resp = await page.goto(base, { waitUntil: 'load' });
  check('page served', resp && resp.status() === 200, resp && resp.status());
  await page.waitForSelector('body[data-loaded="true"]');

  const sections = await page.$$eval('section[data-route]', (cards) =>
    cards.map((c) => ({
      name: c.dataset.section,
      state: c.dataset.state,
      code: c.dataset.code,
      summary: c.querySelector('.summary').textContent,
      values: Array.from(c.querySelectorAll('dd, td')).map((n) => n.textContent),
    })));
  check('seven sections', sections.length === 7, sections.map((s) => s.name));
  for (const s of sections) {
    check(s.name + ' filled', s.state === 'filled' && s.code === '200', s);
    check(s.name + ' has a summary', s.summary && s.summary !== '—', s.summary);
    check(s.name + ' has values', s.values.length > 0 && s.values.some((v) => v && v !== '—' && v !== 'None'), s.values);
  }
  const byName = Object.fromEntries(sections.map((s) => [s.name, s]));
  check('device name', byName.system && byName.system.values.includes('Front door'), byName.system);
  check('device state', byName.system && byName.system.summary === 'Ready', byName.system);
  check('services listed', byName.services && byName.services.values.includes('Video Manager'), byName.services);
  check('services summary', byName.services && byName.services.summary === '1/2 Running', byName.services);
  check('identity serial', byName.identity && byName.identity.values.includes('3f:a0:11:7c'), byName.identity);
  check('identity state', byName.identity && byName.identity.summary === 'Active', byName.identity);
  check('jobs listed', byName.jobs && byName.jobs.values.includes('SD Card Readiness Check'), byName.jobs);
  check('recordings listed', byName.recordings && byName.recordings.values.includes('recording'), byName.recordings);
  const banners = await page.$$eval('#banners .banner', (b) => b.map((n) => n.textContent));
  check('banners shown', banners.some((t) => t.includes('AXIS OS 13 Support Advisory')), banners);

  // A diagnostics button shows its result.
  await page.click('[data-diagnostic="dns"] button');
  await page.waitForSelector('[data-diagnostic="dns"][data-state]');
  const result = await page.textContent('[data-diagnostic="dns"] .result');
  check('diagnostic result shown', result && result !== 'Running…' && result.length > 0, result);

  check('no failed requests', failedRequests.length === 0, failedRequests);
  await page.setViewportSize({ width: 1280, height: 1400 });
  if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
} catch (e) {
  check('browser run', false, String(e && e.stack ? e.stack : e));
} finally {
  if (context) await context.close().catch(() => {});
  child.stdin.end();
  child.kill('SIGTERM');
  rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
