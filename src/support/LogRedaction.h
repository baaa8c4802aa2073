#pragma once

#include <QString>
#include <QStringList>

// Passwords, PINs and the control channel's authentication word never reach a log in the clear.
// Log the secret through redacted(), or a text that may carry one through redactSecrets():
//   QVLogInfo("checkPwd: {}", qvlog::redacted(password));
//   QVLogInfo("Global sendCmd = {}", qvlog::redactSecrets(command, {authWord, password}));
namespace qvlog {

// What stands in a log line for a secret; it tells neither the secret nor its length.
inline constexpr const char* kRedactedMark = "******";

// The mark for a non-empty secret; the empty text for an empty or null one (that nothing was
// given is worth seeing and gives nothing away).
QString redacted(const QString& secret);

// The text with every occurrence of each non-empty secret replaced by the mark.
QString redactSecrets(const QString& text, const QStringList& secrets);

}  // namespace qvlog
