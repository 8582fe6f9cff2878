// The scale entry app as the scale-room worker uses it, against the real
// server: rows sent, a brand the day's backup lacks, corrections, the open lot,
// the outbox offline (with and without the worker), a lost answer, the day
// close with its password, an expired session; and what the office sees in the
// company's scale files.
//   node balanca_entrada.mjs <base> <shots> <chromium> <data folder> <session_token> <session>
import { join } from 'node:path';
import { mkdirSync } from 'node:fs';
import { openBrowser, eventually, readCsv, FAILED_LOAD } from './browser_kit.mjs';

const [base, shots, executablePath, dataDir, sessionToken, sessionCookie] = process.argv.slice(2);
mkdirSync(shots, { recursive: true });
const PERMANENTE = join(dataDir, 'CONTROLE_BALANCA_ENTRADA.csv');
const SESSAO = join(dataDir, 'BALANCA_SESSION_CACHE.csv');
const arquivos = () => ({ permanente: readCsv(PERMANENTE), sessao: readCsv(SESSAO) });
const port = new URL(base).port;
const LAN = `http://planta.test:${port}`;

const t = await openBrowser(executablePath, { hosts: ['planta.test'] });
const { check } = t;

async function contextWithSession(url) {
  const context = await t.newContext();
  await context.addCookies([
    { name: 'session_token', value: sessionToken, url, httpOnly: true },
    { name: 'session', value: sessionCookie, url, httpOnly: true },
  ]);
  return context;
}

const context = await contextWithSession(base);
const page = await t.newPage(context);
const field = (label) => page.locator('#lancamento').getByLabel(label, { exact: true });
const texto = (sel) => page.locator(sel).textContent();

async function abrir(url = base + '/balanca/entrada/') {
  const answer = await page.goto(url, { waitUntil: 'domcontentloaded' });
  await page.locator('#especie option').first().waitFor({ state: 'attached' });
  return answer;
}

async function lancar(ferro, machos, femeas, extra = {}) {
  await field('Ferro').fill(ferro);
  await field('MACHOS').fill(String(machos));
  await field('FÊMEAS').fill(String(femeas));
  if (extra.observacoes !== undefined) await field('Observações').fill(extra.observacoes);
  await page.getByRole('button', { name: 'Lançar', exact: true }).click();
}
const resultado = () => texto('#resultado');
const resultadoFoi = (msg) => eventually(async () => (await resultado()) === msg);

// ---- the first row: from the form to both files and the day's figures ----
const first = await abrir();
const policy = first.headers()['content-security-policy'];
check(policy === "default-src 'self'; img-src 'self' data: blob:; object-src 'none'; base-uri 'none'; " +
  "frame-ancestors 'self'", 'política de conteúdo: ' + policy);
check((await field('Espécie').inputValue()) === 'Bovino', 'espécie inicial Bovino');
check(await eventually(async () => (await page.locator('#sugestoes-ferro .sugestao').allTextContents())
  .some((s) => s.startsWith('640'))), 'ferro 640 sugerido');
await field('Ferro').fill('640--5');
await field('Ferro').press('Enter');
check(await field('MACHOS').evaluate((e) => e === document.activeElement), 'Enter no ferro leva a MACHOS');
await field('MACHOS').fill('3');
await field('FÊMEAS').fill('4');
check((await field('TOTAL').inputValue()) === '7', 'TOTAL soma MACHOS e FÊMEAS');
await page.getByRole('button', { name: 'Lançar', exact: true }).click();
check(await resultadoFoi('Registro adicionado à Balança'), 'mensagem do lançamento: ' + (await resultado()));
let f = arquivos();
for (const [nome, rows] of Object.entries(f)) {
  const last = rows.at(-1) || {};
  check(rows.length === 1 && last.FERRO === '640--5' && last.TOTAL === '7' && last.MACHOS === '3' &&
    last['FÊMEAS'] === '4' && last['ESPÉCIE'] === 'Bovino' && /^\d\d\/\d\d\/\d{4}$/.test(last.DATA) &&
    /^\d\d:\d\d:\d\d$/.test(last.HORA), `arquivo ${nome} termina com o lançamento: ${JSON.stringify(rows)}`);
}
check(await eventually(async () => (await texto('#realizado')) === '7'), 'Realizado 7: ' + (await texto('#realizado')));
check(await eventually(async () => (await page.locator('.lancamento').count()) === 1), 'linha em Lançamentos de hoje');
await page.screenshot({ path: join(shots, 'balanca-entrada-390.png'), fullPage: true });

