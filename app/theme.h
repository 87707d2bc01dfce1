#pragma once

#include <QString>

// The window's dark style sheet, rule by rule.
QString dark_style_sheet();
