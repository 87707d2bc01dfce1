// Pages of the tabs whose contents are not built yet. Each builder moves to its own
// file, with its widgets, as its tab is built.

#include "app/vostrel.h"

QWidget* Vostrel::create_meeting_tab() { return new QWidget; }

QWidget* Vostrel::create_chat_tab() { return new QWidget; }

QWidget* Vostrel::create_diagnostics_tab() { return new QWidget; }
