#pragma once
// The "Conexão Tunnel" dialog of the options menu: the office chooses how the
// web apps are reached from outside, switches remote access on or off,
// reconnects, and reads the public address to hand to phone users.
// `exibir_conexao_remota` is declared in cloud_link_ops.hpp.

namespace ui {

class MainWindow;

}  // namespace ui
