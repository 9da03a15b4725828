// Drives the web status page in a headless Chromium, on loopback:
// 1. against the local server over fixed device facts (the harness): every
//    section must be filled from the API, a diagnostics button must show its
//    result, the times must have one form;
// 2. against a local run (scripts/run-local.sh with the built agent and doubles):
//    every section's summary and every diagnostic must be green, and the
//    recordings must name both channels.
// Both at 1280 px and 390 px wide: no card, and not the page, scrolls sideways.
// A full-page screenshot of each is saved.
//   node status_page_test.mjs <status-page-harness> <screenshot.png>
//        [<vexo> <vexo-doubles> <run-local.sh> <local-run-screenshot.png>]
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const SKIP = 77;
const required = !!process.env.VEXO_REQUIRE_BROWSER;
const executablePath = process.env.VEXO_CHROMIUM || '/usr/bin/chromium';
const [harnessPath, screenshot, vexoPath, doublesPath, runLocalPath, localScreenshot] = process.argv.slice(2);
const WIDTHS = [1280, 390];
// The one form of every time on the page.
const TIME = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/;
const TIME_KEYS = new Set(['issued_at', 'expires_at', 'start_time', 'stop_time', 'updated_at', 'started_at',
                           'finished_at']);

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

// Waits (bounded) until the child's output has given every wanted value; each
// line goes through pick(line, found). Every line is kept for a failure report.
function waitFor(child, what, seconds, pick) {
  return new Promise((resolve, reject) => {
    const found = {};
    const lines = [];
    const fail = (why) => reject(new Error(why + '\n' + lines.slice(-40).join('\n')));
    const timer = setTimeout(() => fail(what + ' did not start within ' + seconds + ' s'), seconds * 1000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      fail(what + ' exited with ' + code);
    });
    createInterface({ input: child.stdout }).on('line', (line) => {
      lines.push(line);
      if (pick(line, found)) {
        clearTimeout(timer);
        resolve(found);
      }
    });
  });
}

function startHarness() {
  const child = spawn(harnessPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ready = waitFor(child, 'the harness', 30, (line, found) => {
    const [kind, addr] = line.split(' ');
    if (kind === 'HTTP' || kind === 'HTTPS') found[kind] = addr;
    return found.HTTP && found.HTTPS;
  });
  return { child, ready, stop: () => { child.stdin.end(); child.kill('SIGTERM'); } };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// scripts/run-local.sh with the built binaries, in a folder of its own, every
// address on a free loopback port; stopped as Ctrl-C would (SIGTERM to its group).
async function startLocalRun() {
  const runDir = mkdtempSync(join(tmpdir(), 'vexo-local-run-'));
  const addr = async () => '127.0.0.1:' + (await freePort());
  const env = {
    ...process.env,
    VEXO_BIN: vexoPath, VEXO_DOUBLES: doublesPath, RUN_DIR: runDir,
    CAMERA_ADDR: await addr(), CLOUD_ADDR: await addr(), LOCAL_ADDR: await addr(), HTTPS_ADDR: await addr(),
    PACKAGE_ADDR: await addr(), VIDEO_MANAGER_ADDR: await addr(),
  };
  const child = spawn('bash', [runLocalPath], { env, stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const ready = waitFor(child, 'the local run', 300, (line) => line.includes('== the device is online'))
    .then(() => ({ HTTP: env.LOCAL_ADDR, HTTPS: env.HTTPS_ADDR }));
  const stop = async () => {
    try { process.kill(-child.pid, 'SIGTERM'); } catch (e) { /* already gone */ }
    const late = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 30000);
    await exited;
    clearTimeout(late);
    rmSync(runDir, { recursive: true, force: true });
  };
  return { child, ready, stop };
}

// The cards and the page at each width: nothing wider than its box.
async function checkWidths(page, label) {
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const wide = await page.$$eval('.card', (cards) =>
      cards.filter((c) => c.scrollWidth > c.clientWidth + 1)
        .map((c) => ({ card: c.dataset.section, scroll: c.scrollWidth, client: c.clientWidth })));
    check(`${label} at ${width} px: no card scrolls sideways`, wide.length === 0, wide);
    const doc = await page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, view: window.innerWidth }));
    check(`${label} at ${width} px: the page does not scroll sideways`, doc.scroll <= doc.view, doc);
  }
}

async function readSections(page) {
  return page.$$eval('section[data-route]', (cards) =>
    cards.map((c) => ({
      name: c.dataset.section,
      state: c.dataset.state,
      code: c.dataset.code,
      summary: c.querySelector('.summary').textContent,
      green: c.querySelector('.summary').classList.contains('ok'),
      values: Array.from(c.querySelectorAll('dd, td')).map((n) => n.textContent),
      keyed: Array.from(c.querySelectorAll('[data-key]')).map((n) => ({ key: n.dataset.key, text: n.textContent })),
    })));
}

