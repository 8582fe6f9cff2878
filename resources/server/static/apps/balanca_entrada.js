// The scale entry app: one lot that passes the scale becomes one scale row.
// Species, brand (with the day's base numbers as suggestions), counts, send;
// the day's figures, the open lot of the brand and today's rows beside it.
import {
  api, lerGuardado, criarSaida, aguardando, vigiar, el, texto, numero, inteiro, dataHoje, horaAgora,
  conectado, aoMudarConexao, registrarTrabalhador, botaoInstalar,
} from './kit.js';

const $ = (id) => document.getElementById(id);
const SEM_CONEXAO = 'Disponível com conexão';
const campos = {
  especie: $('especie'), ferro: $('ferro'), machos: $('machos'), femeas: $('femeas'), total: $('total'),
  observacoes: $('observacoes'),
};
let ferrosDoDia = { species: {}, quantidades: {}, from_backup: false };
let totalDigitado = false;

// ---- brands and species ----

const chaveEspecie = (nome) => String(nome || '').trim().toUpperCase().replaceAll('Í', 'I').replaceAll('Ã', 'A');
function numeroBase(ferro) {
  let t = String(ferro || '').trim();
  const corte = t.indexOf('--');
  if (corte > 0) t = t.slice(0, corte).trim();
  if (t.endsWith('.0')) t = t.slice(0, -2).trim();
  return t;
}
const basesDaEspecie = () => ferrosDoDia.species[chaveEspecie(campos.especie.value)] || [];

function mostrarSugestoes() {
  const bases = basesDaEspecie();
  const quantidades = ferrosDoDia.quantidades[chaveEspecie(campos.especie.value)] || {};
  $('ferros-do-dia').replaceChildren(...bases.map((b) => el('option', { value: b })));
  $('sugestoes-ferro').replaceChildren(...bases.slice(0, 12).map((b) => el('button', {
    type: 'button', class: 'sugestao', 'aria-label': `Ferro ${b}`,
    onclick: () => { campos.ferro.value = b; aoMudarFerro(); campos.machos.focus(); },
  }, b, quantidades[b] ? el('small', {}, ` ${quantidades[b]} cab.`) : null)));
  aoMudarFerro();
}

function aoMudarFerro() {
  const base = numeroBase(campos.ferro.value);
  const fora = base && ferrosDoDia.from_backup && basesDaEspecie().length && !basesDaEspecie().includes(base);
  texto($('dica-ferro'), fora ? 'Fora do backup do dia' : '');
  atualizarLote();
}

async function carregarEspecies() {
  const r = await lerGuardado('especies', '/api/species');
  const lista = r.ok && Array.isArray(r.data) && r.data.length ? r.data : ['Bovino', 'Suíno'];
  const antes = localStorage.getItem('balanca_entrada.especie') || campos.especie.value;
  campos.especie.replaceChildren(...lista.map((s) => el('option', { value: s }, s)));
  if (lista.includes(antes)) campos.especie.value = antes;
}

async function carregarFerros() {
  const r = await lerGuardado('ferros', '/api/ferros/dia');
  if (r.ok && r.data && typeof r.data === 'object') ferrosDoDia = r.data;
  mostrarSugestoes();
}

// ---- the day's figures, the open lot, today's rows ----

async function atualizarResumo() {
  const especie = encodeURIComponent(campos.especie.value);
  const r = await lerGuardado('resumo|' + campos.especie.value, `/api/balanca/summary?species=${especie}`);
  if (!r.ok) return;
  texto($('meta'), numero(r.data.meta));
  texto($('realizado'), numero(r.data.realizado));
  texto($('restante'), numero(r.data.restante));
  texto($('dados-de'), r.antigo || '');
}

