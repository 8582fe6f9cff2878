// The two settings files of the left panel, the installed models as the model
// windows offer them, and the fixed buttons and shortcut area themselves.

#include "ui/shortcuts/ui_ops_atalhos.hpp"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>
#include <functional>
#include <stdexcept>

#include "core/config/company_context.hpp"
#include "core/config/config.hpp"
#include "core/logging_config.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "models/model_store.hpp"
#include "ui/cloud_link/cloud_link_ops.hpp"
#include "ui/documents/reports_history.hpp"
#include "ui/kit/dialog_parts.hpp"
#include "ui/main_window.hpp"
#include "ui/save/ui_ops_save.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

auto log() { return logging_config::get_logger("ui_ops_atalhos"); }

QString q(const std::string& s) { return QString::fromStdString(s); }

// An id that is empty or only blanks counts as no id and falls back to the current company. The
// trim serves the test alone: an id that passes is returned as it was given, outer blanks
// included.
std::optional<std::string> empresa_ou_atual(const std::optional<std::string>& company_id) {
    if (company_id && !text::trim(*company_id).empty()) return company_id;
    return _company_id_atalhos();
}

// "botoes_fixos.json" lies beside the shortcut file.
std::optional<fs::path> caminho_botoes_fixos(const std::optional<std::string>& company_id) {
    // Built from the shortcut file's path so that both files follow the same company rule, and a
    // company without a data folder gives nullopt here too.
    auto atalhos = caminho_atalhos(company_id);
    if (!atalhos) return std::nullopt;
    return atalhos->parent_path() / fs::path(std::string(BOTOES_FIXOS_FILE));
}

// Failures leave as exceptions; both savers call this inside their try and turn them into a
// warning and false. A bare file name has no parent path, hence the test before the folders are
// created.
void gravar_json(const fs::path& caminho, const Json& dados) {
    if (caminho.has_parent_path()) fs::create_directories(caminho.parent_path());
    json_utils::atomic_write_text(caminho, json_utils::dumps_indented(dados, 2));
}

// Brings both sides of a species comparison to one form: " Suína " becomes "SUINA", so case,
// accents and outer blanks do not matter.
std::string especie_normalizada(std::string_view especie) {
    return text::remove_accents(text::upper(text::trim(especie)));
}

// True for a folder that does not exist (no models yet) and for one that can be opened; false for
// a path that is not a folder, or when the file system reports an error. listar_modelos_locais
// uses it to tell "no models" from "could not look".
bool pasta_legivel_ou_ausente(const fs::path& pasta) {
    std::error_code ec;
    // exists() answers false both for a missing path and for a failed query; only the error code
    // separates them, and a missing path leaves it clear.
    if (!fs::exists(pasta, ec)) return !ec;
    if (!fs::is_directory(pasta, ec)) return false;
    // Opening the iterator is the actual test of read access: a folder can exist and still refuse
    // to be listed.
    fs::directory_iterator it(pasta, ec);
    return !ec;
}

// ---- the fixed buttons ----

struct BotaoFixo {
    // The button's key in the settings map and the tail of its object name. rebuild_fixed_buttons
    // shows a button whose key the map lacks, so a key that is not in BOTOES_FIXOS_DEFAULT can
    // never be hidden.
    const char* chave;
    const char* rotulo;
    void (*acao)(MainWindow&);
    // The cell in a grid of three columns and the number of columns spanned: "zerar" at 1, 1, 2
    // fills columns 1 and 2 of the second row.
    int linha, coluna, largura;
    const char* cor;
    const char* hover;
    bool destaque;  // Arial 13 bold instead of Arial 12
};

