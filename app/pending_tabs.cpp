// Pages of the tabs whose contents are not built yet. Each builder moves to its own
// file, with its widgets, as its tab is built.

#include "app/vostrel.h"

QWidget* Vostrel::create_diagnostics_tab() { return new QWidget; }
