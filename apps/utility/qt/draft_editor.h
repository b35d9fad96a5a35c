#pragma once
// A page that edits a working copy of part of the configuration and
// writes it back only when told. The main window's Apply bar commits the
// shown page's copy through this seam before it sends the configuration,
// so one button both commits and sends.
//
// Thread model: GUI thread only.

namespace utility::qt {

class DraftEditor {
public:
    virtual ~DraftEditor() = default;

    // Writes the working copy into the configuration. Sends nothing.
    virtual void commitDraft() = 0;
    // Whether the working copy differs from the configuration.
    virtual bool hasUnappliedChanges() const = 0;
};

}  // namespace utility::qt
