#pragma once

#include "ui/WindowController.h"

#include <QColor>
#include <QStringList>

class QLabel;

// The maker's software download page, behind the link word of the hint texts.
inline constexpr const char* kSoftwareDownloadPage = "https://quorvi.com/download";

// Three bulleted lines (hanging indent on the side the lines start) whose first occurrence of linkWord links to url;
// texts are escaped, never read as markup. Returns the rich text for a label.
QString bulletedTipText(const QStringList& lines, const QString& linkWord, const QString& url,
                        const QColor& textColor);

// Hints for a receiver that is not listed, with a link to the download page.
class SearchHintWin : public WindowController {
    Q_OBJECT
public:
    static SearchHintWin& sharedInteractionHintWindow();
    explicit SearchHintWin(QWidget* parent = nullptr);
    ~SearchHintWin() override;

    QLabel* searchHintTv;

    void initView();
};