let pedidoLote = 0;
async function atualizarLote() {
  const ferro = campos.ferro.value.trim();
  const meu = ++pedidoLote;
  if (!ferro) {
    texto($('lote-atual'), '0');
    texto($('lote-ferro'), 'Digite um ferro para ver o lote.');
    return;
  }
  const q = `species=${encodeURIComponent(campos.especie.value)}&ferro=${encodeURIComponent(ferro)}`;
  const r = await lerGuardado('lote|' + q, `/api/balanca/lote-stats?${q}`);
  if (meu !== pedidoLote || !r.ok) return;
  texto($('lote-atual'), numero(r.data.lancado));
  texto($('lote-ferro'), `Ferro ${ferro} · ${campos.especie.value}`);
}

const hoje = () => dataHoje();
function linhaLancamento(row, indice) {
  const especie = row['ESPÉCIE'] || row.ESPECIE || '';
  const femeas = row['FÊMEAS'] ?? row.FEMEAS ?? '';
  const fechado = String(row.LOTE_FECHADO || '').trim().toUpperCase() === 'S';
  return el('li', { class: 'lancamento', 'data-indice': indice },
    el('div', { class: 'linha-principal' },
      el('strong', {}, `Ferro ${row.FERRO || '—'}`),
      el('span', { class: 'total-linha' }, `TOTAL ${row.TOTAL || '0'}`)),
    el('div', { class: 'linha-detalhe' },
      `${(row.HORA || '').slice(0, 5)} · ${especie} · ${row.MACHOS || '0'} M / ${femeas || '0'} F`,
      fechado ? el('span', { class: 'etiqueta' }, 'Lote fechado') : null),
    row.OBSERVACOES ? el('div', { class: 'observacao' }, row.OBSERVACOES) : null,
    el('button', { type: 'button', class: 'botao secundario corrigir', onclick: () => abrirCorrecao(row, indice) },
      'Corrigir'));
}

async function atualizarLancamentos() {
  const r = await lerGuardado('itens', '/api/conferencia_itens');
  if (!r.ok || !Array.isArray(r.data)) return;
  // The index of a row in the file is what a correction addresses.
  const deHoje = r.data.map((row, i) => [row, i]).filter(([row]) => String(row.DATA || '').trim() === hoje());
  deHoje.reverse();
  $('lancamentos').replaceChildren(...deHoje.map(([row, i]) => linhaLancamento(row, i)));
  $('sem-lancamentos').hidden = deHoje.length > 0;
}

function atualizarTudo() {
  atualizarResumo();
  atualizarLote();
  atualizarLancamentos();
}

// ---- sending a row ----

function resultado(msg, erro = false, onde = $('resultado')) {
  texto(onde, msg);
  onde.classList.toggle('erro', erro);
}

function linhaDoFormulario() {
  const machos = inteiro(campos.machos.value) ?? 0;
  const femeas = inteiro(campos.femeas.value) ?? 0;
  const total = inteiro(campos.total.value) ?? machos + femeas;
  const agora = new Date();
  const row = {
    DATA: dataHoje(agora), HORA: horaAgora(agora), FERRO: campos.ferro.value.trim(),
    'ESPÉCIE': campos.especie.value, MACHOS: String(machos), 'FÊMEAS': String(femeas), TOTAL: String(total),
    OBSERVACOES: campos.observacoes.value.trim(),
  };
  for (const input of document.querySelectorAll('[data-coluna]')) {
    if (input.value.trim()) row[input.dataset.coluna] = input.value.trim();
  }
  return row;
}

function conferir() {
  if (!campos.ferro.value.trim()) return 'Informe o ferro.';
  for (const [nome, campo] of [['MACHOS', campos.machos], ['FÊMEAS', campos.femeas], ['TOTAL', campos.total]]) {
    if (campo.value.trim() && inteiro(campo.value) === null) return `${nome}: use só números.`;
  }
  const l = linhaDoFormulario();
  if (Number(l.TOTAL) <= 0) return 'Informe a quantidade de animais.';
  return '';
}

