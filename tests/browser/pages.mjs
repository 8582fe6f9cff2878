// Loads the pages in headless Chromium (the system's, through playwright-core)
// and checks what a person sees: the landing page's login box and app cards
// with their icons drawn, the terms, the QR code; the login script's handling
// of the server's answers; and that no request leaves this machine.
// The company logs in through the real login routes with its master password
// and its app password; with a panel session token it also shows the company
// hub and an app shell.
//   node pages.mjs <base url> <screenshot folder> <chromium> <panel session token> <master password>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, FAILED_LOAD } from './browser_kit.mjs';

const [base, shots, executablePath, panelToken, masterPassword] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const t = await openBrowser(executablePath);
const { check } = t;
const context = await t.newContext();
const page = await t.newPage(context);

// Every icon of the selector is drawn with the icon font: the font is loaded
// and each glyph has a size on screen.
async function iconsDrawn(selector) {
  return page.evaluate(async (sel) => {
    await document.fonts.ready;
    const icons = [...document.querySelectorAll(sel)];
    const drawn = icons.filter((el) => {
      const before = getComputedStyle(el, '::before');
      const box = el.getBoundingClientRect();
      return before.content && before.content !== 'none' && before.content !== 'normal' &&
        before.fontFamily.includes('FontAwesome') && box.width > 0 && box.height > 0;
    });
    return { total: icons.length, drawn: drawn.length, font: document.fonts.check('16px FontAwesome') };
  }, selector);
}

// ---- landing page ----
await page.goto(base + '/', { waitUntil: 'networkidle' });
check(await page.getByRole('heading', { name: 'Acessar o Sistema' }).isVisible(), '"Acessar o Sistema" visível');
check((await page.getByRole('link', { name: 'Acessar →' }).count()) === 6, 'seis "Acessar →"');
const landingIcons = await iconsDrawn('.icone-app, .mostrar-senha .fa');
check(landingIcons.font, 'fonte FontAwesome carregada');
check(landingIcons.total === 7 && landingIcons.drawn === 7, 'ícones desenhados: ' + JSON.stringify(landingIcons));
await page.screenshot({ path: join(shots, 'landing.png'), fullPage: true });

// The login script: the server's message as text, redirects only to our paths.
// An answer is the login's JSON (status 200), 'abort', or { raw: fulfil options }.
async function submitWith(answer, path = '**/api/auth/login') {
  await page.unroute(path).catch(() => {});
  await page.route(path, (route) => {
    if (answer === 'abort') return route.abort();
    if (answer.raw) return route.fulfill(answer.raw);
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
  });
  await page.fill('#email', 'gerente@frigo.test');
  await page.fill('#senha', 'x');
  await page.click('button[type="submit"]');
}
async function messageAfter(answer, box = '#mensagem-login', path = undefined) {
  await page.evaluate((sel) => { document.querySelector(sel).textContent = ''; }, box);
  if (answer) await submitWith(answer, path);
  else await page.click('button[type="submit"]');
  await page.waitForFunction((sel) => document.querySelector(sel).textContent !== '', box);
  return page.evaluate((sel) => ({
    text: document.querySelector(sel).textContent,
    elements: document.querySelector(sel).children.length,
  }), box);
}
// Whatever a server answers that is not the login's own, the worker reads one
// plain sentence: never that the password is wrong, never the answer itself.
const UNAVAILABLE = 'Não foi possível entrar agora. Tente novamente em instantes.';
const notTheLogin = [
  ['404', { raw: { status: 404, contentType: 'application/json', body: '{"detail":"Not Found"}' } }],
  ['500', { raw: { status: 500, contentType: 'text/plain', body: 'Internal Server Error' } }],
  ['405', { raw: { status: 405, contentType: 'application/json', body: '{"detail":"Method Not Allowed"}' } }],
  ['200 que não é JSON', { raw: { status: 200, contentType: 'text/html', body: '<p>outra coisa</p>' } }],
];
// From here on the fake answers below make the browser log failed loads.
const releaseFailedLoads = t.tolerate(FAILED_LOAD);
const markup = '<img src=x onerror="window.__injetado=1">';
let m = await messageAfter({ success: false, message: markup });
check(m.text === markup && m.elements === 0, 'mensagem mostrada como texto: ' + JSON.stringify(m));
check(!(await page.evaluate(() => window.__injetado)), 'nenhum HTML da resposta executado');
m = await messageAfter({ success: false });
check(m.text === 'Email ou senha incorretos', 'mensagem padrão: ' + m.text);
m = await messageAfter('abort');
check(m.text === 'Erro de conexao', 'falha de conexão: ' + m.text);
for (const [name, answer] of notTheLogin) {
  m = await messageAfter(answer);
  check(m.text === UNAVAILABLE, `login da empresa, resposta ${name}: ${m.text}`);
}
m = await messageAfter({ raw: { status: 429, contentType: 'application/json',
  body: '{"detail":"Muitas tentativas. Tente novamente em 30s."}' } });
