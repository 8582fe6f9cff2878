#pragma once
// The table rules of the traceability report: origin data completed from the
// other lots of the same GTA, the ten printed columns with a ditto mark where a
// GTA block repeats its origin, and the brand-to-city list printed beside the
// brands of the background-image fichas.

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/text_table.hpp"

namespace rastreabilidade_dados {

// The ten printed columns, in order; 6 to 9 repeat within a GTA block.
inline constexpr std::array<const char*, 10> COLUNAS = {
    "HORA",           "CURRAL", "FERRO", "MACHOS", "FÊMEAS", "TOTAL", "MUNICÍPIO (ORIGEM)", "PROP. (DESTINO)",
    "PROP. (ORIGEM)", "G.T.A."};
inline constexpr std::size_t PRIMEIRA_REPETIDA = 6;
inline constexpr std::size_t COL_MUNICIPIO = 6, COL_GTA = 9;
// A cell that means "the same as the row above".
inline constexpr std::string_view ASPAS = "\"";

// The origin data a GTA's lots share.
inline constexpr std::array<const char*, 4> CAMPOS_CONTEXTO = {"NOME DA FAZENDA", "PROP. (ORIGEM)",
                                                               "MUNICÍPIO (ORIGEM)", "PROP. (DESTINO)"};

using Linha = std::array<std::string, 10>;

struct MapaFerros {
    std::map<std::string, std::string> ferro_cidade;  // brand -> city (upper case)
    std::vector<std::string> cidades;                 // in order of first appearance
};

// The company's brand list: on the desktop "ferros_cidade.csv" of the program
// folder; on the hosted server the company's register file (its JSON as the
// desktop uploaded it, or a CSV), nothing without a company. Text starting with
// "[" reads as the JSON register, anything else as CSV with its separator
// found from the header line. Never fails: empty on any error (logged).
MapaFerros carregar_mapa_ferros();
// The same over a file's text.
MapaFerros ler_mapa_ferros(std::string_view conteudo);

// Fills, in every lot with a GTA, the blank origin fields from the first lot of
// the same GTA (compared as printed: "0012345" and "12345.0" are one) that has
// a farm, an origin owner or a municipality. Lots without a GTA (`sem_gta`)
// neither give nor take. A missing origin column reads as empty.
void preencher_contexto_gta(TextTable& tabela);

// The printed rows: counts become numbers, TOTAL the lot's head count
// (`record_rules::total_animais`), origin completed, the ten columns formatted,
// HORA cut to "HH:MM", and columns 6 to 9 of each later lot of a GTA block set
// to the ditto mark. Changes the table in place.
std::vector<Linha> processar_repeticao_gta(TextTable& tabela);

// "08:05:33" -> "08:05", "2025-03-05T08:05:00-03:00" -> "08:05"; other text unchanged.
std::string hora_impressa(std::string_view hora);

}  // namespace rastreabilidade_dados
