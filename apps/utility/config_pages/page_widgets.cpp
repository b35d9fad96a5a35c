#include "apps/utility/config_pages/page_widgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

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

QLabel* makeBanner(QWidget* parent)
{
    auto* banner = new QLabel(parent);
    banner->setAlignment(Qt::AlignCenter);
    banner->setMinimumHeight(30);
    banner->setWordWrap(true);
    banner->setStyleSheet("QLabel { background-color: #d32f2f; color: white; padding: 4px; }");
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
    if (!text) {
        banner->hide();
        banner->clear();
        return;
    }
    banner->setText(QString("<span style=\"color:#ffd600\">&#9888;</span>&nbsp;&nbsp;") +
                    QString::fromStdString(*text).toHtmlEscaped());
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
