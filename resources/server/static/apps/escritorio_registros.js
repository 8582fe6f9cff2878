// The species' records as the desktop keeps them, for tens of thousands of
// rows: the list draws only the rows in view, and a filter works on text
// prepared once per load, so a key press never walks the rows' objects.
const ALTURA = 44;  // one row, in px: the list's positions depend on it
const FOLGA = 8;    // rows drawn above and below the view
const PRIMEIRAS = 60;
// A whole species file can be megabytes on a slow link.
const TODAS_TIMEOUT_MS = 60000;
const SEM_GTA = new Set(['', '0', '-', 'SEM GTA']);

// The feed names the columns in their normalised form; a desktop of another
// version may send the record file's own names.
function campo(row, ...nomes) {
  for (const n of nomes) if (n in row && row[n] !== null && row[n] !== undefined) return String(row[n]);
  return '';
}
const semAcento = (s) => s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
function numeroDe(s) {
  const n = Number(String(s).trim().replace(',', '.'));
  return Number.isFinite(n) ? n : 0;
}

function preparar(row) {
  const gta = campo(row, 'G_T_A', 'G.T.A.', 'GTA').trim();
  const r = {
    data: campo(row, 'DATA'), curral: campo(row, 'CURRAL').trim(), ferro: campo(row, 'FERRO').trim(), gta,
    cidade: campo(row, 'MUNICIPIO_ORIGEM', 'MUNICÍPIO (ORIGEM)'), fazenda: campo(row, 'NOME_DA_FAZENDA', 'NOME DA FAZENDA'),
    machos: numeroDe(campo(row, 'MACHOS')), femeas: numeroDe(campo(row, 'FEMEAS', 'FÊMEAS')),
    total: numeroDe(campo(row, 'TOTAL')), comGta: !SEM_GTA.has(gta.toUpperCase()),
  };
  r.kFerro = r.ferro.toLowerCase();
  r.kGta = gta.toLowerCase();
  r.kCidade = semAcento(r.cidade);
  r.kCurral = r.curral.toLowerCase();
  return r;
}

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const $ = (id) => document.getElementById(id);
  const lista = $('lista-registros');
  const espaco = el('div', { class: 'espaco-virtual' });
  lista.append(espaco);
  const campos = { ferro: $('filtro-ferro'), gta: $('filtro-gta'), cidade: $('filtro-cidade'), curral: $('filtro-curral') };
  const comGta = $('filtro-com-gta');
  let todas = [];
  let vistas = [];
  let antigo = '';
  let pedido = 0;

  function filtrar() {
    const f = campos.ferro.value.trim().toLowerCase();
    const g = campos.gta.value.trim().toLowerCase();
    const c = semAcento(campos.cidade.value.trim());
    const k = campos.curral.value.trim().toLowerCase();
    const modo = comGta.value;
    vistas = todas.filter((r) => (!f || r.kFerro.startsWith(f)) && (!g || r.kGta.includes(g)) &&
      (!c || r.kCidade.includes(c)) && (!k || r.kCurral === k) &&
      (!modo || (modo === 'com') === r.comGta));
    let m = 0, fe = 0, t = 0;
    for (const r of vistas) { m += r.machos; fe += r.femeas; t += r.total; }
    texto($('soma-machos'), numero(m));
    texto($('soma-femeas'), numero(fe));
    texto($('soma-animais'), numero(t));
    const quantos = vistas.length === todas.length ? `${numero(todas.length)} registros`
      : `${numero(vistas.length)} de ${numero(todas.length)} registros`;
    texto($('registros-info'), [quantos, antigo].filter(Boolean).join(' · '));
    espaco.style.height = `${vistas.length * ALTURA}px`;
    lista.scrollTop = 0;
    desenhar(true);
  }

  let inicio = -1, fim = -1;
  function desenhar(forcar = false) {
    const primeiro = Math.max(0, Math.floor(lista.scrollTop / ALTURA) - FOLGA);
    const ultimo = Math.min(vistas.length, Math.ceil((lista.scrollTop + lista.clientHeight) / ALTURA) + FOLGA);
    if (!forcar && primeiro === inicio && ultimo === fim) return;
    inicio = primeiro;
    fim = ultimo;
    const linhas = [];
    for (let i = primeiro; i < ultimo; i++) linhas.push(linha(vistas[i], i));
    espaco.replaceChildren(...linhas);
  }

  function linha(r, i) {
    const n = el('div', { class: 'linha-registro registro' + (r.comGta ? '' : ' sem-gta'), role: 'listitem' },
      el('span', { class: 'col-data' }, r.data), el('span', {}, r.curral), el('strong', {}, r.ferro),
      el('span', { class: 'col-gta' }, r.gta || 'Sem GTA'), el('span', {}, r.cidade),
      el('span', { class: 'col-fazenda' }, r.fazenda), el('span', { class: 'num' }, numero(r.machos)),
      el('span', { class: 'num' }, numero(r.femeas)), el('strong', { class: 'num' }, numero(r.total)));
    n.style.top = `${i * ALTURA}px`;
    return n;
  }

  let quadro = 0;
  lista.addEventListener('scroll', () => {
    if (!quadro) quadro = requestAnimationFrame(() => { quadro = 0; desenhar(); });
  }, { passive: true });
  addEventListener('resize', () => desenhar(true));
  for (const c of Object.values(campos)) c.addEventListener('input', filtrar);
  comGta.addEventListener('change', filtrar);

  // The first rows come in a small answer of their own, so that the list
  // shows while the whole file is still on its way.
  async function primeiras(especie, meu, completo) {
    const r = await ctx.api(`/api/data?desktop=true&limit=${PRIMEIRAS}&species=${encodeURIComponent(especie)}`);
    if (meu !== pedido || completo() || !r.ok || !Array.isArray(r.data)) return;
    todas = r.data.filter((x) => x && typeof x === 'object').map(preparar);
    antigo = 'Carregando registros…';
    filtrar();
  }

  async function carregar() {
    const especie = ctx.especie();
    const meu = ++pedido;
    texto($('registros-info'), 'Carregando registros…');
    let chegou = false;
    primeiras(especie, meu, () => chegou);
    const r = await ctx.lerGuardado('registros|' + especie,
      `/api/data?desktop=true&species=${encodeURIComponent(especie)}`, { timeout: TODAS_TIMEOUT_MS });
    chegou = true;
    if (meu !== pedido) return;
    if (!r.ok || !Array.isArray(r.data)) {
      todas = [];
      antigo = '';
      filtrar();
      ctx.resultado($('registros-info'), r.message || 'Não foi possível ler os registros.', true);
      return;
    }
    $('registros-info').classList.remove('erro');
    todas = r.data.filter((x) => x && typeof x === 'object').map(preparar);
    antigo = r.antigo || '';
    filtrar();
  }

  carregar();
  return { especieMudou: carregar, mostrar: () => desenhar(true) };
}

const numeros = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 2 });
const numero = (n) => numeros.format(n);
