/*
 * Reads the camera index off the end of an entry, trying the bracket form first: "Camera 1 [2]"
 * gives 2, "Camera 3" gives 3, and "No Camera" gives nothing.
 */
#include "media/device_entry.h"

#include <QRegularExpression>

std::optional<int> camera_index_in_entry(const QString& entry) {
    static const QRegularExpression bracket(QStringLiteral("\\[(\\d+)\\]$"));
    static const QRegularExpression bare(QStringLiteral("Camera\\s+(\\d+)$"));
    for (const QRegularExpression* rule : {&bracket, &bare}) {
        const QRegularExpressionMatch m = rule->match(entry);
        if (m.hasMatch()) {
            bool ok = false;
            const int index = m.captured(1).toInt(&ok, 10);
            if (ok) return index;
            return std::nullopt;  // more digits than an index can have
        }
    }
    return std::nullopt;
}
