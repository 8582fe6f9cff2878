// The corral-sheet photo picker and the photo map file.

#include "ui/documents/rh_fotos_fichas.hpp"

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

#include "core/logging_config.hpp"
#include "core/text/files.hpp"
#include "core/text/json_utils.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "documents/pdf/photo_cache.hpp"
#include "store/database.hpp"
#include "ui/documents/rh_ocorrencias.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }

auto log() { return logging_config::get_logger("observacoes"); }

// What an open picker keeps; reached through the dialog's property.
struct Seletor {
    // Plain reference to the window; the save handler and the thumbnail loading both go through
    // it, so the window has to outlive the picker.
    MainWindow* w = nullptr;
    std::string key;
    QPointer<QVBoxLayout> linhas;
    QPointer<QLabel> status;
    // One entry per row, in display order, which is also the order the save writes. The checkboxes
    // belong to the dialog, so they are held weakly.
    std::vector<std::pair<fs::path, QPointer<QCheckBox>>> fotos;
    // The key's attachments as they were when the picker opened. Photos that arrive later are
    // looked up here too, so an attached one still appears ticked.
    std::vector<fs::path> marcadas_antes;
};

// Returns null for a null dialog or one without the property. The pointer is borrowed and lasts
// only as long as the dialog.
Seletor* seletor_de(QDialog* d) {
    if (!d) return nullptr;
    return static_cast<Seletor*>(d->property("tavernil_seletor").value<void*>());
}

// Decodes the whole batch on one detached thread and posts each finished image back separately, so
// thumbnails appear one by one. A photo that yields no image leaves its label as it was.
void carregar_miniaturas(MainWindow& w, std::vector<std::pair<QPointer<QLabel>, fs::path>> alvos, int size) {
    if (alvos.empty()) return;
    // Taken before the thread starts, so the worker carries its own poster and never touches the
    // window.
    auto post = w.timers.poster();
    try {
        std::thread([post, alvos = std::move(alvos), size] {
            for (const auto& [label, foto] : alvos) {
                auto m = photo_cache::fit_within(foto, size, size);
                if (!m) continue;
                auto img = std::make_shared<QImage>(m->width, m->height, QImage::Format_RGB888);
                for (int y = 0; y < m->height; ++y)
                    std::memcpy(img->scanLine(y), m->rgb.data() + static_cast<size_t>(y) * m->width * 3,
                                static_cast<size_t>(m->width) * 3);
                post([label, img] {
                    // The row may be gone by the time this runs, so the weak pointer is tested
                    // first. The QPixmap is built here because pixmaps belong to the UI thread.
                    if (label) label->setPixmap(QPixmap::fromImage(*img));
                });
            }
            photo_cache::release_thread();
        }).detach();
    } catch (...) {}
}

// Needs a live `sel.linhas`. The row is registered in `sel.fotos` as well as in the layout,
// because saving and the duplicate check read only that list.
void adicionar_linha(Seletor& sel, QWidget* parent, const fs::path& foto, bool marcada) {
    auto* row = new QWidget(parent);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(2, 2, 2, 2);
    auto* chk = new QCheckBox(row);
    chk->setChecked(marcada);
    auto* thumb = new QLabel(row);
    thumb->setObjectName("miniatura");
    // The fixed square reserves the space at once, so rows don't shift when the image arrives.
    thumb->setFixedSize(MINIATURA_SELETOR_PX, MINIATURA_SELETOR_PX);
    thumb->setAlignment(Qt::AlignCenter);
    auto* nome = new QLabel(q(foto.filename().string()), row);
    h->addWidget(chk);
    h->addWidget(thumb);
    h->addWidget(nome, 1);
    sel.linhas->addWidget(row);
    sel.fotos.emplace_back(foto, chk);
    carregar_miniaturas(*sel.w, {{thumb, foto}}, MINIATURA_SELETOR_PX);
}

// Only the first letter of the trimmed, uppercased sex counts: " femea" becomes "FEMEA" and adds "
// (Fêmeas)". Other letters, or an empty text, add nothing, and an empty corral leaves its part
// out.
std::string titulo_de(const std::string& ferro, const std::string& curral, const std::string& sexo) {
    std::string t = "Ferro " + ferro;
    const std::string c = text::trim(utils::extrair_curral_principal(curral));
    if (!c.empty()) t += " - Curral " + c;
    const std::string sx = text::upper(text::trim(sexo));
    if (!sx.empty() && sx[0] == 'M') t += " (Machos)";
    if (!sx.empty() && sx[0] == 'F') t += " (Fêmeas)";
    return t;
}

}  // namespace

