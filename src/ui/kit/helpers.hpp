#pragma once
// Widget aids every desktop window shares: the drop-down completion of an entry,
// date and hour formatting of entry fields, and plus/minus stepping of numbered
// entries. UI thread only, except ListaOpcoes, which any thread may fill.
//
// Accent removal is text::remove_accents (text_utils.hpp); the text rules behind
// the formatting live in entry_format.hpp and autocomplete_opcoes.hpp.

#include <QListWidget>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/places/autocomplete_opcoes.hpp"

class QLineEdit;
class QWidget;

namespace ui {

// A list of completion options shared between the widgets that complete from
// it and whoever fills it: the municipality list is filled by a background load
// that may end after the form is built, the farm and owner lists grow as records
// are saved. Every completion picks up a change before its next filtering.
class ListaOpcoes {
public:
    ListaOpcoes() = default;
    explicit ListaOpcoes(std::vector<std::string> itens);

    void definir(std::vector<std::string> itens);  // replaces every option
    void adicionar(std::string item);              // appends one option

    std::vector<std::string> copia() const;
    std::size_t tamanho() const;
    // Grows at every change; a completion rebuilds its options when it moves.
    std::uint64_t revisao() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> itens_;
    std::uint64_t revisao_ = 0;
};

using ListaOpcoesPtr = std::shared_ptr<ListaOpcoes>;

// The drop-down completion attached to one entry (made by setup_autocomplete,
// owned by the entry). Its list is a child of the parent window placed just
// under the entry; Up/Down move in it, Return or a click picks an item.
class AutoComplete : public QObject {
    Q_OBJECT
public:
    static constexpr int ATRASO_FILTRO_MS = 80;   // typing pause before filtering
    static constexpr int ATRASO_OCULTAR_MS = 200;  // focus loss before hiding the list
    static constexpr int LINHAS_VISIVEIS = 6;

    AutoComplete(QLineEdit* entry, ListaOpcoesPtr opcoes, QWidget* parent_window);
    ~AutoComplete() override;  // the list goes with its entry

    QListWidget* lista() const { return lista_; }
    bool lista_visivel() const;
    // A filtering is scheduled and has not run yet.
    bool filtragem_pendente() const { return filtro_timer_.isActive(); }
    // Filters at once with the entry's text (what the debounce timer runs).
    void filtrar_agora();
    // Tab out of the entry picks a suggestion the list shows: the highlighted
    // one, else the one `preferida` names for the typed text (a whole name
    // typed: the option it stands for), else the first; with no list it leaves
    // the text. For entries whose text must be one of the options (a municipality).
    using Preferida = std::function<QString(const QString& digitado)>;
    void tab_escolhe(Preferida preferida = {}) {
        tab_escolhe_ = true;
        preferida_ = std::move(preferida);
    }

signals:
    // The user picked `texto`; the entry already shows it. Queued behind the
    // events pending at the pick.
    void autoCompleteSelected(const QString& texto);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reconstruir_se_mudou();
    void mostrar(const std::vector<std::string>& itens);
    void posicionar();
    void ocultar();
    void mover_selecao(int passo);
    void escolher(QListWidgetItem* item);
    void escolher_ao_sair_com_tab();

    QLineEdit* entry_;
    QWidget* parent_window_;
    ListaOpcoesPtr opcoes_;
    QPointer<QListWidget> lista_;
    QTimer filtro_timer_;
    QTimer ocultar_timer_;
    std::vector<autocomplete_opcoes::OpcaoNormalizada> normalizadas_;
    std::uint64_t revisao_construida_ = 0;
    bool construida_ = false;
    bool tab_escolhe_ = false;
    Preferida preferida_;
};

// Attaches the drop-down completion to `entry_widget`, completing from
// `lista_opcoes` and placing the list in `parent_window` (the window that holds
// the entry). From then on Return on the entry belongs to the completion alone:
// earlier returnPressed connections are dropped and no shortcut or default
// button sees it. Connect to the returned object's autoCompleteSelected to react
// to a pick.
AutoComplete* setup_autocomplete(QLineEdit* entry_widget, ListaOpcoesPtr lista_opcoes, QWidget* parent_window);

// Rewrites the entry's text by entry_format::formatar_entrada_generico
// ("DD/MM/AAAA" with "/" for the date field; an invalid date stays as typed).
void formatar_entrada_generico(QLineEdit* entry, std::string_view formato, std::string_view separador);
// Rewrites the entry's text as "HH:MM"; an entry without digits is left alone.
void formatar_hora_inteligente(QLineEdit* entry);
// Formats the entry when the keyboard focus leaves it: as a date
// (formatar_entrada_generico "DD/MM/AAAA", "/") or as an hour.
void setup_formatacao_data(QLineEdit* entry);
void setup_formatacao_hora(QLineEdit* entry);

// Binds plus and minus (main keyboard and keypad) of the entry to one step of
// its trailing number (entry_format::aplicar_passo). A stepped key does not reach
// the field; on a text that cannot step the key types as usual. Answers the
// stepping operation itself (+1 / -1), for buttons that step the same entry.
std::function<void(int)> setup_increment_decrement(QLineEdit* entry_widget);

// A "select the whole text" of a line or plain-text entry to run a moment
// later (after the focus has settled), so that typing replaces the text. It
// selects only when the text is still the one it had now: keys typed in the
// meantime (a fast typist, a barcode reader) are kept, never selected away and
// overwritten by the next key.
std::function<void()> select_all_later(QWidget* field);

}  // namespace ui
