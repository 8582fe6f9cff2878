// Each species' daily goal beside the animals recorded today; the office sets
// a goal or clears it (the floor then falls back to the desktop's total).
import { inteiro, numero } from './kit.js';

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const lista = el('div', { class: 'metas' });
  const aviso = el('p', { class: 'resultado', role: 'status', 'aria-live': 'polite' });
  secao.replaceChildren(el('div', { class: 'cartao' }, el('h2', {}, 'Meta do dia'),
    el('p', { class: 'nota' }, 'A meta de cada espécie e os animais lançados hoje nos registros.'), lista, aviso));

  function cartao(especie) {
    const id = 'meta-' + ctx.especies().indexOf(especie);
    const meta = el('p', { class: 'valor' }, '—');
    const feito = el('p', { class: 'valor' }, '—');
    const entrada = el('input', { id, inputmode: 'numeric', autocomplete: 'off', enterkeyhint: 'done' });
    const msg = el('p', { class: 'resultado', role: 'status', 'aria-live': 'polite' });
    const chip = el('span', { class: 'chip-especie' }, especie);
    ctx.pintar(chip, especie);
    const salvar = el('button', { type: 'button', class: 'botao' }, 'Salvar meta');
    const limpar = el('button', { type: 'button', class: 'botao secundario' }, 'Limpar');
    const bloco = el('div', { class: 'meta-especie', 'data-especie-nome': '' },
      el('h3', {}, chip),
      el('div', { class: 'paineis dois' },
        el('div', { class: 'painel' }, el('h2', {}, 'Meta'), meta),
        el('div', { class: 'painel' }, el('h2', {}, 'Lançados hoje'), feito)),
      el('label', { for: id }, 'Nova meta'), entrada,
      el('div', { class: 'acoes' }, salvar, limpar), msg);
    bloco.dataset.especieNome = especie;

    async function ler() {
      const q = `species=${encodeURIComponent(especie)}`;
      const [m, t] = await Promise.all([ctx.lerGuardado('meta|' + especie, `/api/meta-visualizador?${q}`),
        ctx.lerGuardado('total-dia|' + especie, `/api/total-dia?${q}`)]);
      texto(meta, m.ok && m.data ? numero(m.data.meta) : '—');
      texto(feito, t.ok && t.data ? numero(t.data.realizado) : '—');
      if (m.antigo || t.antigo) ctx.resultado(msg, m.antigo || t.antigo);
    }

    async function enviar(corpo, pronto) {
      if (ctx.precisaConexao(msg)) return;
      salvar.disabled = limpar.disabled = true;
      const r = await ctx.api('/api/meta', { method: 'POST', body: corpo });
      salvar.disabled = limpar.disabled = false;
      if (!r.ok) return ctx.resultado(msg, r.message, true);
      ctx.resultado(msg, pronto);
      entrada.value = '';
      await ler();
    }
    salvar.addEventListener('click', () => {
      const n = inteiro(entrada.value);
      if (n === null) return ctx.resultado(msg, 'Informe a meta como número inteiro.', true);
      enviar({ meta: n, species: especie }, `Meta de ${especie} salva: ${numero(n)}.`);
    });
    limpar.addEventListener('click', () => enviar({ species: especie }, `Meta de ${especie} removida.`));
    entrada.addEventListener('keydown', (e) => { if (e.key === 'Enter') salvar.click(); });
    return { bloco, ler };
  }

  let cartoes = [];
  function mostrar() {
    if (!cartoes.length) {
      cartoes = ctx.especies().map(cartao);
      lista.replaceChildren(...cartoes.map((c) => c.bloco));
    }
    for (const c of cartoes) c.ler();
  }
  return { mostrar };
}
