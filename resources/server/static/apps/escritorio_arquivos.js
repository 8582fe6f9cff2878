// The reports folder: its folders ("PENDENCIAS" first, then the newest), a
// folder's files and subfolders with size and date; the ticked ones
// downloaded, merged into one PDF, packed into a ZIP or deleted. Deletions
// only after the page's confirmation, and only what the server allows.
// A folder can hold thousands of files: the table draws only the rows in
// view, and the ticks live in a set, not in the rows.
import { numero } from './kit.js';

const RAIZ = '';  // the folder's top: the loose documents
const ARQUIVOS_TIMEOUT_MS = 300000;
const ALTURA = 48;  // one row, in px, until a drawn row tells its own
const FOLGA = 10;   // rows drawn above and below the view

// One formatter for every row (a formatter per call costs more than the row).
const decimal = new Intl.NumberFormat('pt-BR', { maximumFractionDigits: 1 });
function tamanho(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${decimal.format(n / 1024)} KB`;
  return `${decimal.format(n / 1024 / 1024)} MB`;
}

// The name a download's answer gives its file ("filename*=UTF-8''..." first).
function nomeDoAnexo(cabecalho, padrao) {
  const h = String(cabecalho || '');
  const estendido = /filename\*=UTF-8''([^;]+)/i.exec(h);
  if (estendido) {
    try {
      return decodeURIComponent(estendido[1]);
    } catch (e) {
      // falls through to the plain name
    }
  }
  const simples = /filename="?([^";]+)"?/i.exec(h);
  return simples ? simples[1] : padrao;
}

export function montar(ctx, secao) {
  const { el, texto } = ctx;
  const pastas = el('ul', { class: 'pastas', id: 'arquivos-pastas', 'aria-label': 'Pastas' });
  const titulo = el('h2', { id: 'arquivos-titulo' }, 'Arquivos');
  const info = el('p', { class: 'nota', id: 'arquivos-info', role: 'status', 'aria-live': 'polite' });
  const todos = el('input', { type: 'checkbox', id: 'arquivos-todos', 'aria-label': 'Marcar todos' });
  const corpo = el('tbody', { id: 'arquivos-lista' });
  const msg = el('p', { class: 'resultado', id: 'arquivos-mensagem', role: 'status', 'aria-live': 'polite' });
  const saidas = el('ul', { class: 'documentos', id: 'arquivos-saidas' });
  const tabela = el('table', { class: 'tabela-arquivos' },
    el('thead', {}, el('tr', {}, el('th', {}, todos), el('th', {}, 'Nome'), el('th', { class: 'num' }, 'Tamanho'),
      el('th', {}, 'Data'))), corpo);
  const rolagem = el('div', { class: 'rolagem-arquivos', id: 'arquivos-rolagem' }, tabela);
  const botao = (nome, classe, fazer) => {
    const b = el('button', { type: 'button', class: 'botao' + (classe ? ' ' + classe : '') }, nome);
    b.addEventListener('click', fazer);
    return b;
  };
  const baixar = botao('Baixar', 'secundario', () => baixarMarcados());
  const mesclar = botao('Mesclar PDFs', 'secundario', () => gerarArquivo('/api/merge-selected', 'PDF mesclado'));
  const zip = botao('Baixar ZIP', 'secundario', () => gerarArquivo('/api/zip-selected', 'ZIP'));
  const completo = el('a', { class: 'botao secundario', id: 'arquivos-completo', hidden: '' }, 'PDF completo do dia');
  const excluir = botao('Excluir', 'perigo', () => excluirMarcados());
  const palavra = el('input', { id: 'arquivos-palavra', autocomplete: 'off' });
  const soltos = botao('Excluir documentos soltos', 'perigo', () => excluirSoltos());
  secao.replaceChildren(el('div', { class: 'arquivos' },
    el('div', { class: 'cartao' }, el('h2', {}, 'Pastas'), pastas),
    el('div', { class: 'cartao' }, titulo, info,
      el('div', { class: 'acoes' }, baixar, mesclar, zip, completo, excluir), msg, saidas,
      rolagem),
    el('div', { class: 'cartao' }, el('h2', {}, 'Documentos soltos'),
      el('p', { class: 'nota' }, 'Exclui os documentos do topo da pasta de relatórios (as pastas ficam). ' +
        'Digite EXCLUIR para confirmar.'),
      el('label', { for: 'arquivos-palavra' }, 'Confirmação'), palavra,
      el('div', { class: 'acoes' }, soltos))));

  let pasta = null;  // the folder shown, RAIZ for the top
  let entradas = [];
  const marcadas = new Set();  // names ticked, drawn or not

  const nomeDe = (e) => String(e.name ?? e.filename ?? '');
  const marcados = () => entradas.map(nomeDe).filter((n) => marcadas.has(n));
  function atualizarBotoes() {
    const n = marcadas.size;
    for (const b of [baixar, mesclar, zip, excluir]) b.disabled = n === 0;
    todos.checked = n > 0 && n === entradas.length;
  }
  todos.addEventListener('change', () => {
    marcadas.clear();
    if (todos.checked) for (const e of entradas) marcadas.add(nomeDe(e));
    for (const c of corpo.querySelectorAll('input[type="checkbox"]')) c.checked = todos.checked;
    atualizarBotoes();
  });

  const enderecoDe = (nome) => `/api/download-file?folder=${encodeURIComponent(pasta)}&filename=${
    encodeURIComponent(nome)}`;

  function linha(e) {
    const nome = nomeDe(e);
    const pastaFilha = e.type === 'directory';
    const marca = el('input', { type: 'checkbox', value: nome, 'aria-label': nome });
    marca.checked = marcadas.has(nome);
    marca.addEventListener('change', () => {
      if (marca.checked) marcadas.add(nome);
      else marcadas.delete(nome);
      atualizarBotoes();
    });
    const rotulo = pastaFilha
      ? el('span', { class: 'pasta-filha linha-dupla' }, el('i', { class: 'fa fa-folder', 'aria-hidden': 'true' }), ' ', nome,
        el('span', { class: 'nota' }, ` (${numero(e.files)} itens)`))
      : el('a', { href: enderecoDe(nome), download: nome, class: 'linha-dupla' }, nome);
    return el('tr', { class: 'arquivo' }, el('td', {}, marca), el('td', { class: 'nome', title: nome }, rotulo),
      el('td', { class: 'num' }, pastaFilha ? '' : tamanho(e.size)),
      el('td', {}, el('span', { class: 'linha-dupla' }, String(e.date ?? ''))));
  }

  // The rows in view and a few around them, between two empty rows as tall
  // as the rows left out; a small folder draws whole. The view is never taller
  // than the window, whatever the table's box measures before it is drawn.
  let inicio = -1, fim = -1;
  let altura = ALTURA;
  const espaco = (linhas) => {
    const td = el('td', { colspan: '4' });
    td.style.height = `${linhas * altura}px`;
    return el('tr', { class: 'espaco-linhas', 'aria-hidden': 'true' }, td);
  };
  // A scroll draws with the height known; opening a folder and a resize
  // measure it again (once: the draw that follows does not measure).
  function desenhar(forcar = false, medir = forcar) {
    const topo = corpo.getBoundingClientRect().top - rolagem.getBoundingClientRect().top + rolagem.scrollTop;
    const visto = rolagem.scrollTop - topo;
    const vista = Math.max(rolagem.clientHeight, innerHeight);
    const primeiro = Math.max(0, Math.floor(visto / altura) - FOLGA);
    const ultimo = Math.min(entradas.length, Math.max(primeiro, Math.ceil((visto + vista) / altura) + FOLGA));
    if (!forcar && primeiro === inicio && ultimo === fim) return;
    inicio = primeiro;
    fim = ultimo;
    const linhas = [];
    if (primeiro > 0) linhas.push(espaco(primeiro));
    for (let i = primeiro; i < ultimo; i++) linhas.push(linha(entradas[i]));
    if (ultimo < entradas.length) linhas.push(espaco(entradas.length - ultimo));
    corpo.replaceChildren(...linhas);
    if (!medir) return;
    // The empty rows stand for rows of the height the drawn ones really have
    // on average. Measured while scrolling, rows of one or two lines, or half
    // a pixel apart, would change the list's height by hundreds of pixels at
    // each draw, and the browser, pulling the scroll back inside it, would
    // show an empty stretch until the next draw.
    const alturas = [...corpo.querySelectorAll('tr.arquivo')].map((l) => l.getBoundingClientRect().height);
    const medida = alturas.length ? alturas.reduce((a, b) => a + b, 0) / alturas.length : 0;
    if (medida > 0 && Math.abs(medida - altura) >= 1) {
      altura = medida;
      desenhar(true, false);
    }
  }
  let quadro = 0;
  rolagem.addEventListener('scroll', () => {
    if (!quadro) quadro = requestAnimationFrame(() => { quadro = 0; desenhar(); });
  }, { passive: true });
  addEventListener('resize', () => desenhar(true));

  async function abrirPasta(nome) {
    pasta = nome;
    for (const b of pastas.querySelectorAll('button')) b.setAttribute('aria-pressed', String(b.value === nome));
    texto(titulo, nome === RAIZ ? 'Pasta de relatórios' : nome);
    completo.hidden = nome === RAIZ;
    if (nome !== RAIZ) completo.href = `/api/merge-pdf/${encodeURIComponent(nome)}`;
    ctx.resultado(msg, '');
    saidas.replaceChildren();
    texto(info, 'Carregando…');
    const r = await ctx.api(`/api/files?folder=${encodeURIComponent(nome)}`);
    if (pasta !== nome) return;
    marcadas.clear();
    rolagem.scrollTop = 0;
    if (!r.ok || !Array.isArray(r.data)) {
      entradas = [];
      corpo.replaceChildren();
      texto(info, '');
      ctx.resultado(msg, r.message || 'Não foi possível ler a pasta.', true);
      atualizarBotoes();
      return;
    }
    entradas = r.data.filter((e) => e && typeof e === 'object');
    desenhar(true);
    texto(info, entradas.length === 1 ? '1 item' : `${numero(entradas.length)} itens`);
    atualizarBotoes();
  }

  async function carregarPastas() {
    const r = await ctx.api('/api/folders');
    const nomes = r.ok && Array.isArray(r.data) ? r.data.map(String) : [];
    if (!r.ok) ctx.resultado(msg, r.message, true);
    const item = (nome, rotulo) => {
      const b = el('button', { type: 'button', class: 'pasta', value: nome, 'aria-pressed': 'false' }, rotulo);
      b.addEventListener('click', () => abrirPasta(nome));
      return el('li', {}, b);
    };
    pastas.replaceChildren(item(RAIZ, 'Pasta de relatórios'), ...nomes.map((n) => item(n, n)));
    if (pasta === null) await abrirPasta(nomes.find((n) => n !== 'PENDENCIAS') ?? RAIZ);
  }

  // A link the page clicks itself: the browser saves the file.
  function salvar(href, nome) {
    const a = el('a', { href, download: nome, class: 'botao secundario documento-link' }, nome);
    saidas.append(el('li', {}, a));
    a.click();
  }

  function baixarMarcados() {
    saidas.replaceChildren();
    const arquivos = new Set(entradas.filter((e) => e.type !== 'directory').map(nomeDe));
    const nomes = marcados().filter((n) => arquivos.has(n));
    if (!nomes.length) return ctx.resultado(msg, 'Marque arquivos para baixar (pastas vão pelo ZIP).', true);
    for (const n of nomes) salvar(enderecoDe(n), n);
    ctx.resultado(msg, nomes.length === 1 ? '1 arquivo baixado.' : `${nomes.length} arquivos baixados.`);
  }

  // The merge and the ZIP answer the file itself, or a JSON error.
  async function gerarArquivo(rota, oQue) {
    if (ctx.precisaConexao(msg)) return;
    const files = marcados();
    if (!files.length) return;
    saidas.replaceChildren();
    ctx.resultado(msg, `Gerando ${oQue}…`);
    const controle = new AbortController();
    const timer = setTimeout(() => controle.abort(), ARQUIVOS_TIMEOUT_MS);
    let resposta;
    try {
      resposta = await fetch(rota, { method: 'POST', credentials: 'same-origin', signal: controle.signal,
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ folder: pasta, files }) });
    } catch (e) {
      clearTimeout(timer);
      return ctx.resultado(msg, 'Sem conexão com o servidor.', true);
    }
    clearTimeout(timer);
    const tipo = resposta.headers.get('Content-Type') || '';
    if (!resposta.ok || tipo.includes('json')) {
      let texto = `O servidor não aceitou o pedido (código ${resposta.status}).`;
      try {
        const d = await resposta.json();
        if (d && typeof (d.error || d.message) === 'string') texto = d.error || d.message;
      } catch (e) {
        // the status says it
      }
      return ctx.resultado(msg, texto, true);
    }
    const nome = nomeDoAnexo(resposta.headers.get('Content-Disposition'), oQue === 'ZIP' ? 'arquivos.zip' : 'arquivos.pdf');
    const arquivo = await resposta.blob();
    await abrirPasta(pasta);  // the result is written in the folder too
    salvar(URL.createObjectURL(arquivo), nome);
    ctx.resultado(msg, `${oQue} pronto: ${nome}`);
  }

  async function excluirMarcados() {
    if (ctx.precisaConexao(msg)) return;
    const files = marcados();
    if (!files.length) return;
    const pergunta = files.length === 1 ? `Excluir 1 item de ${titulo.textContent}?`
      : `Excluir ${files.length} itens de ${titulo.textContent}?`;
    if (!(await ctx.confirmar(pergunta, 'Excluir'))) return;
    const r = await ctx.api('/api/files/delete', { method: 'POST', body: { folder: pasta, files } });
    const aviso = r.ok ? (r.data.message || 'Itens excluídos.') : r.message;
    await abrirPasta(pasta);
    ctx.resultado(msg, aviso, !r.ok);
  }

  async function excluirSoltos() {
    if (palavra.value.trim() !== 'EXCLUIR') {
      return ctx.resultado(msg, 'Digite EXCLUIR para excluir os documentos soltos.', true);
    }
    if (ctx.precisaConexao(msg)) return;
    const r = await ctx.api('/api/files', { method: 'DELETE' });
    palavra.value = '';
    const aviso = r.ok ? (r.data.message || 'Documentos excluídos.') : r.message;
    if (pasta === RAIZ) await abrirPasta(RAIZ);
    ctx.resultado(msg, aviso, !r.ok);
  }

  atualizarBotoes();
  return { mostrar: () => { desenhar(true); return carregarPastas(); } };
}
