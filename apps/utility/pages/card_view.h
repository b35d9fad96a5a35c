#pragma once
// `CardView`: the page of one card, found by serial number in the card
// manager's list on every redraw: its flash slots and boot slot, PTP state
// with the PTP editor, its two network ports, and a status box. It covers
// itself with the firmware upload sheet while this card is written.
//
// Thread model: main thread only.

#include "apps/utility/pages/firmware_upload_progress_view.h"
#include "apps/utility/pages/network_view.h"
#include "apps/utility/pages/page_support.h"
#include "apps/utility/pages/ptp_editor.h"

#include <QPointer>
#include <QScrollArea>

class QButtonGroup;
class QPushButton;
class QBoxLayout;

namespace utility::pages {

class CardView : public QScrollArea {
public:
    CardView(PageContext context, std::string cardSerialNumber, QWidget* parent = nullptr);
    ~CardView() override;

    const std::string& cardSerialNumber() const { return cardSerialNumber_; }
    QColor temperatureColor() const;

    // Widgets for tests and the screenshots.
    QWidget* content() const { return content_; }
    QPushButton* ptpEditButton() const { return ptpEdit_; }
    EditPTPSettingsView* ptpEditor() const { return ptpEditor_; }
    NetworkView* networkView(CardPort port) const { return port == CardPort::primary ? primary_ : secondary_; }
    FirmwareUploadProgressView* uploadSheet() const { return sheet_; }
    QButtonGroup* slotGroup() const { return slotGroup_; }
    QPushButton* upgradeButton(int slot) const;
    QPushButton* loadButton(int slot) const;
    int selectedFirmware() const { return selectedFirmware_; }
    QString ptpStateText() const;
    QString ptpTimeText() const;
    QColor ptpDotColor() const;
    QString receiveStreamsText() const;
    QString transmitStreamsText() const;

    void openPTPEditor();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct SlotRow {
        QWidget* row = nullptr;
        QPushButton* upgrade = nullptr;
        QPushButton* load = nullptr;
    };
    void render();
    void renderSlots(const BrimlowCard& card);
    void renderUploadSheet(const BrimlowCard& card);

    PageContext context_;
    std::string cardSerialNumber_;
    int selectedFirmware_ = 0;
    bool shownOnce_ = false;

    QWidget* content_ = nullptr;
    QBoxLayout* slotsLayout_ = nullptr;
    QButtonGroup* slotGroup_ = nullptr;
    std::vector<SlotRow> slotRows_;
    std::vector<CardSlotFirmwarePtr> shownSlots_;
    QPushButton* ptpEdit_ = nullptr;
    QLabel* ptpDot_ = nullptr;
    QLabel* ptpState_ = nullptr;
    QLabel* ptpTime_ = nullptr;
    QLabel* gmDot_ = nullptr;
    QLabel* grandMaster_ = nullptr;
    // The two network sections: side by side where the page is wide
    // enough for both, else one above the other.
    QBoxLayout* ports_ = nullptr;
    NetworkView* primary_ = nullptr;
    NetworkView* secondary_ = nullptr;
    QLabel* tempDot_ = nullptr;
    QLabel* temperature_ = nullptr;
    QLabel* linkDot_ = nullptr;
    QLabel* link_ = nullptr;
    QLabel* receive_ = nullptr;
    QLabel* transmit_ = nullptr;
    QPointer<EditPTPSettingsView> ptpEditor_;
    QPointer<FirmwareUploadProgressView> sheet_;
    ModelWatch watch_;
};

}  // namespace utility::pages
