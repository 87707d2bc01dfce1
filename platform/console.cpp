/*
 * Prints lines to standard output and hands them to the registered sinks, with one mutex guarding
 * output, sink table and id counter.
 */
#include "platform/console.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

std::mutex& console_mutex() {
    static std::mutex m;
    return m;
}

std::map<int, std::function<void(const QString&)>>& sinks() {
    static std::map<int, std::function<void(const QString&)>> s;
    return s;
}

int next_sink_id = 0;

}  // namespace

void console_line(const QString& line) {
    const QByteArray utf8 = line.toUtf8();
    // Held while the sinks run: a sink must not print or create or destroy a ConsoleCapture, which
    // would lock it twice.
    std::lock_guard guard(console_mutex());
    std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    for (auto& [id, sink] : sinks()) {
        sink(line);
    }
}

ConsoleCapture::ConsoleCapture(std::function<void(const QString&)> sink) {
    std::lock_guard guard(console_mutex());
    id_ = next_sink_id++;
    sinks().emplace(id_, std::move(sink));
}

ConsoleCapture::~ConsoleCapture() {
    std::lock_guard guard(console_mutex());
    sinks().erase(id_);
}
