#pragma once
// `EditPTPSettingsView`: the editor of a card's PTP values. It edits a copy;
// a field the user has not touched keeps following the card (a PTP event
// reads the card's values back while the editor is open);
// a number outside its field's range (0 to 255, or -128 to 127 for the two
// log intervals) or a text that is no integer is refused and the field
// shows the last accepted value again. "Apply" writes the copy into the
// card's current PTP configuration, applies the card and closes half a
// second later; a declined busy warning leaves the editor open and the card
// untouched.
//
// Thread model: main thread only.

#include "apps/utility/pages/card_editor.h"

#include <QLineEdit>

#include <array>

class QCheckBox;
class QPushButton;

namespace utility::pages {

class EditPTPSettingsView : public CardEditor {
public:
    enum Field { announceReceiptTimeout, domainNumber, logAnnounceInterval, logDelayReqInterval, fieldCount };

    EditPTPSettingsView(PageContext context, std::string cardSerial, QWidget* parent);
    ~EditPTPSettingsView() override;

    QLineEdit* field(Field which) const { return fields_[which].edit; }
    QCheckBox* unicastSwitch() const { return unicast_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* applyButton() const { return apply_; }
    // The edited copy of a number field.
    int value(Field which) const { return fields_[which].value; }

private:
    struct NumberField {
        QLineEdit* edit = nullptr;
        int minimum = 0;
        int maximum = 0;
        int value = 0;
        bool edited = false;
    };
    void commitText(Field which);
    void applyPressed();
    void followCard();

    std::array<NumberField, fieldCount> fields_;
    QCheckBox* unicast_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* apply_ = nullptr;
    bool closing_ = false;
    bool unicastEdited_ = false;
    ModelWatch watch_;
};

}  // namespace utility::pages
