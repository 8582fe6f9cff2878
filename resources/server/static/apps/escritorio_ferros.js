// The brand register by city, as the desktop keeps it: read only here (the
// desktop edits it). One filter finds a brand or a city, accents aside.
const semAcento = (s) => String(s).normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const filtro = el('input', { id: 'ferros-filtro', autocomplete: 'off', enterkeyhint: 'search' });
  const info = el('p', { class: 'nota', id: 'ferros-info', role: 'status', 'aria-live': 'polite' });
  const msg = el('p', { class: 'resultado', id: 'ferros-mensagem', role: 'status', 'aria-live': 'polite' });
  const corpo = el('tbody', { id: 'ferros-lista' });
  secao.replaceChildren(el('div', { class: 'cartao' }, el('h2', {}, 'Ferros e cidades'),
    el('p', { class: 'nota' }, 'Cadastro de ferros por cidade. A edição é feita no computador do escritório.'),
    el('label', { for: 'ferros-filtro' }, 'Ferro ou cidade'), filtro, info, msg,
    el('table', { class: 'tabela-ferros' }, el('thead', {}, el('tr', {}, el('th', {}, 'Cidade'), el('th', {}, 'Ferros'))),
      corpo)));

  let cidades = [];  // [{ cidade, ferros, chave }]
  function desenhar() {
    const q = semAcento(filtro.value);
    const linhas = [];
    let ferros = 0;
    for (const c of cidades) {
      // A city that matches shows all its brands; else only the brands that match.
      const lista = !q || c.chave.includes(q) ? c.ferros : c.ferros.filter((f) => semAcento(f).includes(q));
      if (!lista.length) continue;
      ferros += lista.length;
      linhas.push(el('tr', { class: 'cidade-ferros' }, el('td', { class: 'cidade' }, c.cidade),
        el('td', {}, el('ul', { class: 'ferros' }, ...lista.map((f) => el('li', { class: 'ferro' }, f))))));
    }
    corpo.replaceChildren(...linhas);
    texto(info, `${linhas.length} cidade(s), ${ferros} ferro(s)` + (q ? ` de ${cidades.length} cidade(s)` : ''));
  }
  filtro.addEventListener('input', desenhar);

  async function mostrar() {
    const r = await ctx.lerGuardado('ferros-cidade', '/api/ferros_cidade');
    if (!r.ok || !Array.isArray(r.data)) {
      cidades = [];
      desenhar();
      return ctx.resultado(msg, r.message || 'Não foi possível ler o cadastro de ferros.', true);
    }
    cidades = r.data.filter((c) => c && typeof c === 'object').map((c) => ({
      cidade: String(c.cidade ?? ''),
      ferros: Array.isArray(c.ferros) ? c.ferros.map(String) : [],
      chave: semAcento(c.cidade ?? ''),
    }));
    ctx.resultado(msg, r.antigo || '');
    desenhar();
  }
  return { mostrar };
}
