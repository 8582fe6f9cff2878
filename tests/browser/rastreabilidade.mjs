// The traceability app as the yard worker uses it, against the real server
// and a GTA portal on loopback.
//   node rastreabilidade.mjs <base> <shots> <chromium> <session_token> <session> <fixture JSON>
// The fixture names the mode ("desktop" or "hosted"), the portal's address,
// the prefill slot, and on the desktop the record file, the reports folder,
// the occurrence folder and the photos to take (a camera picture, a small one).
//   desktop: read and send a GTA, a portal in trouble, the pending records
//            (apply, split, documents), the photos online and offline, the QR
//            code with and without a barcode reader;
//   hosted:  no desktop registered: storing, applying and splitting are
//            refused, the prefill waits in the company's slot.
import { join } from 'node:path';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { openBrowser, eventually, readCsv, FAILED_LOAD } from './browser_kit.mjs';

const [base, shots, executablePath, sessionToken, sessionCookie, fixtureText] = process.argv.slice(2);
const fx = JSON.parse(fixtureText);
mkdirSync(shots, { recursive: true });
const ENDERECO = `${fx.portal}/gta/consulta?numero=12345678`;
const INSTAVEL = 'O site da ADAB está com instabilidade (erro interno do portal). Aguarde alguns minutos e tente ' +
  'novamente.';

const t = await openBrowser(executablePath, { hosts: ['planta.test'] });
const { check } = t;

