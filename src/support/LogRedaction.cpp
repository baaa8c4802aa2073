#include "support/LogRedaction.h"

#include <algorithm>

namespace qvlog {

QString redacted(const QString& secret) { return secret.isEmpty() ? QString("") : QString(kRedactedMark); }

QString redactSecrets(const QString& text, const QStringList& secrets) {
    QStringList ordered;
    for (const QString& s : secrets)
        if (!s.isEmpty()) ordered.append(s);
    // Longer secrets first, so one that contains another is masked whole.
    std::sort(ordered.begin(), ordered.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    QString out = text;
    for (const QString& s : ordered) out.replace(s, QString(kRedactedMark));
    return out;
}

}  // namespace qvlog
