// The pig lift (subida) of the day: the preview's lots in the order the
// office arranges and saves, the selected lots registered on the scale (after
// a confirmation), and the lift sheet drawn from the list as it stands.
const COR = /^#[0-9a-fA-F]{6}$/;
const chave = (x) => `${x.curral}|${x.ferro}|${x.total}`;

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const lista = el('ol', { class: 'ordem', id: 'subida-itens', 'aria-label': 'Lotes da subida' });
  const info = el('p', { class: 'nota', id: 'subida-info', role: 'status' });
  const salvar = el('button', { type: 'button', class: 'botao secundario', id: 'subida-salvar' }, 'Salvar ordem');
  const registrar = el('button', { type: 'button', class: 'botao', id: 'subida-registrar' }, 'Registrar na balança');
  const ficha = el('button', { type: 'button', class: 'botao secundario', id: 'subida-ficha' }, 'Gerar ficha');
  const msg = el('p', { class: 'resultado', id: 'subida-mensagem', role: 'status', 'aria-live': 'polite' });
  const arquivos = el('ul', { class: 'documentos', id: 'subida-arquivos' });
  secao.replaceChildren(el('div', { class: 'cartao' }, el('h2', {}, 'Subida de suínos'), info, lista,
    el('div', { class: 'acoes' }, salvar, registrar, ficha), msg, arquivos));

  let itens = [];  // { item, marcado }
  const texto2 = (v) => (v === undefined || v === null ? '' : String(v));

  function mover(de, para) {
    if (para < 0 || para >= itens.length) return;
    const [x] = itens.splice(de, 1);
    itens.splice(para, 0, x);
    desenhar();
  }

  function linha(x, i) {
    const it = x.item;
    const id = 'subida-item-' + i;
    const caixa = el('input', { type: 'checkbox', id, checked: x.marcado });
    caixa.addEventListener('change', () => { x.marcado = caixa.checked; });
    const subir = el('button', { type: 'button', class: 'botao secundario', disabled: i === 0 }, 'Subir');
    const descer = el('button', { type: 'button', class: 'botao secundario', disabled: i === itens.length - 1 },
      'Descer');
    subir.addEventListener('click', () => mover(i, i - 1));
    descer.addEventListener('click', () => mover(i, i + 1));
    const detalhe = [it.marca, it.observacao].map(texto2).filter((s) => s.trim()).join(' · ');
    const li = el('li', { class: 'item-ordem item-subida' },
      el('div', { class: 'linha-ordem' },
        el('label', { class: 'escolha', for: id }, caixa,
          ` Curral ${texto2(it.curral) || '—'} · Ferro ${texto2(it.ferro) || '—'} · Total ${texto2(it.total) || '0'}`),
        el('div', { class: 'mover' }, subir, descer)),
      detalhe ? el('p', { class: 'nota' }, detalhe) : null);
    if (COR.test(texto2(it.color))) li.style.setProperty('--cor-lote', it.color);
    return li;
  }
  function desenhar() {
    lista.replaceChildren(...itens.map(linha));
  }

  async function carregar() {
    texto(info, 'Carregando…');
    const [p, o] = await Promise.all([ctx.lerGuardado('subida', '/api/subida/preview'),
      ctx.lerGuardado('subida-ordem', '/api/subida/order')]);
    const previa = p.ok && p.data && Array.isArray(p.data.items) ? p.data.items.filter((x) => x && typeof x === 'object')
      : [];
    // The saved order first, then the lots it does not name, in preview order.
    const salvo = o.ok && Array.isArray(o.data) ? o.data.filter((x) => x && typeof x === 'object').map(chave) : [];
    const posicao = (x) => { const k = salvo.indexOf(chave(x)); return k < 0 ? salvo.length : k; };
    itens = previa.map((item, i) => ({ item, i })).sort((a, b) => posicao(a.item) - posicao(b.item) || a.i - b.i)
      .map(({ item }) => ({ item, marcado: false }));
    desenhar();
    if (!p.ok) return ctx.resultado(info, p.message, true);
    info.classList.remove('erro');
    texto(info, [itens.length ? `${itens.length} lotes de suínos` : 'Nenhum lote de suínos nos registros.', p.antigo]
      .filter(Boolean).join(' · '));
  }

  async function enviar(botao, path, corpo, pronto) {
    if (ctx.precisaConexao(msg)) return null;
    botao.disabled = true;
    ctx.resultado(msg, 'Enviando…');
    const r = await ctx.api(path, { method: 'POST', body: corpo, timeout: 120000 });
    botao.disabled = false;
    if (!r.ok) {
      ctx.resultado(msg, r.message, true);
      return null;
    }
    ctx.resultado(msg, (r.data && r.data.message) || pronto);
    return r;
  }

  salvar.addEventListener('click', async () => {
    const marcados = new Set(itens.filter((x) => x.marcado).map((x) => chave(x.item)));
    if (!(await enviar(salvar, '/api/subida/order', { order: itens.map((x) => x.item) }, 'Ordem salva.'))) return;
    // Read again so that the kept copies hold the saved order; the ticks stay.
    await carregar();
    for (const x of itens) x.marcado = marcados.has(chave(x.item));
    desenhar();
  });

  registrar.addEventListener('click', async () => {
    const marcados = itens.filter((x) => x.marcado).map((x) => x.item);
    if (!marcados.length) return ctx.resultado(msg, 'Selecione os lotes a registrar.', true);
    const animais = marcados.reduce((s, x) => s + (Number(x.total) || 0), 0);
    const ok = await ctx.confirmar(`Registrar ${marcados.length} lote(s), ${animais} animais, na balança?`, 'Registrar');
    if (!ok) return;
    const corpo = marcados.map((x) => ({ curral: texto2(x.curral), ferro: texto2(x.ferro), quantidade: texto2(x.total),
      p_destino: '', observacao: texto2(x.observacao) }));
    if (await enviar(registrar, '/api/subida/register', corpo, 'Lotes registrados na balança.')) {
      for (const x of itens) x.marcado = false;
      desenhar();
    }
  });

  ficha.addEventListener('click', async () => {
    const marcados = itens.filter((x) => x.marcado);
    const corpo = (marcados.length ? marcados : itens).map((x) => x.item);
    if (!corpo.length) return ctx.resultado(msg, 'Nenhum lote para a ficha.', true);
    arquivos.replaceChildren();
    const r = await enviar(ficha, '/api/generate/subida_custom', { items: corpo }, 'Relatório gerado com sucesso!');
    if (r && r.data && typeof r.data.file === 'string' && r.data.file) {
      arquivos.replaceChildren(el('li', {}, ctx.linkDocumento(r.data.folder, r.data.file)));
    }
  });

  carregar();
  return {};
}