const BotaoFixo kBotoesFixos[] = {
    {"salvar", "SALVAR (Enter)", salvar_handler_btn, 0, 0, 1, "green", "#006400", true},
    {"apagar", "APAGAR DADO", apagar_registro_handler, 0, 1, 1, "purple", "#8B0000", false},
    {"observacoes", "OBSERVAÇÕES", abrir_observacoes_descida, 0, 2, 1, "gray", "#696969", false},
    {"consulta", "CONSULTA", abrir_janela_consulta_historico, 1, 0, 1, "#34495e", "#2c3e50", false},
    {"zerar", "ZERAR TUDO", zerar_banco_handler, 1, 1, 2, "red", "#8B0000", false},
    {"gerar_documentos", "GERAR DOCUMENTOS", gerar_documentos_handler, 2, 0, 3, "#2F4F4F", "#1C2F2F", true},
};

constexpr int kAlturaBotaoFixo = 32;
constexpr int kAlturaAtalho = 30;

// ---- the shortcut area ----

void remover_atalho(MainWindow& w, const std::string& folder) {
    // "No" is the default button, so a stray Enter keeps the shortcut.
    const auto resposta =
        QMessageBox::question(w.janela_principal, "Remover atalho", q("Remover o botão '" + folder + "' da tela inicial?"),
                              QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (resposta != QMessageBox::Yes) return;
    // The list is read again from the file instead of being taken from the buttons, so saved
    // folders without a button on screen survive the removal. std::erase drops every repeat of the
    // folder.
    auto atalhos = carregar_atalhos();
    std::erase(atalhos, folder);
    salvar_atalhos(atalhos);
    // The rebuild empties the layout that holds the very button whose signal is being handled, so
    // it waits until this handler has returned.
    w.timers.after_idle([&w] { montar_atalhos_modelos(w); });
}

// Left click generates the model, right click offers to remove the shortcut. Both handlers copy
// the folder but hold the window by reference, so the window must outlive the button. With an
// empty name the folder serves as label and tooltip; the tooltip carries the full text that the
// label may cut.
QPushButton* botao_atalho(MainWindow& w, QWidget* parent, const std::string& folder, const std::string& nome) {
    // A button reads "&" as the mark of its access key: doubled, it shows as typed.
    const QString rotulo_botao = q(cortar_rotulo(nome.empty() ? folder : nome)).replace('&', "&&");
    auto* b = botao_cor(parent, rotulo_botao, "#37474f", "#263238");
    b->setObjectName(q("atalho_" + folder));
    b->setToolTip(q(nome.empty() ? folder : nome));
    // The width hint is ignored so that a long label cannot widen its column; the grid's equal
    // stretches decide the width.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    w.ui_scale.font(b, {"Arial", 12, true});
    w.ui_scale.fixed_height(b, kAlturaAtalho);
    QObject::connect(b, &QPushButton::clicked, b, [&w, folder] { _gerar_modelo_individual(w, folder); });
    // Without this policy Qt does not emit customContextMenuRequested, and the right click would
    // do nothing here.
    b->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(b, &QWidget::customContextMenuRequested, b, [&w, folder] { remover_atalho(w, folder); });
    return b;
}

// Keeps the room of a button in a cell without a shortcut.
QLabel* celula_vazia(MainWindow& w, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setObjectName("atalho_vazio");
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Same size policy and height as a shortcut button, so rows and columns measure the same
    // whether a cell is used or not.
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    w.ui_scale.fixed_height(l, kAlturaAtalho);
    return l;
}

}  // namespace

// ---- files ----

std::optional<std::string> _company_id_atalhos() {
    // The saved id is consulted only when the lookup throws. A lookup that succeeds without a
    // company is returned as it is, with no fallback.
    try {
        return company_context::get_current_company();
    } catch (const std::exception&) {
        const std::string id = _load_company_id();
        if (id.empty()) return std::nullopt;
        return id;
    }
}

