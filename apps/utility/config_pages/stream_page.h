#pragma once
// The stream pages of a card (outputs and inputs, one design): the side's
// switches and stream count, the default ports and payload types, and one
// box per stream group with its name, counts and endpoint addresses.
//
// The page edits a copy of the side's settings. `apply` (run by the main
// window's Apply bar before it sends the configuration) writes the copy into
// the shared configuration, looked up afresh by serial so that a document
// loaded whole in the meantime is the one written; "Cancel" drops the copy.
// While the copy holds no edit of the user, a change of the configuration
// is taken over at once.
//
// Thread model: GUI thread only, like the models it reads.

#include "apps/common/observable.h"
#include "apps/utility/cards/card_model.h"
#include "apps/utility/config_pages/draft_refresh.h"
#include "apps/utility/model/configuration.h"
#include "apps/utility/qt/draft_editor.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace utility::pages {

enum class StreamSide { outputs, inputs };

class StreamPage : public QWidget, public utility::qt::DraftEditor {
public:
    // `cards` is the card manager's card list, which outlives every page.
    StreamPage(StreamSide side, std::string cardSerialNumber, const GlobalSettings& cards,
               std::shared_ptr<brimlow::Configuration> configuration, QWidget* parent = nullptr);
    ~StreamPage() override;

    // The warning while the edited settings exceed the card's capacity.
    std::optional<std::string> streamLimitMessage() const;

    // The page's working copy (what the controls show and write).
    const brimlow::CardStreamListSettings& draft() const { return *draft_; }
    bool hasUnappliedChanges() const override;

    void apply();
    void cancel();
    void commitDraft() override { apply(); }

    // The clamps of the count fields (the card's maxima for the side, 32
    // each when the card is not listed).
    std::int64_t clampStreamCount(std::int64_t entered) const;
    std::int64_t clampAudioCount(std::int64_t entered) const;
    std::int64_t clampAncillaryCount(std::int64_t entered) const;

private:
    struct Limits {
        std::int64_t video, audio, ancillary;
    };

    std::shared_ptr<brimlow::CardStreamListSettings> modelSide() const;
    std::shared_ptr<brimlow::CardStreamListSettings> copyOf(const brimlow::CardStreamListSettings& side) const;
    const brimlow::CardStreams& streamsOf(const brimlow::CardStreamListSettings& side) const;
    bool nmosFlagOf(const brimlow::CardStreamListSettings& side) const;
    std::shared_ptr<brimlow::CardStream> streamAt(std::size_t position) const;
    std::optional<Limits> cardLimits() const;

    void watchModel();
    void watchCards();
    void refresh();
    std::string structureKey() const;
    void rebuild();
    QWidget* buildSideBox();
    QWidget* buildPortsBox();
    QWidget* buildStreamBox(std::size_t position);
    QWidget* buildPanel(std::size_t position, bool primary);

    StreamSide side_;
    std::string serial_;
    const GlobalSettings& cards_;
    std::shared_ptr<brimlow::Configuration> configuration_;

    std::shared_ptr<brimlow::CardStreamListSettings> draft_;
    DraftRefresh drafts_{this, [this] { refresh(); }};
    std::string shownStructure_;

    std::vector<apps::common::Observation> modelWatch_;
    std::vector<apps::common::Observation> cardWatch_;
    std::vector<std::function<void()>> updaters_;

    QLabel* banner_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QPushButton* cancelButton_ = nullptr;
};

}  // namespace utility::pages
