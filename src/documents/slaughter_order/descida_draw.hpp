#pragma once
// Draws one placed box of the slaughter order or the corral report: its frame
// and its content, for the five kinds of box. The layout speaks PDF points from
// the page's bottom-left corner; they are turned into the canvas's millimetres
// from the top here, once.

#include "documents/pdf/pdf_canvas.hpp"
#include "documents/slaughter_order/descida_blocks.hpp"

namespace descida {

// Pink of female counts and blue of male counts.
inline constexpr pdf_canvas::Color ROSA{0xDB / 255.0, 0x27 / 255.0, 0x77 / 255.0};
inline constexpr pdf_canvas::Color AZUL_MACHO{0x25 / 255.0, 0x63 / 255.0, 0xEB / 255.0};
// The standard web colour names.
inline constexpr pdf_canvas::Color AZUL{0, 0, 1};
inline constexpr pdf_canvas::Color VERDE{0, 128 / 255.0, 0};
inline constexpr pdf_canvas::Color VERMELHO{1, 0, 0};

inline constexpr const char* SUFIXO_CONTINUACAO = " (cont.)";

// The colour of an observation: "#" and six hexadecimal digits, else nothing.
std::optional<pdf_canvas::Color> cor_da_observacao(const std::optional<std::string>& cor);

// A count as printed: the whole number, or "-" when it is zero or less.
std::string numero_ou_traco(double valor);

void draw_layout_item(pdf_canvas::Canvas& c, const ItemLayout& item);

}  // namespace descida