// Resolving the company happens inside the try as well, so any standard exception on the way ends
// as nullopt. Readers then fall back to a bare file name, while savers refuse to write.
std::optional<fs::path> caminho_atalhos(const std::optional<std::string>& company_id) {
    try {
        return config::get_company_data_dir(empresa_ou_atual(company_id)) / fs::path(std::string(ATALHOS_FILE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::vector<std::string> carregar_atalhos(const std::optional<std::string>& company_id) {
    std::vector<std::string> out;
    try {
        // Without a company folder the bare file name is read, relative to the working directory.
        const fs::path caminho = caminho_atalhos(company_id).value_or(fs::path(std::string(ATALHOS_FILE)));
        const auto dados = json_utils::read_file(caminho);
        if (!dados || !dados->is_array()) return out;
        // An entry that is not a string is kept as its JSON text, so the number 12 becomes "12".
        // The MAX_ATALHOS limit is not applied here, only on saving and on display.
        for (const auto& item : *dados) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
    } catch (const std::exception&) {
        // A failure halfway gives an empty list, not the entries read so far.
        out.clear();
    }
    return out;
}

bool salvar_atalhos(const std::vector<std::string>& folders, const std::optional<std::string>& company_id) {
    try {
        const auto caminho = caminho_atalhos(company_id);
        // Thrown only to reach the catch below, so a missing folder is logged and answered with
        // false like any failed write.
        if (!caminho) throw std::runtime_error("pasta de dados da empresa não encontrada");
        Json lista = Json::array();
        // Entries past MAX_ATALHOS are dropped silently; the first ones win and their order is
        // kept.
        for (std::size_t i = 0; i < folders.size() && i < static_cast<std::size_t>(MAX_ATALHOS); ++i)
            lista.push_back(folders[i]);
        gravar_json(*caminho, lista);
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar atalhos: {}", e.what());
        return false;
    }
}

BotoesFixos carregar_botoes_fixos(const std::optional<std::string>& company_id) {
    BotoesFixos out;
    // Every known button starts visible, and the file can only override that. A missing file, a
    // missing key or an unreadable file therefore leaves buttons on screen instead of hiding them.
    for (auto chave : BOTOES_FIXOS_DEFAULT) out[std::string(chave)] = true;
    try {
        const fs::path caminho = caminho_botoes_fixos(company_id).value_or(fs::path(std::string(BOTOES_FIXOS_FILE)));
        std::error_code ec;
        // A file that is not there is the normal first state and returns the defaults without a
        // warning; one that exists but cannot be read or parsed is logged below.
        if (!fs::exists(caminho, ec)) return out;
        const auto texto = json_utils::read_text(caminho);
        if (!texto) throw std::runtime_error("arquivo ilegível: " + caminho.string());
        const auto dados = json_utils::parse(*texto);
        if (!dados) throw std::runtime_error("JSON inválido em " + caminho.string());
        if (!dados->is_object()) return out;
        // Walks the known keys, not the file's, so unknown entries never enter the map. Values go
        // through truthy, so they need not be JSON booleans.
        for (auto chave : BOTOES_FIXOS_DEFAULT)
            if (auto it = dados->find(std::string(chave)); it != dados->end())
                out[std::string(chave)] = json_utils::truthy(*it);
    } catch (const std::exception& e) {
        log()->warn("Erro ao carregar botões fixos: {}", e.what());
    }
    return out;
}

bool salvar_botoes_fixos(const BotoesFixos& config, const std::optional<std::string>& company_id) {
    try {
        const auto caminho = caminho_botoes_fixos(company_id);
        if (!caminho) throw std::runtime_error("pasta de dados da empresa não encontrada");
        Json dados = Json::object();
        // Writes the complete set of known keys each time: one missing from the map is saved as
        // true, and unknown ones are left out.
        for (auto chave : BOTOES_FIXOS_DEFAULT) {
            auto it = config.find(chave);
            dados[std::string(chave)] = it == config.end() ? true : it->second;
        }
        gravar_json(*caminho, dados);
        return true;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar botões fixos: {}", e.what());
        return false;
    }
}

// ---- models ----

ListaModelos listar_modelos_locais() {
    // Callers must look at ok before treating an empty list as "nothing installed";
    // montar_atalhos_modelos clears the shortcut file only on that basis.
    ListaModelos out;
    try {
        const fs::path pasta = model_store::local_models_dir();
        // A folder that is there but cannot be read is a failed listing, not
        // an empty one: nothing may be concluded about the models in it.
        if (!pasta_legivel_ou_ausente(pasta)) {
            log()->warn("Erro ao listar modelos locais: pasta ilegível {}", pasta.string());
            out.ok = false;
            return out;
        }
        out.modelos = model_store::list_local_models();
    } catch (const std::exception& e) {
        log()->warn("Erro ao listar modelos locais: {}", e.what());
        out.ok = false;
        out.modelos.clear();
    }
    return out;
}

// A model qualifies by naming a script file or, failing that, by having the type "script" in any
// case. A script name made of blanks does not count, nor does JSON that is not an object.
bool modelo_baixado(const Json& modelo) {
    if (!modelo.is_object()) return false;
    if (!text::trim(json_utils::get_text(modelo, "arquivo_script")).empty()) return true;
    return text::lower(json_utils::get_text(modelo, "tipo")) == "script";
}

std::vector<Json> modelos_baixados(const std::vector<Json>& modelos) {
    std::vector<Json> out;
    for (const auto& m : modelos)
        if (modelo_baixado(m)) out.push_back(m);
    return out;
}

std::string nome_do_modelo(const Json& modelo) {
    std::string nome = json_utils::get_text(modelo, "nome");
    return nome.empty() ? json_utils::get_text(modelo, "folder") : nome;
}

// ---- rules ----

std::string cortar_rotulo(std::string_view texto, std::size_t n) {
    // Counts code points, not bytes, so an accented letter is never split. With n = 5, "ABC DEFG"
    // keeps its first 4, "ABC ", loses the blank and becomes "ABC…". For n = 0 the guard prevents
    // n - 1 from wrapping around to a huge length; the result is then just "…".
    const std::u32string cps = text::to_u32(texto);
    if (cps.size() <= n) return std::string(texto);
    const std::string inicio = text::from_u32(cps.substr(0, n == 0 ? 0 : n - 1));
    return text::rtrim(inicio) + "…";
}

// An empty request or "todas" in any case returns every row, including rows without a species.
Records filtrar_por_especie(const Records& linhas, std::string_view especie) {
    const std::string pedida = especie_normalizada(especie);
    if (pedida.empty() || pedida == "TODAS") return linhas;
    // Only two groups exist: a request containing "BOV" selects those rows, and any other text
    // selects the "SUI" ones. "Bovinos" thus matches a row saying "bovino", since both contain
    // "BOV".
    const std::string alvo = text::contains(pedida, "BOV") ? "BOV" : "SUI";
    Records out;
    for (const auto& linha : linhas) {
        std::string da_linha;
        // The first column with text decides, even if a later one would match. Under an active
        // filter a row with all three blank is left out.
        for (const char* coluna : {"ESPÉCIE", "ESPECIE", "ESPECIE_ANIMAL"}) {
            da_linha = text::trim(record_get(linha, coluna));
            if (!da_linha.empty()) break;
        }
        if (!da_linha.empty() && text::contains(especie_normalizada(da_linha), alvo)) out.push_back(linha);
    }
    return out;
}

// ---- the left panel ----

void montar_atalhos_modelos(MainWindow& w) {
    if (!w.frame_atalhos_modelos) return;
    try {
        auto* area = qobject_cast<QVBoxLayout*>(w.frame_atalhos_modelos->layout());
        if (!area) area = new QVBoxLayout(w.frame_atalhos_modelos);
        // A widget holds one layout, so the existing one is emptied and reused; this lets the
        // function be called again for each refresh.
        esvaziar_layout(area);

        const ListaModelos lista = listar_modelos_locais();
        // The pointers lead into lista.modelos, so that list must stay alive and unchanged while
        // the map is in use. emplace keeps the first model when two share a folder.
        std::map<std::string, const Json*> por_pasta;
        for (const auto& m : lista.modelos) {
            const std::string pasta = json_utils::get_text(m, "folder");
            if (!pasta.empty()) por_pasta.emplace(pasta, &m);
        }
        // The saved order sets the button order. Folders without an installed model are skipped on
        // screen, but the file is rewritten only when none of them is left.
        std::vector<std::pair<std::string, std::string>> atalhos;  // folder, name
        const auto salvos = carregar_atalhos();
        for (const auto& pasta : salvos) {
            auto it = por_pasta.find(pasta);
            if (it != por_pasta.end()) atalhos.emplace_back(pasta, json_utils::get_text(*it->second, "nome"));
        }
        // Shortcuts of models that are gone leave the file; after a failed
        // listing nothing is known about them, so the file stays as it is.
        if (atalhos.empty() && !salvos.empty() && lista.ok) salvar_atalhos({});

        auto* titulo = rotulo(w.frame_atalhos_modelos, "ATALHOS (MODELOS)", {"Arial", 15, true}, "#1a237e");
        titulo->setObjectName("titulo_atalhos");
        w.ui_scale.font(titulo, {"Arial", 15, true});
        area->addWidget(titulo, 0, Qt::AlignLeft);
        if (atalhos.empty()) {
            auto* dica = rotulo(w.frame_atalhos_modelos, "Nenhum atalho. Opções → BOTÕES DE ATALHO para adicionar.",
                                {"Arial", 10, false}, "gray");
            dica->setObjectName("dica_atalhos");
            w.ui_scale.font(dica, {"Arial", 10, false});
            area->addWidget(dica, 0, Qt::AlignLeft);
        }

        auto* grade_host = new QWidget(w.frame_atalhos_modelos);
        grade_host->setObjectName("grade_atalhos");
        auto* grade = new QGridLayout(grade_host);
        grade->setContentsMargins(0, 0, 0, 0);
        w.ui_scale.spacing(grade, 6);
        for (int c = 0; c < 3; ++c) grade->setColumnStretch(c, 1);
        // Always lays out MAX_ATALHOS cells, three to a row, so the area keeps its size: i = 4
        // lands in row 1, column 1. Shortcuts beyond the limit get no button.
        for (int i = 0; i < MAX_ATALHOS; ++i) {
            QWidget* celula = i < static_cast<int>(atalhos.size())
                                  ? static_cast<QWidget*>(botao_atalho(w, grade_host, atalhos[i].first, atalhos[i].second))
                                  : celula_vazia(w, grade_host);
            grade->addWidget(celula, i / 3, i % 3);
        }
        area->addWidget(grade_host);
    } catch (const std::exception& e) {
        log()->warn("Erro ao montar atalhos de modelos: {}", e.what());
    }
}

// Can be called again after the settings change: it empties the grid and reads the visibility from
// the file each time. Without the frame it does nothing.
void rebuild_fixed_buttons(MainWindow& w) {
    if (!w.frame_btn) return;
    try {
        auto* grade = qobject_cast<QGridLayout*>(w.frame_btn->layout());
        if (!grade) grade = new QGridLayout(w.frame_btn);
        esvaziar_layout(grade);
        const BotoesFixos visiveis = carregar_botoes_fixos();
        for (const auto& b : kBotoesFixos) {
            auto it = visiveis.find(b.chave);
            if (it != visiveis.end() && !it->second) continue;
            auto* botao = botao_cor(w.frame_btn, b.rotulo, b.cor, b.hover);
            botao->setObjectName(QString("btn_fixo_") + b.chave);
            botao->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            w.ui_scale.font(botao, {"Arial", b.destaque ? 13 : 12, b.destaque});
            w.ui_scale.fixed_height(botao, kAlturaBotaoFixo);
            // The function pointer is copied into the handler, while the window is held by
            // reference and must outlive the button. Using the button as context ends the
            // connection with it.
            QObject::connect(botao, &QPushButton::clicked, botao, [&w, acao = b.acao] { acao(w); });
            // Positions come from the table, so a hidden button leaves its cell empty and the
            // others do not move up.
            grade->addWidget(botao, b.linha, b.coluna, 1, b.largura);
        }
        for (int c = 0; c < 3; ++c) grade->setColumnStretch(c, 1);
    } catch (const std::exception& e) {
        log()->warn("Erro ao montar botões fixos: {}", e.what());
    }
}

}  // namespace ui
