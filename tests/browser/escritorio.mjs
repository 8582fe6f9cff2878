// The office app as the clerk uses it on a computer or a tablet, against the
// real server of the desktop.
//   node escritorio.mjs <base> <shots> <chromium> <session_token> <session> <fixture JSON>
//   registros: 20,000 records (first rows, rows in the DOM, the last record,
//              the filters and totals, markup shown as text), the daily goal;
//   fluxo:     the day's documents and a download, the slaughter order with
//              its note, the pig lift registered on the scale and its sheet;
//   arquivos:  a folder of 2,000 files drawn only in view, a day folder's
//              files downloaded, merged, zipped and deleted,
//              the loose documents, then the brand register filtered;
//   historico: the backups newest first, the search, a pending record split,
//              a GTA applied from a card read here and from its address,
//              the backup's traceability report.
import { join } from 'node:path';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { openBrowser, eventually, readCsv, FAILED_LOAD } from './browser_kit.mjs';

const [base, shots, executablePath, sessionToken, sessionCookie, fixtureText] = process.argv.slice(2);
const fx = JSON.parse(fixtureText);
mkdirSync(shots, { recursive: true });

const t = await openBrowser(executablePath);
const { check } = t;
const TAMANHOS = { 1280: { width: 1280, height: 800 }, 1024: { width: 1024, height: 768 }, 390: { width: 390, height: 844 } };

