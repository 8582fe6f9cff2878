#pragma once
// Hub of the report, history and observation modules.

#include "ui/main_window_features/rh_ocorrencias.hpp"