// ---- a brand the day's backup does not list ----
const MSG_999 = 'Ferro 999 não encontrado no backup de Bovino do dia. Adicionar mesmo assim?';
await t.tolerating(/status of 409/, async () => {
  await field('Ferro').fill('999');
  check((await texto('#dica-ferro')) === 'Fora do backup do dia', 'dica de ferro fora do backup');
  await lancar('999', 1, 1);
  const dialogo = page.getByRole('dialog');
  await dialogo.waitFor();
  check((await texto('#texto-ferro')) === MSG_999, 'texto do diálogo: ' + (await texto('#texto-ferro')));
  await page.screenshot({ path: join(shots, 'balanca-entrada-409.png') });
  await page.getByRole('button', { name: 'Cancelar', exact: true }).click();
  check(await resultadoFoi('Lançamento cancelado.'), 'cancelado');
  check(arquivos().permanente.length === 1 && arquivos().sessao.length === 1, 'Cancelar não grava nada');
  await lancar('999', 1, 1);
  await dialogo.waitFor();
  await page.getByRole('button', { name: 'Adicionar mesmo assim' }).click();
  check(await resultadoFoi('Registro adicionado à Balança'), 'confirmado: ' + (await resultado()));
});
f = arquivos();
check(f.permanente.length === 2 && f.permanente[1].FERRO === '999' && f.permanente[1].confirm_unknown_ferro === 'True',
  'linha confirmada: ' + JSON.stringify(f.permanente[1]));

// ---- markup typed into a field stays text ----
const MARKUP = '<img src=x onerror=alert(1)>';
await lancar('702', 1, 0, { observacoes: MARKUP });
check(await resultadoFoi('Registro adicionado à Balança'), 'lançamento com observação');
const obs = page.locator('.lancamento .observacao').first();
await eventually(async () => (await obs.count()) > 0 && (await obs.textContent()) === MARKUP);
check((await obs.textContent()) === MARKUP, 'observação como texto');
check((await page.locator('.lancamentos img').count()) === 0, 'nenhum elemento criado da observação');

// ---- correction of the 3/4 row: the permanent file's row only ----
const linha34 = page.locator('.lancamento', { hasText: 'Ferro 640--5' });
await linha34.getByRole('button', { name: 'Corrigir' }).click();
await page.locator('#corrigir-femeas').fill('5');
await page.getByRole('button', { name: 'Salvar correção' }).click();
check(await resultadoFoi('Registro atualizado'), 'correção: ' + (await resultado()));
f = arquivos();
check(f.permanente[0].TOTAL === '8' && f.permanente[0]['FÊMEAS'] === '5', 'permanente corrigido: ' +
  JSON.stringify(f.permanente[0]));
check(f.sessao[0].TOTAL === '7', 'sessão intocada: ' + JSON.stringify(f.sessao[0]));
check(await eventually(async () => (await linha34.locator('.total-linha').textContent()) === 'TOTAL 8'),
  'lista mostra TOTAL 8');