const pedidos = [];  // the record feed's addresses the page asked for
async function abrirApp(tamanho) {
  const context = await t.newContext({ viewport: TAMANHOS[tamanho] });
  await context.addCookies([
    { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
    { name: 'session', value: sessionCookie, url: base, httpOnly: true },
  ]);
  const page = await t.newPage(context);
  pedidos.length = 0;
  page.on('request', (r) => { const u = new URL(r.url()); if (u.pathname === '/api/data') pedidos.push(u); });
  const inicio = Date.now();
  const answer = await page.goto(base + '/escritorio/', { waitUntil: 'domcontentloaded' });
  check(answer.status() === 200, 'página do escritório: ' + answer.status());
  await page.locator('body[data-pronto="1"]').waitFor({ timeout: 20000 });
  return { context, page, inicio };
}
const textoDe = (page, sel) => page.locator(sel).textContent();
const passaA = (page, sel, valor, ms = 15000) => eventually(async () => (await textoDe(page, sel)) === valor, ms);
// Nothing wider than the screen.
async function cabe(page, onde) {
  const { largura, tela } = await page.evaluate(() => ({ largura: document.documentElement.scrollWidth,
    tela: innerWidth }));
  const largos = largura <= tela ? [] : await page.evaluate(() => [...document.querySelectorAll('body *')]
    .filter((e) => e.getBoundingClientRect().right > innerWidth + 1 && !e.closest('.abas'))
    .slice(0, 5).map((e) => `${e.tagName}#${e.id}.${e.className}`));
  check(largura <= tela, `${onde}: página de ${largura} px numa tela de ${tela}: ${largos.join(', ')}`);
}
const aba = (page, nome) => page.getByRole('tab', { name: nome, exact: true }).click();
const inteiroDe = async (page, sel) => Number((await textoDe(page, sel)).replace(/\./g, ''));
const lerJson = (p) => (existsSync(p) ? JSON.parse(readFileSync(p, 'utf8')) : null);

// ---------------------------------------------------------------- records
if (fx.mode === 'registros') {
  for (const tamanho of [1280, 1024]) {
    const { context, page, inicio } = await abrirApp(tamanho);
    const linhas = page.locator('#lista-registros .registro');
    await linhas.first().waitFor({ timeout: 10000 });
    // The time is a figure to read, not a pass mark: the rows come first from
    // a small answer of their own, which is what the check holds.
    console.log(`primeiras linhas em ${Date.now() - inicio} ms (${tamanho} px)`);
    check(pedidos.some((u) => u.searchParams.get('limit') === '60') &&
      pedidos.some((u) => !u.searchParams.has('limit')), 'primeiras linhas num pedido pequeno: ' + pedidos.join(' '));
    const noDom = await linhas.count();
    check(noDom > 0 && noDom < 200, `linhas no DOM: ${noDom}`);
    check(await eventually(async () => (await textoDe(page, '#registros-info')) === '20.000 registros'), 'contagem: ' +
      (await textoDe(page, '#registros-info')));
    check((await inteiroDe(page, '#soma-machos')) === fx.machos, 'machos: ' + (await textoDe(page, '#soma-machos')));
    check((await inteiroDe(page, '#soma-femeas')) === fx.femeas, 'fêmeas: ' + (await textoDe(page, '#soma-femeas')));
    check((await inteiroDe(page, '#soma-animais')) === fx.machos + fx.femeas, 'animais: ' +
      (await textoDe(page, '#soma-animais')));
    // The farm whose name is markup is a row's text.
    check((await page.locator('#lista-registros .registro').first().textContent()).includes('<script>x</script>'),
      'fazenda com marcação mostrada como texto');
    check((await page.locator('#lista-registros script').count()) === 0, 'nenhum script criado dos registros');
    await page.screenshot({ path: join(shots, `escritorio-registros-${tamanho}.png`) });

    // The end of the list.
    await page.locator('#lista-registros').evaluate((n) => { n.scrollTop = n.scrollHeight; });
    check(await eventually(async () => (await linhas.last().textContent()).includes('ULTIMO')),
      'o fim da lista mostra o último registro: ' + (await linhas.last().textContent()));
    check((await linhas.count()) < 200, 'linhas no DOM no fim: ' + (await linhas.count()));

    // Filters: the time of a key press is the page's own work, measured in the page.
    const filtro = async (sel, valor) => page.locator(sel).evaluate((n, v) => {
      const t0 = performance.now();
      n.value = v;
      n.dispatchEvent(new Event('input', { bubbles: true }));
      return performance.now() - t0;
    }, valor);
    const ms = await filtro('#filtro-ferro', '640');
    console.log(`filtro "640" sobre 20.000 linhas: ${ms.toFixed(1)} ms (${tamanho} px)`);
    const ferros = await linhas.evaluateAll((ls) => ls.map((l) => l.children[2].textContent));
    check(ferros.length > 0 && ferros.every((f) => f === '640'), 'só o ferro 640: ' + ferros.slice(0, 5).join(','));
    check((await textoDe(page, '#registros-info')).startsWith(`${fx.brand640} de 20.000`), 'contagem filtrada: ' +
      (await textoDe(page, '#registros-info')));
    await filtro('#filtro-ferro', '');
    await page.locator('#filtro-com-gta').selectOption({ label: 'Sem GTA' });
    check((await textoDe(page, '#registros-info')).startsWith(`${fx.semGta.toLocaleString('pt-BR')} de 20.000`),
      'sem GTA: ' + (await textoDe(page, '#registros-info')));
    await filtro('#filtro-cidade', 'ibicarai');
    check((await textoDe(page, '#registros-info')).startsWith('0 de'), 'ULTIMO tem GTA: ' +
      (await textoDe(page, '#registros-info')));
    await page.locator('#filtro-com-gta').selectOption({ label: 'Com GTA' });
    check((await linhas.count()) === 1 && (await linhas.first().textContent()).includes('Ibicaraí'),
      'cidade sem acento acha a com acento');
    await page.locator('#filtro-com-gta').selectOption({ label: 'Todos' });
    await filtro('#filtro-cidade', '');

    // A tab switch, measured in the page.
    const troca = await page.evaluate(async () => {
      const t0 = performance.now();
      document.getElementById('aba-meta').click();
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    });
    console.log(`troca de aba (primeira abertura de Meta): ${troca.toFixed(1)} ms (${tamanho} px)`);
    await page.locator('.meta-especie').first().waitFor();
    await cabe(page, `meta ${tamanho}`);
    if (tamanho === 1024) {
      // The goal of the pigs, set and cleared.
      const suino = page.locator('.meta-especie', { hasText: 'Suíno' });
      await suino.getByLabel('Nova meta').fill('150');
      await suino.getByRole('button', { name: 'Salvar meta' }).click();
      check(await eventually(async () => (await suino.locator('.resultado').textContent()) === 'Meta de Suíno salva: 150.'),
        'meta salva: ' + (await suino.locator('.resultado').textContent()));
      const meta = lerJson(fx.meta);
      check(meta && meta.SUINO && meta.SUINO.meta === 150, 'meta_diaria.json: ' + JSON.stringify(meta));
      check(await eventually(async () => (await suino.locator('.valor').first().textContent()) === '150'),
        'meta mostrada: ' + (await suino.locator('.valor').first().textContent()));
      const bovino = page.locator('.meta-especie', { hasText: 'Bovino' });
      check(await eventually(async () => (await bovino.locator('.valor').nth(1).textContent()) ===
        (fx.machos + fx.femeas).toLocaleString('pt-BR')), 'lançados hoje: ' + (await bovino.locator('.valor').nth(1).textContent()));
      await suino.getByLabel('Nova meta').fill('doze');
      await suino.getByRole('button', { name: 'Salvar meta' }).click();
      check((await suino.locator('.resultado').textContent()) === 'Informe a meta como número inteiro.', 'meta inválida');
      await page.screenshot({ path: join(shots, 'escritorio-meta-1024.png'), fullPage: true });
      await suino.getByRole('button', { name: 'Limpar' }).click();
      check(await eventually(async () => (await suino.locator('.resultado').textContent()) === 'Meta de Suíno removida.'),
        'meta removida');
      const depois = lerJson(fx.meta);
      check(depois && !('SUINO' in depois), 'meta_diaria.json sem SUINO: ' + JSON.stringify(depois));
    }
    await context.close();
  }
  {
    // The backup of the 20,000 records, opened in the history.
    const { context, page } = await abrirApp(1024);
    await aba(page, 'Histórico');
    await page.locator('#historico-backups button').first().waitFor();
    const ms = await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector('#historico-backups button').click();
      while (document.getElementById('historico-registros-info').textContent !== '20.000 registros') {
        await new Promise((r) => setTimeout(r, 5));
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      return performance.now() - t0;
    });
    console.log(`backup de 20.000 registros aberto em ${ms.toFixed(0)} ms`);
    const linhas = await page.locator('#historico-registros .registro').count();
    check(linhas > 0 && linhas < 200, 'linhas do backup no DOM: ' + linhas);
    const pend = await page.locator('#historico-pendentes .pendencia').count();
    check(pend === 50, 'pendências em páginas: ' + pend);
    const pedidosBackup = await page.evaluate(() => performance.getEntriesByType('resource')
      .filter((e) => e.name.includes('/api/history/data')).map((e) => [e.responseStart - e.requestStart,
        e.responseEnd - e.responseStart, e.transferSize]));
    console.log('pedido do backup (espera, recepção, bytes): ' + JSON.stringify(pedidosBackup));
    await context.close();
  }
  // A phone: one column, nothing wider than the screen.
  const { context, page } = await abrirApp(390);
  await page.locator('#lista-registros .registro').first().waitFor();
  await cabe(page, 'registros 390');
  await page.screenshot({ path: join(shots, 'escritorio-registros-390.png') });
  await context.close();
}