std::vector<fs::path> _get_imagens_by_key(const MainWindow& w, const std::string& obs_key) {
    std::vector<fs::path> out;
    const std::string key = text::trim(obs_key);
    if (key.empty() || !w.imagens_fichas_curral.is_object()) return out;
    auto it = w.imagens_fichas_curral.find(key);
    if (it == w.imagens_fichas_curral.end() || !it->is_array()) return out;
    for (const auto& p : *it) {
        if (!p.is_string() || p.get<std::string>().empty()) continue;
        std::error_code ec;
        // With the error code, a path that can't be checked counts as missing instead of throwing.
        // The stored map itself is not changed.
        if (fs::is_regular_file(fs::path(p.get<std::string>()), ec)) out.emplace_back(p.get<std::string>());
    }
    return out;
}

OpResult _save_imagens_fichas_curral_file(MainWindow& w) {
    try {
        std::error_code ec;
        // A failure here is not examined; it shows up when the write below fails.
        fs::create_directories(database::values().DADOS_CURRAL_DIR, ec);
        // A map that isn't a JSON object is written as an empty object.
        const Json mapa = w.imagens_fichas_curral.is_object() ? w.imagens_fichas_curral : Json::object();
        OpResult r = files::write_atomic(w._imagens_fichas_curral_file, json_utils::dumps_indented(mapa, 2));
        if (!r) log()->warn("Erro ao salvar imagens das fichas: {}", r.message);
        return r;
    } catch (const std::exception& e) {
        log()->warn("Erro ao salvar imagens das fichas: {}", e.what());
        return OpResult::failure(e.what());
    }
}

QDialog* _abrir_seletor_fotos_ficha(MainWindow& w, const std::string& obs_key, const std::string& titulo,
                                    const std::vector<fs::path>& fotos, QWidget* parent, std::function<void()> depois) {
    auto* d = new QDialog(parent ? parent : w.janela_principal.data());
    d->setObjectName("seletor_fotos_ficha");
    // Closing destroys the dialog, so code that keeps it across events must hold a QPointer.
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle(q("Fotos da Ficha - " + titulo));
    d->resize(520, 560);
    d->setModal(true);
    auto sel = std::make_shared<Seletor>();
    sel->w = &w;
    sel->key = text::trim(obs_key);
    // Must be read before the rows are added, since it decides which ones start ticked.
    sel->marcadas_antes = _get_imagens_by_key(w, sel->key);
    d->setProperty("tavernil_seletor", QVariant::fromValue(static_cast<void*>(sel.get())));
    // The empty handler exists for its capture: it shares ownership of the state, so the raw
    // pointer in the property stays valid while the dialog lives.
    QObject::connect(d, &QObject::destroyed, [sel] {});

    auto* v = new QVBoxLayout(d);
    auto* cab = new QLabel(d);
    cab->setTextFormat(Qt::RichText);
    // The label renders rich text, so the title is escaped; a "<" in a brand or corral would
    // otherwise be read as markup.
    cab->setText("Selecione as fotos que sairão na ficha:<br><b>" + q(titulo).toHtmlEscaped() + "</b>");
    cab->setWordWrap(true);
    cab->setMaximumWidth(480);
    v->addWidget(cab);
    auto* status = new QLabel(d);
    status->setObjectName("status_downloads");
    status->hide();
    v->addWidget(status);
    sel->status = status;
    auto* area = new QScrollArea(d);
    area->setWidgetResizable(true);
    area->setFixedSize(480, 420);
    auto* inner = new QWidget(area);
    auto* linhas = new QVBoxLayout(inner);
    linhas->setAlignment(Qt::AlignTop);
    area->setWidget(inner);
    v->addWidget(area);
    sel->linhas = linhas;
    for (const auto& f : fotos)
        adicionar_linha(
            *sel, inner, f,
            std::find(sel->marcadas_antes.begin(), sel->marcadas_antes.end(), f) != sel->marcadas_antes.end());

    auto* botoes = new QHBoxLayout;
    auto* salvar = new QPushButton("SALVAR", d);
    auto* cancelar = new QPushButton("Cancelar", d);
    botoes->addWidget(salvar);
    botoes->addStretch();
    botoes->addWidget(cancelar);
    v->addLayout(botoes);
    QObject::connect(cancelar, &QPushButton::clicked, d, &QDialog::close);
    // The list is rebuilt from the ticked rows alone and replaces whatever the key had before.
    QObject::connect(salvar, &QPushButton::clicked, d, [d, sel, depois] {
        MainWindow& w = *sel->w;
        Json escolhidas = Json::array();
        for (const auto& [foto, chk] : sel->fotos)
            if (chk && chk->isChecked()) escolhidas.push_back(foto.string());
        if (!w.imagens_fichas_curral.is_object()) w.imagens_fichas_curral = Json::object();
        // Unticking everything removes the key, so the map never receives an empty list from here.
        if (escolhidas.empty()) {
            w.imagens_fichas_curral.erase(sel->key);
        } else {
            w.imagens_fichas_curral[sel->key] = escolhidas;
        }
        const OpResult gravado = _save_imagens_fichas_curral_file(w);
        if (!gravado) {
            // The choice stays in memory; the picker stays open for another try.
            QMessageBox::critical(d, "Erro", q("Erro ao salvar imagens das fichas: " + gravado.message));
            return;
        }
        // Deletion on close is deferred to the event loop, so the captures are still usable when
        // `depois` runs. It runs only after a successful write.
        d->close();
        if (depois) depois();
    });
    // Does not block, so the caller gets the dialog back while the user is still choosing and can
    // go on adding photos.
    d->show();
    return d;
}

