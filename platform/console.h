#pragma once

#include <QString>

#include <functional>

// One plain line on standard output, UTF-8, flushed at once. Safe from any thread:
// lines written by different threads never mix.
void console_line(const QString& line);

// Tests observe the console through this: while a ConsoleCapture lives, every line
// written is also handed to its callback (in addition to standard output).
class ConsoleCapture {
public:
    explicit ConsoleCapture(std::function<void(const QString&)> sink);
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

private:
    int id_;
};