// ---------------------------------------------------------------- documents, order, lift
if (fx.mode === 'fluxo') {
  const DIA = '2025-03-07';
  const { context, page } = await abrirApp(1280);
  await aba(page, 'Documentos');
  await page.getByRole('button', { name: 'Descida e currais' }).click();
  const links = page.locator('#documentos-arquivos a');
  check(await eventually(async () => (await links.count()) === 3, 120000), 'três arquivos: ' +
    (await textoDe(page, '#documentos-mensagem')));
  const nomes = await links.allTextContents();
  check(JSON.stringify(nomes) === JSON.stringify(['DESCIDA BOVINO.pdf', 'CURRAIS.pdf', `RELATORIO_COMPLETO_${DIA}.pdf`]),
    'arquivos: ' + JSON.stringify(nomes));
  check((await textoDe(page, '#documentos-pasta')) === `Pasta ${DIA}`, 'pasta do dia');
  const href = await links.first().getAttribute('href');
  check(href === `/api/download-file?folder=${DIA}&filename=DESCIDA%20BOVINO.pdf`, 'endereço do download: ' + href);
  const baixado = await context.request.get(base + href);
  const arquivo = readFileSync(join(fx.reports, DIA, 'DESCIDA BOVINO.pdf'));
  check(baixado.status() === 200 && Buffer.compare(await baixado.body(), arquivo) === 0, 'o download é o arquivo');
  await page.screenshot({ path: join(shots, 'escritorio-documentos-1280.png'), fullPage: true });
  await context.close();

  // The slaughter order at a tablet's size: B above A, the note "Chuva" in red.
  const tablet = await abrirApp(1024);
  const p = tablet.page;
  await aba(p, 'Descida');
  const cidades = p.locator('#descida-cidades .cidade-nome');
  check(await eventually(async () => (await cidades.count()) === 3), 'três cidades');
  check(JSON.stringify(await cidades.allTextContents()) === JSON.stringify(['1. A', '2. B', '3. C']),
    'ordem salva antes: ' + JSON.stringify(await cidades.allTextContents()));
  check((await p.locator('#descida-obs').inputValue()) === 'antes', 'nota do dia da semana');
  await p.locator('#descida-cidades li').filter({ has: p.getByRole('button', { name: '2. B', exact: true }) })
    .getByRole('button', { name: 'Subir' }).click();
  check(JSON.stringify(await cidades.allTextContents()) === JSON.stringify(['1. B', '2. A', '3. C']), 'B subiu');
  // The brands of a city on tap.
  await cidades.nth(1).click();
  check(await eventually(async () => (await p.locator('#descida-ferros td').count()) === 4), 'ferros de A');
  check(JSON.stringify(await p.locator('#descida-ferros td').allTextContents()) === JSON.stringify(['1', '2', '3', '5']),
    'ferro 1 de A: ' + JSON.stringify(await p.locator('#descida-ferros td').allTextContents()));
  await p.locator('#descida-obs').fill('Chuva');
  await p.locator('#descida-cor').selectOption({ label: 'Vermelho' });
  await p.getByRole('button', { name: 'Salvar ordem' }).click();
  check(await passaA(p, '#descida-mensagem', 'Ordem salva.'), 'ordem salva: ' + (await textoDe(p, '#descida-mensagem')));
  const ordem = lerJson(fx.order);
  check(JSON.stringify(ordem) === JSON.stringify({ 4: ['B', 'A', 'C'], obs_4: 'Chuva', color_4: '#ff0000',
    city_numbers: { A: 1 } }), 'city_order_config.json: ' + JSON.stringify(ordem));
  check(existsSync(fx.note) && readFileSync(fx.note, 'utf8') === 'Chuva', 'current_observation.txt');
  await cabe(p, 'descida 1024');
  await p.screenshot({ path: join(shots, 'escritorio-descida-1024.png'), fullPage: true });

  // Dragging C to the top.
  await p.locator('#descida-cidades .alca').nth(2).dragTo(p.locator('#descida-cidades li').nth(0),
    { targetPosition: { x: 20, y: 5 } });
  check(JSON.stringify(await cidades.allTextContents()) === JSON.stringify(['1. C', '2. B', '3. A']),
    'C arrastado para o topo: ' + JSON.stringify(await cidades.allTextContents()));

  // The pig lift: both lots registered, then the sheet.
  await aba(p, 'Subida');
  const lotes = p.locator('#subida-itens li');
  check(await eventually(async () => (await lotes.count()) === 2), 'dois lotes de suínos');
  await lotes.nth(1).getByRole('button', { name: 'Subir' }).click();
  check((await lotes.first().textContent()).includes('Ferro 11'), 'lote 11 primeiro');
  await p.getByRole('button', { name: 'Salvar ordem' }).click();
  check(await passaA(p, '#subida-mensagem', 'Ordem salva.'), 'ordem da subida: ' + (await textoDe(p, '#subida-mensagem')));
  for (const i of [0, 1]) await lotes.nth(i).getByRole('checkbox').check();
  await p.getByRole('button', { name: 'Registrar na balança' }).click();
  const dialogo = p.locator('#dialogo-confirmar');
  await dialogo.waitFor();
  check((await textoDe(p, '#confirmar-texto')) === 'Registrar 2 lote(s), 20 animais, na balança?', 'confirmação');
  await p.screenshot({ path: join(shots, 'escritorio-subida-confirmar-1024.png') });
  await p.locator('#confirmar-sim').click();
  check(await passaA(p, '#subida-mensagem', '2 registros movidos com sucesso.'), 'registro: ' +
    (await textoDe(p, '#subida-mensagem')));
  for (const [nome, arquivoBalanca] of [['sessão', fx.session], ['permanente', fx.scale]]) {
    const rows = readCsv(arquivoBalanca);
    // The scale rows carry the lot's animals in "TOTAL".
    check(JSON.stringify(rows.map((r) => [r.FERRO, r.TOTAL, r.ORIGEM])) ===
      JSON.stringify([['11', '8', 'SUBIDA - 8'], ['10', '12', 'SUBIDA - 7']]),
      `balança (${nome}): ${JSON.stringify(rows)} · ${await textoDe(p, '#subida-mensagem')}`);
  }
  await p.getByRole('button', { name: 'Gerar ficha' }).click();
  const ficha = p.locator('#subida-arquivos a');
  check(await eventually(async () => (await ficha.count()) === 1, 60000), 'ficha: ' + (await textoDe(p, '#subida-mensagem')));
  check(/^Subida_Suinos_.*\.pdf$/.test(await ficha.textContent()), 'nome da ficha: ' + (await ficha.textContent()));
  await cabe(p, 'subida 1024');
  await p.screenshot({ path: join(shots, 'escritorio-subida-1024.png'), fullPage: true });

  // Offline the worker opens the app: the records and the last previews are
  // the kept copies, the writes wait for the server.
  await p.evaluate(() => navigator.serviceWorker.ready);
  await t.tolerating(FAILED_LOAD, async () => {
    await tablet.context.setOffline(true);
    await p.reload({ waitUntil: 'domcontentloaded' });
    await p.locator('body[data-pronto="1"]').waitFor();
    check(await eventually(async () => (await lotes.count()) === 2), 'lotes guardados: ' + (await lotes.count()));
    check((await textoDe(p, '#subida-info')).includes('Dados de'), 'subida guardada: ' + (await textoDe(p, '#subida-info')));
    await p.getByRole('button', { name: 'Gerar ficha' }).click();
    check((await textoDe(p, '#subida-mensagem')) === 'Disponível com conexão', 'ficha offline');
    await aba(p, 'Descida');
    check(await eventually(async () => (await cidades.count()) === 3), 'cidades guardadas');
    check(JSON.stringify(await cidades.allTextContents()) === JSON.stringify(['1. B', '2. A', '3. C']),
      'ordem guardada: ' + JSON.stringify(await cidades.allTextContents()));
    await p.getByRole('button', { name: 'Salvar ordem' }).click();
    check((await textoDe(p, '#descida-mensagem')) === 'Disponível com conexão', 'salvar offline');
    await aba(p, 'Registros');
    check(await eventually(async () => (await p.locator('#lista-registros .registro').count()) === 3), 'registros guardados');
    check(/^3 registros · Dados de \d\d:\d\d$/.test(await textoDe(p, '#registros-info')), 'registros offline: ' +
      (await textoDe(p, '#registros-info')));
    await p.screenshot({ path: join(shots, 'escritorio-offline-1024.png') });
    await tablet.context.setOffline(false);
  });
  await tablet.context.close();

  // A phone: the order in one column.
  const phone = await abrirApp(390);
  await aba(phone.page, 'Descida');
  await phone.page.locator('#descida-cidades li').first().waitFor();
  await cabe(phone.page, 'descida 390');
  await phone.page.screenshot({ path: join(shots, 'escritorio-descida-390.png'), fullPage: true });
  await phone.context.close();
}

