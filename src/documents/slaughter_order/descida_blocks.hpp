#pragma once
// The boxes of the slaughter order and of the corral report, and where they go
// on A4 portrait pages: four columns under the page header, the order of the
// cities, the closed cars and the observation first. The PDF generators and
// the city reorder dialog's preview both place boxes with these functions, so
// the preview breaks pages where the printed document does.
//
// Lengths are PDF points, y measured up from the bottom of the page.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text/json_utils.hpp"
#include "core/text/text_table.hpp"

namespace descida {

// One record of a city, as the slaughter order groups them.
struct ItemRegistro {
    std::string curral;  // cleaned corral text
    std::string ferro;
    long machos = 0, femeas = 0, total = 0;
    std::string gta;   // the GTA number, "" when none
    std::string hora;  // arrival time, "HH:MM" or longer
};
// City key -> its record items.
using CidadesDados = std::map<std::string, std::vector<ItemRegistro>>;
// City key -> brands (upper case), as the reorder dialog answers them.
using OrdemFerros = std::map<std::string, std::vector<std::string>>;

// How a brand or corral text sorts: whole numbers first by value, then text.
struct ChaveOrdem {
    int grupo = 2;  // 0 number, 1 text, 2 nothing (a city without rows)
    long long numero = 0;
    std::string texto;
    auto operator<=>(const ChaveOrdem&) const = default;
};
ChaveOrdem chave_ordem(std::string_view texto);

struct LinhaCidade {
    std::string curral, ferro;
    long machos = 0, femeas = 0, total = 0;
    std::string gta = "#";  // "SIM" with a GTA, "#" without
    std::string hora = "99:99";
    bool is_custom_ordered = false;
};

struct LinhaCurral {
    std::string ferro;
    long machos = 0, femeas = 0, total = 0;
};
struct CidadeCurral {
    std::string city;  // display name
    long total = 0;
    std::vector<LinhaCurral> rows;
};

struct CarroFechado {
    std::string curral, ferro, marca;
    double machos = 0, femeas = 0, total = 0;
    bool is_matriz = false;
};

enum class TipoBloco { City, Curral, CarrosFechados, CityOrderList, Observation };

// One box. Only the members of its kind are used.
struct DescidaBlock {
    TipoBloco type = TipoBloco::City;
    // "city"
    std::string city, city_display;
    int city_rank = 0;  // from 1; 0 prints no rank
    long city_total = 0;
    std::vector<LinhaCidade> records;
    int lines_needed = 2;
    std::string rep_hora_key = "99:99";
    ChaveOrdem rep_ferro_key;
    // "curral"
    std::string curral, title;
    std::vector<CidadeCurral> curral_records;
    // "carros_fechados_list"
    std::vector<CarroFechado> carros;
    // "city_order_list": display names in box order
    std::vector<std::string> cities;
    // "observation"
    std::string text;
    std::optional<std::string> color;
    std::vector<std::string> wrapped_lines;
    // A later part of a box too tall for one column: its title gets " (cont.)".
    bool continuacao = false;
    int deslocamento = 0;  // position of the part's first line in the whole box
};

// A box placed on a page.
struct ItemLayout {
    DescidaBlock data;
    double x = 0, y = 0;  // left edge; top edge measured up from the page bottom
    double w = 0, h = 0;  // h includes the padding
    double content_height = 0, padding = 0, line_height = 0, font_size = 0;
    int page_index = 0;
    TipoBloco type() const { return data.type; }
};

struct DescidaLayout {
    std::vector<std::vector<ItemLayout>> pages;
    std::pair<double, double> page_size;
    double margin_left = 0, margin_top = 0, margin_right = 0, margin_bottom = 0;
    double header_height = 0;
};

// ---- layout constants (points) ----
inline constexpr double CM = 72.0 / 2.54;
inline constexpr double A4_W = 595.2755905511812, A4_H = 841.8897637795277;
inline constexpr double FONTE_CIDADE = 13, FONTE_OUTRAS = 10;
inline constexpr double MARGEM = 0.5 * CM, CALHA = 0.5 * CM, INTERVALO = 0.2 * CM, CABECALHO = 4.0 * CM;
inline constexpr double PADDING = 2;
inline constexpr int COLUNAS = 4;
inline constexpr double altura_linha(double fonte) { return fonte * 1.2 * (CM / 28.35); }
double largura_coluna(double largura_pagina = A4_W);

// "HH:MM" of the earliest valid time ("99:99" when none is).
std::string hora_valida(std::string_view hora);

// The city boxes of `ordered_cities`, in that order (keys without records are
// skipped; the rank is the key's position plus one).
std::vector<DescidaBlock> create_descida_blocks(const CidadesDados& cidades_dados,
                                                const std::vector<std::string>& ordered_cities,
                                                std::string_view especie_selecionada,
                                                const std::map<std::string, std::string>& cidade_display_map = {},
                                                const OrdemFerros& custom_ferro_orders = {},
                                                const OrdemFerros& custom_ferro_moved = {});

// The pages of a list of boxes. A box taller than a whole column continues in
// the next column (on a new page after the fourth) as its " (cont.)" part.
DescidaLayout calculate_descida_layout(const std::vector<DescidaBlock>& blocks,
                                       std::pair<double, double> page_size = {A4_W, A4_H},
                                       std::string_view observacoes = "",
                                       const std::optional<std::string>& obs_color = std::nullopt);

// The observation text cut into lines of a column (paragraphs kept, blank
// paragraphs as empty lines, at least one line).
std::vector<std::string> quebrar_observacao(std::string_view texto, double largura_pagina = A4_W);

// The CARROS FECHADOS box of the records (display column names) of one species:
// the closed brands' lots summed per (corral, brand, mark). Nothing when it
// cannot be built.
std::optional<DescidaBlock> _build_carros_fechados_block(const TextTable& df, std::string_view especie_selecionada);

// A count cell read as a number, a decimal comma accepted (unreadable: 0).
double ler_numero(std::string_view texto);

// ---- the reorder protocol's JSON ----
Json cidades_dados_json(const CidadesDados& dados);
// {city: [brand, ...]} from a JSON answer; anything else gives an empty map.
OrdemFerros ordem_ferros_de_json(const Json& valor);

}  // namespace descida

namespace descida {
// The record lists of the reorder protocol's "totals" back into items: null
// gives no cities; anything that is not {city: [item objects]} throws
// std::runtime_error with a Portuguese message.
CidadesDados cidades_dados_de_json(const Json& valor);
}  // namespace descida
