#pragma once
// Hub of the main window's own feature modules: including it gives every
// operation of the ui_ops_ modules. It also holds the shared municipality list.

#include <memory>

#include "ui/cloud_link/ui_ops_qr.hpp"
#include "ui/edit/ui_ops_edit.hpp"
#include "ui/form/ui_ops_formulario.hpp"
#include "ui/form/ui_ops_gta.hpp"
#include "ui/grid/ui_ops_resumo.hpp"
#include "ui/grid/ui_ops_tree_select.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/kit/shared_names.hpp"
#include "ui/options/ui_ops_interface_menu.hpp"
#include "ui/options/ui_ops_opcoes.hpp"
#include "ui/save/ui_ops_save.hpp"
#include "ui/shortcuts/ui_ops_atalhos.hpp"
#include "ui/window/server_connection.hpp"
#include "ui/window/ui_ops_interface.hpp"
#include "ui/window/ui_ops_splash.hpp"

namespace ui {

// The municipality names of the whole process, empty until the background
// loader has filled them. Readers keep the holder (copy the shared pointer),
// never the names, so names that arrive later reach them.
const std::shared_ptr<SharedNameList>& MUNICIPIOS_BRASILEIROS();
// Whether the numbered municipality table is available (decided once).
bool MUNICIPIOS_NUMERADOS_DISPONIVEIS();
// Starts the loader of MUNICIPIOS_BRASILEIROS on a background thread, once per
// process; later calls do nothing.
void _start_municipality_loader();

}  // namespace ui
