// The slaughter order (descida) of the species: the cities of the day's
// records in the order they go down, moved with the buttons or by dragging,
// a city's brands on tap, and the note printed on the sheet with its colour.
import { CORES_NOTA } from './escritorio_documentos.js';

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const lista = el('ol', { class: 'ordem', id: 'descida-cidades', 'aria-label': 'Cidades na ordem da descida' });
  const info = el('p', { class: 'nota', id: 'descida-info', role: 'status' });
  const nota = el('textarea', { id: 'descida-obs', rows: '2' });
  const cor = el('select', { id: 'descida-cor' }, ...CORES_NOTA.map(([v, n]) => el('option', { value: v }, n)));
  const salvar = el('button', { type: 'button', class: 'botao grande', id: 'descida-salvar' }, 'Salvar ordem');
  const msg = el('p', { class: 'resultado', id: 'descida-mensagem', role: 'status', 'aria-live': 'polite' });
  secao.replaceChildren(el('div', { class: 'cartao' }, el('h2', {}, 'Ordem da descida'), info,
    el('p', { class: 'nota dica-ordem' }, 'Arraste pela alça ⠿ ou use Subir e Descer; toque numa cidade para ver seus ferros.'),
    lista,
    el('label', { for: 'descida-obs' }, 'Observação'), nota,
    el('label', { for: 'descida-cor' }, 'Cor da observação'), cor, salvar, msg));

  let cidades = [];
  let aberta = '';  // the city whose brands are shown
  let pedido = 0;

  function mover(de, para) {
    if (para < 0 || para >= cidades.length || de === para) return;
    const [c] = cidades.splice(de, 1);
    cidades.splice(para, 0, c);
    desenhar();
  }

  // Dragging by the handle with pointer events, so that a finger on a tablet
  // drags as a mouse does; the row under the pointer marks where it lands.
  let arrastada = -1;
  function alvoEm(y) {
    const itens = [...lista.children];
    const k = itens.findIndex((n) => y < n.getBoundingClientRect().bottom);
    return k < 0 ? itens.length - 1 : k;
  }
  function marcar(k) {
    [...lista.children].forEach((n, j) => n.classList.toggle('alvo', j === k && j !== arrastada));
  }
  function item(cidade, i) {
    const nome = el('button', { type: 'button', class: 'cidade-nome', 'aria-expanded': String(cidade === aberta) },
      el('span', { class: 'posicao' }, `${i + 1}.`), ' ', cidade);
    nome.addEventListener('click', () => alternar(cidade));
    const alca = el('span', { class: 'alca', title: 'Arrastar', 'aria-hidden': 'true' }, '⠿');
    const subir = el('button', { type: 'button', class: 'botao secundario', disabled: i === 0 }, 'Subir');
    const descer = el('button', { type: 'button', class: 'botao secundario', disabled: i === cidades.length - 1 },
      'Descer');
    subir.addEventListener('click', () => mover(i, i - 1));
    descer.addEventListener('click', () => mover(i, i + 1));
    const li = el('li', { class: 'item-ordem' },
      el('div', { class: 'linha-ordem' }, alca, nome, el('div', { class: 'mover' }, subir, descer)));
    alca.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      alca.setPointerCapture(e.pointerId);
      arrastada = i;
      li.classList.add('arrastando');
    });
    alca.addEventListener('pointermove', (e) => { if (arrastada === i) marcar(alvoEm(e.clientY)); });
    const soltar = (e) => {
      if (arrastada !== i) return;
      arrastada = -1;
      li.classList.remove('arrastando');
      marcar(-1);
      if (e.type === 'pointerup') mover(i, alvoEm(e.clientY));
    };
    alca.addEventListener('pointerup', soltar);
    alca.addEventListener('pointercancel', soltar);
    if (cidade === aberta) li.append(ferros);
    return li;
  }
  function desenhar() {
    lista.replaceChildren(...cidades.map(item));
  }

  // A city's brands with their animals, read when the city is tapped.
  const ferros = el('div', { class: 'ferros-cidade', id: 'descida-ferros' });
  async function alternar(cidade) {
    aberta = aberta === cidade ? '' : cidade;
    ferros.replaceChildren();
    desenhar();
    if (!aberta) return;
    texto(ferros, 'Carregando ferros…');
    const especie = ctx.especie();
    const r = await ctx.lerGuardado(`descida-ferros|${especie}|${cidade}`,
      `/api/descida/ferros?species=${encodeURIComponent(especie)}&city=${encodeURIComponent(cidade)}`);
    if (aberta !== cidade) return;
    const lista = r.ok && r.data && Array.isArray(r.data.ferros) ? r.data.ferros : null;
    if (!lista) return texto(ferros, r.message || 'Não foi possível ler os ferros.');
    if (!lista.length) return texto(ferros, 'Nenhum ferro nesta cidade.');
    ferros.replaceChildren(el('table', { class: 'tabela-ferros' },
      el('thead', {}, el('tr', {}, el('th', {}, 'Ferro'), el('th', {}, 'Machos'), el('th', {}, 'Fêmeas'),
        el('th', {}, 'Total'))),
      el('tbody', {}, ...lista.map((f) => el('tr', {}, el('td', {}, f.ferro), el('td', {}, f.machos),
        el('td', {}, f.femeas), el('td', {}, f.total))))));
  }

  function escolherCor(valor) {
    const v = String(valor || '#ff0000').toLowerCase();
    if (![...cor.options].some((o) => o.value === v)) cor.append(el('option', { value: v }, v));
    cor.value = v;
  }

  async function carregar() {
    const especie = ctx.especie();
    const meu = ++pedido;
    aberta = '';
    texto(info, 'Carregando…');
    const q = `species=${encodeURIComponent(especie)}`;
    const [p, o] = await Promise.all([ctx.lerGuardado('descida|' + especie, `/api/descida/preview?${q}`),
      ctx.lerGuardado('descida-ordem|' + especie, `/api/descida/order?${q}`)]);
    if (meu !== pedido) return;
    cidades = p.ok && p.data && Array.isArray(p.data.cities) ? p.data.cities.map(String) : [];
    desenhar();
    if (!p.ok) ctx.resultado(info, p.message, true);
    else {
      info.classList.remove('erro');
      texto(info, [`${especie}: ${cidades.length ? cidades.length + ' cidades' : 'nenhuma cidade nos registros'}`,
        p.antigo].filter(Boolean).join(' · '));
    }
    if (o.ok && o.data) {
      nota.value = typeof o.data.observacoes === 'string' ? o.data.observacoes : '';
      escolherCor(o.data.obs_color);
    }
  }

  salvar.addEventListener('click', async () => {
    if (ctx.precisaConexao(msg)) return;
    salvar.disabled = true;
    const r = await ctx.api('/api/descida/order', { method: 'POST',
      body: { order: cidades, species: ctx.especie(), observacoes: nota.value, obs_color: cor.value } });
    salvar.disabled = false;
    if (!r.ok) return ctx.resultado(msg, r.message, true);
    ctx.resultado(msg, 'Ordem salva.');
    carregar();  // the kept copy then holds the saved order
  });

  carregar();
  return { especieMudou: carregar };
}
