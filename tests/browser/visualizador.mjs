// The scale viewer on a phone and as the floor's TV, against the real server:
// the day's figures and last rows, the finished banner, the TV's monitored
// brands with a closed city paging through forty rows, what it costs over
// hundreds of refreshes (heap, DOM nodes, requests a minute), the first paint
// on a slowed CPU, and the last data offline.
//   node visualizador.mjs <base> <shots> <chromium> <data folder> <session_token> <session>
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { openBrowser, eventually, FAILED_LOAD } from './browser_kit.mjs';
import { primeiraPintura } from './medidas.mjs';

const [base, shots, executablePath, , sessionToken, sessionCookie] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const URL_APP = base + '/balanca/visualizador/';

const t = await openBrowser(executablePath);
const { check } = t;
const cookies = [
  { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
  { name: 'session', value: sessionCookie, url: base, httpOnly: true },
];
async function contexto(options = {}) {
  const context = await t.newContext(options);
  await context.addCookies(cookies);
  return context;
}
// The API requests a page made, and how many are still under way.
const pedidosApi = (page) => {
  const lista = [];
  lista.emCurso = 0;
  const api = (r) => new URL(r.url()).pathname.startsWith('/api/');
  page.on('request', (r) => { if (api(r)) { lista.push(new URL(r.url()).pathname); lista.emCurso++; } });
  for (const fim of ['requestfinished', 'requestfailed']) page.on(fim, (r) => { if (api(r)) lista.emCurso--; });
  return lista;
};

// ---- the phone: goal 100, 17 weighed ----
const phone = await contexto();
const page = await t.newPage(phone);
const texto = (sel, p = page) => p.locator(sel).first().textContent();
await page.goto(URL_APP, { waitUntil: 'domcontentloaded' });
check(await eventually(async () => (await texto('#meta')) === '100'), 'Meta 100: ' + (await texto('#meta')));
check((await texto('#na-balanca')) === '17', 'Na balança 17: ' + (await texto('#na-balanca')));
check((await texto('#restante')) === '83', 'Restante 83: ' + (await texto('#restante')));
const ultimos = page.locator('#ultimos .lancamento');
check(await eventually(async () => (await ultimos.count()) === 5), 'cinco últimos: ' + (await ultimos.count()));
check((await ultimos.first().locator('strong').textContent()) === 'Ferro 641', 'o mais novo primeiro: ' +
  (await ultimos.first().locator('strong').textContent()));

// The scale says 640 is finished: the banner within 5 s.
check((await page.locator('#finalizado').isHidden()), 'sem faixa antes do sinal');
const sinal = await page.request.post(base + '/api/balanca/finalizado', { data: { species: 'Bovino', ferro: '640' } });
check(sinal.ok(), 'sinal de finalizado: ' + sinal.status());
const desde = Date.now();
check(await eventually(async () => (await texto('#finalizado')) === 'FERRO 640 FINALIZADO', 5000), 'faixa em 5 s');
check(Date.now() - desde <= 5000, 'faixa demorou ' + (Date.now() - desde) + ' ms');
await page.screenshot({ path: join(shots, 'visualizador-390.png'), fullPage: true });

// A city closed on the floor, for the TV.
const fechar = await page.request.post(base + '/api/tv/carros_fechados',
  { data: { action: 'add', cidade: 'SERRINHA', species: 'Bovino' } });
check(fechar.ok(), 'cidade fechada: ' + fechar.status());

// ---- offline: the last figures, dated ----
await page.evaluate(() => navigator.serviceWorker.ready);
await t.tolerating(FAILED_LOAD, async () => {
  await phone.setOffline(true);
  await page.reload({ waitUntil: 'domcontentloaded' });
  check(await eventually(() => page.locator('.faixa-conexao', { hasText: 'Sem conexão' }).isVisible()), 'Sem conexão');
  check(await eventually(async () => /^Dados de \d\d:\d\d$/.test(await texto('#dados-de'))), 'dados guardados: ' +
    (await texto('#dados-de')));
  check((await texto('#meta')) === '100' && (await ultimos.count()) === 5, 'números e linhas guardados offline');
  await page.screenshot({ path: join(shots, 'visualizador-offline.png'), fullPage: true });
  await phone.setOffline(false);
});
await phone.close();

// ---- the TV at 1920 × 1080, on the page's own clock ----
const tv = await contexto({ viewport: { width: 1920, height: 1080 } });
const tela = await t.newPage(tv);
await tela.clock.install();
const pedidos = pedidosApi(tela);
await tela.goto(URL_APP + '?tv=1', { waitUntil: 'domcontentloaded' });
const linhas = tela.locator('#tv-linhas tr');
check(await eventually(async () => (await linhas.count()) === 40), 'quarenta linhas: ' + (await linhas.count()));
check((await tela.locator('#tv-cabecalho th').allTextContents()).join() === 'CURRAL,FERRO,MACHOS,FÊMEAS,TOTAL',
  'cabeçalhos: ' + (await tela.locator('#tv-cabecalho th').allTextContents()));
const primeira = await linhas.first().locator('td').allTextContents();
check(primeira.join() === 'C1,1001,-,4,4', 'primeira linha: ' + primeira);
check((await linhas.first().getAttribute('class')) === 'marca-vermelho', 'linha tingida pela marca');
check(await eventually(async () => (await texto('#tv-fechadas', tela)) === 'Cidades fechadas: SERRINHA'),
  'cidade fechada na TV: ' + (await texto('#tv-fechadas', tela)));
check(await eventually(async () => (await texto('#finalizado', tela)) === 'FERRO 640 FINALIZADO'), 'faixa na TV');
check((await texto('#tv-total', tela)) === '160' && (await texto('#tv-femeas', tela)) === '160', 'totais da TV');
const controles = await tela.evaluate(() => [...document.querySelectorAll('button, input, select, a, summary')]
  .filter((e) => e.offsetParent !== null).length);
check(controles === 0, 'TV sem controles: ' + controles);
const pagina = () => texto('#tv-pagina', tela);
const visiveis = async () => tela.locator('#tv-linhas tr:not([hidden])').count();
check(/^Página 1 de [2-9]$/.test(await pagina()), 'paginação: ' + (await pagina()));
const porPagina = await visiveis();
check(porPagina > 5 && porPagina < 40, 'linhas por página: ' + porPagina);
const fundo = await tela.evaluate(() => {
  const rows = [...document.querySelectorAll('#tv-linhas tr:not([hidden])')];
  const ultima = rows.at(-1).getBoundingClientRect().bottom;
  const rodape = document.querySelector('.tv-rodape').getBoundingClientRect().top;
  return ultima <= rodape || `última linha até ${ultima}, rodapé em ${rodape}, ${rows.length} linhas`;
});
check(fundo === true, 'a página cabe acima do rodapé: ' + fundo);
await tela.screenshot({ path: join(shots, 'visualizador-tv-1920.png') });
await tela.clock.runFor(15000);
check(await eventually(async () => (await pagina()).startsWith('Página 2 de')), 'página 2 após 15 s: ' + (await pagina()));
// Page 2 (a full one) follows page 1 with the same number of rows.
// Read at one moment: a refresh in between lays the rows out again.
const [inicio2, porPagina2] = await tela.evaluate(() => {
  const rows = [...document.querySelectorAll('#tv-linhas tr:not([hidden])')];
  return [rows[0]?.cells[1]?.textContent, rows.length];
});
check(inicio2 === String(1001 + porPagina2), `a página 2 começa onde a 1 parou: ${inicio2}, ${porPagina2} por página`);

// Requests in a minute of the page's clock.
const antes = pedidos.length;
for (let s = 0; s < 60; s++) {
  await tela.clock.runFor(1000);
  // The next timer is set once the answers are in: let them come before the clock moves on.
  await tela.waitForTimeout(10);
  await eventually(() => pedidos.emCurso === 0, 10000, 5);
}
const porMinuto = pedidos.length - antes;
check(porMinuto <= 30 && porMinuto >= 12, 'pedidos por minuto na TV: ' + porMinuto);

// 600 refreshes: the heap and the page's nodes stay put.
const cdp = await tv.newCDPSession(tela);
await cdp.send('Performance.enable');
const medir = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  const { metrics } = await cdp.send('Performance.getMetrics');
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]));
  return { heap: m.JSHeapUsedSize, nos: await tela.evaluate(() => document.getElementsByTagName('*').length) };
};
// A refresh is done when its brands' answer is in; the next one is due 10 s after.
let prontas = 0;
tela.on('requestfinished', (r) => { if (new URL(r.url()).pathname === '/api/tv/ferros_monitorados') prontas++; });
const inicio = await medir();
for (let i = 0; i < 600; i++) {
  const n = prontas;
  await tela.clock.runFor(10000);
  let espera = 0;
  while (prontas <= n && espera++ < 2000) {
    await tela.waitForTimeout(5);
    if (espera % 20 === 0) await tela.clock.runFor(500);  // the timer was set after the jump
  }
  if (prontas <= n) {
    check(false, 'atualização ' + i + ' não veio');
    break;
  }
}
await tela.waitForTimeout(300);
const fim = await medir();
check(fim.heap - inicio.heap < 5 * 1024 * 1024, `heap cresceu ${((fim.heap - inicio.heap) / 1048576).toFixed(2)} MB`);
check(fim.nos === inicio.nos, `nós do DOM: ${inicio.nos} → ${fim.nos}`);
console.log(`600 atualizações: heap ${((fim.heap - inicio.heap) / 1048576).toFixed(2)} MB, nós ${inicio.nos} → ` +
  `${fim.nos}, ${porMinuto} pedidos por minuto`);

