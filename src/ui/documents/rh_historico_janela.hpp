#pragma once
// The window "Consulta de Histórico / Backups": its state, kept by the main
// window between openings, and the steps of its background reads.
//
// Every date list and every page is read on a thread of its own (its own
// read-only connection, see gestor_banco.hpp) and handed back to the UI thread.
// Each request takes the next number of its counter; an answer whose number is
// no longer the latest is dropped, and so is a page whose key (species, date,
// snapshot, search) is no longer the one shown. The counters are never reset,
// so an answer of a closed window never lands in the next one.

#include <QPointer>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/history/gestor_banco.hpp"
#include "ui/kit/background_threads.hpp"

class QComboBox;
class QDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTreeWidget;

namespace ui {

class MainWindow;

// What the record table shows: species, date, snapshot reference ("" when the
// newest of the date is meant) and search text.
struct ChaveConsulta {
    std::string especie, data, ts_referencia, busca;
    bool operator==(const ChaveConsulta&) const = default;
};

// The visible columns after the hidden "ID", in order.
inline constexpr int COLUNAS_VISIVEIS = 8;
using LinhaTabela = std::array<std::string, COLUNAS_VISIVEIS>;

struct PedidoDatas {
    std::uint64_t req = 0;
    std::string especie, busca, data;  // stripped, upper-cased as typed
    std::string restaurar;             // the date to select again when it is listed
};
struct RespostaDatas {
    PedidoDatas pedido;
    gestor_banco::ResultadoDatas resultado;
};

struct PedidoPagina {
    std::uint64_t req = 0;
    ChaveConsulta chave;
    bool reset = true;
    std::size_t tamanho = gestor_banco::TAMANHO_PAGINA;
    // The snapshot already read for `cache_chave` and where its next page starts.
    std::shared_ptr<const gestor_banco::SnapshotConsulta> cache;
    std::optional<ChaveConsulta> cache_chave;
    std::size_t posicao = 0;
};
struct RespostaPagina {
    PedidoPagina pedido;
    std::shared_ptr<const gestor_banco::SnapshotConsulta> snapshot;  // never null
    std::size_t posicao = 0;
    bool mais = false;
    std::vector<std::size_t> registros;  // places in the snapshot
    std::vector<LinhaTabela> linhas;     // their column texts
};

struct ConsultaHistoricoState {
    QPointer<QDialog> janela;
    QPointer<QComboBox> combo_especie;
    QPointer<QLineEdit> entrada_busca, entrada_data;
    QPointer<QListWidget> lista_datas;
    QPointer<QTreeWidget> tabela;
    QPointer<QLabel> contador;
    QPointer<QPushButton> btn_carregar_mais, btn_detalhes;
    QPointer<QDialog> janela_detalhes;

    // The records shown in the table, in table order, as places in the snapshot
    // they belong to; a row's hidden "ID" is its index here.
    std::shared_ptr<const gestor_banco::SnapshotConsulta> _current_backup_snapshot;
    std::vector<std::size_t> _current_backup_data;
    // The snapshot being paged, the key it was read for, where its next page
    // starts and whether a later record matches.
    std::shared_ptr<const gestor_banco::SnapshotConsulta> _consulta_hist_payload;
    std::optional<ChaveConsulta> _consulta_hist_payload_key;
    std::size_t _consulta_hist_payload_pos = 0;
    bool _consulta_hist_has_more = false;
    std::size_t _consulta_hist_page_size = gestor_banco::TAMANHO_PAGINA;
    std::optional<ChaveConsulta> _consulta_hist_active_key;
    std::uint64_t _history_consulta_dates_req = 0;
    std::uint64_t _history_consulta_data_req = 0;
    std::map<std::string, std::string> _history_ts_map;  // listed date -> its snapshot reference
    // The list selected its first date without showing it (a search without a
    // date): a click on that date shows it.
    bool _selecao_sem_registros = false;

    // Declared last: joined first when the state goes, while the rest is whole.
    BackgroundThreads threads;
};

// Rows entering the table per UI tick, and the pause between ticks.
inline constexpr int LINHAS_POR_TICK = 120;
inline constexpr int INTERVALO_TICK_MS = 1;

// ---- the steps, for the window and its tests ----

// Steps of the date list: the request (UI thread: counter, "Carregando..."),
// the read (any thread) and the answer (UI thread).
PedidoDatas _pedir_datas(MainWindow& w);
RespostaDatas _consultar_datas(const PedidoDatas& pedido);
void _aplicar_datas(MainWindow& w, const RespostaDatas& resposta);
// All three, the read on a background thread.
void _carregar_datas(MainWindow& w);

// Shows the records of the selected date (else of the typed one).
void _mostrar_registros(MainWindow& w);

// Steps of a page, as for the dates; `reset` starts the table again.
std::optional<PedidoPagina> _pedir_pagina(MainWindow& w, bool reset);
RespostaPagina _consultar_pagina(const PedidoPagina& pedido);
void _aplicar_pagina(MainWindow& w, const RespostaPagina& resposta);
void _carregar_pagina(MainWindow& w, bool reset);

// The column texts of one record.
LinhaTabela _linha_da_tabela(const gestor_banco::SnapshotConsulta& s, std::size_t registro);

// The labels and values of "Detalhes do Registro" ("" for the separator line).
std::vector<std::pair<std::string, std::string>> _detalhes_do_registro(const gestor_banco::SnapshotConsulta& s,
                                                                       std::size_t registro);
// The details of the selected row (a message when there is none).
void _mostrar_detalhes(MainWindow& w);

// Builds and shows the window (the operation abrir_janela_consulta_historico
// resets the state first and loads the date list).
void _montar_janela_consulta(MainWindow& w);

}  // namespace ui