// ---- the open lot of a brand ----
await field('Ferro').fill('');
for (const [m, fe] of [[5, 0], [6, 0]]) {
  await lancar('640', m, fe);
  await resultadoFoi('Registro adicionado à Balança');
  await page.evaluate(() => { document.querySelector('#resultado').textContent = ''; });
}
await field('Ferro').fill('640');
check(await eventually(async () => (await texto('#lote-atual')) === '11'), 'Lote atual: ' + (await texto('#lote-atual')));
await page.getByRole('button', { name: 'Fechar lote' }).click();
check(await eventually(async () => (await texto('#lote-atual')) === '0'), 'lote fechado: ' + (await texto('#lote-atual')));
check(arquivos().permanente.at(-1).LOTE_FECHADO === 'S', 'última linha do 640 fechou o lote');
await page.getByRole('button', { name: 'Ferro finalizado' }).click();
check(await eventually(async () => (await texto('#resultado-lote')) !== 'Lote fechado'), 'ferro finalizado');

// ---- touch targets and the wide screen ----
const pequenos = await page.evaluate(() => [...document.querySelectorAll('button, input, select, textarea, summary, a')]
  .filter((e) => e.offsetParent !== null && !e.closest('dialog:not([open])') && !e.closest('details:not([open]) > :not(summary)'))
  .map((e) => [e.id || e.textContent.trim().slice(0, 20), e.getBoundingClientRect()])
  .filter(([, r]) => r.width > 0 && (r.height < 44 || r.width < 44)).map(([n, r]) => `${n} ${r.width}x${r.height}`));
check(pequenos.length === 0, 'alvos menores que 44 px: ' + pequenos.join(', '));
await page.setViewportSize({ width: 1280, height: 800 });
await page.screenshot({ path: join(shots, 'balanca-entrada-1280.png'), fullPage: true });
await page.setViewportSize({ width: 390, height: 844 });

// ---- DevTools: the app is installable ----
await page.evaluate(() => navigator.serviceWorker.ready);
const cdp = await context.newCDPSession(page);
// Every test context is a private window, which alone keeps the install away.
const installabilityErrors = (await cdp.send('Page.getInstallabilityErrors')).installabilityErrors
  .filter((e) => e.errorId !== 'in-incognito');
check(installabilityErrors.length === 0, 'erros de instalação: ' + JSON.stringify(installabilityErrors));

// ---- a lost answer: the outbox sends again with the same key, one row ----
let antes = arquivos().permanente.length;
let perdidas = 0;
await t.tolerating(FAILED_LOAD, async () => {
  await page.route('**/api/balanca/insert', async (route) => {
    if (perdidas++ === 0) {
      await route.fetch();  // the server writes it...
      return route.abort('connectionreset');  // ...and the phone never hears back
    }
    return route.fallback();
  });
  await lancar('640', 2, 0);
  check(await eventually(() => resultadoFoi('Registro adicionado à Balança'), 20000), 'reenviado após resposta perdida');
  await page.unroute('**/api/balanca/insert');
});
check(perdidas >= 2, 'o lançamento foi reenviado');
check(arquivos().permanente.length === antes + 1, 'resposta perdida: uma linha só');

// ---- offline: the outbox keeps the rows; the worker opens the page ----
antes = arquivos().permanente.length;
await t.tolerating(FAILED_LOAD, async () => {
  await context.setOffline(true);
  await lancar('640', 1, 1);
  await lancar('640', 2, 2);
  check(await eventually(async () => (await texto('#pendentes')) === '2 lançamentos aguardando conexão'),
    'contador offline: ' + (await texto('#pendentes')));
  check(await page.locator('.faixa-conexao', { hasText: 'Sem conexão' }).isVisible(), 'faixa Sem conexão');
  await page.getByRole('button', { name: 'Fechar lote' }).click();
  check((await texto('#resultado-lote')) === 'Disponível com conexão', 'fechar lote offline');
  await page.screenshot({ path: join(shots, 'balanca-entrada-offline.png') });
  check(arquivos().permanente.length === antes, 'offline nada gravado');
  await page.reload({ waitUntil: 'domcontentloaded' });
  await page.locator('#especie option').first().waitFor({ state: 'attached' });
  check(await eventually(async () => (await texto('#pendentes')) === '2 lançamentos aguardando conexão'),
    'contador após recarregar offline: ' + (await texto('#pendentes')));
  // The figures and today's rows come from the phone's last answers, dated.
  check(await eventually(async () => /^Dados de \d\d:\d\d$/.test(await texto('#dados-de'))),
    'dados guardados com a hora: ' + (await texto('#dados-de')));
  check((await page.locator('.lancamento').count()) > 0, 'lançamentos guardados mostrados offline');
  await context.setOffline(false);
  check(await eventually(async () => page.locator('#pendentes').isHidden(), 20000), 'contador some ao reconectar');
  // The two files are written one after the other: wait for both.
  await eventually(() => arquivos().permanente.length >= antes + 2 && arquivos().sessao.length >= antes + 2, 5000);
});
f = arquivos();
check(f.permanente.length === antes + 2 && f.sessao.length === antes + 2, 'offline: duas linhas a mais: ' +
  (f.permanente.length - antes));

