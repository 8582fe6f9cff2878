// The history of the species' records: the backups the desktop took, newest
// first (more on demand); a backup's records; the search over every backup;
// and a backup's records without a GTA, resolved after the fact (a GTA applied
// from its address or from the card of a GTA read here, a record split, their
// documents), with the backup's
// traceability report. The reads answer [] on any failure, so an empty list
// may also mean the history could not be read (the server logs why).
import { numero } from './kit.js';

const LOTE = 10;          // backups asked at a time
const ALTURA = 44;        // one record's row, in px
const FOLGA = 8;
const SEM_GTA = new Set(['', '0', '-', 'SEM GTA']);
const GERAR_TIMEOUT_MS = 300000;
const ESPERA_MS = 1000;
const PENDENCIAS_POR_VEZ = 50;
const LER_GTA_TIMEOUT_MS = 120000;
const CAMPOS_CARTAO = [['Fazenda', 'fazenda'], ['Proprietário (origem)', 'prop_origem'], ['Município', 'municipio'],
  ['Proprietário (destino)', 'prop_destino'], ['Espécie', 'especie']];

function campo(row, ...nomes) {
  for (const n of nomes) if (row && n in row && row[n] !== null && row[n] !== undefined) return String(row[n]);
  return '';
}
function preparar(row, indice) {
  const gta = campo(row, 'G.T.A.', 'G_T_A', 'GTA').trim();
  return {
    indice, id: row && typeof row._RECORD_ID === 'string' ? row._RECORD_ID : '',
    data: campo(row, 'DATA'), curral: campo(row, 'CURRAL'), ferro: campo(row, 'FERRO'), gta,
    cidade: campo(row, 'MUNICÍPIO (ORIGEM)', 'MUNICIPIO_ORIGEM'), fazenda: campo(row, 'NOME DA FAZENDA', 'NOME_DA_FAZENDA'),
    machos: campo(row, 'MACHOS'), femeas: campo(row, 'FÊMEAS', 'FEMEAS'), total: campo(row, 'TOTAL'),
    comGta: !SEM_GTA.has(gta.toUpperCase()),
  };
}

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const especieInfo = el('p', { class: 'nota', id: 'historico-especie' });
  const busca = el('input', { id: 'historico-busca', autocomplete: 'off', enterkeyhint: 'search' });
  const buscar = el('button', { type: 'button', class: 'botao secundario' }, 'Buscar');
  const limparBusca = el('button', { type: 'button', class: 'botao secundario' }, 'Todos os backups');
  const backups = el('ul', { class: 'pastas', id: 'historico-backups', 'aria-label': 'Backups' });
  const mais = el('button', { type: 'button', class: 'botao secundario', id: 'historico-mais' }, 'Mais backups');
  const infoBackups = el('p', { class: 'nota', id: 'historico-info', role: 'status', 'aria-live': 'polite' });
  const titulo = el('h2', { id: 'historico-titulo' }, 'Registros do backup');
  const infoRegistros = el('p', { class: 'nota', id: 'historico-registros-info', role: 'status' });
  const lista = el('div', { class: 'lista-virtual', id: 'historico-registros', role: 'list', tabindex: '0',
    'aria-label': 'Registros do backup' });
  const espaco = el('div', { class: 'espaco-virtual' });
  lista.append(espaco);
  const rastreio = el('button', { type: 'button', class: 'botao secundario', disabled: true },
    'PDF de rastreabilidade do backup');
  const pendentes = el('ul', { class: 'ordem', id: 'historico-pendentes' });
  const gerarDocs = el('button', { type: 'button', class: 'botao', disabled: true }, 'Gerar documentos');
  const msg = el('p', { class: 'resultado', id: 'historico-mensagem', role: 'status', 'aria-live': 'polite' });
  const enderecoGta = el('input', { type: 'url', id: 'historico-gta-endereco', autocomplete: 'off',
    placeholder: 'Endereço da GTA' });
  const lerGta = el('button', { type: 'button', class: 'botao secundario' }, 'Ler GTA');
  const msgGta = el('p', { class: 'resultado', id: 'historico-gta-mensagem', role: 'status', 'aria-live': 'polite' });
  const dadosGta = el('dl', { class: 'dados-gta', id: 'historico-cartao-gta', hidden: true });
  const saidas = el('ul', { class: 'documentos', id: 'historico-arquivos' });
  secao.replaceChildren(el('div', { class: 'historico' },
    el('div', { class: 'cartao' }, el('h2', {}, 'Backups'), especieInfo,
      el('label', { for: 'historico-busca' }, 'Buscar ferro ou GTA'), busca,
      el('ul', { class: 'nota modos-busca' },
        el('li', {}, '"G…": com GTA (G123 acha a GTA 123)'), el('li', {}, '"S…": sem GTA (S640 acha o ferro 640 sem GTA)'),
        el('li', {}, '"F…": ferro exato (F007 acha o ferro 7)'), el('li', {}, '"ferro/GTA": os dois juntos')),
      el('div', { class: 'acoes' }, buscar, limparBusca), infoBackups, backups, mais),
    el('div', { class: 'cartao' }, titulo, infoRegistros,
      el('div', { class: 'tabela-cabecalho linha-registro', 'aria-hidden': 'true' },
        el('span', { class: 'col-data' }, 'Data'), el('span', {}, 'Curral'), el('span', {}, 'Ferro'),
        el('span', { class: 'col-gta' }, 'GTA'), el('span', {}, 'Cidade'), el('span', { class: 'col-fazenda' }, 'Fazenda'),
        el('span', { class: 'num' }, 'M'), el('span', { class: 'num' }, 'F'), el('span', { class: 'num' }, 'Total')),
      lista,
      el('h3', {}, 'Pendências sem GTA'),
      el('div', { class: 'ler-gta' }, el('label', { for: 'historico-gta-endereco' }, 'Ler uma GTA para as pendências'),
        el('div', { class: 'linha-pendencia' }, enderecoGta, lerGta), msgGta, dadosGta),
      pendentes,
      el('div', { class: 'acoes' }, gerarDocs, rastreio), msg, saidas)));

  let limite = LOTE;
  let buscando = '';
  let atual = null;  // { ts, date }
  let registros = [];
  let pedido = 0;
  // Records whose GTA was applied here stay in the list, for their documents.
  const resolvidas = new Set();
  // The GTA read here (the reader's payload without the page's raw text),
  // which any pending record may take.
  let cartao = null;

  // ---- a GTA read from its address, for the pending records ----
  function mostrarCartao() {
    dadosGta.hidden = !cartao;
    const linhas = [];
    if (cartao) {
      linhas.push(el('dt', {}, 'GTA'), el('dd', { id: 'historico-gta-numero' }, String(cartao.gta)));
      for (const [rotulo, chave] of CAMPOS_CARTAO) {
        linhas.push(el('dt', {}, rotulo), el('dd', {}, cartao[chave] ? String(cartao[chave]) : '—'));
      }
    }
    dadosGta.replaceChildren(...linhas);
    for (const b of pendentes.querySelectorAll('button.usar-gta')) ajustarUsar(b);
  }
  function ajustarUsar(b) {
    b.hidden = !cartao;
    if (cartao) texto(b, `Usar a GTA lida (${cartao.gta})`);
  }
  async function lerCartao() {
    const url = enderecoGta.value.trim();
    if (!url) return ctx.resultado(msgGta, 'Informe o endereço da GTA.', true);
    if (ctx.precisaConexao(msgGta)) return;
    lerGta.disabled = true;
    ctx.resultado(msgGta, 'Lendo a GTA…');
    const r = await ctx.api('/api/gta/parse', { method: 'POST', body: { url }, timeout: LER_GTA_TIMEOUT_MS });
    lerGta.disabled = false;
    const p = r.ok && r.data && r.data.payload;
    if (!p || typeof p !== 'object' || !String(p.gta ?? '').trim()) {
      return ctx.resultado(msgGta, (!r.ok && r.message) || 'Não foi possível ler a GTA.', true);
    }
    const { texto_bruto: _, ...resto } = p;
    cartao = resto;
    ctx.resultado(msgGta, `GTA ${cartao.gta} lida.`);
    mostrarCartao();
  }
  lerGta.addEventListener('click', lerCartao);
  enderecoGta.addEventListener('keydown', (e) => { if (e.key === 'Enter') lerCartao(); });

  // ---- backups ----
  function mostrarBackups(lista, fim) {
    backups.replaceChildren(...lista.map((b) => {
      const botao = el('button', { type: 'button', class: 'pasta', value: b.ts,
        'aria-pressed': String(!!atual && atual.ts === b.ts) }, b.date || b.ts);
      botao.addEventListener('click', () => abrirBackup(b));
      return el('li', {}, botao);
    }));
    mais.hidden = fim;
    texto(infoBackups, lista.length ? `${numero(lista.length)} backup(s)` : 'Nenhum backup encontrado.');
  }
  const limpos = (d) => (Array.isArray(d) ? d : []).filter((b) => b && typeof b === 'object' && typeof b.ts === 'string')
    .map((b) => ({ ts: b.ts, date: String(b.date ?? '') }));

  async function carregarBackups() {
    const meu = ++pedido;
    texto(infoBackups, 'Carregando backups…');
    const q = `species=${encodeURIComponent(ctx.especie())}`;
    const r = buscando
      ? await ctx.api(`/api/history/search?${q}&query=${encodeURIComponent(buscando)}`)
      : await ctx.api(`/api/history/dates?${q}&limit=${limite}`);
    if (meu !== pedido) return;
    if (!r.ok) {
      mostrarBackups([], true);
      return ctx.resultado(infoBackups, r.message, true);
    }
    infoBackups.classList.remove('erro');
    const lista = limpos(r.data);
    mostrarBackups(lista, !!buscando || lista.length < limite);
  }
  mais.addEventListener('click', () => { limite += LOTE; carregarBackups(); });
  buscar.addEventListener('click', () => { buscando = busca.value.trim(); carregarBackups(); });
  busca.addEventListener('keydown', (e) => { if (e.key === 'Enter') buscar.click(); });
  limparBusca.addEventListener('click', () => { busca.value = ''; buscando = ''; carregarBackups(); });

  // ---- a backup's records: only the rows in view are drawn ----
  let inicio = -1, fim = -1;
  function desenhar(forcar = false) {
    const primeiro = Math.max(0, Math.floor(lista.scrollTop / ALTURA) - FOLGA);
    const ultimo = Math.min(registros.length, Math.ceil((lista.scrollTop + lista.clientHeight) / ALTURA) + FOLGA);
    if (!forcar && primeiro === inicio && ultimo === fim) return;
    inicio = primeiro;
    fim = ultimo;
    const linhas = [];
    for (let i = primeiro; i < ultimo; i++) {
      const r = registros[i];
      const n = el('div', { class: 'linha-registro registro' + (r.comGta ? '' : ' sem-gta'), role: 'listitem' },
        el('span', { class: 'col-data' }, r.data), el('span', {}, r.curral), el('strong', {}, r.ferro),
        el('span', { class: 'col-gta' }, r.gta || 'Sem GTA'), el('span', {}, r.cidade),
        el('span', { class: 'col-fazenda' }, r.fazenda), el('span', { class: 'num' }, r.machos),
        el('span', { class: 'num' }, r.femeas), el('strong', { class: 'num' }, r.total));
      n.style.top = `${i * ALTURA}px`;
      linhas.push(n);
    }
    espaco.replaceChildren(...linhas);
  }
  let quadro = 0;
  lista.addEventListener('scroll', () => {
    if (!quadro) quadro = requestAnimationFrame(() => { quadro = 0; desenhar(); });
  }, { passive: true });

  // The server names each record; an older answer without the name gets the same form.
  const idDe = (r) => r.id || `HIST|${ctx.especie()}|${atual.ts}|${r.indice}`;

  function pendencia(r) {
    const marca = el('input', { type: 'checkbox', value: idDe(r), 'aria-label': `Ferro ${r.ferro}` });
    marca.addEventListener('change', () => {
      gerarDocs.disabled = !pendentes.querySelector('input[type="checkbox"]:checked');
    });
    const url = el('input', { type: 'url', autocomplete: 'off', placeholder: 'Endereço da GTA', 'aria-label': 'Endereço da GTA' });
    const aplicar = el('button', { type: 'button', class: 'botao secundario' }, 'Aplicar GTA');
    const machos = el('input', { inputmode: 'numeric', autocomplete: 'off', 'aria-label': 'Machos a separar', size: '4' });
    const femeas = el('input', { inputmode: 'numeric', autocomplete: 'off', 'aria-label': 'Fêmeas a separar', size: '4' });
    const separar = el('button', { type: 'button', class: 'botao secundario' }, 'Separar');
    aplicar.addEventListener('click', () => {
      if (!url.value.trim()) return ctx.resultado(msg, 'Informe o endereço da GTA.', true);
      acao('/api/history/pending/apply-gta', { record_id: idDe(r), url: url.value.trim() }, () => resolvidas.add(idDe(r)));
    });
    const usar = el('button', { type: 'button', class: 'botao secundario usar-gta' });
    ajustarUsar(usar);
    usar.addEventListener('click', () => {
      if (!cartao) return;
      acao('/api/history/pending/apply-gta', { record_id: idDe(r), payload: cartao }, () => resolvidas.add(idDe(r)));
    });
    separar.addEventListener('click', () => acao('/api/history/pending/split-record',
      { record_id: idDe(r), machos: machos.value.trim() || '0', femeas: femeas.value.trim() || '0' }));
    return el('li', { class: 'item-ordem pendencia' },
      el('label', { class: 'linha-pendencia' }, marca,
        el('span', { class: 'escolha' },
          `Ferro ${r.ferro} · Curral ${r.curral} · ${r.machos} M, ${r.femeas} F · ${r.fazenda}` +
          (r.comGta ? ` · GTA ${r.gta}` : ''))),
      el('div', { class: 'linha-pendencia' }, url, aplicar, usar),
      el('div', { class: 'linha-pendencia' }, el('span', { class: 'nota' }, 'Separar'),
        el('label', {}, 'M ', machos), el('label', {}, 'F ', femeas), separar));
  }

  async function lerBackup() {
    const q = `species=${encodeURIComponent(ctx.especie())}&ts=${encodeURIComponent(atual.ts)}`;
    const r = await ctx.api(`/api/history/data?${q}`);
    const dados = r.ok && Array.isArray(r.data) ? r.data : [];
    registros = dados.map((row, i) => preparar(row, i));
    espaco.style.height = `${registros.length * ALTURA}px`;
    lista.scrollTop = 0;
    desenhar(true);
    texto(infoRegistros, r.ok ? `${numero(registros.length)} registros` : r.message);
    semGta = registros.filter((x) => !x.comGta || resolvidas.has(idDe(x)));
    // Drawn again after an action, the list keeps the pages shown and the
    // records ticked for the documents.
    const marcadas = new Set([...pendentes.querySelectorAll('input[type="checkbox"]:checked')].map((c) => c.value));
    const antes = mostradas;
    mostradas = 0;
    pendentes.replaceChildren();
    do mostrarPendencias(); while (mostradas < Math.min(antes, semGta.length));
    for (const c of pendentes.querySelectorAll('input[type="checkbox"]')) c.checked = marcadas.has(c.value);
    gerarDocs.disabled = !pendentes.querySelector('input[type="checkbox"]:checked');
  }

  // A large backup can hold thousands of pending records: they are drawn a
  // page at a time, so that the backup opens at once.
  let semGta = [];
  let mostradas = 0;
  const maisPendencias = el('button', { type: 'button', class: 'botao secundario', hidden: true }, 'Mais pendências');
  maisPendencias.addEventListener('click', () => mostrarPendencias());
  pendentes.after(maisPendencias);
  function mostrarPendencias() {
    const ate = Math.min(semGta.length, mostradas + PENDENCIAS_POR_VEZ);
    pendentes.append(...semGta.slice(mostradas, ate).map(pendencia));
    mostradas = ate;
    if (!semGta.length) pendentes.append(el('li', { class: 'nota' }, 'Nenhuma pendência neste backup.'));
    maisPendencias.hidden = mostradas >= semGta.length;
    texto(maisPendencias, `Mais pendências (${numero(semGta.length - mostradas)})`);
  }

  async function abrirBackup(b) {
    atual = b;
    resolvidas.clear();
    for (const x of backups.querySelectorAll('button')) x.setAttribute('aria-pressed', String(x.value === b.ts));
    texto(titulo, `Registros do backup ${b.date || b.ts}`);
    rastreio.disabled = false;
    ctx.resultado(msg, '');
    saidas.replaceChildren();
    pendentes.replaceChildren();
    mostradas = 0;
    await lerBackup();
  }

  async function acao(rota, corpo, feito = () => undefined) {
    if (ctx.precisaConexao(msg)) return;
    // The answer of an earlier action is not this one's.
    ctx.resultado(msg, '');
    const r = await ctx.api(rota, { method: 'POST', body: corpo, timeout: GERAR_TIMEOUT_MS });
    if (!r.ok) return ctx.resultado(msg, r.message, true);
    feito();
    await lerBackup();
    ctx.resultado(msg, r.data.message || 'Feito.');
  }

  function mostrarArquivos(d) {
    const pasta = String(d.folder || '');
    const nomes = (Array.isArray(d.files) ? d.files : []).map((f) => (f && typeof f === 'object' ? f.filename || f.name : f))
      .filter((n) => typeof n === 'string' && n).map((n) => n.split('/').pop());
    saidas.replaceChildren(...nomes.map((n) => el('li', {}, ctx.linkDocumento(pasta, n))));
  }

  // The documents may be drawn by a job: its status is asked until it ends.
  async function esperarTrabalho(job) {
    const limiteT = Date.now() + GERAR_TIMEOUT_MS;
    while (Date.now() < limiteT) {
      await new Promise((ok) => setTimeout(ok, ESPERA_MS));
      const r = await ctx.api(`/api/history/pending/generate-docs/status?job_id=${encodeURIComponent(job)}`);
      if (!r.ok) return r;
      if (r.data.status !== 'running') return r;
    }
    return { ok: false, message: 'A geração demorou demais.' };
  }

  gerarDocs.addEventListener('click', async () => {
    if (ctx.precisaConexao(msg)) return;
    const ids = [...pendentes.querySelectorAll('input[type="checkbox"]:checked')].map((c) => c.value);
    if (!ids.length) return;
    gerarDocs.disabled = true;
    saidas.replaceChildren();
    ctx.resultado(msg, 'Gerando documentos…');
    let r = await ctx.api('/api/history/pending/generate-docs', { method: 'POST', body: { record_ids: ids },
      timeout: GERAR_TIMEOUT_MS });
    if (r.ok && r.data.job_id && r.data.status !== 'done') r = await esperarTrabalho(String(r.data.job_id));
    gerarDocs.disabled = false;
    if (!r.ok) return ctx.resultado(msg, r.message, true);
    mostrarArquivos(r.data);
    ctx.resultado(msg, r.data.message || 'Documentos gerados.');
  });

  rastreio.addEventListener('click', async () => {
    if (!atual || ctx.precisaConexao(msg)) return;
    rastreio.disabled = true;
    saidas.replaceChildren();
    ctx.resultado(msg, 'Gerando a rastreabilidade…');
    const r = await ctx.api('/api/history/generate-rastreabilidade', { method: 'POST',
      body: { species: ctx.especie(), ts: atual.ts }, timeout: GERAR_TIMEOUT_MS });
    rastreio.disabled = false;
    if (!r.ok) return ctx.resultado(msg, r.message, true);
    mostrarArquivos(r.data);
    ctx.resultado(msg, r.data.message || 'PDF gerado.');
  });

  function especieMudou() {
    texto(especieInfo, `Espécie: ${ctx.especie()}`);
    atual = null;
    registros = [];
    espaco.style.height = '0px';
    espaco.replaceChildren();
    pendentes.replaceChildren();
    rastreio.disabled = gerarDocs.disabled = true;
    limite = LOTE;
    carregarBackups();
  }
  especieMudou();
  return { especieMudou, mostrar: () => desenhar(true) };
}
