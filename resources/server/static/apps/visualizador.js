// The scale viewer: the day's goal, what the scale weighed and what remains,
// the last five scale rows and the "finished brand" banner. With "?tv=1" it is
// the slaughter floor's TV screen instead: dark, large, no controls, the
// monitored brands with the closed cities and the totals, paging through a
// table taller than the screen.
import { lerGuardado, repetir, el, texto, numero, registrarTrabalhador, botaoInstalar, horaCurta } from './kit.js';
import {
  carregarEspecies, preencherEspecies, celula, linhasDeHoje, atualizarFinalizado, marcarAntigo,
} from './balanca_comum.js';

const $ = (id) => document.getElementById(id);
const parametros = new URLSearchParams(location.search);
const MODO_TV = parametros.get('tv') === '1';
const ATUALIZA_MS = 10000;
const FINALIZADO_MS = 4000;  // the banner shows within 5 s of the scale's signal
const PAGINA_MS = 15000;
const especie = () => $('especie').value;

// ---- the phone's view ----

function linhaUltima(row) {
  return el('li', { class: 'lancamento' },
    el('div', { class: 'linha-principal' },
      el('strong', {}, `Ferro ${celula(row, 'FERRO') || '—'}`),
      el('span', { class: 'total-linha' }, `TOTAL ${celula(row, 'TOTAL') || '0'}`)),
    el('div', { class: 'linha-detalhe' },
      `${celula(row, 'HORA').slice(0, 5)} · ${celula(row, 'MACHOS') || '0'} M / ${celula(row, 'FÊMEAS', 'FEMEAS') || '0'} F`));
}

async function atualizarVisor() {
  const e = encodeURIComponent(especie());
  const [resumo, balanca] = await Promise.all([
    lerGuardado('resumo|' + especie(), `/api/balanca/summary?species=${e}`),
    linhasDeHoje(especie()),
  ]);
  if (resumo.ok && resumo.data) {
    texto($('meta'), numero(resumo.data.meta));
    texto($('na-balanca'), numero(resumo.data.realizado));
    texto($('restante'), numero(resumo.data.restante));
  }
  if (balanca.linhas) {
    const ultimas = balanca.linhas.slice(-5).reverse();
    $('ultimos').replaceChildren(...ultimas.map(linhaUltima));
    $('sem-ultimos').hidden = ultimas.length > 0;
  }
  return marcarAntigo($('dados-de'), [resumo, balanca]);
}

// ---- the TV ----

// The mark's colour word tints its row; words not listed leave it plain.
const CORES = {
  VERMELHO: 'vermelho', VERMELHA: 'vermelho', AZUL: 'azul', VERDE: 'verde', AMARELO: 'amarelo', AMARELA: 'amarelo',
  LARANJA: 'laranja', ROSA: 'rosa', ROXO: 'roxo', ROXA: 'roxo', BRANCO: 'branco', BRANCA: 'branco', PRETO: 'preto',
  PRETA: 'preto', CINZA: 'cinza', MARROM: 'marrom',
};
function classeDaMarca(marca) {
  const palavra = String(marca ?? '').trim().split(/\s+/)[0].normalize('NFD').replace(/[\u0300-\u036f]/g, '')
    .toUpperCase();
  return CORES[palavra] ? 'marca-' + CORES[palavra] : '';
}

const CABECALHO = ['CURRAL', 'FERRO', 'MACHOS', 'FÊMEAS', 'TOTAL'];
let pagina = 0;
let paginas = 1;

function mostrarTabela(dados) {
  const cabecalho = Array.isArray(dados.tabela_headers) && dados.tabela_headers.length ? dados.tabela_headers
    : CABECALHO;
  const colunas = cabecalho.length;
  if ($('tv-cabecalho').childElementCount !== colunas || $('tv-cabecalho').textContent !== cabecalho.join('')) {
    $('tv-cabecalho').replaceChildren(...cabecalho.map((h) => el('th', { scope: 'col' }, h)));
  }
  const linhas = Array.isArray(dados.tabela_rows) ? dados.tabela_rows : [];
  $('tv-linhas').replaceChildren(...linhas.map((row) => el('tr', { class: classeDaMarca(row[colunas]) || null },
    row.slice(0, colunas).map((cell, i) => el('td', { class: i >= 2 ? 'num' : null }, cell)))));
  const mensagem = !linhas.length && dados.message ? dados.message : '';
  texto($('tv-mensagem'), mensagem);
  $('tv-mensagem').hidden = !mensagem;
  const r = dados.resumo || {};
  texto($('tv-total'), numero(r.total_animais));
  texto($('tv-machos'), numero(r.total_machos));
  texto($('tv-femeas'), numero(r.total_femeas));
  paginar();
}