function limparFormulario() {
  for (const c of [campos.machos, campos.femeas, campos.total, campos.observacoes]) c.value = '';
  for (const input of document.querySelectorAll('[data-coluna]')) input.value = '';
  totalDigitado = false;
  campos.machos.focus();
}

const saida = criarSaida({
  aoContar(n) {
    const p = $('pendentes');
    p.hidden = n === 0;
    texto(p, n ? aguardando(n) : '');
  },
  aoEnviar(item, r) {
    resultado(r.message || 'Registro adicionado à Balança');
    atualizarTudo();
  },
  aoConflito(item, r) {
    const dialogo = $('dialogo-ferro');
    texto($('texto-ferro'), r.message);
    $('adicionar-mesmo-assim').onclick = () => {
      dialogo.close();
      saida.confirmar(item, { ...item.body, confirm_unknown_ferro: true });
    };
    $('cancelar-ferro').onclick = () => {
      dialogo.close();
      resultado('Lançamento cancelado.');
      saida.descartar(item);
    };
    dialogo.showModal();
  },
  aoRecusar(item, r) {
    resultado(r.message, true);
  },
});

async function lancar(event) {
  event.preventDefault();
  const problema = conferir();
  if (problema) return resultado(problema, true);
  const row = linhaDoFormulario();
  localStorage.setItem('balanca_entrada.especie', campos.especie.value);
  resultado(conectado() ? 'Enviando…' : 'Guardado no aparelho: será enviado quando a conexão voltar.');
  limparFormulario();
  await saida.adicionar('/api/balanca/insert', row);
}

// ---- corrections, lot, goal, day close: only with a connection ----

function precisaConexao(onde) {
  if (conectado()) return false;
  resultado(SEM_CONEXAO, true, onde);
  return true;
}

function abrirCorrecao(row, indice) {
  const d = $('dialogo-corrigir');
  texto($('corrigir-resumo'), `${row.HORA || ''} · ${row['ESPÉCIE'] || row.ESPECIE || ''} · TOTAL ${row.TOTAL || 0}`);
  $('corrigir-machos').value = row.MACHOS || '';
  $('corrigir-femeas').value = row['FÊMEAS'] ?? row.FEMEAS ?? '';
  $('corrigir-ferro').value = row.FERRO || '';
  $('corrigir-observacoes').value = row.OBSERVACOES || '';
  resultado('', false, $('corrigir-mensagem'));
  $('salvar-correcao').onclick = () => salvarCorrecao(row, indice);
  d.showModal();
}

async function salvarCorrecao(row, indice) {
  const msg = $('corrigir-mensagem');
  if (precisaConexao(msg)) return;
  const novo = {
    MACHOS: $('corrigir-machos').value.trim(), 'FÊMEAS': $('corrigir-femeas').value.trim(),
    FERRO: $('corrigir-ferro').value.trim(), OBSERVACOES: $('corrigir-observacoes').value.trim(),
  };
  if (inteiro(novo.MACHOS || '0') === null || inteiro(novo['FÊMEAS'] || '0') === null) {
    return resultado('MACHOS e FÊMEAS: use só números.', true, msg);
  }
  const antes = { MACHOS: row.MACHOS || '', 'FÊMEAS': row['FÊMEAS'] ?? row.FEMEAS ?? '', FERRO: row.FERRO || '',
    OBSERVACOES: row.OBSERVACOES || '' };
  const data = Object.fromEntries(Object.entries(novo).filter(([k, v]) => v !== antes[k]));
  if (!Object.keys(data).length) return $('dialogo-corrigir').close();
  const r = await api('/api/balanca/update', { method: 'POST', body: { index: indice, data } });
  if (!r.ok) return resultado(r.message, true, msg);
  $('dialogo-corrigir').close();
  resultado(r.message || 'Registro atualizado');
  atualizarTudo();
}

