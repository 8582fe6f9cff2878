// The company's settings page in headless Chromium with a panel session: the
// section "Token do desktop" shows the token and the confirmation password,
// and its "Gerar novo token" button, posted by the browser itself, comes back
// to the page with a new token and says so.
//   node settings.mjs <base url> <screenshot folder> <chromium> <panel session token>
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser } from './browser_kit.mjs';

const [base, shots, executablePath, panelToken] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const t = await openBrowser(executablePath);
const { check } = t;
const context = await t.newContext();
await context.addCookies([{ name: 'session_token', value: panelToken, url: base }]);
const page = await t.newPage(context);

await page.goto(base + '/empresa/hub/', { waitUntil: 'networkidle' });
await page.getByRole('link', { name: 'Configurações' }).click();
await page.waitForURL((u) => u.pathname === '/empresa/configuracoes/', { timeout: 10000 }).catch(() => {});
check(new URL(page.url()).pathname === '/empresa/configuracoes/', 'configurações abertas pelo painel: ' + page.url());
check(await page.getByRole('heading', { name: 'Token do desktop' }).isVisible(), '"Token do desktop" visível');
const token = (await page.locator('[data-desktop-token]').textContent()) || '';
const password = (await page.locator('[data-confirm-password]').textContent()) || '';
check(/^[A-HJ-NP-Z2-9]{20}$/.test(token), 'token do desktop mostrado: ' + token);
check(/^[A-HJ-NP-Z2-9]{8}$/.test(password), 'senha de confirmação mostrada: ' + password);
check(await page.locator('[data-desktop-token]').isVisible(), 'o token está à vista');
check((await page.locator('[data-machine]').textContent()) === 'Nenhum computador vinculado', 'nenhum computador');
const icon = await page.evaluate(async () => {
  await document.fonts.ready;
  const el = document.querySelector('#token-desktop h2 .fa');
  return el && getComputedStyle(el, '::before').fontFamily.includes('FontAwesome') &&
    el.getBoundingClientRect().width > 0;
});
check(icon, 'ícone da seção desenhado');
await page.screenshot({ path: join(shots, 'configuracoes.png'), fullPage: true });

await page.getByRole('button', { name: 'Gerar novo token' }).click();
await page.waitForURL((u) => u.searchParams.get('novo') === '1', { timeout: 10000 }).catch(() => {});
check(new URL(page.url()).pathname === '/empresa/configuracoes/', 'de volta às configurações: ' + page.url());
const fresh = (await page.locator('[data-desktop-token]').textContent()) || '';
check(/^[A-HJ-NP-Z2-9]{20}$/.test(fresh) && fresh !== token, 'um novo token: ' + fresh);
check(await page.getByText('Novo token gerado.').isVisible(), 'o aviso do novo token');
await page.screenshot({ path: join(shots, 'configuracoes-novo-token.png'), fullPage: true });

await t.finish();
