#pragma once

#include <QString>

// The window's dark style sheet, rule by rule.
QString dark_style_sheet();

class QPushButton;

// Keeps a button as wide as its caption and the style's padding need, whatever font the
// machine resolves, instead of a fixed pixel width that a wider font clips.
void fit_to_caption(QPushButton* button);
