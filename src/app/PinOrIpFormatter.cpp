#include "app/PinOrIpFormatter.h"

#include <QLineEdit>

namespace {

const QString kLettersAndDigits = QStringLiteral("1234567890qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM");
const QString kNotDigitsOrLetters = QStringLiteral("不是数字和字母");

}  // namespace

InputFormatter::InputFormatter(QString allowedCharacters, QObject* parent)
    : QValidator(parent), allowed_(std::move(allowedCharacters)) {}

void InputFormatter::attachTo(QLineEdit* field) {
    if (field_) disconnect(field_, nullptr, this, nullptr);
    field_ = field;
    if (!field) return;
    original_ = field->text();
    field->setValidator(this);
    // The text before each edit is the one the field held after the previous one.
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { original_ = text; });
}

bool InputFormatter::isPartialStringValid(const QString& proposed, qint64 proposedSelectionLocation,
                                          qint64 originalSelectionStart, QString* error) const {
    if (error) error->clear();
    if (proposed.isEmpty()) return true;
    if (proposed.size() > inputMaxLength_) return false;
    // The piece typed or pasted: from where the selection began to where the caret ends.
    if (proposedSelectionLocation <= originalSelectionStart) return true;  // a deletion
    const QString inserted =
        proposed.mid(qsizetype(originalSelectionStart), qsizetype(proposedSelectionLocation - originalSelectionStart));
    for (const QChar c : inserted) {
        if (!allowed_.contains(c)) {
            if (error) *error = kNotDigitsOrLetters;
            return false;
        }
    }
    return true;
}

QValidator::State InputFormatter::validate(QString& input, int& pos) const {
    // The edit began where the old and new texts first differ (never after the caret).
    qsizetype start = 0;
    const qsizetype common = std::min(original_.size(), input.size());
    while (start < common && original_.at(start) == input.at(start)) ++start;
    start = std::min<qsizetype>(start, pos);
    QString error;
    const bool ok = isPartialStringValid(input, pos, start, &error);
    lastError_ = error;
    return ok ? Acceptable : Invalid;
}

PinOrIpFormatter::PinOrIpFormatter(QObject* parent) : InputFormatter(kLettersAndDigits + QLatin1Char('.'), parent) {}

PinFormatter::PinFormatter(QObject* parent) : InputFormatter(kLettersAndDigits, parent) {}
