#pragma once

#include <QPointer>
#include <QString>
#include <QValidator>

class QLineEdit;

// An entry field's edit check: an edit is refused whole when the text would grow beyond
// inputMaxLength UTF-16 code units, or when the typed or pasted piece holds a character outside
// the allowed set. Upper-casing happens only when the value is taken (getObjectValue).
class InputFormatter : public QValidator {
    Q_OBJECT
public:
    InputFormatter(QString allowedCharacters, QObject* parent = nullptr);

    void setInputMaxLength(qint32 length) { inputMaxLength_ = length; }
    qint32 getInputMaxLength() const { return inputMaxLength_; }

    // Installs the check on field and follows its text (the check needs the text before an edit).
    void attachTo(QLineEdit* field);

    // The edit from original (selection starting at originalSelectionStart) to proposed, whose
    // caret ends at proposedSelectionLocation. On a refusal for a character, *error gets
    // "不是数字和字母"; a refusal for length leaves it empty.
    bool isPartialStringValid(const QString& proposed, qint64 proposedSelectionLocation,
                              qint64 originalSelectionStart, QString* error = nullptr) const;

    QString stringForObjectValue(const QString& value) const { return value; }
    // The value of a text: the text upper-cased.
    QString getObjectValue(const QString& text) const { return text.toUpper(); }
    // The reason the latest edit was refused (empty when it was accepted).
    QString lastErrorDescription() const { return lastError_; }

    State validate(QString& input, int& pos) const override;

private:
    QString allowed_;
    qint32 inputMaxLength_ = 0;
    QPointer<QLineEdit> field_;
    QString original_;
    mutable QString lastError_;
};

// The address/PIN field of the connect pages: digits, ASCII letters and the point; at most 15.
class PinOrIpFormatter : public InputFormatter {
    Q_OBJECT
public:
    static constexpr qint32 kMaxLength = 15;
    explicit PinOrIpFormatter(QObject* parent = nullptr);
};

// The password field: digits and ASCII letters; at most 8.
class PinFormatter : public InputFormatter {
    Q_OBJECT
public:
    static constexpr qint32 kMaxLength = 8;
    explicit PinFormatter(QObject* parent = nullptr);
};
