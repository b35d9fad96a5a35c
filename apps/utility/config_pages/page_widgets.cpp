#include "apps/utility/config_pages/page_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace utility::pages {

QHBoxLayout* labelledRow(const QString& label, QWidget* control, bool semiboldLabel)
{
    auto* row = new QHBoxLayout;
    auto* text = new QLabel(label, control->parentWidget());
    if (semiboldLabel) {
        QFont font = text->font();
        font.setWeight(QFont::DemiBold);
        text->setFont(font);
    }
    text->setBuddy(control);
    row->addWidget(text);
    row->addStretch(1);
    row->addWidget(control);
    return row;
}

QWidget* titledBoxContent(QGroupBox* box, QFont::Weight weight)
{
    // Every attribute set explicitly, so that the content does not take the
    // title's size and weight from the box.
    QFont contentFont = QApplication::font(box);
    contentFont.setPointSizeF(contentFont.pointSizeF());
    contentFont.setWeight(QFont::Normal);
    QFont font = contentFont;
    font.setPointSize(13);
    font.setWeight(weight);
    box->setFont(font);
    // The title takes the box's font; the content keeps the page's.
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* inner = new QWidget(box);
    inner->setFont(contentFont);
    layout->addWidget(inner);
    return inner;
}

namespace {

// The warning sign of the banner: a yellow triangle with a dark mark, drawn
// as a picture so that its colour reads whole (a text glyph of the sign is
// a thin outline whose strokes fade into the red).
QPixmap warningSign(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0xff, 0xd6, 0x00));
    const double s = size;
    painter.drawPolygon(QPolygonF({QPointF(s / 2, s * 0.04), QPointF(s * 0.98, s * 0.94), QPointF(s * 0.02, s * 0.94)}));
    painter.setPen(QPen(QColor(0x3a, 0x2a, 0x00), s / 8, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(s / 2, s * 0.38), QPointF(s / 2, s * 0.64));
    painter.drawPoint(QPointF(s / 2, s * 0.8));
    return pixmap;
}

}  // namespace

QLabel* makeBanner(QWidget* parent)
{
    auto* banner = new QLabel(parent);
    banner->setMinimumHeight(30);
    // A deep red, on which both the white message and the yellow sign read.
    banner->setProperty("limitBanner", true);
    banner->setStyleSheet("QLabel[limitBanner=\"true\"] { background-color: #a61b1b; }");
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(4, 4, 4, 4);
    row->setSpacing(8);
    row->addStretch(1);
    auto* sign = new QLabel(banner);
    sign->setObjectName("bannerSign");
    sign->setPixmap(warningSign(14));
    row->addWidget(sign);
    auto* message = new QLabel(banner);
    message->setObjectName("bannerMessage");
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setAlignment(Qt::AlignCenter);
    QPalette palette = message->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    message->setPalette(palette);
    row->addWidget(message, 0);
    row->addStretch(1);
    banner->hide();
    return banner;
}

QPushButton* addCancelBar(QBoxLayout* outer, QWidget* page)
{
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 8, 16, 8);
    bar->addStretch(1);
    auto* cancel = new QPushButton("Cancel", page);
    cancel->setObjectName("pageCancelButton");
    bar->addWidget(cancel);
    outer->addLayout(bar);
    return cancel;
}

void setBannerText(QLabel* banner, const std::optional<std::string>& text)
{
    auto* message = banner->findChild<QLabel*>("bannerMessage");
    if (!text) {
        banner->hide();
        message->clear();
        banner->setProperty("plainMessage", QVariant());
        return;
    }
    message->setText(QString::fromStdString(*text));
    // One line where the page has room (a wrapping label would otherwise
    // settle for a narrower, two-line shape); the narrowest page still has
    // room for 420 pixels.
    message->setMinimumWidth(std::min(message->fontMetrics().horizontalAdvance(message->text()) + 4, 420));
    banner->setProperty("plainMessage", QString::fromStdString(*text));
    banner->show();
}

void setCheckedQuietly(QAbstractButton* button, bool checked)
{
    if (button->isChecked() != checked) {
        QSignalBlocker block(button);
        button->setChecked(checked);
    }
}

void setTextQuietly(QLineEdit* field, const QString& text)
{
    if (!field->hasFocus() && field->text() != text) {
        field->setText(text);
    }
}

std::optional<std::int64_t> parseLocaleInteger(const QString& text, bool grouping)
{
    QLocale locale;
    if (!grouping) {
        locale.setNumberOptions(QLocale::OmitGroupSeparator | QLocale::RejectGroupSeparator);
    }
    bool ok = false;
    const qlonglong value = locale.toLongLong(text.trimmed(), &ok);
    if (!ok) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

QString formatLocaleInteger(std::int64_t value, bool grouping)
{
    QLocale locale;
    if (!grouping) {
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
    }
    return locale.toString(static_cast<qlonglong>(value));
}

}  // namespace utility::pages
