#pragma once
// Widgets by key, in the order they were added: the entry form's inputs
// ("gta", "fazenda", ...) and their labels. Lookups answer nullptr for a key
// that is missing or whose widget is gone.

#include <QPointer>
#include <QWidget>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ui {

class WidgetMap {
public:
    using Entry = std::pair<std::string, QPointer<QWidget>>;

    // Adds the key at the end, or replaces its widget in place.
    void set(const std::string& key, QWidget* widget) {
        for (auto& [k, w] : entries_) {
            if (k == key) {
                w = widget;
                return;
            }
        }
        entries_.emplace_back(key, widget);
    }

    QWidget* get(std::string_view key) const {
        for (const auto& [k, w] : entries_)
            if (k == key) return w.data();
        return nullptr;
    }

    // The widget as T (qobject_cast), or nullptr.
    template <class T>
    T* get_as(std::string_view key) const {
        return qobject_cast<T*>(get(key));
    }

    bool contains(std::string_view key) const { return get(key) != nullptr; }
    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    void clear() { entries_.clear(); }

    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace ui
