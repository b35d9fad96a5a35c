#pragma once
// A one-line IPv4 entry over the model's address field logic. The value it
// edits only ever receives complete addresses: a prefix typed on the way
// stays in the entry, and leaving the entry with an incomplete text shows
// the last complete value again instead of wiping it.
//
// Thread model: GUI thread only.

#include "apps/utility/model/ip_address_field.h"

#include <QLineEdit>

#include <functional>
#include <memory>
#include <string>

namespace utility::pages {

class IpAddressLineEdit : public QLineEdit {
public:
    using Getter = std::function<std::string()>;
    using Setter = std::function<void(std::string)>;

    IpAddressLineEdit(Getter get, Setter set, QWidget* parent = nullptr);

    // Shows the stored value again unless the user is typing in the entry.
    void refreshFromValue();
    // Lets go of the value: from now on the entry neither reads nor writes
    // it. For an owner whose destruction has begun, since the entry may
    // still lose the focus (and so finish its editing) while it goes.
    void unbind();

protected:
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void restart();
    void showDraft();

    Getter get_;
    Setter set_;
    std::unique_ptr<brimlow::IPAddressTextField> field_;
};

}  // namespace utility::pages