// ---------------------------------------------------------------- report files, brands
if (fx.mode === 'arquivos') {
  const DIA = '2025-03-07';
  const { context, page } = await abrirApp(1024);
  const apagamentos = [];
  page.on('request', (r) => { if (r.method() === 'DELETE') apagamentos.push(r.url()); });
  await aba(page, 'Arquivos');
  const pastas = page.locator('#arquivos-pastas button');
  check(await eventually(async () => (await pastas.count()) === 4), 'pastas: ' + (await pastas.count()));
  check(JSON.stringify(await pastas.allTextContents()) ===
    JSON.stringify(['Pasta de relatórios', 'PENDENCIAS', 'GRANDE', DIA]), 'PENDENCIAS primeiro, o mais novo depois: ' +
    JSON.stringify(await pastas.allTextContents()));
  // A folder of 2,000 files, listed and drawn (from another folder).
  await page.getByRole('button', { name: DIA, exact: true }).click();
  await page.locator('#arquivos-lista tr').filter({ hasText: 'CURRAIS.pdf' }).waitFor();
  const ms = await page.evaluate(async () => {
    const t0 = performance.now();
    [...document.querySelectorAll('#arquivos-pastas button')].find((b) => b.value === 'GRANDE').click();
    while (document.getElementById('arquivos-info').textContent !== '2.000 itens' ||
      !document.querySelector('#arquivos-lista tr.arquivo')) {
      await new Promise((r) => setTimeout(r, 2));
    }
    await new Promise((r) => requestAnimationFrame(() => r()));
    return performance.now() - t0;
  });
  console.log(`pasta de 2.000 arquivos listada e desenhada em ${ms.toFixed(0)} ms`);
  console.log('pedido da pasta (espera, recepção): ' + JSON.stringify(await page.evaluate(() =>
    performance.getEntriesByType('resource').filter((e) => e.name.includes('folder=GRANDE'))
      .map((e) => [Math.round(e.responseStart - e.startTime), Math.round(e.responseEnd - e.responseStart)]))));
  // Only the rows in view are drawn; scrolled to the end the last file shows,
  // and a tick outlives its row leaving the view.
  const grande = page.locator('#arquivos-lista tr.arquivo');
  const desenhadas = await grande.count();
  check(desenhadas > 0 && desenhadas < 100, 'linhas desenhadas: ' + desenhadas);
  const primeiro = await grande.first().locator('.nome').textContent();
  await page.getByRole('checkbox', { name: primeiro, exact: true }).check();
  const rolar = (ate) => page.locator('#arquivos-rolagem').evaluate((r, a) => { r.scrollTop = a === 'fim' ? r.scrollHeight : 0; }, ate);
  await rolar('fim');
  const ultimo = await page.evaluate(async () => {
    const r = await fetch('/api/files?folder=GRANDE', { credentials: 'same-origin' });
    const lista = await r.json();
    return lista[lista.length - 1].name;
  });
  check(await eventually(async () => (await page.getByRole('checkbox', { name: ultimo, exact: true }).count()) === 1),
    'o último arquivo no fim da lista: ' + ultimo);
  check((await page.getByRole('checkbox', { name: primeiro, exact: true }).count()) === 0, 'o primeiro fora da vista');
  const coberta = await page.evaluate(() => {
    const vista = document.getElementById('arquivos-rolagem').getBoundingClientRect();
    const linhas = [...document.querySelectorAll('#arquivos-lista tr.arquivo')].map((l) => l.getBoundingClientRect());
    return [linhas[0].top - vista.top, vista.bottom - linhas[linhas.length - 1].bottom];
  });
  check(coberta[0] <= 0 && coberta[1] <= 1, 'a vista coberta de linhas desenhadas: ' + JSON.stringify(coberta));
  // Scrolling through, the list keeps its height (rows half a pixel apart once
  // made it jump by a thousand pixels at each draw).
  const alturasDaLista = await page.locator('#arquivos-rolagem').evaluate(async (r) => {
    const quadro = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    const out = [];
    for (const f of [0.2, 0.5, 0.8, 0.35, 1]) {
      r.scrollTop = f * (r.scrollHeight - r.clientHeight);
      await quadro();
      out.push(Math.round(r.scrollHeight));
    }
    return out;
  });
  check(Math.max(...alturasDaLista) - Math.min(...alturasDaLista) <= 60,
    'a altura da lista ao rolar: ' + JSON.stringify(alturasDaLista));
  await rolar('inicio');
  check(await eventually(async () => await page.getByRole('checkbox', { name: primeiro, exact: true }).isChecked()),
    'a marca ficou');
  check(await page.getByRole('button', { name: 'Mesclar PDFs', exact: true }).isEnabled(), 'um marcado');
  await page.getByRole('button', { name: DIA, exact: true }).click();
  const linhas = page.locator('#arquivos-lista tr');
  const linhaDe = (nome) => linhas.filter({ has: page.getByRole('checkbox', { name: nome, exact: true }) });
  const nomes = async () => (await page.locator('#arquivos-lista .nome').allTextContents());
  check(await eventually(async () => (await nomes()).includes('DESCIDA BOVINO.pdf')), 'DESCIDA BOVINO.pdf na pasta: ' +
    JSON.stringify(await nomes()));
  const descida = linhaDe('DESCIDA BOVINO.pdf');
  const [tam, data] = await descida.locator('td').evaluateAll((tds) => [tds[2].textContent, tds[3].textContent]);
  check(/^\d+(,\d)? KB$/.test(tam) && data.length > 0, `tamanho e data: ${tam} · ${data}`);
  const href = await descida.locator('a').getAttribute('href');
  check(href === `/api/download-file?folder=${DIA}&filename=DESCIDA%20BOVINO.pdf`, 'endereço do download: ' + href);
  check((await linhaDe('VAZIA').textContent()).includes('(0 itens)'), 'subpasta com a contagem');
  check(await page.locator('#arquivos-completo').getAttribute('href') === `/api/merge-pdf/${DIA}`, 'PDF completo do dia');

  const marcar = async (...lista) => { for (const n of lista) await page.getByRole('checkbox', { name: n, exact: true }).check(); };
  const baixando = async (botao, arquivo) => {
    const [d] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }),
      page.getByRole('button', { name: botao, exact: true }).click()]);
    await d.saveAs(join(shots, arquivo));
    return d.suggestedFilename();
  };
  await marcar('DESCIDA BOVINO.pdf', 'CURRAIS.pdf');
  const mesclado = await baixando('Mesclar PDFs', 'arquivos-mesclado.pdf');
  check(/^selecao_compartilhada_\d+\.pdf$/.test(mesclado), 'nome do PDF mesclado: ' + mesclado);
  check(await eventually(async () => (await nomes()).includes(mesclado)), 'o PDF mesclado na pasta');
  await marcar('DESCIDA BOVINO.pdf', 'CURRAIS.pdf');
  const zip = await baixando('Baixar ZIP', 'arquivos-selecao.zip');
  check(zip.endsWith('.zip'), 'nome do ZIP: ' + zip);
  await marcar('DESCIDA BOVINO.pdf');
  check((await baixando('Baixar', 'arquivos-baixado.pdf')) === 'DESCIDA BOVINO.pdf', 'Baixar');
  await page.getByRole('checkbox', { name: 'DESCIDA BOVINO.pdf', exact: true }).uncheck();

  // A merge the server refuses tells why; no file.
  await marcar('VAZIA');
  await t.tolerating(FAILED_LOAD, async () => {
    await page.getByRole('button', { name: 'Mesclar PDFs', exact: true }).click();
    check(await passaA(page, '#arquivos-mensagem', 'Nenhum PDF encontrado para mesclar'), 'mesclagem recusada: ' +
      (await textoDe(page, '#arquivos-mensagem')));
  });
  check((await page.locator('#arquivos-mensagem.erro').count()) === 1, 'a recusa é um erro');
  check((await page.locator('#arquivos-saidas a').count()) === 0, 'nenhum arquivo da recusa');

  // Deleting: cancelled keeps the file, confirmed removes it from the folder and the list.
  await page.getByRole('checkbox', { name: 'VAZIA', exact: true }).uncheck();
  await marcar('RESUMO.pdf');
  await page.getByRole('button', { name: 'Excluir', exact: true }).click();
  check((await textoDe(page, '#confirmar-texto')) === `Excluir 1 item de ${DIA}?`, 'confirmação: ' +
    (await textoDe(page, '#confirmar-texto')));
  await page.screenshot({ path: join(shots, 'escritorio-arquivos-confirmar-1024.png') });
  await page.locator('#confirmar-nao').click();
  check(existsSync(join(fx.reports, DIA, 'RESUMO.pdf')), 'cancelado: o arquivo fica');
  await page.getByRole('button', { name: 'Excluir', exact: true }).click();
  await page.locator('#confirmar-sim').click();
  check(await eventually(async () => !(await nomes()).includes('RESUMO.pdf')), 'RESUMO.pdf saiu da lista');
  check(!existsSync(join(fx.reports, DIA, 'RESUMO.pdf')), 'RESUMO.pdf saiu da pasta');
  check((await textoDe(page, '#arquivos-mensagem')) === '1 itens excluidos.', 'mensagem da exclusão: ' +
    (await textoDe(page, '#arquivos-mensagem')));
  await cabe(page, 'arquivos 1024');
  await page.screenshot({ path: join(shots, 'escritorio-arquivos-1024.png'), fullPage: true });

  // The loose documents: nothing is sent without "EXCLUIR".
  await page.getByRole('button', { name: 'Excluir documentos soltos', exact: true }).click();
  check(apagamentos.length === 0, 'nada enviado sem EXCLUIR: ' + apagamentos.join(' '));
  check(existsSync(join(fx.reports, 'solto.pdf')), 'solto.pdf fica');
  await page.locator('#arquivos-palavra').fill('EXCLUIR');
  await page.getByRole('button', { name: 'Excluir documentos soltos', exact: true }).click();
  check(await passaA(page, '#arquivos-mensagem', '1 arquivos deletados'), 'soltos: ' +
    (await textoDe(page, '#arquivos-mensagem')));
  check(!existsSync(join(fx.reports, 'solto.pdf')) && existsSync(join(fx.reports, DIA, 'CURRAIS.pdf')),
    'só o documento solto saiu');

  // The brand register.
  await aba(page, 'Ferros e cidades');
  const cidades = page.locator('#ferros-lista tr');
  check(await eventually(async () => (await cidades.count()) === 2), 'duas cidades: ' + (await cidades.count()));
  const ferrosDe = (cidade) => cidades.filter({ hasText: cidade }).locator('.ferro').allTextContents();
  check(JSON.stringify(await ferrosDe('SERRINHA')) === JSON.stringify(['640', '702']), 'SERRINHA: ' +
    JSON.stringify(await ferrosDe('SERRINHA')));
  await page.locator('#ferros-filtro').fill('70');
  check((await cidades.count()) === 1 && JSON.stringify(await ferrosDe('SERRINHA')) === JSON.stringify(['702']),
    'filtro 70: ' + (await page.locator('#ferros-lista').textContent()));
  await page.locator('#ferros-filtro').fill('itabuna');
  check((await cidades.count()) === 1 && JSON.stringify(await ferrosDe('100')) === JSON.stringify(['100']),
    'filtro de cidade: ' + (await page.locator('#ferros-lista').textContent()));
  check((await page.locator('#ferros-lista script').count()) === 0, 'nomes como texto');
  await page.locator('#ferros-filtro').fill('');
  await cabe(page, 'ferros 1024');
  await page.screenshot({ path: join(shots, 'escritorio-ferros-1024.png'), fullPage: true });
  await context.close();

  // A phone: the files in one column.
  const phone = await abrirApp(390);
  await aba(phone.page, 'Arquivos');
  await phone.page.locator('#arquivos-lista tr').first().waitFor();
  await cabe(phone.page, 'arquivos 390');
  await phone.page.screenshot({ path: join(shots, 'escritorio-arquivos-390.png'), fullPage: true });
  await phone.context.close();
}

