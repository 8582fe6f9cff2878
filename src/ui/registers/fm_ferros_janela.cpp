// The window "Relação Cidades e Ferros": the register as a tree of cities and
// brands, filtered while the user types, and the entries to the register's
// other windows.

#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <algorithm>
#include <tuple>

#include "core/logging_config.hpp"
#include "core/text/text_utils.hpp"
#include "store/registers/ferros_busca.hpp"
#include "store/registers/ferros_cidade_store.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/kit/window_utils.hpp"
#include "ui/main_window.hpp"
#include "ui/registers/ferros_management.hpp"

namespace ui {

namespace {

namespace fs = std::filesystem;

auto log() { return logging_config::get_logger("ferros_cidade"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// What identifies one version of the register on disk: every write replaces
// the file (a new inode), so a change is seen even within one clock tick.
using ChaveArquivo = std::tuple<long long, long long, long long, unsigned long long>;

// A failed stat gives nullopt, which registro_para_arvore does not accept as a match, so a file
// that cannot be examined is read again on the next call.
std::optional<ChaveArquivo> chave_arquivo(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return ChaveArquivo{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size, st.st_ino};
}

// The register as last parsed for the tree, kept until the file changes, so a
// keystroke in a filter only filters in memory.
struct ArvoreFerrosCache {
    fs::path path;
    std::optional<ChaveArquivo> chave;
    // Set once a read was tried, whatever its outcome; it is false in a fresh cache, so the first
    // call has nothing to match.
    bool lido = false;
    // False together with lido means the read failed: erro then holds the reason and cidades is
    // empty. A failure is kept under the file's key like a success.
    bool ok = false;
    std::string erro;
    std::vector<ferros_busca::CidadeArvore> cidades;
};

struct JanelaFerrosState {
    // The dialog deletes itself on closing; the QPointer then turns null, so janela_ferros_cidades
    // gives null instead of a dangling pointer.
    QPointer<QDialog> janela;
};

// The reference points into the window's own cache, which the next reread overwrites in place, so
// use it at once and do not store it.
const ArvoreFerrosCache& registro_para_arvore(MainWindow& w, const fs::path& path) {
    auto& cache = w.feature_state<ArvoreFerrosCache>();
    // The key is taken before the file is read. If a write lands in between, the newer data is
    // stored under the older key and the next call simply reads again; taken afterwards, old data
    // could pass for current.
    const auto chave = chave_arquivo(path);
    if (cache.lido && cache.path == path && chave && cache.chave == chave) return cache;
    cache = ArvoreFerrosCache{};
    cache.path = path;
    cache.chave = chave;
    cache.lido = true;
    const auto l = ferros_cidade::ler(path, false);
    if (!l.ok) {
        cache.erro = l.erro;
        return cache;
    }
    cache.ok = true;
    cache.cidades = ferros_busca::cidades_do_registro(l.dados);
    return cache;
}

QLineEdit* filtro(QWidget* pai, const char* nome, const char* dica) {
    auto* e = new QLineEdit(pai);
    e->setObjectName(nome);
    e->setPlaceholderText(dica);
    e->setFont(make_font({"Arial", 13, false}));
    e->setMinimumHeight(30);
    return e;
}

QPushButton* botao(QWidget* pai, const char* nome, const QString& t, const char* cor, const char* hover) {
    auto* b = botao_cor(pai, t, cor, hover, {"Arial", 13, true});
    b->setObjectName(nome);
    b->setMinimumHeight(36);
    return b;
}

}  // namespace

// Rebuilds the whole tree from the cached register, so the user's selection and opened cities are
// lost at each call. A null tree is ignored, which lets callers pass a QPointer whose tree is
// already gone.
void carregar_dados_tree_ferros(MainWindow& w, QTreeWidget* tree, const std::string& filtro_cidade,
                                const std::string& filtro_ferro) {
    if (!tree) return;
    // Painting stays off during the rebuild; each way out below this line has to turn it on again.
    tree->setUpdatesEnabled(false);
    tree->clear();
    const fs::path path = get_json_path(w);
    std::error_code ec;
    // With the error_code a failed check counts as "not there" instead of throwing. The file is
    // created before the cache takes its key, so the key belongs to the new file.
    if (!fs::exists(path, ec)) ensure_json_exists(w);
    const auto& registro = registro_para_arvore(w, path);
    // The failure becomes a row of the tree, not a message box, since this code also runs at each
    // keystroke in a filter.
    if (!registro.ok) {
        log()->warn("Erro ao ler JSON de ferros/cidades: {}", registro.erro);
        tree->addTopLevelItem(
            new QTreeWidgetItem(QStringList{"Arquivo ferros_cidade.json não encontrado ou inválido."}));
        tree->setUpdatesEnabled(true);
        return;
    }
    const auto mostradas = ferros_busca::filtrar(registro.cidades, filtro_cidade, filtro_ferro);
    QList<QTreeWidgetItem*> cidades;
    cidades.reserve(static_cast<qsizetype>(mostradas.size()));
    for (const auto& c : mostradas) {
        // City and brand items are built detached and handed over in batches; the tree owns them
        // from addTopLevelItems on.
        auto* linha = new QTreeWidgetItem(QStringList{q(c.cidade)});
        QList<QTreeWidgetItem*> ferros;
        ferros.reserve(static_cast<qsizetype>(c.ferros.size()));
        for (const auto& f : c.ferros) ferros.append(new QTreeWidgetItem(QStringList{q(f.texto)}));
        linha->addChildren(ferros);
        cidades.append(linha);
    }
    tree->addTopLevelItems(cidades);
    // A filter of blanks alone counts as no filter, so the cities stay folded. expandAll works on
    // the items already present and therefore comes after they are added.
    const bool filtrado = !text::trim(filtro_cidade).empty() || !text::trim(filtro_ferro).empty();
    if (filtrado) tree->expandAll();
    tree->setUpdatesEnabled(true);
}

QDialog* _open_overlapping_window(MainWindow& w, QWidget* parent, const QString& title, const std::string& size) {
    QWidget* pai = parent ? parent : w.janela_principal.data();
    int largura = 650, altura = 650;
    // "800x600" and " 800 x 600 " both give 800 by 600. Text that does not fit the whole pattern,
    // such as "800" or "800X600", leaves the default 650 by 650.
    static const QRegularExpression formato(R"(^\s*(\d+)\s*x\s*(\d+)\s*$)");
    if (const auto m = formato.match(q(size)); m.hasMatch()) {
        largura = m.captured(1).toInt();
        altura = m.captured(2).toInt();
    }
    auto* dlg = new QDialog(pai);
    dlg->setWindowTitle(title);
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    dlg->resize(largura, altura);
    QRect tela(0, 0, 1366, 768);
    if (QScreen* screen = pai ? pai->screen() : QGuiApplication::primaryScreen()) tela = screen->geometry();
    QPoint canto = pai ? pai->frameGeometry().topLeft() : QPoint(0, 0);
    // The lower bound is applied last: with a width of 1366 and a window of 650 the limit is 716,
    // so a parent at 900 gives 716 and one at -20 gives 0. A window wider than that also gets 0,
    // not a negative place.
    int x = std::max(0, std::min(canto.x(), tela.width() - largura));
    int y = std::max(0, std::min(canto.y(), tela.height() - altura));
    dlg->move(x, y);
    mostrar_janela(dlg);
    return dlg;
}

QDialog* janela_ferros_cidades(MainWindow& w) { return w.feature_state<JanelaFerrosState>().janela; }

void abrir_janela_ferros_cidades(MainWindow& w) {
    auto* dlg = new QDialog(w.janela_principal);
    dlg->setObjectName("janela_ferros_cidades");
    dlg->setWindowTitle("Relação Cidades e Ferros");
    dlg->setAttribute(Qt::WA_DeleteOnClose);
    // If fitting throws, the window still opens, at the plain size that was asked for.
    try {
        fit_popup(dlg, 760, 560);
    } catch (const std::exception&) {
        dlg->resize(760, 560);
    }
    dlg->setMinimumSize(620, 440);
    w.feature_state<JanelaFerrosState>().janela = dlg;

    auto* col = new QVBoxLayout(dlg);
    col->setContentsMargins(16, 12, 16, 12);
    col->setSpacing(8);
    auto* titulo = rotulo(dlg, "Gerenciador de Ferros e Cidades", {"Arial", 20, true}, "#2c3e50");
    titulo->setAlignment(Qt::AlignCenter);
    col->addWidget(titulo);

    auto* filtros = new QHBoxLayout;
    filtros->addWidget(rotulo(dlg, "Cidade:", {"Arial", 13, true}));
    auto* filtro_cidade = filtro(dlg, "filtro_cidade", "Filtrar Cidade...");
    filtros->addWidget(filtro_cidade, 2);
    filtros->addWidget(rotulo(dlg, "Ferro:", {"Arial", 13, true}));
    auto* filtro_ferro = filtro(dlg, "filtro_ferro", "Filtrar Ferro...");
    filtros->addWidget(filtro_ferro, 1);
    auto* limpar = botao(dlg, "btn_limpar_filtros", "Limpar Filtros", "#7f8c8d", "#616a6b");
    filtros->addWidget(limpar);
    col->addLayout(filtros);

    auto* linha1 = new QHBoxLayout;
    auto* adicionar = botao(dlg, "btn_adicionar_ferro", "+ ADICIONAR NOVO FERRO", "#27ae60", "#1e8449");
    auto* selecionar = botao(dlg, "btn_selecionar_ferros", "SELECIONAR FERROS", "#2980b9", "#1f618d");
    auto* fechados = botao(dlg, "btn_carros_fechados", "🚚 CARROS FECHADOS", "#8e44ad", "#6c3483");
    for (auto* b : {adicionar, selecionar, fechados}) linha1->addWidget(b);
    col->addLayout(linha1);
    auto* linha2 = new QHBoxLayout;
    auto* numeros = botao(dlg, "btn_numeros_cidades", "NUMEROS DE CIDADES", "#34495e", "#2c3e50");
    linha2->addWidget(numeros);
    col->addLayout(linha2);

    col->addWidget(rotulo(dlg, "Dica: Clique duplo no ferro para editar ou excluir.", {"Arial", 11, false}, "gray"));

    auto* tree = new QTreeWidget(dlg);
    tree->setObjectName("arvore_ferros");
    tree->setColumnCount(1);
    tree->setHeaderLabels({"Cidade / Ferros"});
    tree->setFont(make_font({"Arial", 15, false}));
    tree->setUniformRowHeights(true);
    tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    col->addWidget(tree, 1);

    QPointer<QTreeWidget> arvore(tree);
    // The two line edits are captured as raw pointers. That holds because they are children of dlg
    // and dlg is the context of the connections, so the handler cannot run once they are deleted.
    auto recarregar = [&w, arvore, filtro_cidade, filtro_ferro] {
        carregar_dados_tree_ferros(w, arvore, filtro_cidade->text().toStdString(), filtro_ferro->text().toStdString());
    };
    QObject::connect(filtro_cidade, &QLineEdit::textChanged, dlg, recarregar);
    QObject::connect(filtro_ferro, &QLineEdit::textChanged, dlg, recarregar);
    QObject::connect(limpar, &QPushButton::clicked, dlg, [filtro_cidade, filtro_ferro, recarregar] {
        {
            // Without the blockers each clear of a filled field would emit textChanged and reload
            // the tree, giving three reloads instead of one. The inner scope ends the blocking
            // before the single reload, and later typing is heard again.
            const QSignalBlocker a(filtro_cidade), b(filtro_ferro);
            filtro_cidade->clear();
            filtro_ferro->clear();
        }
        recarregar();
    });
    QObject::connect(adicionar, &QPushButton::clicked, dlg,
                     [&w, arvore, dlg] { abrir_adicionar_ferro(w, arvore, dlg); });
    QObject::connect(selecionar, &QPushButton::clicked, dlg,
                     [&w, arvore, dlg] { abrir_selecionar_ferros(w, arvore, dlg); });
    QObject::connect(fechados, &QPushButton::clicked, dlg, [&w] { abrir_carros_fechados_ferros(w); });
    QObject::connect(numeros, &QPushButton::clicked, dlg, [&w, dlg] { abrir_janela_numeros_cidades(w, dlg); });
    QObject::connect(tree, &QTreeWidget::itemDoubleClicked, dlg, [&w, arvore] { on_ferro_list_click(w, arvore); });

    // The first load runs before the window is shown, so it appears already filled.
    carregar_dados_tree_ferros(w, tree);
    _sem_botao_padrao(dlg);
    mostrar_janela(dlg);
}

}  // namespace ui
