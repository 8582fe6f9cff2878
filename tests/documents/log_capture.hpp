/*
 * Adds a 64-entry ring buffer to the "reports" logger while the object lives; nested objects must
 * end in reverse order, because the destructor removes whichever sink is last.
 */
#pragma once
// Collects what the document modules log ("Tavernil.reports") during one test.

#include <spdlog/sinks/ringbuffer_sink.h>

#include <memory>
#include <string>

#include "core/logging_config.hpp"

struct ReportWarnings {
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::shared_ptr<spdlog::logger> log = logging_config::get_logger("reports");
    ReportWarnings() { log->sinks().push_back(sink); }
    ~ReportWarnings() { log->sinks().pop_back(); }
    std::string all() const {
        std::string out;
        for (const auto& l : sink->last_formatted()) out += l;
        return out;
    }
};