// ---------------------------------------------------------------- history
if (fx.mode === 'historico') {
  const { context, page } = await abrirApp(1024);
  await aba(page, 'Histórico');
  const backups = page.locator('#historico-backups button');
  const valores = () => backups.evaluateAll((bs) => bs.map((b) => b.value));
  check(await eventually(async () => (await backups.count()) === 3), 'três backups: ' + (await backups.count()));
  check(JSON.stringify(await valores()) === JSON.stringify(fx.backups), 'mais novo primeiro: ' +
    JSON.stringify(await valores()));
  check(await page.locator('#historico-mais').isHidden(), 'sem mais backups');
  await page.locator('#historico-busca').fill('F007');
  await page.getByRole('button', { name: 'Buscar', exact: true }).click();
  check(await eventually(async () => (await backups.count()) === 2), 'F007: ' + (await backups.count()));
  check(JSON.stringify(await valores()) === JSON.stringify([fx.backups[0], fx.backups[2]]), 'F007 acha os dois: ' +
    JSON.stringify(await valores()));
  await page.getByRole('button', { name: 'Todos os backups', exact: true }).click();
  check(await eventually(async () => (await backups.count()) === 3), 'busca limpa');

  await backups.first().click();
  const registros = page.locator('#historico-registros .registro');
  check(await eventually(async () => (await registros.count()) === 3), 'registros do backup: ' + (await registros.count()));
  check((await textoDe(page, '#historico-registros-info')) === '3 registros', 'contagem do backup');
  const pendencias = page.locator('#historico-pendentes .pendencia');
  check((await pendencias.count()) === 2, 'duas pendências: ' + (await pendencias.count()));
  const sete = pendencias.filter({ hasText: 'Curral 3 ·' });
  await sete.getByLabel('Machos a separar').fill('1');
  await sete.getByRole('button', { name: 'Separar' }).click();
  check(await passaA(page, '#historico-mensagem', 'Pendência separada com sucesso no backup.'), 'separar: ' +
    (await textoDe(page, '#historico-mensagem')));
  check(await eventually(async () => (await registros.count()) === 4), 'um registro novo: ' + (await registros.count()));
  check((await pendencias.count()) === 3, 'a parte separada também é pendência');

  // An address the server cannot use tells why.
  await t.tolerating(FAILED_LOAD, async () => {
    await pendencias.first().getByLabel('Endereço da GTA').fill('ftp://x');
    await pendencias.first().getByRole('button', { name: 'Aplicar GTA' }).click();
    check(await eventually(async () => (await page.locator('#historico-mensagem.erro').count()) === 1, 30000),
      'GTA recusada: ' + (await textoDe(page, '#historico-mensagem')));
  });
  console.log('aplicar GTA recusada: ' + (await textoDe(page, '#historico-mensagem')));
  // A GTA read once, as a card, and taken by a pending record.
  check((await page.locator('.usar-gta:visible').count()) === 0, 'sem GTA lida, nada a usar');
  await page.locator('#historico-gta-endereco').fill(fx.gtaUrl);
  await page.getByRole('button', { name: 'Ler GTA', exact: true }).click();
  const numeroLido = page.locator('#historico-gta-numero');
  check(await eventually(async () => (await numeroLido.count()) === 1 && (await numeroLido.textContent()) === '12345678',
    60000),
    'o cartão da GTA lida: ' + (await textoDe(page, '#historico-gta-mensagem')));
  console.log('cartão da GTA: ' + (await page.locator('#historico-cartao-gta').textContent()));
  const setecentos = pendencias.filter({ hasText: 'Curral 5 ·' });
  await setecentos.getByRole('button', { name: 'Usar a GTA lida (12345678)', exact: true }).click();
  check(await passaA(page, '#historico-mensagem', 'GTA aplicada à pendência do backup com sucesso.', 60000),
    'usar a GTA lida: ' + (await textoDe(page, '#historico-mensagem')));
  check((await setecentos.textContent()).includes('GTA 12345678'), 'a GTA na pendência: ' + (await setecentos.textContent()));
  // From its address: the split part, the last record; a record ticked for
  // the documents stays ticked when the list is drawn again after it.
  await setecentos.getByRole('checkbox').check();
  await pendencias.last().getByLabel('Endereço da GTA').fill(fx.gtaUrl);
  await pendencias.last().getByRole('button', { name: 'Aplicar GTA', exact: true }).click();
  check(await passaA(page, '#historico-mensagem', 'GTA aplicada à pendência do backup com sucesso.', 60000),
    'aplicar GTA: ' + (await textoDe(page, '#historico-mensagem')));
  check(await setecentos.getByRole('checkbox').isChecked(), 'a marca ficou depois da ação');
  await page.getByRole('button', { name: 'Gerar documentos' }).click();
  const docs = page.locator('#historico-arquivos a');
  check(await eventually(async () => (await docs.count()) === 3, 120000), 'três documentos: ' +
    (await textoDe(page, '#historico-mensagem')));
  console.log('documentos: ' + JSON.stringify(await docs.allTextContents()));
  for (const href of await docs.evaluateAll((as) => as.map((a) => a.getAttribute('href')))) {
    const baixado = await context.request.get(base + href);
    check(baixado.status() === 200 && (await baixado.body()).subarray(0, 5).toString() === '%PDF-',
      `documento baixado: ${href} ${baixado.status()}`);
  }

  await page.getByRole('button', { name: 'PDF de rastreabilidade do backup' }).click();
  const links = page.locator('#historico-arquivos a');
  check(await eventually(async () => (await links.count()) > 0, 120000), 'rastreabilidade: ' +
    (await textoDe(page, '#historico-mensagem')));
  check((await links.allTextContents()).every((n) => n.startsWith('Rastr_')), 'Rastr_: ' +
    JSON.stringify(await links.allTextContents()));
  await cabe(page, 'histórico 1024');
  await page.screenshot({ path: join(shots, 'escritorio-historico-1024.png'), fullPage: true });
  await context.close();
}