// ---- the day close behind the company's password ----
await page.getByText('Menu').click();
await page.getByRole('button', { name: 'Fechar dia', exact: true }).click();
await page.locator('#senha-dia').fill('12');
await page.locator('#confirmar-fechar-dia').click();
check(await eventually(async () => (await texto('#fechar-dia-mensagem')) === 'Senha incorreta.'), 'senha errada: ' +
  (await texto('#fechar-dia-mensagem')));
await page.locator('#senha-dia').fill('1234');
await page.locator('#confirmar-fechar-dia').click();
check(await resultadoFoi('Dia fechado com sucesso'), 'dia fechado: ' + (await resultado()));
check(await eventually(async () => (await page.locator('.lancamento').count()) === 0), 'lista vazia após fechar o dia');
check(arquivos().permanente.length === 0, 'arquivo permanente vazio');

// ---- over the LAN's plain http: no worker, the open page still queues ----
const lan = await contextWithSession(LAN);
const lanPage = await t.newPage(lan);
await lanPage.goto(LAN + '/balanca/entrada/', { waitUntil: 'domcontentloaded' });
await lanPage.locator('#especie option').first().waitFor({ state: 'attached' });
check(await lanPage.evaluate(() => !isSecureContext && !('serviceWorker' in navigator && navigator.serviceWorker.controller)),
  'http da rede local sem trabalhador');
await t.tolerating(FAILED_LOAD, async () => {
  await lan.setOffline(true);
  for (const n of [3, 4]) {
    await lanPage.locator('#lancamento').getByLabel('Ferro', { exact: true }).fill('640');
    await lanPage.locator('#lancamento').getByLabel('MACHOS', { exact: true }).fill(String(n));
    await lanPage.getByRole('button', { name: 'Lançar', exact: true }).click();
  }
  check(await eventually(async () => (await lanPage.locator('#pendentes').textContent()) ===
    '2 lançamentos aguardando conexão'), 'contador na rede local');
  await lan.setOffline(false);
  check(await eventually(async () => lanPage.locator('#pendentes').isHidden(), 20000), 'enviados na rede local');
  await eventually(() => arquivos().permanente.length >= 2, 5000);
});
f = arquivos();
check(f.permanente.length === 2 && f.permanente.map((r) => r.TOTAL).join() === '3,4', 'rede local: chegaram uma vez ' +
  JSON.stringify(f.permanente.map((r) => r.TOTAL)));
await lan.close();

// ---- the session ends: the worker is told, with the way back ----
await t.tolerating(FAILED_LOAD, async () => {
  await context.clearCookies();
  const faixa = page.locator('.faixa-conexao', { hasText: 'Sessão expirada' });
  check(await eventually(() => faixa.isVisible(), 10000), 'Sessão expirada visível');
  check((await faixa.getByRole('link').getAttribute('href')) === '/login/balanca_entrada/', 'link para o login');
});

await t.finish();