async function acaoDoLote(path, feito) {
  const onde = $('resultado-lote');
  if (precisaConexao(onde)) return;
  const ferro = campos.ferro.value.trim();
  if (!ferro) return resultado('Informe o ferro.', true, onde);
  const r = await api(path, { method: 'POST', body: { species: campos.especie.value, ferro } });
  resultado(r.ok ? (r.message || feito) : r.message, !r.ok, onde);
  if (r.ok) atualizarTudo();
}

function ligarDialogo(abrir, dialogo, cancelar, preparar) {
  $(abrir).addEventListener('click', () => {
    document.querySelector('.menu-app').open = false;
    preparar();
    $(dialogo).showModal();
  });
  $(cancelar).addEventListener('click', () => $(dialogo).close());
}

async function salvarMeta() {
  const msg = $('meta-mensagem');
  if (precisaConexao(msg)) return;
  const meta = inteiro($('nova-meta').value);
  if (meta === null) return resultado('Digite a meta em número de animais.', true, msg);
  const r = await api('/api/meta', { method: 'POST', body: { meta, species: campos.especie.value } });
  if (!r.ok) return resultado(r.message, true, msg);
  $('dialogo-meta').close();
  resultado('Meta do dia salva.');
  atualizarResumo();
}

async function fecharDia() {
  const msg = $('fechar-dia-mensagem');
  if (precisaConexao(msg)) return;
  const r = await api('/api/balanca/fechar', { method: 'POST', body: { password: $('senha-dia').value } });
  if (!r.ok) return resultado(r.message, true, msg);
  $('dialogo-fechar-dia').close();
  resultado(r.message || 'Dia fechado com sucesso');
  atualizarTudo();
}

// ---- wiring ----

function ligar() {
  $('lancamento').addEventListener('submit', lancar);
  campos.especie.addEventListener('change', () => {
    localStorage.setItem('balanca_entrada.especie', campos.especie.value);
    mostrarSugestoes();
    atualizarResumo();
  });
  campos.ferro.addEventListener('input', aoMudarFerro);
  // A scanner types the brand and presses Enter: go on to the counts.
  campos.ferro.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); campos.machos.focus(); }
  });
  campos.machos.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') { e.preventDefault(); campos.femeas.focus(); }
  });
  const somar = () => {
    if (totalDigitado) return;
    const m = inteiro(campos.machos.value) ?? 0;
    const f = inteiro(campos.femeas.value) ?? 0;
    campos.total.value = m + f ? String(m + f) : '';
  };
  campos.machos.addEventListener('input', somar);
  campos.femeas.addEventListener('input', somar);
  campos.total.addEventListener('input', () => { totalDigitado = campos.total.value.trim() !== ''; });
  $('fechar-lote').addEventListener('click', () => acaoDoLote('/api/close-lote', 'Lote fechado'));
  $('ferro-finalizado').addEventListener('click', () => acaoDoLote('/api/balanca/finalizado', 'Ferro finalizado'));
  $('cancelar-correcao').addEventListener('click', () => $('dialogo-corrigir').close());
  ligarDialogo('abrir-meta', 'dialogo-meta', 'cancelar-meta', () => {
    texto($('meta-especie'), campos.especie.value);
    $('nova-meta').value = '';
    resultado('', false, $('meta-mensagem'));
  });
  $('salvar-meta').addEventListener('click', salvarMeta);
  ligarDialogo('abrir-fechar-dia', 'dialogo-fechar-dia', 'cancelar-fechar-dia', () => {
    $('senha-dia').value = '';
    resultado('', false, $('fechar-dia-mensagem'));
  });
  $('confirmar-fechar-dia').addEventListener('click', fecharDia);
  aoMudarConexao((ok) => { if (ok) carregarFerros(); });
}

async function iniciar() {
  ligar();
  botaoInstalar($('instalar'));
  registrarTrabalhador('/sw_balanca_entrada.js', '/balanca/entrada/');
  await carregarEspecies();
  await carregarFerros();
  vigiar(atualizarTudo);
}

iniciar();
