#pragma once
// The warning "GTA JÁ UTILIZADO": a GTA number typed into the entry form was
// already used on other days of the last 30. The window lists those uses and
// the typist chooses "Salvar mesmo assim" or "Cancelar". It saves nothing; the
// caller decides what the answer means and keeps at most one window open.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/gta/db_gta.hpp"

class QDialog;
class QWidget;

namespace ui {

// A day "%Y-%m-%d" as "%d/%m/%Y"; any other text unchanged.
std::string _fmt_data(std::string_view dia);

// Opens the window over `janela_principal` (holding the application's input
// until it closes) and answers it. `gta` is shown as given; `dia_referencia` is
// the form's date (not shown); `usos` newest day first. Either button, Escape or
// closing the window releases the input, destroys the window and then calls
// `ao_confirmar` once: true for "Salvar mesmo assim", false otherwise. An
// exception thrown by the callback is dropped.
QDialog* abrir_modal_gta_verificacao(QWidget* janela_principal, const std::string& gta,
                                     const std::string& dia_referencia, const std::vector<db_gta::UsoGta>& usos,
                                     std::function<void(bool)> ao_confirmar = {});

}  // namespace ui
