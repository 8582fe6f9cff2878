// The conference app, for the scale's second person: the brands still to
// weigh by city (closing a city whose trucks are all in), today's scale rows
// of the species with their totals, and today's records, each marked once a
// scale row of its base number exists.
import {
  api, lerGuardado, repetir, el, texto, numero, conectado, registrarTrabalhador, botaoInstalar,
} from './kit.js';
import {
  carregarEspecies, preencherEspecies, numeroBase, dobraEspecie, chaveCidade, celula, especieDaLinha, inteiroDe,
  linhasDeHoje, atualizarFinalizado, marcarAntigo, contagem,
} from './balanca_comum.js';

const $ = (id) => document.getElementById(id);
const ABAS = ['restantes', 'balanca', 'registros'];
const especie = () => $('especie').value;
let aba = localStorage.getItem('conferencia.aba') || 'restantes';
let fechadas = new Map();  // city key -> the name as typed, for the species shown
let respostas = {};

// ---- "Restantes": the brands still to weigh, by city ----

function botaoCidade(cidade, fechada) {
  return el('button', {
    type: 'button', class: 'botao secundario', 'data-cidade': cidade,
    onclick: () => mudarCidade(cidade, !fechada),
  }, fechada ? 'Reabrir' : 'Fechar cidade');
}

function grupoCidade({ cidade, ferros }) {
  const fechada = fechadas.has(chaveCidade(cidade));
  const soma = ferros.reduce((s, f) => s + inteiroDe(f.quantidade), 0);
  return el('article', { class: fechada ? 'cidade fechada' : 'cidade', 'data-cidade': cidade },
    el('header', { class: 'cabeca-cidade' },
      el('h3', {}, cidade),
      el('span', { class: 'soma-cidade' }, `${numero(soma)} cab.`),
      fechada ? el('span', { class: 'etiqueta' }, 'Fechada') : null),
    el('ul', { class: 'ferros-cidade' }, ferros.map((f) => el('li', { class: 'ferro-restante' },
      el('span', { class: 'ferro' }, f.ferro), el('span', { class: 'quantidade' }, f.quantidade)))),
    botaoCidade(cidade, fechada));
}

function mostrarRestantes() {
  const grupos = Array.isArray(respostas.restantes) ? respostas.restantes : [];
  $('cidades').replaceChildren(...grupos.map(grupoCidade));
  $('sem-restantes').hidden = grupos.length > 0;
  const soma = grupos.reduce((s, g) => s + g.ferros.reduce((t, f) => t + inteiroDe(f.quantidade), 0), 0);
  const ferros = grupos.reduce((s, g) => s + g.ferros.length, 0);
  texto($('total-restantes'), grupos.length ? `${contagem(ferros, 'ferro', 'ferros')} · ${contagem(soma, 'cabeça restante', 'cabeças restantes')}` : '');
  // Hidden groups can still be reopened from the list of closed cities.
  const ocultas = $('ocultar-fechadas').checked ? [...fechadas.values()] : [];
  $('lista-fechadas').replaceChildren(...ocultas.map((c) => el('li', { class: 'cidade-fechada' },
    el('span', {}, c), botaoCidade(c, true))));
  $('fechadas-ocultas').hidden = ocultas.length === 0;
}

async function atualizarRestantes() {
  const e = encodeURIComponent(especie());
  const oculta = $('ocultar-fechadas').checked ? '&exclude_closed=1' : '';
  const [r, f] = await Promise.all([
    lerGuardado(`restantes|${especie()}|${oculta}`, `/api/ferros-restantes?species=${e}${oculta}`),
    lerGuardado('fechadas|' + especie(), `/api/tv/carros_fechados?species=${e}`),
  ]);
  if (f.ok && f.data && Array.isArray(f.data.cidades)) fechadas = new Map(f.data.cidades.map((c) => [chaveCidade(c), c]));
  if (r.ok && Array.isArray(r.data)) respostas.restantes = r.data;
  mostrarRestantes();
  return [r, f];
}

// Closing asks nothing: the button turns into "Reabrir" at once, and back if
// the server refuses.
async function mudarCidade(cidade, fechar) {
  const onde = $('resultado-cidade');
  if (!conectado()) {
    texto(onde, 'Disponível com conexão');
    onde.classList.add('erro');
    return;
  }
  const chave = chaveCidade(cidade);
  const antes = new Map(fechadas);
  if (fechar) fechadas.set(chave, cidade);
  else fechadas.delete(chave);
  mostrarRestantes();
  const r = await api('/api/tv/carros_fechados', { method: 'POST',
    body: { action: fechar ? 'add' : 'remove', cidade, species: especie() } });
  if (!r.ok) {
    fechadas = antes;
    mostrarRestantes();
    texto(onde, r.message);
    onde.classList.add('erro');
    return;
  }
  texto(onde, fechar ? `${cidade}: cidade fechada` : `${cidade}: cidade reaberta`);
  onde.classList.remove('erro');
  await atualizarRestantes();
}

// ---- "Balança": today's scale rows of the species ----