async function runDiagnostics(page, names) {
  const out = {};
  for (const name of names) {
    await page.click(`[data-diagnostic="${name}"] button`);
    await page.waitForSelector(`[data-diagnostic="${name}"][data-state]`, { timeout: 60000 });
    out[name] = await page.$eval(`[data-diagnostic="${name}"] .result`, (r) => ({
      text: r.textContent, green: r.classList.contains('ok'),
    }));
  }
  return out;
}

async function withPage(context, addrs, body) {
  const page = await context.newPage();
  page.setDefaultTimeout(30000);
  const failedRequests = [];
  page.on('requestfailed', (r) => failedRequests.push(r.url()));
  try {
    await body(page);
  } finally {
    check('no failed requests', failedRequests.length === 0, failedRequests);
    await page.close();
  }
}

async function harnessChecks(context, addrs) {
  await withPage(context, addrs, async (page) => {
    // Under the package path, over HTTPS, as the camera's web server forwards it.
    const base = 'https://' + addrs.HTTPS + '/local/vexo_edge_poc/';
    const resp = await page.goto(base, { waitUntil: 'load' });
    check('page served', resp && resp.status() === 200, resp && resp.status());
    await page.waitForSelector('body[data-loaded="true"]');

    const sections = await readSections(page);
    check('seven sections', sections.length === 7, sections.map((s) => s.name));
    for (const s of sections) {
      check(s.name + ' filled', s.state === 'filled' && s.code === '200', s);
      check(s.name + ' has a summary', s.summary && s.summary !== '—', s.summary);
      check(s.name + ' has values', s.values.length > 0 && s.values.some((v) => v && v !== '—' && v !== 'None'),
            s.values);
    }
    const byName = Object.fromEntries(sections.map((s) => [s.name, s]));
    check('device name', byName.system && byName.system.values.includes('Front door'), byName.system);
    check('device state', byName.system && byName.system.summary === 'Ready', byName.system);
    check('services listed', byName.services && byName.services.values.includes('Video Manager'), byName.services);
    check('services summary', byName.services && byName.services.summary === '1/2 Running', byName.services);
    check('identity serial', byName.identity && byName.identity.values.includes('3f:a0:11:7c'), byName.identity);
    check('identity state', byName.identity && byName.identity.summary === 'Active', byName.identity);
    check('jobs listed', byName.jobs && byName.jobs.values.includes('SD Card Readiness Check'), byName.jobs);
    check('recordings listed', byName.recordings && byName.recordings.values.includes('recording'),
          byName.recordings);
    const times = sections.flatMap((s) => s.keyed).filter((k) => TIME_KEYS.has(k.key) && k.text !== '—');
    check('times shown', times.length >= 5, times);
    const otherForms = times.filter((t) => !TIME.test(t.text));
    check('every time in one form', otherForms.length === 0, otherForms);
    const banners = await page.$$eval('#banners .banner', (b) => b.map((n) => n.textContent));
    check('banners shown', banners.some((t) => t.includes('AXIS OS 13 Support Advisory')), banners);

    const result = (await runDiagnostics(page, ['dns'])).dns;
    check('diagnostic result shown', result.text && result.text !== 'Running…', result);

    await checkWidths(page, 'harness');
    await page.setViewportSize({ width: 1280, height: 900 });
    if (screenshot) await page.screenshot({ path: screenshot, fullPage: true });
  });
}

async function localRunChecks(context, addrs) {
  await withPage(context, addrs, async (page) => {
    const resp = await page.goto('http://' + addrs.HTTP + '/', { waitUntil: 'load' });
    check('local run: page served', resp && resp.status() === 200, resp && resp.status());
    await page.waitForSelector('body[data-loaded="true"]');
    const sections = await readSections(page);
    for (const s of sections) check('local run: ' + s.name + ' green', s.green && s.code === '200', s);
    const rec = sections.find((s) => s.name === 'recordings');
    const channels = new Set((rec ? rec.keyed : []).filter((k) => k.key === 'channel').map((k) => k.text));
    check('local run: recordings of both channels', channels.has('1') && channels.has('2'), rec && rec.keyed);

    const results = await runDiagnostics(page, ['dns', 'ping', 'secrets', 'download']);
    for (const [name, r] of Object.entries(results)) {
      check('local run: diagnostic ' + name + ' green', r.green && r.text.startsWith('OK'), r);
    }
    await checkWidths(page, 'local run');
    await page.setViewportSize({ width: 1280, height: 900 });
    if (localScreenshot) await page.screenshot({ path: localScreenshot, fullPage: true });
  });
}

const profile = mkdtempSync(join(tmpdir(), 'vexo-chromium-'));
let context;
const running = [];
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    ignoreHTTPSErrors: true, // the listener's certificate is self-signed
    timeout: 60000,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const harness = startHarness();
  running.push(harness);
  await harnessChecks(context, await harness.ready);
  if (vexoPath) {
    const local = await startLocalRun();
    running.push(local);
    await localRunChecks(context, await local.ready);
  }
} catch (e) {
  check('browser run', false, String(e && e.stack ? e.stack : e));
} finally {
  if (context) await context.close().catch(() => {});
  for (const r of running) await r.stop();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
