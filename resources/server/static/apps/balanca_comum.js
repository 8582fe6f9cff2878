// What the scale floor's follow-up apps (conference, viewer, summary) share
// beyond the kit: the company's species, the base number of a brand, a city
// name as the server compares it, the "finished brand" banner and the line
// that dates data kept on the phone.
import { lerGuardado, api, texto, dataHoje } from './kit.js';

export const ESPECIES_PADRAO = ['Bovino', 'Suíno'];

export async function carregarEspecies() {
  const r = await lerGuardado('especies', '/api/species');
  return r.ok && Array.isArray(r.data) && r.data.length ? r.data.map(String) : ESPECIES_PADRAO;
}

// Fills the species choice, keeping the person's last pick of this app.
export function preencherEspecies(select, lista, chave) {
  const antes = localStorage.getItem(chave) || select.value;
  select.replaceChildren(...lista.map((s) => {
    const o = document.createElement('option');
    o.value = s;
    o.textContent = s;
    return o;
  }));
  if (lista.includes(antes)) select.value = antes;
  select.addEventListener('change', () => localStorage.setItem(chave, select.value));
}

// "640--5" and "640.0" are lots of the brand 640.
export function numeroBase(ferro) {
  let t = String(ferro ?? '').trim();
  const corte = t.indexOf('--');
  if (corte > 0) t = t.slice(0, corte).trim();
  if (t.endsWith('.0')) t = t.slice(0, -2).trim();
  return t.toUpperCase();
}

const semAcentos = (s) => String(s ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '');

// A species as the server compares it: "Suíno", "SUINO" and "suino" are one.
export const dobraEspecie = (s) => semAcentos(s).trim().toUpperCase();

// A city as the closed-cities list keys it: upper case, no accents, without a
// trailing two-letter state (" - BA", "/BA").
export function chaveCidade(nome) {
  let s = String(nome ?? '').trim().toUpperCase();
  for (const sep of [' - ', '/']) {
    const partes = s.split(sep);
    if (partes.length > 1 && [...partes.at(-1)].length === 2) s = partes.slice(0, -1).join(sep);
  }
  return semAcentos(s).trim().toUpperCase();
}

// A scale row's cell under either spelling of its column.
export const celula = (row, ...nomes) => {
  for (const n of nomes) if (row[n] !== undefined && row[n] !== null) return String(row[n]);
  return '';
};
export const especieDaLinha = (row) => celula(row, 'ESPÉCIE', 'ESPECIE');
export const inteiroDe = (v) => {
  const n = Number.parseInt(String(v ?? '').trim(), 10);
  return Number.isFinite(n) ? n : 0;
};

// "1 lançamento", "2 lançamentos" (the number written the Brazilian way).
export const contagem = (n, um, varios) => `${new Intl.NumberFormat('pt-BR').format(n)} ${n === 1 ? um : varios}`;

// Today's rows of the permanent scale file for the species, in file order.
export async function linhasDeHoje(especie) {
  const r = await lerGuardado('balanca|' + especie, `/api/data/balanca?species=${encodeURIComponent(especie)}`);
  if (!r.ok || !Array.isArray(r.data)) return { ...r, linhas: null };
  const hoje = dataHoje();
  return { ...r, linhas: r.data.filter((row) => String(row.DATA ?? '').trim() === hoje) };
}

// The banner "FERRO 640 FINALIZADO" stays for ten minutes after the scale said so.
export const MINUTOS_FINALIZADO = 10;
export async function atualizarFinalizado(faixa, especie) {
  const r = await api(`/api/balanca/finalizado?species=${encodeURIComponent(especie)}`);
  if (!r.ok) return;  // the banner stays as it was until the server answers
  const { active, ferro, ts } = r.data || {};
  const recente = typeof ts === 'number' && Date.now() / 1000 - ts < MINUTOS_FINALIZADO * 60;
  const mostrar = Boolean(active && ferro && recente);
  texto(faixa, mostrar ? `FERRO ${ferro} FINALIZADO` : '');
  faixa.hidden = !mostrar;
}

// "Dados de HH:MM" while the page shows answers kept on the phone. Answers
// false when an answer did not come from the server (for `repetir`, which then
// tries again soon); an ended session waits for the person instead.
export function marcarAntigo(lugar, respostas) {
  const antigo = respostas.map((r) => r && r.antigo).find(Boolean);
  texto(lugar, antigo || '');
  return !respostas.some((r) => !r || (!r.expired && (!r.ok || r.antigo)));
}
