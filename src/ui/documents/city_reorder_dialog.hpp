#pragma once
// The city reorder dialog of the slaughter order ("descida"): on the left the
// exit order of the day's cities, on the right a live preview of the A4 pages
// the order prints, placed by the very layout of the PDF and measured with the
// PDF's font metrics (Qt only paints). Double-clicking a city's box opens the
// brand window of that city. Orders are remembered in "city_order_config.json":
// the cities per weekday, the brands per species and city.
//
// The window is modal but never runs an event loop of its own: its owner waits
// for `finished` (or its destruction) and then reads `result`.

#include <QDialog>
#include <QFont>
#include <QPointer>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/text/json_utils.hpp"
#include "documents/slaughter_order/descida_blocks.hpp"

class QKeyEvent;
class QTimer;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class QLabel;

namespace ui {

class PreviewCanvas;

// What the dialog reads from files, read beforehand on a worker thread so the
// UI thread only builds widgets. Empty members are read by the dialog itself.
struct CityReorderInputs {
    std::optional<Json> config;  // the city order file's object
    std::optional<std::vector<descida::CarroFechado>> carros_fechados_rows;
    std::optional<std::map<std::string, std::string>> cidade_display_map;

    // Reads all three for a species (never throws: failures give empties).
    static CityReorderInputs carregar(const std::string& especie);
};

// One painted element of the preview, in canvas pixels.
struct PreviewItem {
    enum class Kind { Rect, Line, Text } kind = Kind::Text;
    double x = 0, y = 0, x2 = 0, y2 = 0;  // rect: x, y, x2 = width, y2 = height; line: ends; text: x, baseline
    unsigned cor = 0x000000, fundo = 0xFFFFFF;
    bool preenchido = false;
    double largura = 1;  // outline width
    std::string texto;
    int fonte = 0;        // index into the dialog's font cache
    int alinhamento = 0;  // -1 right, 0 left, 1 centre (x is the anchor)
};

class CityReorderDialog : public QDialog {
    Q_OBJECT

public:
    CityReorderDialog(QWidget* parent, std::vector<std::string> cities, descida::CidadesDados city_data = {},
                      std::string especie = "BOVINO", std::string observacoes = "",
                      std::optional<std::string> obs_color = std::nullopt, std::string weekday_key = "",
                      CityReorderInputs inputs = {});
    ~CityReorderDialog() override;

    // ---- state ----
    std::vector<std::string> cities;
    std::optional<std::size_t> selected_index;
    descida::CidadesDados city_data;
    std::string especie, observacoes;
    std::optional<std::string> obs_color;
    std::string weekday_key;
    descida::OrdemFerros custom_ferro_orders, custom_ferro_moved;
    std::map<std::string, std::string> cidade_display_map;
    std::map<std::string, descida::DescidaBlock> cached_blocks;
    std::vector<descida::CarroFechado> carros_fechados_rows;
    double zoom_scale = 1.0;
    struct Regiao {
        double x1, y1, x2, y2;
        std::size_t index;
    };
    std::vector<Regiao> preview_map;
    std::optional<std::size_t> drag_source;
    std::optional<Json> result;              // set by confirm
    std::vector<PreviewItem> preview_items;  // what the canvas paints
    double preview_width = 0, preview_height = 0;

    // ---- operations ----
    void load_saved_order(const std::optional<Json>& config = std::nullopt);
    void save_current_order();
    void layout_ui();
    void change_zoom(double delta);
    void pre_calculate_all_blocks();
    void _load_carros_fechados_rows();
    void update_preview();
    void on_canvas_press(double x, double y);
    void on_canvas_drag(double x, double y);
    void on_canvas_release(double x, double y);
    void on_canvas_double_click(double x, double y);
    QDialog* abrir_reordenacao_ferros(const std::string& city_name, const descida::DescidaBlock& block);
    static std::string get_day_name(const std::string& weekday_key);
    void refresh_list();
    void select_item(std::size_t index);
    void focus_city_in_canvas(std::size_t index);
    void schedule_preview_update();
    void move_up();
    void move_down();
    void confirm();
    void _on_close();
    std::string _get_especie_key() const;
    void center_window();

    // The brand order of a city changed: its box is built again at the next redraw.
    void marcar_bloco_alterado(const std::string& cidade) { blocos_sujos_.insert(cidade); }

    // The city button at a position (tests and the list's own refresh).
    QPushButton* botao_cidade(std::size_t index) const;
    const QFont& fonte(int index) const;
    bool preview_pending() const;
    QScrollArea* area_preview() const { return scroll_preview_; }
    PreviewCanvas* canvas() const { return canvas_; }

    static constexpr int PREVIEW_DELAY_MS = 1000;
    static constexpr double ZOOM_MIN = 0.2, ZOOM_MAX = 3.0, ZOOM_STEP = 0.1;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    int fonte_id(bool negrito, int tamanho);
    void texto_ajustado(double x, double y, const std::string& t, bool negrito, int tamanho, double largura,
                        unsigned cor, int alinhamento = 0);
    void desenhar_item(const descida::ItemLayout& it, double topo_pagina, double altura_pagina);
    const descida::DescidaBlock& bloco_atual(const std::string& cidade);

    std::vector<QFont> fontes_;
    std::map<std::tuple<std::string, int, bool>, int> font_cache_;
    std::set<std::string> blocos_sujos_;  // cities whose brand order changed since their box was built
    QPointer<QVBoxLayout> lista_layout_;
    std::vector<QPushButton*> botoes_;
    QScrollArea* scroll_preview_ = nullptr;
    PreviewCanvas* canvas_ = nullptr;
    QLabel* dia_label_ = nullptr;
    QTimer* preview_timer_ = nullptr;
    bool fechando_ = false;
};

// The canvas of the preview: paints the dialog's preview items and hands mouse
// events to the dialog's canvas operations.
class PreviewCanvas : public QWidget {
    Q_OBJECT

public:
    explicit PreviewCanvas(CityReorderDialog* dono);
    // The painted height and width follow the dialog's scroll region.
    void ajustar();

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    CityReorderDialog* dono_;
};

// The brand window of one city ("Reordenar Ferros - " + city).
class FerroReorderWindow : public QDialog {
    Q_OBJECT

public:
    FerroReorderWindow(CityReorderDialog* dono, std::string cidade, std::vector<std::string> ferros);

    std::string cidade;
    std::vector<std::string> ferros;
    std::set<std::string> movidos;
    std::optional<std::size_t> selecionado;

    void selecionar(std::size_t index);
    void mover(int passo);  // -1 up, +1 down
    void confirmar();
    QPushButton* botao(std::size_t index) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void atualizar_lista();
    CityReorderDialog* dono_;
    std::vector<std::string> ferros_ao_abrir_;
    QVBoxLayout* lista_ = nullptr;
    std::vector<QPushButton*> botoes_;
};

}  // namespace ui