// The rows that fit between the table's head and the footer make a page;
// a table that fits shows whole.
function paginar() {
  const linhas = [...$('tv-linhas').rows];
  for (const tr of linhas) tr.hidden = false;
  const tabela = $('tv-tabela');
  const fundo = document.querySelector('.tv-rodape').getBoundingClientRect().top;
  const primeira = linhas[0];
  if (!primeira || tabela.getBoundingClientRect().bottom <= fundo) {
    paginas = 1;
    pagina = 0;
    texto($('tv-pagina'), '');
    return;
  }
  // Measured with every row shown: the rows whose bottom clears the footer make a page.
  const porPagina = Math.max(1, linhas.filter((tr) => tr.getBoundingClientRect().bottom <= fundo).length);
  paginas = Math.ceil(linhas.length / porPagina);
  pagina = Math.min(pagina, paginas - 1);
  linhas.forEach((tr, i) => { tr.hidden = Math.floor(i / porPagina) !== pagina; });
  texto($('tv-pagina'), `Página ${pagina + 1} de ${paginas}`);
}

function virarPagina() {
  if (paginas <= 1) return;
  pagina = (pagina + 1) % paginas;
  paginar();
}

function mostrarFechadas(dados) {
  const cidades = dados && Array.isArray(dados.cidades) ? dados.cidades : [];
  texto($('tv-fechadas'), cidades.length ? 'Cidades fechadas: ' + cidades.join(' · ') : '');
  $('tv-fechadas').hidden = cidades.length === 0;
}

async function atualizarTv() {
  const e = encodeURIComponent(especie());
  const [ferros, fechadas] = await Promise.all([
    lerGuardado('monitorados|' + especie(), `/api/tv/ferros_monitorados?species=${e}`),
    lerGuardado('fechadas|' + especie(), `/api/tv/carros_fechados?species=${e}`),
  ]);
  if (fechadas.ok) mostrarFechadas(fechadas.data);
  if (ferros.ok && ferros.data) mostrarTabela(ferros.data);
  texto($('tv-hora'), horaCurta(new Date()));
  return marcarAntigo($('tv-dados-de'), [ferros, fechadas]);
}

// The TV's screen stays on; the browser drops the lock when the page hides.
let trava = null;
async function manterTelaLigada() {
  if (!('wakeLock' in navigator) || document.visibilityState !== 'visible' || trava) return;
  try {
    trava = await navigator.wakeLock.request('screen');
    trava.addEventListener('release', () => { trava = null; });
  } catch (e) {
    trava = null;  // refused (power saving, no permission): the screen follows its own settings
  }
}

function iniciarTv() {
  document.body.classList.add('modo-tv');
  $('barra').hidden = true;
  $('visor').hidden = true;
  $('tv').hidden = false;
  texto($('tv-titulo'), `Ferros monitorados • ${especie()}`);
  document.title = `TV • ${especie()}`;
  repetir(atualizarTv, ATUALIZA_MS);
  setInterval(virarPagina, PAGINA_MS);
  addEventListener('resize', paginar);
  manterTelaLigada();
  document.addEventListener('visibilitychange', manterTelaLigada);
  // A remote's or mouse's first press asks for the whole screen (browsers allow it only then).
  addEventListener('click', () => {
    if (!document.fullscreenElement && document.documentElement.requestFullscreen) {
      document.documentElement.requestFullscreen().catch(() => undefined);
    }
  }, { once: true });
}

async function iniciar() {
  preencherEspecies($('especie'), await carregarEspecies(), 'visualizador.especie');
  const pedida = parametros.get('species');
  if (pedida && [...$('especie').options].some((o) => o.value === pedida)) $('especie').value = pedida;
  // On the TV the banner moves the table: the page is measured again under it.
  repetir(async () => {
    await atualizarFinalizado($('finalizado'), especie());
    if (MODO_TV) paginar();
  }, FINALIZADO_MS);
  if (MODO_TV) return iniciarTv();
  botaoInstalar($('instalar'));
  registrarTrabalhador('/sw_visualizador.js', '/balanca/visualizador/');
  const agora = repetir(atualizarVisor, ATUALIZA_MS);
  $('especie').addEventListener('change', () => {
    $('abrir-tv').href = `?tv=1&species=${encodeURIComponent(especie())}`;
    agora();
  });
  $('abrir-tv').href = `?tv=1&species=${encodeURIComponent(especie())}`;
}

iniciar();
