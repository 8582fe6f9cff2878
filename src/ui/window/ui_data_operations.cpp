// The process-wide municipality list and its loader.

#include "ui/window/ui_data_operations.hpp"

#include <atomic>
#include <thread>

#include "ui/form/municipios_source.hpp"

namespace ui {

const std::shared_ptr<SharedNameList>& MUNICIPIOS_BRASILEIROS() {
    // Never destroyed: the loader thread may still run when the process ends.
    static auto* list = new std::shared_ptr<SharedNameList>(std::make_shared<SharedNameList>());
    return *list;
}

bool MUNICIPIOS_NUMERADOS_DISPONIVEIS() {
    static const bool available = [] {
        try {
            return numbered_municipality_table_available();
        } catch (...) {
            return false;
        }
    }();
    return available;
}

void _start_municipality_loader() {
    static std::atomic<bool> started{false};
    if (started.exchange(true)) return;
    std::shared_ptr<SharedNameList> target = MUNICIPIOS_BRASILEIROS();
    try {
        std::thread([target] {
            try {
                target->publish(load_municipality_names());
            } catch (...) {
                // Without the table the list stays empty; nothing is reported.
            }
        }).detach();
    } catch (...) {
    }
}

}  // namespace ui
