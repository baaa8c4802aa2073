/*
 * Builds the rich text of the receiver hints and shows it in a fixed-width window. bulletedTipText
 * turns plain lines into escaped, bulleted paragraphs with one link, laid out for the
 * application's current text direction. SearchHintWin puts that text in its label when constructed
 * and again at each language change, so texts, link word and direction are renewed together.
 */
#include "app/SearchHintWin.h"

#include "core/LanguageManager.h"
#include "platform/NotificationCenter.h"
#include "ui/AppStyle.h"
#include "ui/TipWindowBuilder.h"

#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>

namespace {

// The alpha is written as a fraction with three decimals: an alpha of 128 out of 255 becomes
// 0.502, and an opaque colour ends in 1.000.
QString cssColor(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF(), 0, 'f', 3);
}

}  // namespace

QString bulletedTipText(const QStringList& lines, const QString& linkWord, const QString& url, const QColor& textColor) {
    const QColor link = AppStyle::accentColor();
    // One arg call fills all three places in a single pass, so a percent escape in the url is not
    // taken for a place marker.
    const QString linkHtml = QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline;\">%3</a>")
                                 .arg(url.toHtmlEscaped(), cssColor(link), linkWord.toHtmlEscaped());
    // The bullet hangs on the side the lines start from: on the right in right-to-left languages.
    const bool rtl = QGuiApplication::layoutDirection() == Qt::RightToLeft;
    const QString leading = rtl ? QStringLiteral("right") : QStringLiteral("left");
    QString html = QStringLiteral("<div dir=\"%1\" align=\"%2\" style=\"color:%3;\">")
                       .arg(rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"), leading, cssColor(textColor));
    bool linked = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = QStringLiteral("• ") + lines.at(i);
        // Only the first occurrence of the word becomes the link.
        const qsizetype at = (linked || linkWord.isEmpty()) ? -1 : line.indexOf(linkWord);
        QString body;
        if (at >= 0) {
            // The search ran on the raw line with its bullet, so offsets count those two
            // characters: in "• Click here" the word "here" is at 8. Text before and after is
            // escaped separately, which leaves the link's own markup intact.
            body = line.left(at).toHtmlEscaped() + linkHtml + line.mid(at + linkWord.size()).toHtmlEscaped();
            linked = true;
        } else {
            body = line.toHtmlEscaped();
        }
        // Hanging indent of 12 under the bullet, 4 between paragraphs.
        const int after = i + 1 < lines.size() ? 4 : 0;
        // The body goes in last, as a "%1" inside a translated line would otherwise be filled by a
        // later arg.
        html += QStringLiteral("<p dir=\"%1\" align=\"%2\" style=\"margin-top:0; margin-bottom:%3px; margin-%2:12px; "
                               "text-indent:-12px;\">%4</p>")
                    .arg(rtl ? QStringLiteral("rtl") : QStringLiteral("ltr"), leading)
                    .arg(after)
                    .arg(body);
    }
    html += QStringLiteral("</div>");
    return html;
}

SearchHintWin& SearchHintWin::sharedInteractionHintWindow() {
    return sharedTipWindow<SearchHintWin>();
}

SearchHintWin::SearchHintWin(QWidget* parent) : WindowController(QStringLiteral("SearchHintWin"), parent), searchHintTv(new QLabel(this)) {
    searchHintTv->setFont(AppStyle::font(13));
    searchHintTv->setWordWrap(true);
    searchHintTv->setTextFormat(Qt::RichText);
    searchHintTv->setTextInteractionFlags(Qt::TextBrowserInteraction);
    searchHintTv->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->addWidget(searchHintTv);
    setFixedWidth(400);
    initView();
    // The callback captures this, so the destructor has to remove the observer.
    NotificationCenter::defaultCenter().addObserver(this, QString::fromLatin1(kLanguageChangedNoti),
                                                    [this](const Notification&) { initView(); });
}

SearchHintWin::~SearchHintWin() { NotificationCenter::defaultCenter().removeObserver(this); }

void SearchHintWin::initView() {
    setWhiteBackground();
    const QStringList lines = {QVLocalized(QStringLiteral("SearchDevice_Tips_Line1")),
                               QVLocalized(QStringLiteral("SearchDevice_Tips_Line2")),
                               QVLocalized(QStringLiteral("SearchDevice_Tips_Line3"))};
    // The link word is translated separately from the lines. If its exact spelling, case included,
    // occurs in none of them, the window shows no link.
    searchHintTv->setText(bulletedTipText(lines, QVLocalized(QStringLiteral("here")),
                                          QString::fromLatin1(kSoftwareDownloadPage), AppStyle::textColor()));
}
