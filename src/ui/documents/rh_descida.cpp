// The reorder callback of the "descida" model: a worker thread asks, the UI
// thread opens the city reorder dialog, the worker waits for the answer.
//
// Every call has its own wait (a flag, the answer or a failure, and a
// condition). The waits of one main window are kept together in its bridge, so
// that closing the window wakes them all with a cancel and no worker is left
// waiting for a dialog that can no longer open. The bridge is shared with the
// callbacks: a callback called after its window is gone finds the bridge closed
// and never touches the window.

#include "ui/documents/rh_descida.hpp"

#include <QApplication>
#include <QPointer>
#include <QWidget>

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/logging_config.hpp"
#include "models/python_runtime.hpp"
#include "ui/documents/city_reorder_dialog.hpp"
#include "ui/kit/ui_mailbox.hpp"
#include "ui/main_window.hpp"

namespace ui {

namespace {

auto log() { return logging_config::get_logger("rh_descida"); }

constexpr const char* kNaThreadDaInterface = "A reordenação de cidades não pode ser aberta na thread da interface.";
constexpr const char* kJanelaFechada = "A janela principal foi fechada: a reordenação de cidades não pode ser aberta.";

// One call of the callback.
struct Espera {
    std::mutex m;
    std::condition_variable cv;
    bool pronta = false;
    std::optional<Json> resposta;
    std::optional<std::string> falha;

    // The first outcome wins; later ones (a close after the answer) are dropped.
    void concluir(std::optional<Json> r, std::optional<std::string> f = std::nullopt) {
        {
            std::lock_guard g(m);
            if (pronta) return;
            pronta = true;
            resposta = std::move(r);
            falha = std::move(f);
        }
        cv.notify_all();
    }
};

// The callbacks of one main window.
struct Ponte {
    std::mutex m;
    bool fechada = false;
    MainWindow* janela = nullptr;  // read on the UI thread only, while not closed
    QPointer<QWidget> raiz;
    std::set<std::shared_ptr<Espera>> esperas;
    std::vector<QPointer<CityReorderDialog>> dialogos;  // UI thread only

    // Registers a wait; false once the window is closed.
    bool registrar(const std::shared_ptr<Espera>& e) {
        std::lock_guard g(m);
        if (fechada) return false;
        esperas.insert(e);
        return true;
    }
    void retirar(const std::shared_ptr<Espera>& e) {
        std::lock_guard g(m);
        esperas.erase(e);
    }
    bool aberta() {
        std::lock_guard g(m);
        return !fechada;
    }
    // The window goes: every wait answers a cancel, every dialog closes.
    void fechar() {
        std::set<std::shared_ptr<Espera>> acordar;
        {
            std::lock_guard g(m);
            if (fechada) return;
            fechada = true;
            acordar.swap(esperas);
        }
        for (const auto& e : acordar) e->concluir(std::nullopt);
        for (auto& d : dialogos)
            if (d) d->done(QDialog::Rejected);
        dialogos.clear();
    }
};

std::mutex& trava_pontes() {
    static std::mutex m;
    return m;
}
std::map<const MainWindow*, std::shared_ptr<Ponte>>& pontes() {
    static std::map<const MainWindow*, std::shared_ptr<Ponte>> p;
    return p;
}

// The bridge of a window, made at its first callback. A closed bridge (a window
// gone, another one built at the same address) is replaced.
std::shared_ptr<Ponte> ponte_de(MainWindow& w) {
    std::lock_guard g(trava_pontes());
    auto& p = pontes()[&w];
    if (p && p->aberta()) return p;
    p = std::make_shared<Ponte>();
    p->janela = &w;
    p->raiz = w.janela_principal.data();
    if (p->raiz) {
        std::weak_ptr<Ponte> fraca = p;
        QObject::connect(p->raiz, &QObject::destroyed, [fraca] {
            if (auto ponte = fraca.lock()) ponte->fechar();
        });
    } else {
        p->fechada = true;  // no root window: nothing can be posted
    }
    return p;
}

std::vector<std::string> cidades_de(const Json& lista) {
    std::vector<std::string> out;
    if (lista.is_null()) return out;
    if (!lista.is_array()) throw std::runtime_error("Lista de cidades inválida para a reordenação.");
    for (const Json& c : lista) {
        if (!c.is_string()) throw std::runtime_error("Cidade inválida na lista de reordenação.");
        out.push_back(c.get<std::string>());
    }
    return out;
}

// The progress window's grab while the dialog is open. Qt stacks modal windows
// (the newest takes the input), so only an explicit keyboard or mouse grab has
// to be let go; the window is raised again afterwards.
struct GrabDoProgresso {
    QPointer<QWidget> janela;
    bool teclado = false, rato = false;

