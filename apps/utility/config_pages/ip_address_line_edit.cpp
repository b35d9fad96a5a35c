#include "apps/utility/config_pages/ip_address_line_edit.h"

#include <QFocusEvent>

namespace utility::pages {

IpAddressLineEdit::IpAddressLineEdit(Getter get, Setter set, QWidget* parent)
    : QLineEdit(parent), get_(std::move(get)), set_(std::move(set))
{
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setMaxLength(15);
    // Room for the widest address in the entry's own font.
    setFixedWidth(fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255")) + 16);
    restart();
    connect(this, &QLineEdit::textEdited, this, [this](const QString& text) {
        field_->editDraft(text.toStdString());
        showDraft();
    });
}

void IpAddressLineEdit::restart()
{
    // Only complete addresses reach the value; everything else lives in the
    // field's own draft.
    brimlow::IPAddressTextField::Binding binding{
        [this] { return get_(); },
        [this](std::string value) {
            if (brimlow::IPAddressTextField::isValidIPv4(value)) {
                set_(std::move(value));
            }
        }};
    field_ = std::make_unique<brimlow::IPAddressTextField>(std::string(), std::move(binding));
    // The field starts from the bound text (its draft is the value).
    field_->editDraft(get_());
    showDraft();
}

void IpAddressLineEdit::showDraft()
{
    const QString draft = QString::fromStdString(field_->draft());
    if (draft != text()) {
        const int cursor = cursorPosition();
        setText(draft);
        setCursorPosition(std::min(cursor, static_cast<int>(draft.size())));
    }
}

void IpAddressLineEdit::refreshFromValue()
{
    if (hasFocus() || field_->isFocused()) {
        return;
    }
    if (field_->draft() != get_()) {
        restart();
    }
}

void IpAddressLineEdit::unbind()
{
    get_ = [] { return std::string(); };
    set_ = [](std::string) {};
}

void IpAddressLineEdit::focusInEvent(QFocusEvent* event)
{
    QLineEdit::focusInEvent(event);
    field_->setFocused(true);
}

void IpAddressLineEdit::focusOutEvent(QFocusEvent* event)
{
    QLineEdit::focusOutEvent(event);
    field_->setFocused(false);
    showDraft();
}

}  // namespace utility::pages
