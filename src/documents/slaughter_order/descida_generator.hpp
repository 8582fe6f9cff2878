#pragma once
// The slaughter order's one interface: what the city reorder dialog and the
// web routes use of it, and nothing else of the documents layer. Including
// this header is enough to read the order's inputs, build and place its boxes
// (the dialog's preview places them exactly as the PDF does) and draw both
// documents.

#include <filesystem>

#include "core/config/config.hpp"
#include "documents/slaughter_order/descida_blocks.hpp"
#include "documents/slaughter_order/descida_draw.hpp"
#include "documents/slaughter_order/descida_pdf.hpp"
#include "documents/slaughter_order/reorder.hpp"
#include "store/registers/descida_inputs.hpp"

namespace descida_generator {

// The program's city order file (a company's own copy: city_order_config_path).
inline const std::filesystem::path& CITY_ORDER_CONFIG() {
    config::ensure_loaded();
    return config::globals().CITY_ORDER_CONFIG;
}
using descida_inputs::city_order_config_path;

using descida_inputs::carregar_ferros_cidade;
using descida_inputs::FerrosCidade;
using descida_inputs::load_saved_city_order;
using descida_inputs::SavedCityOrder;

using descida::calculate_descida_layout;
using descida::CidadesDados;
using descida::create_descida_blocks;
using descida::DescidaBlock;
using descida::DescidaLayout;
using descida::ItemLayout;
using descida::OrdemFerros;
using descida::TipoBloco;

using descida::draw_layout_item;
using descida::gerar_relatorio_currais;
using descida::gerar_relatorio_descida;
using descida::ReorderCallback;
using descida::ReorderRequest;

}  // namespace descida_generator
