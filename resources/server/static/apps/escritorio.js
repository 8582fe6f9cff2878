// The office app, for the office's computers and tablets: the species'
// records, the daily goal, the day's documents and the slaughter order
// (descida) and pig lift (subida), the report files, the history's
// backups and the brand register. This module is the shell: the species
// chips, the tabs, and what the tabs share; each tab is a module of its own,
// loaded the first time it opens.
//
// A tab module exports `montar(ctx, secao)`, which builds the tab inside its
// section and returns { mostrar(), especieMudou() } (both optional).
import { api, lerGuardado, el, texto, conectado, registrarTrabalhador, botaoInstalar } from './kit.js';

const $ = (id) => document.getElementById(id);
const ABAS = ['registros', 'meta', 'documentos', 'descida', 'subida', 'arquivos', 'historico', 'ferros'];
const SEM_CONEXAO = 'Disponível com conexão';
const CHAVE_ESPECIE = 'escritorio.especie';
const CHAVE_ABA = 'escritorio.aba';

function lerCores() {
  try {
    const mapa = JSON.parse($('cores-especies').textContent);
    return mapa && typeof mapa === 'object' ? mapa : {};
  } catch (e) {
    return {};
  }
}
const cores = lerCores();
const COR_VALIDA = /^#[0-9a-fA-F]{3,8}$/;
// The species' colour, applied through the style object (never as markup).
function pintar(node, especie) {
  const cor = cores[especie];
  if (typeof cor === 'string' && COR_VALIDA.test(cor)) node.style.setProperty('--cor-especie', cor);
}

let especies = [];
let especieAtual = '';

function resultado(onde, msg, erro = false) {
  texto(onde, msg);
  onde.classList.toggle('erro', erro);
}

function precisaConexao(onde) {
  if (conectado()) return false;
  resultado(onde, SEM_CONEXAO, true);
  return true;
}

// A link to a written document: the names go into the address encoded.
function linkDocumento(pasta, nome) {
  const arquivo = String(nome);
  return el('a', {
    class: 'botao secundario documento-link', download: arquivo,
    href: `/api/download-file?folder=${encodeURIComponent(String(pasta || ''))}&filename=${encodeURIComponent(arquivo)}`,
  }, arquivo);
}

// The page's own confirmation (a browser dialog would stop the tablet's page).
function confirmar(mensagem, botao = 'Confirmar') {
  const d = $('dialogo-confirmar');
  texto($('confirmar-texto'), mensagem);
  texto($('confirmar-sim'), botao);
  d.returnValue = '';
  return new Promise((resolve) => {
    d.addEventListener('close', () => resolve(d.returnValue === 'sim'), { once: true });
    d.showModal();
  });
}

function lerLocal(chave, padrao) {
  try {
    const v = JSON.parse(localStorage.getItem(chave));
    return v ?? padrao;
  } catch (e) {
    return padrao;
  }
}
const gravarLocal = (chave, valor) => {
  try {
    localStorage.setItem(chave, JSON.stringify(valor));
  } catch (e) {
    // A full store only loses the remembered choice.
  }
};

const ctx = {
  especie: () => especieAtual,
  especies: () => especies.slice(),
  pintar, resultado, precisaConexao, linkDocumento, confirmar, lerLocal, gravarLocal, api, lerGuardado, el, texto,
  SEM_CONEXAO,
};

// ---- tabs ----

const MODULOS = {
  registros: () => import('./escritorio_registros.js'),
  meta: () => import('./escritorio_meta.js'),
  documentos: () => import('./escritorio_documentos.js'),
  descida: () => import('./escritorio_descida.js'),
  subida: () => import('./escritorio_subida.js'),
  arquivos: () => import('./escritorio_arquivos.js'),
  historico: () => import('./escritorio_historico.js'),
  ferros: () => import('./escritorio_ferros.js'),
};
const abertas = new Map();  // tab → Promise of its { mostrar, especieMudou }

function aba(nome) {
  if (!abertas.has(nome)) {
    abertas.set(nome, MODULOS[nome]().then((m) => m.montar(ctx, $('secao-' + nome)) || {}).catch(() => {
      abertas.delete(nome);
      resultado($('secao-' + nome), 'Não foi possível abrir esta seção. Verifique a conexão.', true);
      return {};
    }));
  }
  return abertas.get(nome);
}

let abaAtual = '';
async function abrirAba(nome) {
  abaAtual = nome;
  for (const a of ABAS) {
    $('aba-' + a).setAttribute('aria-selected', String(a === nome));
    $('secao-' + a).hidden = a !== nome;
  }
  sessionStorage.setItem(CHAVE_ABA, nome);
  document.body.dataset.aba = nome;
  const t = await aba(nome);
  if (abaAtual === nome && t.mostrar) t.mostrar();
}

// ---- species ----

function mostrarEspecies() {
  $('especies').replaceChildren(...especies.map((s) => {
    const chip = el('button', { type: 'button', class: 'chip-especie', 'aria-pressed': String(s === especieAtual) }, s);
    pintar(chip, s);
    chip.addEventListener('click', () => escolherEspecie(s));
    return el('li', {}, chip);
  }));
}

async function escolherEspecie(s) {
  if (s === especieAtual) return;
  especieAtual = s;
  localStorage.setItem(CHAVE_ESPECIE, s);
  mostrarEspecies();
  for (const p of abertas.values()) {
    const t = await p;
    if (t.especieMudou) t.especieMudou();
  }
}

async function carregarEspecies() {
  const r = await lerGuardado('especies', '/api/species');
  especies = r.ok && Array.isArray(r.data) && r.data.length ? r.data.map(String) : ['Bovino', 'Suíno'];
  const antes = localStorage.getItem(CHAVE_ESPECIE) || '';
  especieAtual = especies.includes(antes) ? antes : especies[0];
  mostrarEspecies();
}

async function iniciar() {
  for (const a of ABAS) $('aba-' + a).addEventListener('click', () => abrirAba(a));
  botaoInstalar($('instalar'));
  registrarTrabalhador('/sw_escritorio.js', '/escritorio/');
  await carregarEspecies();
  const guardada = sessionStorage.getItem(CHAVE_ABA);
  await abrirAba(ABAS.includes(guardada) ? guardada : 'registros');
  document.body.dataset.pronto = '1';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', iniciar);
else iniciar();