check(m.text === 'Muitas tentativas. Tente novamente em 30s.', 'login limitado: ' + m.text);

// Logins through the real route: where the browser lands after each.
async function landsOn(from, password) {
  await context.clearCookies();
  await page.unroute('**/api/auth/login').catch(() => {});
  await page.goto(base + from, { waitUntil: 'networkidle' });
  const here = new URL(base + from);
  const first = page.waitForRequest((r) => {
    const u = new URL(r.url());
    // The form's own POST is not where the browser lands: the GET after it is.
    return r.isNavigationRequest() && r.method() === 'GET' &&
      (u.host !== here.host || u.pathname + u.search !== here.pathname + here.search);
  }, { timeout: 10000 });
  await page.fill('#email', 'gerente@boavista.test');
  await page.fill('#senha', password);
  await page.click('button[type="submit"]');
  const landed = new URL((await first).url()).pathname;
  await page.waitForURL((u) => u.pathname === landed, { waitUntil: 'load', timeout: 10000 }).catch(() => {});
  return landed;
}
const redirects = [
  ['/', masterPassword, '/empresa/hub/'],
  ['/login?redirect=/balanca/entrada/', masterPassword, '/balanca/entrada/'],
  ['/login?redirect=/balanca/entrada/', 'segredo', '/resumo/'],
  ['/login?redirect=//externo.example', masterPassword, '/empresa/hub/'],
  ['/login?redirect=%2F%5Cexterno.example', masterPassword, '/empresa/hub/'],
  ['/login/resumo/', 'segredo', '/resumo/'],
];
for (const [from, password, expected] of redirects) {
  const got = await landsOn(from, password);
  check(got === expected, `login em ${from} foi para ${got}, esperado ${expected}`);
}
// The last login lands on a live app whose answers renew the session cookie:
// leave it before the cookies go.
await page.goto('about:blank');
await context.clearCookies();
await page.goto(base + '/', { waitUntil: 'networkidle' });
await page.unroute('**/api/auth/login').catch(() => {});
await page.fill('#email', 'gerente@boavista.test');
await page.fill('#senha', 'errada');
await page.click('button[type="submit"]');
await page.waitForFunction(() => document.querySelector('#mensagem-login').textContent !== '');
m = { text: await page.evaluate(() => document.querySelector('#mensagem-login').textContent) };
check(m.text === 'Email ou senha inválidos', 'senha errada: ' + m.text);

releaseFailedLoads();

// ---- terms ----
await page.goto(base + '/terms', { waitUntil: 'networkidle' });
check((await page.locator('h2').count()) === 9, 'nove seções nos termos');
check(await page.getByText('Última atualização: julho de 2026').isVisible(), 'data dos termos');
await page.screenshot({ path: join(shots, 'terms.png'), fullPage: true });