// A hundred minutes on, the finished banner (ten minutes long) is gone.
check(await tela.locator('#finalizado').isHidden(), 'faixa de finalizado some depois de 10 minutos');

// The TV loses the network: the last table stays, dated.
await t.tolerating(FAILED_LOAD, async () => {
  await tv.setOffline(true);
  await tela.clock.runFor(10000);
  check(await eventually(() => tela.locator('.faixa-conexao', { hasText: 'Sem conexão' }).isVisible()), 'TV: Sem conexão');
  check(await eventually(async () => /^Dados de \d\d:\d\d$/.test(await texto('#tv-dados-de', tela))), 'TV: dados ' +
    'guardados: ' + (await texto('#tv-dados-de', tela)));
  check((await linhas.count()) === 40, 'TV: a tabela fica');
  await tela.screenshot({ path: join(shots, 'visualizador-tv-offline.png') });
  await tv.setOffline(false);
});
await tv.close();

// ---- the first paint with the CPU four times slower ----
for (const url of [URL_APP, URL_APP + '?tv=1']) {
  const ms = await primeiraPintura(t, cookies, url);
  check(ms < 1000, `primeira pintura de ${url}: ${Math.round(ms)} ms`);
  console.log(`primeira pintura ${url}: ${Math.round(ms)} ms (CPU 4× mais lenta)`);
}

await t.finish();
