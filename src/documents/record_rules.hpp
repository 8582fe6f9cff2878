#pragma once
// Rules about a stored record that every printed document must read the same
// way: whether a lot travels without a GTA, and how many animals it holds.

#include <string_view>

namespace record_rules {

// True when the GTA text names no GTA: empty, "0", "-", "SEM GTA", "nan" or
// "none" (trimmed, any case). The text itself still prints as stored.
bool sem_gta(std::string_view gta);

// A lot's head count: males plus females; when both are 0, the stored TOTAL
// read as a number (a decimal comma accepted, the fraction dropped; anything
// unreadable counts 0), so lots typed with a total only still count.
double total_animais(double machos, double femeas, std::string_view total);

// A count as a record cell holds it: a number with a decimal point or comma;
// empty or unreadable text is 0.
double ler_quantidade(std::string_view texto);

}  // namespace record_rules
