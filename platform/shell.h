#pragma once

#include <QString>

// Sets the process's explicit application user model id (Windows taskbar grouping).
// Does nothing on other platforms; failures are ignored.
void set_app_user_model_id(const QString& id);