void adicionar_foto_ao_seletor(MainWindow&, QDialog* seletor, const fs::path& foto) {
    Seletor* sel = seletor_de(seletor);
    if (!sel || !sel->linhas) return;
    // Paths are compared as written, without resolving them on disk.
    for (const auto& [f, _] : sel->fotos)
        if (f == foto) return;
    const bool marcada =
        std::find(sel->marcadas_antes.begin(), sel->marcadas_antes.end(), foto) != sel->marcadas_antes.end();
    adicionar_linha(*sel, sel->linhas->parentWidget(), foto, marcada);
}

void concluir_downloads_do_seletor(QDialog* seletor) {
    Seletor* sel = seletor_de(seletor);
    if (sel && sel->status) sel->status->hide();
}

void carregar_miniatura(MainWindow& w, QLabel* label, const fs::path& foto, int size) {
    carregar_miniaturas(w, {{label, foto}}, size);
}

// Control alternates between a worker, which lists and downloads, and callbacks posted to the UI,
// which touch widgets. Photos already on disk open the picker before the download starts;
// otherwise the outcome waits for the second listing.
void _maybe_attach_images(MainWindow& w, const std::string& ferro_dado, const std::string& obs_key,
                          const std::string& curral, const std::string& sexo, QWidget* parent,
                          std::function<void()> depois) {
    const std::string ferro = text::trim(utils::formatar_para_impressao(text::trim(ferro_dado)));
    if (ferro.empty()) return;
    // Without an observation key the photos are attached to the brand itself.
    const std::string key = text::trim(obs_key).empty() ? ferro : text::trim(obs_key);
    const std::string titulo = titulo_de(ferro, curral, sexo);
    if (!parent) parent = w.janela_principal;
    // The parent may be destroyed while the worker runs; the picker then falls back to the main
    // window.
    QPointer<QWidget> pai = parent;
    auto post = w.timers.poster();
    // Shared cell that the opening callback fills and later callbacks read. It turns null again
    // once the dialog is destroyed.
    auto seletor = std::make_shared<QPointer<QDialog>>();
    auto abrir = [&w, pai, key, titulo, depois, seletor](std::vector<fs::path> fotos, bool baixando) {
        *seletor = _abrir_seletor_fotos_ficha(w, key, titulo, fotos, pai, depois);
        if (Seletor* sel = seletor_de(*seletor); sel && baixando && sel->status) {
            sel->status->setText("Baixando fotos do servidor...");
            sel->status->show();
        }
    };
    auto sem_fotos = [pai, ferro] {
        QMessageBox::information(pai, "Sem fotos",
                                 q("Nenhuma foto registrada para o ferro " + ferro +
                                   ".\n\nRegistre pela opção 'Registrar Ocorrência' no Escritório."));
    };
    const fs::path dir = w._ocorrencias_dir;
    // The worker only passes `w` along to posted callbacks; the folder was copied beforehand.
    auto trabalho = [post, dir, ferro, abrir, sem_fotos, seletor, &w] {
        const auto locais = listar_fotos_em(dir, ferro);
        if (!locais.empty()) post([abrir, locais] { abrir(locais, true); });
        try {
            const auto ctx = contexto_ocorrencias(dir);
            _pull_ocorrencias_ferro(ctx, ferro, [post, seletor, &w](const fs::path& nova) {
                post([seletor, nova, &w] {
                    // With no picker open the photo is not lost: it is found by the second
                    // listing.
                    if (*seletor) adicionar_foto_ao_seletor(w, *seletor, nova);
                });
            });
        } catch (const std::exception& e) {
            // A failed download is only logged, and the flow goes on with what the folder holds.
            log()->warn("Erro ao baixar ocorrências do ferro: {}", e.what());
        }
        const auto todas = listar_fotos_em(dir, ferro);
        // Decided by the first listing and not by the dialog pointer, so a picker the user closed
        // during the download is not opened again.
        const bool ja_aberto = !locais.empty();
        post([abrir, sem_fotos, seletor, todas, ja_aberto] {
            if (ja_aberto) {
                concluir_downloads_do_seletor(*seletor);
                return;
            }
            if (todas.empty()) {
                sem_fotos();
                return;
            }
            abrir(todas, false);
        });
    };
    try {
        std::thread(trabalho).detach();
    } catch (const std::exception& e) {
        log()->warn("Erro ao baixar ocorrências do ferro: {}", e.what());
    }
}

}  // namespace ui