// ---- QR code ----
await page.goto(base + '/qr-code', { waitUntil: 'networkidle' });
const qr = await page.evaluate(() => {
  const img = document.querySelector('.qr-imagem');
  return img && { natural: img.naturalWidth, shown: img.getBoundingClientRect().width, complete: img.complete };
});
check(qr && qr.complete && qr.natural > 0 && qr.shown > 0 && qr.shown <= 300, 'imagem do QR: ' + JSON.stringify(qr));
check(await page.getByRole('button', { name: 'Imprimir' }).isVisible(), 'botão Imprimir');
check((await page.locator('.endereco').textContent()) === base, 'endereço mostrado');
await page.screenshot({ path: join(shots, 'qr-code.png'), fullPage: true });

// ---- an app login page ----
await page.goto(base + '/login/resumo/', { waitUntil: 'networkidle' });
check(await page.getByRole('heading', { name: 'Resumo' }).isVisible(), 'título do login do aplicativo');
await page.screenshot({ path: join(shots, 'login-resumo.png'), fullPage: true });
// Its form posts to "/login/resumo": first as this server answers it, then fakes.
const releaseAppLoginLoads = t.tolerate(FAILED_LOAD);
const appBox = 'form[data-login-app] .mensagem';
await page.fill('#email', 'gerente@frigo.test');
await page.fill('#senha', 'x');
m = await messageAfter(null, appBox);
check(m.text === UNAVAILABLE || m.text === 'Email ou senha invalidos.', 'login do aplicativo neste servidor: ' + m.text);
check(!m.text.includes('{'), 'nenhum JSON cru no login do aplicativo: ' + m.text);
for (const [name, answer] of notTheLogin) {
  m = await messageAfter(answer, appBox, '**/login/resumo');
  check(m.text === UNAVAILABLE, `login do aplicativo, resposta ${name}: ${m.text}`);
}
const refused = '<!DOCTYPE html><html><body>Email ou senha invalidos. <a href="/login/resumo">Voltar</a></body></html>';
m = await messageAfter({ raw: { status: 401, contentType: 'text/html; charset=utf-8', body: refused } }, appBox,
  '**/login/resumo');
check(m.text === 'Email ou senha invalidos.' && m.elements === 0, 'senha recusada no aplicativo: ' + JSON.stringify(m));
check(new URL(page.url()).pathname === '/login/resumo/', 'a recusa fica na página: ' + page.url());
// Accepted, the browser goes where the server's answers led (a page this
// server serves without a session, so the redirect ends there).
const intoApp = page.waitForRequest((r) => r.isNavigationRequest() && new URL(r.url()).pathname === '/privacy',
  { timeout: 10000 }).then(() => true, () => false);
await submitWith({ raw: { status: 302, headers: { Location: '/privacy' } } }, '**/login/resumo');
check(await intoApp, 'login do aplicativo aceito segue o redirecionamento');
// Let that navigation end before the next one starts.
await page.waitForURL((u) => u.pathname === '/privacy', { timeout: 10000 }).catch(() => {});
await page.waitForLoadState('networkidle').catch(() => {});
releaseAppLoginLoads();

// ---- the company hub and an app shell, with a panel session ----
if (panelToken) {
  await context.addCookies([{ name: 'session_token', value: panelToken, url: base }]);
  await page.goto(base + '/empresa/hub/', { waitUntil: 'networkidle' });
  check(new URL(page.url()).pathname === '/empresa/hub/', 'painel aberto: ' + page.url());
  const hubIcons = await iconsDrawn('.icone-app');
  check(hubIcons.total === 6 && hubIcons.drawn === 6, 'ícones do painel: ' + JSON.stringify(hubIcons));
  await page.screenshot({ path: join(shots, 'hub.png'), fullPage: true });
  await page.goto(base + '/escritorio/', { waitUntil: 'networkidle' });
  check(new URL(page.url()).pathname === '/escritorio/', 'escritório aberto: ' + page.url());
  const shellIcons = await iconsDrawn('.icone-app');
  check(shellIcons.total === 1 && shellIcons.drawn === 1, 'ícone do escritório: ' + JSON.stringify(shellIcons));
  await page.screenshot({ path: join(shots, 'escritorio.png'), fullPage: true });
}

await t.finish();
