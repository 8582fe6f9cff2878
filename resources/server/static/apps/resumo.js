// The manager's summary: per species the day's goal, today's records, what the
// scale weighed and what remains, the brands still to weigh by city, and the
// documents of the newest day folder to download.
import { lerGuardado, repetir, el, texto, numero, registrarTrabalhador, botaoInstalar } from './kit.js';
import { carregarEspecies, inteiroDe, marcarAntigo } from './balanca_comum.js';

const $ = (id) => document.getElementById(id);
const ATUALIZA_MS = 30000;
let especies = [];

// ---- per species ----

const painel = (titulo, valor, id) => el('div', { class: 'painel', 'data-numero': id },
  el('h3', {}, titulo), el('p', { class: 'valor' }, valor));

function cartaoEspecie(especie, total, resumo, restantes) {
  const meta = total ? total.meta : resumo?.meta;
  const cidades = Array.isArray(restantes) ? restantes : [];
  return el('section', { class: 'cartao especie-resumo', 'data-especie': especie },
    el('h2', {}, especie),
    el('div', { class: 'paineis quatro' },
      painel('Meta', total || resumo ? numero(meta) : '–', 'meta'),
      painel('Registros hoje', total ? numero(total.realizado) : '–', 'registros'),
      painel('Na balança', resumo ? numero(resumo.realizado) : '–', 'balanca'),
      painel('Restante', resumo ? numero(resumo.restante) : '–', 'restante')),
    el('h3', { class: 'subtitulo-cidades' }, 'Ferros restantes por cidade'),
    cidades.length ? el('ul', { class: 'cidades-resumo' }, cidades.map(({ cidade, ferros }) => el('li', {},
      el('strong', {}, cidade),
      el('span', { class: 'soma-cidade' },
        ` ${numero(ferros.reduce((s, f) => s + inteiroDe(f.quantidade), 0))} cab.`),
      el('div', { class: 'ferros-linha' }, ferros.map((f) => `${f.ferro} (${f.quantidade})`).join(' · ')))))
      : el('p', { class: 'nota' }, 'Nenhum ferro restante.'));
}

async function atualizarEspecie(especie) {
  const e = encodeURIComponent(especie);
  const respostas = await Promise.all([
    lerGuardado('total|' + especie, `/api/total-dia?species=${e}`),
    lerGuardado('resumo|' + especie, `/api/balanca/summary?species=${e}`),
    lerGuardado('restantes|' + especie, `/api/ferros-restantes?species=${e}`),
  ]);
  const [total, resumo, restantes] = respostas.map((r) => (r.ok ? r.data : null));
  return { cartao: cartaoEspecie(especie, total, resumo, restantes), respostas };
}

// ---- the documents of the day ----

function linkDocumento(pasta, arquivo) {
  const href = `/api/download-file?folder=${encodeURIComponent(pasta)}&filename=${encodeURIComponent(arquivo.name)}`;
  const kb = Math.max(1, Math.round(inteiroDe(arquivo.size) / 1024));
  return el('li', {}, el('a', { class: 'documento', href, download: arquivo.name },
    el('span', { class: 'nome-documento' }, arquivo.name), el('small', {}, ` ${numero(kb)} KB`)));
}

// A day folder's name as a sortable day: "2026-12-27", "27-12-2026" or "27-12-26".
function diaDaPasta(nome) {
  let m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(nome);
  if (m) return `${m[1]}${m[2]}${m[3]}`;
  m = /^(\d{2})-(\d{2})-(\d{2}|\d{4})$/.exec(nome);
  if (m) return `${m[3].length === 2 ? '20' + m[3] : m[3]}${m[2]}${m[1]}`;
  return null;
}

// The newest day folder of the reports folder: the other folders ("PENDENCIAS",
// "backup", "OCORRENCIAS") are not days.
async function atualizarDocumentos() {
  const pastas = await lerGuardado('pastas', '/api/folders');
  if (!pastas.ok || !Array.isArray(pastas.data)) return [pastas];
  const dias = pastas.data.map(String).filter((p) => diaDaPasta(p)).sort((a, b) =>
    diaDaPasta(b).localeCompare(diaDaPasta(a)));
  const pasta = dias[0];
  if (!pasta) {
    texto($('dia-documentos'), '');
    $('documentos').replaceChildren();
    $('sem-documentos').hidden = false;
    return [pastas];
  }
  const lista = await lerGuardado('arquivos|' + pasta, `/api/files?folder=${encodeURIComponent(pasta)}`);
  if (!lista.ok || !Array.isArray(lista.data)) return [pastas, lista];
  const arquivos = lista.data.filter((a) => a && a.type === 'file' && typeof a.name === 'string');
  texto($('dia-documentos'), `Pasta ${pasta}`);
  $('documentos').replaceChildren(...arquivos.map((a) => linkDocumento(pasta, a)));
  $('sem-documentos').hidden = arquivos.length > 0;
  return [pastas, lista];
}

async function atualizar() {
  const [porEspecie, documentos] = await Promise.all([Promise.all(especies.map(atualizarEspecie)),
    atualizarDocumentos()]);
  $('especies').replaceChildren(...porEspecie.map((p) => p.cartao));
  return marcarAntigo($('dados-de'), [...porEspecie.flatMap((p) => p.respostas), ...documentos]);
}

async function iniciar() {
  botaoInstalar($('instalar'));
  registrarTrabalhador('/sw_resumo.js', '/resumo/');
  especies = await carregarEspecies();
  const agora = repetir(atualizar, ATUALIZA_MS);
  addEventListener('online', agora);
}

iniciar();