// ---------------------------------------------------------------- hosted
if (fx.mode === 'hospedado') {
  const { page } = await abrirApp(1280);
  const linhas = page.locator('#lista-registros .registro');
  check(await eventually(async () => (await linhas.count()) === 2), 'registros do servidor: ' + (await linhas.count()));
  check((await textoDe(page, '#origem-dados')) === 'Dados do servidor', 'linha "Dados do servidor"');
  // The chip of the chosen species wears its colour.
  const cor = await page.getByRole('button', { name: 'Bovino', exact: true })
    .evaluate((n) => [n.getAttribute('aria-pressed'), getComputedStyle(n).backgroundColor]);
  check(JSON.stringify(cor) === JSON.stringify(['true', 'rgb(255, 107, 107)']), 'chip do bovino: ' + JSON.stringify(cor));
  await page.locator('#filtro-com-gta').selectOption({ label: 'Sem GTA' });
  check((await linhas.count()) === 1 && (await linhas.first().textContent()).includes('703'), 'sem GTA: só o 703');
  check((await inteiroDe(page, '#soma-animais')) === 1, 'animais sem GTA');
  // The pigs have no records: the server's message is told, no link.
  await page.getByRole('button', { name: 'Suíno', exact: true }).click();
  await aba(page, 'Documentos');
  check((await textoDe(page, '#documentos-especie')) === 'Espécie: Suíno', 'espécie dos documentos');
  await page.getByRole('button', { name: 'Rastreabilidade', exact: true }).click();
  check(await eventually(async () => (await page.locator('#documentos-mensagem.erro').count()) === 1, 60000),
    'rastreabilidade sem registros: ' + (await textoDe(page, '#documentos-mensagem')));
  const mensagem = await textoDe(page, '#documentos-mensagem');
  check(mensagem.length > 0 && !mensagem.includes('{'), 'mensagem do servidor como texto: ' + mensagem);
  check((await page.locator('#documentos-arquivos a').count()) === 0, 'nenhum link');
  console.log('rastreabilidade sem registros: ' + mensagem);
  await page.screenshot({ path: join(shots, 'escritorio-hospedado-1280.png'), fullPage: true });
}

await t.finish();
