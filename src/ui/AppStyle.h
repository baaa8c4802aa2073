#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>

class FlatButton;
class KRCustomBtn;
class QLabel;
class QWidget;

// The look shared by the application's windows: one accent colour, two button kinds, one
// text size per role. Sizes are in pixels (the layouts' points).
namespace AppStyle {

// RGB 40, 127, 208: links, the primary button, the connect button's border.
QColor accentColor();
// Body text and secondary text.
QColor textColor();
QColor secondaryTextColor();

// size px, optionally bold.
QFont font(int pixelSize, bool bold = false);

// Filled accent button (confirm, open) and outlined neutral button (cancel, close).
void stylePrimaryButton(FlatButton* button);
void styleSecondaryButton(FlatButton* button);
// The link-style text button: accent colour, centred, single underline, hand cursor.
void styleLinkButton(KRCustomBtn* button, int pixelSize);
// A wrapping plain-text label (texts from receivers are never read as markup), with room for
// raised marks (roomForRaisedMarks).
void styleTextLabel(QLabel* label, int pixelSize, bool bold = false);
// A label's first line has only its font's ascent above the baseline, and marks over capitals
// (É, Ü) and Vietnamese stacked marks (Ấ, Ỗ) rise past it, so the label's top edge cut them: a
// top margin in the label's font holds the highest of them. Called again after a change of font.
void roomForRaisedMarks(QLabel* label);
// Calls apply now and again whenever widget's layout direction changes (a language change).
void followLayoutDirection(QWidget* widget, std::function<void()> apply);
// Starts the label's text at the window's leading edge whatever its script, so a Latin receiver
// name stands on the right in a right-to-left window; follows later direction changes.
void alignWithLayout(QLabel* label);
// An image view showing the SVG icon at size px.
void setIcon(QLabel* imageView, const QString& resourcePath, int size);

}  // namespace AppStyle