    explicit GrabDoProgresso(QWidget* w) : janela(w) {
        if (!janela || !janela->isVisible()) return;
        if (QWidget::keyboardGrabber() == janela) {
            janela->releaseKeyboard();
            teclado = true;
        }
        if (QWidget::mouseGrabber() == janela) {
            janela->releaseMouse();
            rato = true;
        }
    }
    void devolver() {
        if (!janela || !janela->isVisible()) return;
        if (teclado) janela->grabKeyboard();
        if (rato) janela->grabMouse();
        teclado = rato = false;
        janela->raise();
    }
};

// The opening step, on the UI thread.
void abrir_no_ui(const std::shared_ptr<Ponte>& ponte, const std::shared_ptr<Espera>& espera,
                 const model_store::ReorderRequest& pedido, const std::string& especie,
                 std::shared_ptr<CityReorderInputs> entradas) {
    if (!ponte->aberta()) {
        espera->concluir(std::nullopt);
        return;
    }
    MainWindow& w = *ponte->janela;
    auto grab = std::make_shared<GrabDoProgresso>(w._modelo_progress_window.data());
    try {
        const descida::CidadesDados dados = descida::cidades_dados_de_json(pedido.totals);
        auto* dlg = new CityReorderDialog(ponte->raiz, cidades_de(pedido.cities), dados, especie, w.observacoes_descida,
                                          w.observacoes_descida_cor, pedido.weekday_key, std::move(*entradas));
        QPointer<CityReorderDialog> guarda(dlg);
        ponte->dialogos.push_back(guarda);
        QObject::connect(dlg, &QDialog::finished, dlg, [dlg, espera, grab] {
            grab->devolver();
            espera->concluir(dlg->result);
            dlg->deleteLater();
        });
        // Destroyed without finishing (its parent went first): a cancel.
        QObject::connect(dlg, &QObject::destroyed, [espera, grab] {
            grab->devolver();
            espera->concluir(std::nullopt);
        });
    } catch (const std::exception& e) {
        log()->warn("Reordenação de cidades: {}", e.what());
        grab->devolver();
        espera->concluir(std::nullopt, std::string(e.what()));
    } catch (...) {
        grab->devolver();
        espera->concluir(std::nullopt, std::string("Erro desconhecido ao abrir a reordenação de cidades."));
    }
}

}  // namespace

model_store::ReorderCallback criar_reorder_callback_modelo(MainWindow& w, const std::string& especie) {
    std::shared_ptr<Ponte> ponte = ponte_de(w);
    return [ponte, especie](const model_store::ReorderRequest& pedido) -> std::optional<Json> {
        // Waiting here would block the very loop that has to open the dialog.
        if (python_runtime::is_ui_thread()) throw std::runtime_error(kNaThreadDaInterface);
        // The files the dialog shows are read here, off the UI thread.
        auto entradas = std::make_shared<CityReorderInputs>(CityReorderInputs::carregar(especie));

        auto espera = std::make_shared<Espera>();
        if (!QCoreApplication::instance() || !ponte->registrar(espera)) throw std::runtime_error(kJanelaFechada);
        post_to_ui_thread(
            [ponte, espera, pedido, especie, entradas] { abrir_no_ui(ponte, espera, pedido, especie, entradas); });
        std::unique_lock g(espera->m);
        espera->cv.wait(g, [&] { return espera->pronta; });
        const auto falha = espera->falha;
        const auto resposta = espera->resposta;
        g.unlock();
        ponte->retirar(espera);
        if (falha) throw std::runtime_error(*falha);
        return resposta;
    };
}

void cancelar_reordenacoes(MainWindow& w) {
    std::shared_ptr<Ponte> ponte;
    {
        std::lock_guard g(trava_pontes());
        auto it = pontes().find(&w);
        if (it == pontes().end()) return;
        ponte = it->second;
        pontes().erase(it);
    }
    ponte->fechar();
}

}  // namespace ui
