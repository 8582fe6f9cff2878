// What every browser test of the web apps shares: the system's chromium
// through playwright-core at a phone's 390 × 844 in pt-BR, a guard that aborts
// and reports every request off this machine, and a list of failures that a
// page error or a console error joins as well as the test's own checks.
//
//   const t = await openBrowser(executablePath, { hosts: ['planta.test'] });
//   const page = await t.newPage(t.context);
//   t.check(ok, 'what'); ... ; await t.finish();
import { chromium } from 'playwright-core';
import { readFileSync, existsSync } from 'node:fs';

const LOOPBACK = ['127.0.0.1', 'localhost', '[::1]'];

// hosts: names the test maps to 127.0.0.1 itself (--host-resolver-rules).
export async function openBrowser(executablePath, { hosts = [] } = {}) {
  const args = ['--no-sandbox', '--disable-gpu'];
  if (hosts.length) args.push('--host-resolver-rules=' + hosts.map((h) => `MAP ${h} 127.0.0.1`).join(', '));
  const browser = await chromium.launch({ executablePath, args });
  const failures = [];
  const outside = [];
  // The machine's own network changing under the browser (another program adding an
  // interface) fails the loads of that moment: not the page's fault.
  // A load failed for want of network comes only from a test's own offline
  // stretch, and its console line may reach us after that stretch has ended.
  const tolerated = [/net::ERR_NETWORK_CHANGED/, /net::ERR_INTERNET_DISCONNECTED/];
  const check = (ok, what) => { if (!ok) failures.push(what); return ok; };
  const admitted = new Set([...LOOPBACK, ...hosts]);

  async function newContext(options = {}) {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, locale: 'pt-BR',
      timezoneId: process.env.TZ || undefined, ...options });
    await context.route('**/*', (route) => {
      const url = new URL(route.request().url());
      if (!admitted.has(url.hostname)) {
        outside.push(url.href);
        return route.abort();
      }
      return route.fallback();
    });
    return context;
  }

  async function newPage(context) {
    const page = await context.newPage();
    page.on('pageerror', (e) => failures.push('erro de script: ' + e.message));
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (tolerated.some((re) => re.test(m.text()))) return;
      failures.push(`erro no console: ${m.text()} (${m.location().url || page.url()})`);
    });
    page.on('dialog', (d) => { failures.push('diálogo do navegador: ' + d.message()); d.dismiss(); });
    return page;
  }

  // Runs `fn` while console errors matching `pattern` are expected (the
  // browser logs each failed load, e.g. while offline or on a 409).
  async function tolerating(pattern, fn) {
    const release = tolerate(pattern);
    try {
      return await fn();
    } finally {
      release();
    }
  }
  // The same from here on, until the returned function is called.
  function tolerate(pattern) {
    tolerated.push(pattern);
    return () => tolerated.splice(tolerated.indexOf(pattern), 1);
  }

  async function finish() {
    await browser.close();
    check(outside.length === 0, 'pedidos para fora do loopback: ' + outside.join(', '));
    if (failures.length) {
      console.error(failures.join('\n'));
      process.exit(1);
    }
    console.log('ok');
  }

  return { browser, newContext, newPage, check, tolerating, tolerate, finish, failures };
}

// The browser logs these for loads that fail on purpose.
export const FAILED_LOAD = /Failed to load resource/;

// Waits until `fn()` is truthy (polling), else returns its last value.
export async function eventually(fn, timeoutMs = 10000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last || Date.now() > end) return last;
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// The contrast ratio (WCAG, 1 to 21) of an element's text against the first
// background behind it that is not transparent (white at the page).
export async function textContrast(locator) {
  return locator.evaluate((el) => {
    const rgb = (c) => (c.match(/[\d.]+/g) || []).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let fundo = [255, 255, 255];
    for (let n = el; n; n = n.parentElement) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length >= 3 && (c.length < 4 || c[3] > 0)) { fundo = c.slice(0, 3); break; }
    }
    const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(fundo)].sort((x, y) => y - x);
    return (a + 0.05) / (b + 0.05);
  });
}

// A store CSV file as a list of objects (quoted cells, doubled quotes); an
// absent file is [].
export function readCsv(path) {
  if (!existsSync(path)) return [];
  const text = readFileSync(path, 'utf8').replace(/^\uFEFF/, '');
  const rows = [];
  let row = [], cell = '', quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; } else if (c === '"') quoted = false; else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(cell); rows.push(row); row = []; cell = '';
    } else cell += c;
  }
  if (cell !== '' || row.length) { row.push(cell); rows.push(row); }
  const [header, ...data] = rows.filter((r) => r.length > 1 || r[0] !== '');
  if (!header) return [];
  return data.map((r) => Object.fromEntries(header.map((h, i) => [h, r[i] ?? ''])));
}
