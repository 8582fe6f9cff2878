// The conference app as the scale's second person uses it, against the real
// server: the brands left by city, closing and reopening a city (and what the
// TV's file then holds), today's scale rows per species, today's records
// marked as weighed, the finished banner, and the last data offline.
//   node conferencia.mjs <base> <shots> <chromium> <data folder> <session_token> <session>
import { join } from 'node:path';
import { mkdirSync, readFileSync, existsSync } from 'node:fs';
import { openBrowser, eventually, FAILED_LOAD, textContrast } from './browser_kit.mjs';
import { primeiraPintura } from './medidas.mjs';

const [base, shots, executablePath, dataDir, sessionToken, sessionCookie] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const FECHADAS = join(dataDir, 'carros_fechados_tv.json');
// The cities the TV file holds closed for cattle.
const fechadasBovino = () => {
  if (!existsSync(FECHADAS)) return [];
  const all = JSON.parse(readFileSync(FECHADAS, 'utf8'));
  const key = Object.keys(all).find((k) => k.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toUpperCase() === 'BOVINO');
  return key ? Object.values(all[key]) : [];
};

const t = await openBrowser(executablePath);
const { check } = t;
const context = await t.newContext();
const cookies = [
  { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
  { name: 'session', value: sessionCookie, url: base, httpOnly: true },
];
await context.addCookies(cookies);
const page = await t.newPage(context);
const texto = (sel) => page.locator(sel).first().textContent();
const grupo = (cidade) => page.locator('#cidades .cidade').filter({ has: page.getByRole('heading', { name: cidade, exact: true }) });

const first = await page.goto(base + '/balanca/conferencia/', { waitUntil: 'domcontentloaded' });
check(first.status() === 200, 'página da conferência: ' + first.status());
check(/default-src 'self'/.test(first.headers()['content-security-policy'] || ''), 'política de conteúdo');

// ---- "Restantes": 640 had 10 in the backup, two scale rows take two ----
const serrinha = grupo('SERRINHA');
check(await eventually(() => serrinha.isVisible()), 'grupo SERRINHA');
check((await serrinha.locator('.ferro-restante .ferro').allTextContents()).join() === '640', 'ferros de SERRINHA: ' +
  (await serrinha.locator('.ferro-restante .ferro').allTextContents()));
check((await serrinha.locator('.ferro-restante .quantidade').allTextContents()).join() === '8', 'restam 8 do 640: ' +
  (await serrinha.locator('.ferro-restante .quantidade').allTextContents()));
// A city typed as markup is shown as its text (the register keeps cities in capitals).
const marcada = grupo('<B>X</B>');
check(await marcada.isVisible(), 'cidade "<b>x</b>" como texto');
check((await page.locator('#cidades b').count()) === 0, 'nenhum elemento criado do nome da cidade');
await page.screenshot({ path: join(shots, 'conferencia-restantes-390.png'), fullPage: true });

// ---- closing and reopening SERRINHA ----
await serrinha.getByRole('button', { name: 'Fechar cidade' }).click();
check(await serrinha.getByRole('button', { name: 'Reabrir' }).isVisible(), 'Reabrir aparece na hora');
check(await eventually(() => fechadasBovino().includes('SERRINHA')), 'arquivo da TV: ' + JSON.stringify(fechadasBovino()));
await page.getByLabel('Ocultar cidades fechadas').check();
check(await eventually(async () => (await serrinha.count()) === 0), 'SERRINHA some com Ocultar cidades fechadas');
check(await marcada.isVisible(), 'cidade aberta continua');
const oculta = page.locator('#lista-fechadas .cidade-fechada', { hasText: 'SERRINHA' });
check(await oculta.isVisible(), 'SERRINHA na lista de fechadas');
await oculta.getByRole('button', { name: 'Reabrir' }).click();
check(await eventually(() => serrinha.isVisible()), 'Reabrir traz SERRINHA de volta');
check(await eventually(() => !fechadasBovino().includes('SERRINHA')), 'arquivo da TV sem SERRINHA');
check((await serrinha.getByRole('button', { name: 'Fechar cidade' }).count()) === 1, 'reaberta: Fechar cidade');
await page.getByLabel('Ocultar cidades fechadas').uncheck();

// ---- "Balança": today's rows of the species ----
await page.getByRole('tab', { name: 'Balança' }).click();
const linhas = page.locator('#linhas-balanca tr');
check(await eventually(async () => (await linhas.count()) === 2), 'duas linhas de bovinos: ' + (await linhas.count()));
check((await texto('#totais-balanca')) === '2 lançamentos · 6 animais · 4 M / 2 F', 'totais: ' + (await texto('#totais-balanca')));
await page.getByLabel('Espécie').selectOption('Suíno');
check(await eventually(async () => (await linhas.count()) === 1 &&
  (await linhas.first().locator('td').nth(1).textContent()) === '900'), 'Suíno: só a linha do 900');
check((await texto('#totais-balanca')).startsWith('1 lançamento · 5 animais'), 'totais suínos: ' + (await texto('#totais-balanca')));
await page.getByLabel('Espécie').selectOption('Bovino');

// ---- "Registros": today's records, 640 weighed ----
await page.getByRole('tab', { name: 'Registros' }).click();
// The chosen tab and the others read well on the floor's screens.
for (const nome of ['Registros', 'Restantes']) {
  const contraste = await textContrast(page.getByRole('tab', { name: nome }));
  check(contraste >= 4.5, `contraste da aba ${nome}: ${contraste.toFixed(2)}`);
}
const registro = (ferro) => page.locator('.registro', { hasText: `Ferro ${ferro}` });
check(await eventually(async () => (await page.locator('.registro').count()) === 2), 'dois registros de hoje');
check(await registro('640').getByText('Pesado', { exact: true }).isVisible(), '640 Pesado');
check((await registro('702').getByText('Pesado').count()) === 0, '702 ainda não pesado');
check((await texto('#totais-registros')) === '2 registros · 12 animais · 1 pesado', 'totais: ' + (await texto('#totais-registros')));

// ---- the scale says 640 is finished ----
const sinal = await page.request.post(base + '/api/balanca/finalizado', { data: { species: 'Bovino', ferro: '640' } });
check(sinal.ok(), 'sinal de finalizado: ' + sinal.status());
check(await eventually(async () => (await texto('#finalizado')) === 'FERRO 640 FINALIZADO', 12000), 'faixa de finalizado: ' +
  (await texto('#finalizado')));
await page.screenshot({ path: join(shots, 'conferencia-registros-390.png'), fullPage: true });

// ---- touch targets ----
const pequenos = await page.evaluate(() => [...document.querySelectorAll('button, input, select, summary, a')]
  .filter((e) => e.offsetParent !== null && !e.closest('details:not([open]) > :not(summary)'))
  .map((e) => [e.id || e.textContent.trim().slice(0, 20), e.getBoundingClientRect()])
  .filter(([, r]) => r.width > 0 && r.height < 28).map(([n, r]) => `${n} ${r.width}x${r.height}`));
check(pequenos.length === 0, 'alvos pequenos: ' + pequenos.join(', '));

// ---- offline: the last data, dated ----
await page.evaluate(() => navigator.serviceWorker.ready);
await t.tolerating(FAILED_LOAD, async () => {
  await context.setOffline(true);
  await page.reload({ waitUntil: 'domcontentloaded' });
  check(await eventually(() => page.locator('.faixa-conexao', { hasText: 'Sem conexão' }).isVisible()), 'Sem conexão');
  check(await eventually(async () => /^Dados de \d\d:\d\d$/.test(await texto('#dados-de'))), 'dados guardados: ' +
    (await texto('#dados-de')));
  check(await eventually(async () => (await page.locator('.registro').count()) === 2), 'registros guardados offline');
  await page.getByRole('tab', { name: 'Restantes' }).click();
  check(await eventually(() => serrinha.isVisible()), 'restantes guardados offline');
  await serrinha.getByRole('button', { name: 'Fechar cidade' }).click();
  check((await texto('#resultado-cidade')) === 'Disponível com conexão', 'fechar cidade offline');
  await page.screenshot({ path: join(shots, 'conferencia-offline.png'), fullPage: true });
  await context.setOffline(false);
  check(await eventually(() => page.locator('.faixa-conexao').isHidden(), 15000), 'conexão de volta');
});

// ---- the first paint with the CPU four times slower ----
const pintura = await primeiraPintura(t, cookies, base + '/balanca/conferencia/');
check(pintura < 1000, `primeira pintura: ${Math.round(pintura)} ms`);
console.log(`primeira pintura: ${Math.round(pintura)} ms (CPU 4× mais lenta)`);

await t.finish();
