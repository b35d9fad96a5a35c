#pragma once
// One network port of a card (`NetworkView`) and its editor
// (`EditNetworkSettingsView`).
//
// The editor edits a copy of the port's enabled flag, address and netmask.
// Its address fields keep the last complete address they held: what the
// user is still typing never leaves the editor, and leaving a field with an
// incomplete entry shows the last complete one again. "Apply" writes the
// copy into the card's current port record and applies the card; an
// enabled port with the address 0.0.0.0 or a netmask of prefix length 0 is
// refused with a message, since a media port cannot work with either.
//
// Thread model: main thread only.

#include "apps/utility/model/ip_address_field.h"
#include "apps/utility/pages/card_editor.h"

#include <QLineEdit>
#include <QPointer>

#include <memory>

class QCheckBox;
class QPushButton;

namespace utility::pages {

enum class CardPort { primary, secondary };

// A line edit over the address field logic, bound to a text that only ever
// receives complete addresses.
class IPAddressLineEdit : public QLineEdit {
public:
    IPAddressLineEdit(std::string initial, QWidget* parent);

    // The last complete address entered (or the initial one).
    const std::string& value() const { return value_; }
    // Settles a pending edit as leaving the field would.
    void settle();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void showDraft();

    std::string value_;
    brimlow::IPAddressTextField field_;
};

class EditNetworkSettingsView : public CardEditor {
public:
    EditNetworkSettingsView(PageContext context, std::string cardSerial, CardPort port, QWidget* parent);

    QCheckBox* enableSwitch() const { return enable_; }
    IPAddressLineEdit* addressField() const { return address_; }
    IPAddressLineEdit* netmaskField() const { return netmask_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* applyButton() const { return apply_; }
    // The reason the last "Apply" was refused; empty when none.
    QString problem() const;

private:
    void applyPressed();
    void updateEnabled();

    CardPort port_;
    QCheckBox* enable_ = nullptr;
    IPAddressLineEdit* address_ = nullptr;
    IPAddressLineEdit* netmask_ = nullptr;
    QLabel* problem_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* apply_ = nullptr;
};

class NetworkView : public QWidget {
public:
    NetworkView(PageContext context, std::string cardSerial, CardPort port, QWidget* parent);
    ~NetworkView() override;

    QString statusText() const;
    QColor statusColor() const;

    QPushButton* editButton() const { return edit_; }
    EditNetworkSettingsView* editor() const { return editor_; }
    void openEditor();

private:
    NetworkSettingsPtr record() const;
    void render();

    PageContext context_;
    std::string cardSerial_;
    CardPort port_;
    QLabel* title_ = nullptr;
    QPushButton* edit_ = nullptr;
    QWidget* body_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* dot_ = nullptr;
    QLabel* address_ = nullptr;
    QLabel* netmask_ = nullptr;
    QLabel* rx_ = nullptr;
    QLabel* tx_ = nullptr;
    QPointer<EditNetworkSettingsView> editor_;
    ModelWatch watch_;
};

}  // namespace utility::pages
