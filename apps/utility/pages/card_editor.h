#pragma once
// The base of the card page's editors (network and PTP): a small window
// that pauses the card manager's periodic card update while it is open and
// resumes it, without an immediate refresh, however it closes ("Cancel",
// "Apply", Escape, the window's close button, or its owner going away).
// The editors work on a copy of the values and write the card only on
// "Apply", so a cancelled edit never reaches a later apply.
//
// Thread model: main thread only.

#include "apps/utility/pages/page_support.h"

#include <QDialog>

namespace utility::pages {

class CardEditor : public QDialog {
public:
    CardEditor(PageContext context, std::string cardSerial, QWidget* parent);
    ~CardEditor() override;

    // Shows the editor and pauses the card update.
    void present();
    bool isPausing() const { return pausing_; }

    void done(int result) override;

protected:
    BrimlowCardPtr card() const;
    void resumeOnce();

    PageContext context_;
    std::string cardSerial_;

private:
    bool pausing_ = false;
};

}  // namespace utility::pages