// A context holding the app's session; `init` runs before the page's scripts.
const aoPortal = [];
async function abrirApp(init) {
  const context = await t.newContext();
  context.on('request', (r) => { if (r.url().startsWith(fx.portal)) aoPortal.push(r.url()); });
  await context.addCookies([
    { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
    { name: 'session', value: sessionCookie, url: base, httpOnly: true },
  ]);
  if (init) await context.addInitScript(init);
  const page = await t.newPage(context);
  const answer = await page.goto(base + '/app-rastreabilidade/', { waitUntil: 'domcontentloaded' });
  await page.locator('#especie option').first().waitFor({ state: 'attached' });
  return { context, page, answer };
}
const textoDe = (page, sel) => page.locator(sel).textContent();
// Nothing wider than the phone, and every control big enough for a finger.
async function cabeNoTelefone(page, onde) {
  const largura = await page.evaluate(() => document.documentElement.scrollWidth);
  check(largura <= 390, `${onde}: página de ${largura} px de largura`);
  const pequenos = await page.$$eval('button, .botao, input:not(.escondido), select', (els) => els
    .filter((e) => e.offsetParent !== null && !e.closest('dialog:not([open])') && !e.closest('details:not([open]) > :not(summary)'))
    .map((e) => [e.id || e.textContent.trim().slice(0, 20), e.getBoundingClientRect()])
    .filter(([, r]) => r.width > 0 && r.height < 44).map(([n, r]) => `${n} ${r.width}x${r.height}`));
  check(pequenos.length === 0, `${onde}: alvos menores que 44 px: ${pequenos.join(', ')}`);
}
const passaA = (page, sel, valor, ms = 15000) => eventually(async () => (await textoDe(page, sel)) === valor, ms);
const slot = () => (existsSync(fx.slot) ? JSON.parse(readFileSync(fx.slot, 'utf8')) : null);

async function lerGta(page, endereco) {
  await page.locator('#endereco').fill(endereco);
  await page.getByRole('button', { name: 'Ler', exact: true }).click();
}

async function cartaoLido(page) {
  await lerGta(page, ENDERECO);
  check(await passaA(page, '#gta-numero', '12345678'), 'cartão com a GTA: ' + (await textoDe(page, '#gta-numero')));
  check((await textoDe(page, '#gta-fazenda')) === 'Fazenda Boa Vista', 'fazenda do cartão');
  check((await textoDe(page, '#gta-prop-origem')) === 'José da Silva', 'proprietário de origem');
  check((await textoDe(page, '#gta-municipio')) === 'Feira de Santana', 'município');
}

async function enviarAoEscritorio(page) {
  await page.getByRole('button', { name: 'Enviar ao escritório' }).click();
  check(await passaA(page, '#resultado-gta', 'Dados da GTA enviados ao desktop.'),
    'enviar ao escritório: ' + (await textoDe(page, '#resultado-gta')));
  const held = slot();
  check(held && held.gta === '12345678' && held.fazenda === 'Fazenda Boa Vista' && held.source_url === ENDERECO,
    'o slot guarda a GTA: ' + JSON.stringify(held));
}

// ---------------------------------------------------------------- hosted
if (fx.mode === 'hosted') {
  const { page } = await abrirApp();
  await cartaoLido(page);
  await t.tolerating(FAILED_LOAD, async () => {
    await page.getByRole('button', { name: 'Guardar para depois' }).click();
    check(await passaA(page, '#resultado-gta', 'Desktop indisponível para guardar a GTA agora.'),
      'guardar sem desktop: ' + (await textoDe(page, '#resultado-gta')));
  });
  await enviarAoEscritorio(page);
  await page.screenshot({ path: join(shots, 'rastreabilidade-hospedado-390.png'), fullPage: true });

  // The pending records come from the company's synced files; changing them needs the desktop.
  await page.getByRole('tab', { name: 'Pendências' }).click();
  const pendencia = page.locator('#pendencias .pendencia');
  check(await eventually(async () => (await pendencia.count()) === 1), 'a pendência da cópia do servidor');
  await t.tolerating(FAILED_LOAD, async () => {
    await pendencia.getByRole('button', { name: 'Aplicar GTA' }).click();
    await page.getByRole('button', { name: 'Usar a GTA lida (12345678)' }).click();
    check(await passaA(page, '#aplicar-mensagem', 'Desktop indisponível para aplicar a GTA agora.'),
      'aplicar sem desktop: ' + (await textoDe(page, '#aplicar-mensagem')));
    await page.locator('#cancelar-aplicar').click();
    await pendencia.getByRole('button', { name: 'Separar' }).click();
    await page.locator('#separar-machos').fill('1');
    await page.locator('#confirmar-separar').click();
    check(await passaA(page, '#separar-mensagem', 'Desktop indisponível para separar a pendência agora.'),
      'separar sem desktop: ' + (await textoDe(page, '#separar-mensagem')));
    await page.locator('#cancelar-separar').click();
  });
  check(aoPortal.length === 0, 'a página chamou o portal: ' + aoPortal.join(', '));
  await t.finish();
  process.exit(0);
}

// ---------------------------------------------------------------- desktop
const semLeitor = () => { delete window.BarcodeDetector; };
const { context, page, answer } = await abrirApp(semLeitor);
const policy = answer.headers()['content-security-policy'] || '';
check(policy.startsWith("default-src 'self'"), 'política de conteúdo: ' + policy);
check((await page.locator('#escanear').count()) === 0, 'sem leitor de código, sem "Escanear QR"');

// ---- a GTA read and handed to the office ----
await cartaoLido(page);
await enviarAoEscritorio(page);
await cabeNoTelefone(page, 'Ler GTA');
await page.screenshot({ path: join(shots, 'rastreabilidade-gta-390.png'), fullPage: true });

// ---- what the portal writes is shown as text ----
await lerGta(page, `${fx.portal}/gta/consulta?numero=666`);
const MARCACAO = '<img src=x onerror=alert(1)>';
check(await passaA(page, '#gta-fazenda', MARCACAO), 'marcação como texto: ' + (await textoDe(page, '#gta-fazenda')));
check((await page.locator('#cartao-gta img').count()) === 0, 'nenhum elemento vindo do portal');
await lerGta(page, ENDERECO);
check(await passaA(page, '#gta-fazenda', 'Fazenda Boa Vista'), 'a GTA de volta');

// ---- the portal in trouble: its own words ----
await t.tolerating(FAILED_LOAD, async () => {
  await lerGta(page, `${fx.portal}/gta/consulta?numero=503`);
  check(await passaA(page, '#resultado-leitura', INSTAVEL), 'portal 503: ' + (await textoDe(page, '#resultado-leitura')));
});
check((await textoDe(page, '#gta-numero')) === '12345678', 'o cartão lido continua');

// ---- offline, the worker opens the app with the last card; the GTA actions wait ----
await page.evaluate(() => navigator.serviceWorker.ready);
await t.tolerating(FAILED_LOAD, async () => {
  await context.setOffline(true);
  await page.reload({ waitUntil: 'domcontentloaded' });
  check(await eventually(async () => /guardada no aparelho/.test(await textoDe(page, '#gta-lida-em'))),
    'cartão guardado: ' + (await textoDe(page, '#gta-lida-em')));
  check((await textoDe(page, '#gta-fazenda')) === 'Fazenda Boa Vista', 'fazenda do cartão guardado');
  await page.getByRole('button', { name: 'Guardar para depois' }).click();
  check((await textoDe(page, '#resultado-gta')) === 'Disponível com conexão', 'guardar offline');
  await lerGta(page, ENDERECO);
  check((await textoDe(page, '#resultado-leitura')) === 'Disponível com conexão', 'ler offline');
  await context.setOffline(false);
});

// ---- pending records: apply, split, documents ----
const registros = () => readCsv(fx.records);
const doFerro = (ferro) => registros().filter((r) => r.FERRO === ferro);
await page.getByRole('tab', { name: 'Pendências' }).click();
const linhas = page.locator('#pendencias .pendencia');
const linha = (ferro) => linhas.filter({ hasText: `Ferro ${ferro}` });
check(await eventually(async () => (await linhas.count()) === 2), 'duas pendências: ' + (await linhas.count()));
check((await linhas.first().textContent()).includes('Curral 3 · Ferro B2'), 'por curral: o 3 antes do 7');
await cabeNoTelefone(page, 'Pendências');
await page.screenshot({ path: join(shots, 'rastreabilidade-pendencias-390.png'), fullPage: true });

await linha('A1').getByRole('button', { name: 'Aplicar GTA' }).click();
await page.getByRole('button', { name: 'Usar a GTA lida (12345678)' }).click();
check(await passaA(page, '#resultado-pendencias', 'GTA aplicada à pendência com sucesso.'),
  'aplicar: ' + (await textoDe(page, '#resultado-pendencias')));
check(doFerro('A1')[0]?.['G.T.A.'] === '12345678', 'G.T.A. no arquivo: ' + JSON.stringify(doFerro('A1')));
check(await eventually(async () => (await linhas.count()) === 1), 'uma pendência após aplicar');

await linha('B2').getByRole('button', { name: 'Separar' }).click();
await page.locator('#separar-machos').fill('2');
await page.locator('#separar-femeas').fill('0');
await page.locator('#confirmar-separar').click();
check(await passaA(page, '#resultado-pendencias', 'Pendência separada com sucesso.'),
  'separar: ' + (await textoDe(page, '#resultado-pendencias')));
const b2 = doFerro('B2').map((r) => `${r.MACHOS}/${r['FÊMEAS']}/${r.TOTAL}`).sort();
check(b2.join(' ') === '1/2/3 2/0/2', 'separada em duas linhas: ' + b2.join(' '));
check(await eventually(async () => (await linhas.count()) === 2), 'as duas partes pendentes');

await linhas.filter({ hasText: 'TOTAL 2' }).getByRole('button', { name: 'Aplicar GTA' }).click();
await page.locator('#aplicar-endereco').fill(ENDERECO);
await page.getByRole('button', { name: 'Aplicar endereço' }).click();
check(await passaA(page, '#resultado-pendencias', 'GTA aplicada à pendência com sucesso.'),
  'aplicar pelo endereço: ' + (await textoDe(page, '#resultado-pendencias')));
const comGta = doFerro('B2').map((r) => `${r.TOTAL}:${r['G.T.A.']}`).sort();
check(comGta.join(' ') === '2:12345678 3:', 'a parte de 2 com a GTA: ' + comGta.join(' '));
check(await eventually(async () => (await linhas.count()) === 1), 'resta a parte de 3');

const ESPERADOS = ['PENDENCIAS_CURRAL_BOVINO.pdf', 'PENDENCIAS_RASTREABILIDADE_BOVINO.pdf',
  'PENDENCIAS_TAVERNIL_BOVINO.pdf'];
check(await page.getByLabel(/Ferro A1 · GTA 12345678/).isChecked() &&
  await page.getByLabel(/Ferro B2 · GTA 12345678/).isChecked(), 'as resolvidas vêm marcadas');
await page.getByRole('button', { name: 'Gerar documentos' }).click();
const links = page.locator('#documentos a');
check(await eventually(async () => (await links.count()) === 3, 60000), 'três documentos: ' +
  (await textoDe(page, '#resultado-documentos')));
const nomes = (await links.allTextContents()).sort();
check(nomes.join() === ESPERADOS.join(), 'nomes dos documentos: ' + nomes.join());
const href = await links.first().getAttribute('href');
const pasta = new URLSearchParams(href.split('?')[1]).get('folder');
check(/^PENDENCIAS\/\d{4}-\d\d-\d\d$/.test(pasta), 'pasta das pendências: ' + pasta);
for (const nome of ESPERADOS) {
  const [download] = await Promise.all([page.waitForEvent('download'), links.filter({ hasText: nome }).click()]);
  const baixado = readFileSync(await download.path());
  const noDisco = readFileSync(join(fx.reports, pasta, nome));
  check(baixado.equals(noDisco) && baixado.subarray(0, 5).toString() === '%PDF-', `download igual ao arquivo: ${nome}`);
}
await page.screenshot({ path: join(shots, 'rastreabilidade-documentos-390.png'), fullPage: true });

// ---- occurrence photos ----
const fotosDe = (ferro) => {
  const dir = join(fx.ocorrencias, ferro);
  return existsSync(dir) ? readdirSync(dir).filter((n) => n.endsWith('.jpg')) : [];
};
await page.getByRole('tab', { name: 'Fotos' }).click();
await page.getByLabel('Ferro', { exact: true }).fill('745');
const inicio = Date.now();
await page.locator('#foto').setInputFiles(fx.photo);
check(await passaA(page, '#resultado-foto', 'Foto do ferro 745 enviada.', 20000),
  'foto enviada: ' + (await textoDe(page, '#resultado-foto')));
console.log(`foto de 12 MP reduzida e enviada em ${Date.now() - inicio} ms`);
check(fotosDe('745').length === 1, 'uma foto no ferro 745: ' + fotosDe('745'));
const miniatura = page.locator('#miniaturas img');
check(await eventually(async () => (await miniatura.count()) === 1 &&
  (await miniatura.evaluate((img) => img.complete && img.naturalWidth > 0))), 'miniatura carregada');
const ficou = await page.evaluate(async () => {
  const db = await new Promise((ok) => { const r = indexedDB.open('tavernil-apps', 1); r.onsuccess = () => ok(r.result); });
  return new Promise((ok) => { const r = db.transaction('saida').objectStore('saida').count(); r.onsuccess = () => ok(r.result); });
});
check(ficou === 0, 'nenhuma foto guardada no aparelho depois de enviada: ' + ficou);
await cabeNoTelefone(page, 'Fotos');
await page.screenshot({ path: join(shots, 'rastreabilidade-fotos-390.png'), fullPage: true });

await t.tolerating(FAILED_LOAD, async () => {
  await context.setOffline(true);
  await page.getByLabel('Ferro', { exact: true }).fill('746');
  await page.locator('#foto').setInputFiles(fx.photo);
  check(await passaA(page, '#fotos-pendentes', '1 foto aguardando conexão'),
    'foto na fila: ' + (await textoDe(page, '#fotos-pendentes')));
  check(fotosDe('746').length === 0, 'offline nada chega');
  await page.screenshot({ path: join(shots, 'rastreabilidade-fotos-offline-390.png'), fullPage: true });
  await context.setOffline(false);
  check(await passaA(page, '#resultado-foto', 'Foto do ferro 746 enviada.', 30000),
    'enviada ao reconectar: ' + (await textoDe(page, '#resultado-foto')));
  check(await eventually(async () => page.locator('#fotos-pendentes').isHidden()), 'fila vazia');
});
check(fotosDe('746').length === 1, 'a foto da fila chegou uma vez: ' + fotosDe('746'));

// The phone keeps at most 20 photos waiting.
await t.tolerating(FAILED_LOAD, async () => {
  await context.setOffline(true);
  await page.getByLabel('Ferro', { exact: true }).fill('747');
  for (let n = 1; n <= 20; n++) {
    await page.locator('#foto').setInputFiles(fx.small);
    const espera = n === 1 ? '1 foto aguardando conexão' : `${n} fotos aguardando conexão`;
    check(await passaA(page, '#fotos-pendentes', espera), 'fila: ' + (await textoDe(page, '#fotos-pendentes')));
  }
  await page.locator('#foto').setInputFiles(fx.small);
  check(await passaA(page, '#resultado-foto', 'Já há 20 fotos aguardando conexão: envie-as antes de tirar outras.'),
    'a 21ª foto: ' + (await textoDe(page, '#resultado-foto')));
  check((await textoDe(page, '#fotos-pendentes')) === '20 fotos aguardando conexão', 'a fila não passa de 20');
  await context.setOffline(false);
  check(await eventually(async () => page.locator('#fotos-pendentes').isHidden(), 60000), 'fila enviada');
  // The counter leaves out the photo on its way, so the last one may still be arriving.
  await eventually(() => fotosDe('747').length >= 20);
});
check(fotosDe('747').length === 20, 'vinte fotos chegaram: ' + fotosDe('747').length);

// ---- the QR code, where the browser reads barcodes ----
const leitorFalso = (endereco) => {
  window.BarcodeDetector = class {
    async detect() { return [{ rawValue: endereco, format: 'qr_code' }]; }
  };
  window.camerasAbertas = 0;
  if (!navigator.mediaDevices) return;
  navigator.mediaDevices.getUserMedia = async () => {
    window.camerasAbertas++;
    const canvas = document.createElement('canvas');
    canvas.width = 64;
    canvas.height = 64;
    canvas.getContext('2d').fillRect(0, 0, 64, 64);
    return canvas.captureStream(5);
  };
};
const comLeitor = await t.newContext();
await comLeitor.addCookies([
  { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
  { name: 'session', value: sessionCookie, url: base, httpOnly: true },
]);
await comLeitor.addInitScript(leitorFalso, ENDERECO);
const qr = await t.newPage(comLeitor);
await qr.goto(base + '/app-rastreabilidade/', { waitUntil: 'domcontentloaded' });
const escanear = qr.getByRole('button', { name: 'Escanear QR' });
check(await eventually(() => escanear.isVisible()), '"Escanear QR" com leitor de código');
check(await qr.locator('#leitor').isHidden() && (await qr.evaluate(() => window.camerasAbertas)) === 0,
  'a câmera só depois do toque');
await escanear.click();
check(await passaA(qr, '#gta-numero', '12345678'), 'QR lido preenche o cartão');
check((await qr.locator('#endereco').inputValue()) === ENDERECO, 'endereço do QR no campo');
check(await qr.locator('#leitor').isHidden(), 'câmera fechada após a leitura');
check((await qr.evaluate(() => window.camerasAbertas)) === 1, 'uma câmera aberta');
await qr.screenshot({ path: join(shots, 'rastreabilidade-qr-390.png'), fullPage: true });
await comLeitor.close();

// Over the LAN's plain http the browser gives no camera to a page: no button.
const LAN = `http://planta.test:${new URL(base).port}`;
const rede = await t.newContext();
await rede.addCookies([
  { name: 'session_token', value: sessionToken, url: LAN, httpOnly: true },
  { name: 'session', value: sessionCookie, url: LAN, httpOnly: true },
]);
await rede.addInitScript(leitorFalso, ENDERECO);
const naRede = await t.newPage(rede);
await naRede.goto(LAN + '/app-rastreabilidade/', { waitUntil: 'domcontentloaded' });
await naRede.locator('#especie option').first().waitFor({ state: 'attached' });
check(!(await naRede.evaluate(() => isSecureContext)) && (await naRede.locator('#escanear').count()) === 0,
  'http da rede local sem "Escanear QR"');
await rede.close();
check(aoPortal.length === 0, 'a página chamou o portal: ' + aoPortal.join(', '));

// ---- the first paint of a cold page on a phone's slower CPU (a figure, not a check) ----
const frio = await t.newContext();
await frio.addCookies([
  { name: 'session_token', value: sessionToken, url: base, httpOnly: true },
  { name: 'session', value: sessionCookie, url: base, httpOnly: true },
]);
const lenta = await t.newPage(frio);
const cdp = await frio.newCDPSession(lenta);
await cdp.send('Emulation.setCPUThrottlingRate', { rate: 4 });
await lenta.goto(base + '/app-rastreabilidade/', { waitUntil: 'load' });
const pintura = await eventually(() => lenta.evaluate(() => {
  const p = performance.getEntriesByName('first-contentful-paint')[0];
  return p ? Math.round(p.startTime) : 0;
}));
console.log(`primeira pintura com a CPU 4× mais lenta: ${pintura} ms`);

await t.finish();
