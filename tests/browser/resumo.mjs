// The manager's summary against the real (hosted) server: the day's figures per
// species, the brands left by city, the newest day's documents with a download
// equal to the file, the hosted server's line, and the last data offline.
//   node resumo.mjs <base> <shots> <chromium> <data folder> <session_token> <session>
import { join } from 'node:path';
import { mkdirSync, readFileSync } from 'node:fs';
import { openBrowser, eventually, FAILED_LOAD } from './browser_kit.mjs';
import { primeiraPintura } from './medidas.mjs';

const [base, shots, executablePath, , sessionToken, sessionCookie, documento] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });

const t = await openBrowser(executablePath);
const { check } = t;
const context = await t.newContext({ acceptDownloads: true });
const cookies = [
  { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
  { name: 'session', value: sessionCookie, url: base, httpOnly: true },
];
await context.addCookies(cookies);
const page = await t.newPage(context);
const texto = (sel) => page.locator(sel).first().textContent();
// The first look at the folders fails: the page asks again within seconds, not at its next 30 s refresh.
const soltarFalha = t.tolerate(FAILED_LOAD);
let falhas = 0;
await page.route('**/api/folders', (route) => (falhas++ === 0 ? route.abort('connectionreset') : route.fallback()));
await page.goto(base + '/resumo/', { waitUntil: 'domcontentloaded' });

check((await texto('#linha-servidor')) === 'Dados do servidor: atualizados pelo escritório', 'linha do servidor');

// ---- cattle: backup of 12 (640: 10, 702: 2), 12 in today's records, two scale rows of 3 ----
const bovino = page.locator('.especie-resumo[data-especie="Bovino"]');
const numero = (cartao, id) => cartao.locator(`[data-numero="${id}"] .valor`).textContent();
check(await eventually(async () => (await bovino.count()) === 1 && (await numero(bovino, 'balanca')) === '6'),
  'Bovino na balança 6');
const figuras = [];
for (const id of ['meta', 'registros', 'balanca', 'restante']) figuras.push(await numero(bovino, id));
check(figuras.join() === '12,12,6,6', 'Meta, Registros hoje, Na balança, Restante: ' + figuras);
const cidades = await bovino.locator('.cidades-resumo li').allTextContents();
check(cidades.some((c) => c.startsWith('SERRINHA') && c.includes('640 (8)')), 'SERRINHA 640 (8): ' + cidades);
check(cidades.some((c) => c.startsWith('<B>X</B>')), 'cidade em markup como texto: ' + cidades);
check((await page.locator('.cidades-resumo b').count()) === 0, 'nenhum elemento do nome da cidade');
const suino = page.locator('.especie-resumo[data-especie="Suíno"]');
check((await suino.count()) === 1 && (await numero(suino, 'balanca')) === '5', 'Suíno na balança 5');

// ---- the documents of the newest day ----
const links = page.locator('#documentos a.documento');
check(await eventually(async () => (await links.count()) === 1, 6000), 'um documento do dia: ' + (await links.count()));
check(falhas >= 2, 'pastas pedidas de novo após a falha');
await page.unroute('**/api/folders');
soltarFalha();
const link = links.first();
check((await link.locator('.nome-documento').textContent()) === 'DESCIDA BOVINO.pdf', 'DESCIDA BOVINO.pdf listado');
check((await link.getAttribute('href')).includes('filename=DESCIDA%20BOVINO.pdf'), 'link codificado: ' +
  (await link.getAttribute('href')));
const [baixado] = await Promise.all([page.waitForEvent('download'), link.click()]);
const caminho = await baixado.path();
check(readFileSync(caminho).equals(readFileSync(documento)), 'o download é o arquivo');
check(baixado.suggestedFilename() === 'DESCIDA BOVINO.pdf', 'nome do download: ' + baixado.suggestedFilename());
await page.screenshot({ path: join(shots, 'resumo-390.png'), fullPage: true });

// ---- offline: the last data, dated ----
await page.evaluate(() => navigator.serviceWorker.ready);
await t.tolerating(FAILED_LOAD, async () => {
  await context.setOffline(true);
  await page.reload({ waitUntil: 'domcontentloaded' });
  check(await eventually(() => page.locator('.faixa-conexao', { hasText: 'Sem conexão' }).isVisible()), 'Sem conexão');
  check(await eventually(async () => /^Dados de \d\d:\d\d$/.test(await texto('#dados-de'))), 'dados guardados: ' +
    (await texto('#dados-de')));
  check(await eventually(async () => (await bovino.count()) === 1 && (await numero(bovino, 'balanca')) === '6'),
    'números guardados offline');
  check((await links.count()) === 1, 'documentos guardados offline');
  await page.screenshot({ path: join(shots, 'resumo-offline.png'), fullPage: true });
  await context.setOffline(false);
});

// ---- the first paint with the CPU four times slower ----
const pintura = await primeiraPintura(t, cookies, base + '/resumo/');
check(pintura < 1000, `primeira pintura: ${Math.round(pintura)} ms`);
console.log(`primeira pintura: ${Math.round(pintura)} ms (CPU 4× mais lenta)`);

await t.finish();