function mostrarBalanca(linhas) {
  const corpo = linhas.slice().reverse().map((row) => el('tr', {},
    el('td', {}, celula(row, 'HORA').slice(0, 5)),
    el('td', {}, celula(row, 'FERRO')),
    el('td', { class: 'num' }, celula(row, 'MACHOS') || '0'),
    el('td', { class: 'num' }, celula(row, 'FÊMEAS', 'FEMEAS') || '0'),
    el('td', { class: 'num' }, celula(row, 'TOTAL') || '0')));
  $('linhas-balanca').replaceChildren(...corpo);
  $('sem-balanca').hidden = linhas.length > 0;
  const soma = (col) => linhas.reduce((s, row) => s + inteiroDe(celula(row, ...col)), 0);
  texto($('totais-balanca'), `${contagem(linhas.length, 'lançamento', 'lançamentos')} · ${contagem(soma(['TOTAL']), 'animal', 'animais')} · ` +
    `${numero(soma(['MACHOS']))} M / ${numero(soma(['FÊMEAS', 'FEMEAS']))} F`);
}

// ---- "Registros": today's records, marked when weighed ----

function mostrarRegistros(registros, pesados) {
  const itens = registros.map((row) => {
    const ferro = celula(row, 'FERRO');
    const pesado = pesados.has(numeroBase(ferro));
    const cidade = celula(row, 'PROCEDÊNCIA', 'PROCEDENCIA', 'CIDADE');
    return el('li', { class: pesado ? 'lancamento registro pesado' : 'lancamento registro' },
      el('div', { class: 'linha-principal' },
        el('strong', {}, `Ferro ${ferro || '—'}`),
        el('span', { class: 'total-linha' }, `TOTAL ${celula(row, 'TOTAL') || '0'}`)),
      el('div', { class: 'linha-detalhe' },
        [celula(row, 'CURRAL') && `Curral ${celula(row, 'CURRAL')}`, cidade].filter(Boolean).join(' · ')),
      pesado ? el('span', { class: 'etiqueta pesado' }, 'Pesado') : null);
  });
  $('registros').replaceChildren(...itens);
  $('sem-registros').hidden = registros.length > 0;
  const animais = registros.reduce((s, row) => s + inteiroDe(celula(row, 'TOTAL')), 0);
  const feitos = registros.filter((row) => pesados.has(numeroBase(celula(row, 'FERRO')))).length;
  texto($('totais-registros'), `${contagem(registros.length, 'registro', 'registros')} · ` +
    `${contagem(animais, 'animal', 'animais')} · ${contagem(feitos, 'pesado', 'pesados')}`);
}

async function atualizarBalancaERegistros() {
  const balanca = await linhasDeHoje(especie());
  const linhas = balanca.linhas || [];
  if (balanca.linhas) mostrarBalanca(linhas);
  if (aba !== 'registros') return [balanca];
  // The desktop's server reads its record files (and honours "today") only when asked for them.
  const r = await lerGuardado('registros', '/api/data?today=true&desktop=true');
  if (!r.ok || !Array.isArray(r.data)) return [balanca, r];
  const alvo = dobraEspecie(especie());
  const registros = r.data.filter((row) => dobraEspecie(especieDaLinha(row)) === alvo &&
    !/BALANCA/i.test(celula(row, '_SOURCE_FILE')));
  mostrarRegistros(registros, new Set(linhas.map((row) => numeroBase(celula(row, 'FERRO')))));
  return [balanca, r];
}

// ---- wiring ----

async function atualizar() {
  const feitas = aba === 'restantes' ? await atualizarRestantes() : await atualizarBalancaERegistros();
  return marcarAntigo($('dados-de'), feitas);
}

async function atualizarTudo() {
  const [emDia] = await Promise.all([atualizar(), atualizarFinalizado($('finalizado'), especie())]);
  return emDia;
}

function mostrarAba(nova) {
  aba = ABAS.includes(nova) ? nova : 'restantes';
  localStorage.setItem('conferencia.aba', aba);
  for (const a of ABAS) {
    $('aba-' + a).setAttribute('aria-selected', String(a === aba));
    $('painel-' + a).hidden = a !== aba;
  }
}

async function iniciar() {
  botaoInstalar($('instalar'));
  registrarTrabalhador('/sw_balanca_conferencia.js', '/balanca/conferencia/');
  preencherEspecies($('especie'), await carregarEspecies(), 'conferencia.especie');
  $('ocultar-fechadas').checked = localStorage.getItem('conferencia.ocultar') === '1';
  mostrarAba(aba);
  const agora = repetir(atualizarTudo, 10000);
  for (const a of ABAS) $('aba-' + a).addEventListener('click', () => { mostrarAba(a); agora(); });
  $('especie').addEventListener('change', () => {
    // Nothing of the other species stays on screen while the new one loads.
    respostas = {};
    for (const id of ['cidades', 'linhas-balanca', 'registros']) $(id).replaceChildren();
    texto($('resultado-cidade'), '');
    agora();
  });
  $('ocultar-fechadas').addEventListener('change', () => {
    localStorage.setItem('conferencia.ocultar', $('ocultar-fechadas').checked ? '1' : '0');
    agora();
  });
  addEventListener('online', agora);
}

iniciar();
