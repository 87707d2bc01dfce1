/*
 * Gives Windows the id as UTF-16; elsewhere the id is ignored.
 */
#include "platform/shell.h"

#ifdef _WIN32
#include <shobjidl.h>
#include <windows.h>
#endif

void set_app_user_model_id(const QString& id) {
#ifdef _WIN32
    SetCurrentProcessExplicitAppUserModelID(reinterpret_cast<PCWSTR>(id.utf16()));
#else
    (void)id;
#endif
}
