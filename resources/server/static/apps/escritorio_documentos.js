// The day's documents drawn by the server: the species and movement date of
// the request, the descida's note and colour, one button per kind; the
// answer's files become download links of their day folder.
const DOCUMENTOS_TIMEOUT_MS = 300000;
const TIPOS = [
  ['rastreabilidade', 'Rastreabilidade'], ['ficha', 'Fichas'], ['descida', 'Descida e currais'],
  ['subida', 'Subida'], ['all', 'Todos'],
];
export const CORES_NOTA = [
  ['#ff0000', 'Vermelho'], ['#0000ff', 'Azul'], ['#008000', 'Verde'], ['#000000', 'Preto'], ['#ff8c00', 'Laranja'],
];

// "2025-03-07" from the date field → "07/03/2025"; empty stays empty (the
// server then takes the first record's date).
function dataDoMovimento(valor) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(valor || '');
  return m ? `${m[3]}/${m[2]}/${m[1]}` : '';
}

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const especie = el('p', { class: 'nota', id: 'documentos-especie' });
  const data = el('input', { id: 'documentos-data', type: 'date' });
  const nota = el('textarea', { id: 'documentos-obs', rows: '2' });
  const cor = el('select', { id: 'documentos-cor' }, ...CORES_NOTA.map(([v, n]) => el('option', { value: v }, n)));
  const botoes = TIPOS.map(([tipo, nome]) => {
    const b = el('button', { type: 'button', class: 'botao' + (tipo === 'all' ? '' : ' secundario') }, nome);
    b.addEventListener('click', () => gerar(tipo, nome));
    return b;
  });
  const msg = el('p', { class: 'resultado', id: 'documentos-mensagem', role: 'status', 'aria-live': 'polite' });
  const pasta = el('p', { class: 'nota', id: 'documentos-pasta' });
  const arquivos = el('ul', { class: 'documentos', id: 'documentos-arquivos' });
  secao.replaceChildren(
    el('div', { class: 'cartao' }, el('h2', {}, 'Documentos do dia'), especie,
      el('label', { for: 'documentos-data' }, 'Data do movimento'), data,
      el('p', { class: 'nota' }, 'Sem data, vale a do primeiro lançamento.'),
      el('label', { for: 'documentos-obs' }, 'Observação da descida'), nota,
      el('label', { for: 'documentos-cor' }, 'Cor da observação'), cor,
      el('div', { class: 'acoes' }, ...botoes), msg),
    el('div', { class: 'cartao' }, el('h2', {}, 'Arquivos'), pasta, arquivos));

  async function gerar(tipo, nome) {
    if (ctx.precisaConexao(msg)) return;
    for (const b of botoes) b.disabled = true;
    ctx.resultado(msg, `Gerando ${nome}…`);
    arquivos.replaceChildren();
    texto(pasta, '');
    const corpo = { species: ctx.especie(), date: dataDoMovimento(data.value) };
    if (nota.value.trim()) corpo.observacoes = nota.value;
    corpo.obs_color = cor.value;
    const r = await ctx.api(`/api/generate/${tipo}`, { method: 'POST', body: corpo, timeout: DOCUMENTOS_TIMEOUT_MS });
    for (const b of botoes) b.disabled = false;
    if (!r.ok) return ctx.resultado(msg, r.message, true);
    const lista = Array.isArray(r.data.files) ? r.data.files : [];
    const dia = String(r.data.folder || '');
    ctx.resultado(msg, r.data.message || 'Relatórios gerados com sucesso', lista.length === 0);
    if (dia) texto(pasta, `Pasta ${dia}`);
    arquivos.replaceChildren(...lista.map((f) => f && typeof f === 'object' ? f.filename : f)
      .filter((n) => typeof n === 'string' && n).map((n) => el('li', {}, ctx.linkDocumento(dia, n))));
  }

  const mostrar = () => texto(especie, `Espécie: ${ctx.especie()}`);
  mostrar();
  return { mostrar, especieMudou: mostrar };
}
