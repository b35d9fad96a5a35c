/*
 * Edits the node's configuration in a modal sheet and sends the changes to the daemon. The values
 * live in form_: loading fills it and copies it to the widgets, and user edits are written back to
 * it one field at a time. Apply asks the form for its changes, hands them to the client and closes
 * the sheet only if they are accepted. Two flags guard this cycle, filling_ while the address box
 * is rebuilt and applying_ while a request is out.
 */
#include "apps/nmos-utility/app/configuration_sheet.h"

#include "apps/nmos-utility/app/text_styles.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace pellory::ui {

namespace {
QString q(const std::string& s)
{
    return QString::fromStdString(s);
}
}  // namespace

ConfigurationSheet::ConfigurationSheet(std::shared_ptr<PelloryNMOSDaemonClientModel> daemonClient,
                                       std::function<std::vector<std::string>()> hostAddresses, QWidget* parent)
    : QDialog(parent), daemonClient_(std::move(daemonClient)), hostAddresses_(std::move(hostAddresses))
{
    // Callers may pass an empty function to get the host's real addresses. Calling an empty
    // std::function would throw, so the default is set before anything loads.
    if (!hostAddresses_) {
        hostAddresses_ = hostIPv4Addresses;
    }
    setObjectName("configurationSheet");
    setWindowModality(Qt::WindowModal);
    setFixedSize(400, 400);
    auto* stack = new QVBoxLayout(this);
    stack->setSpacing(12);
    stack->setContentsMargins(20, 20, 20, 20);
    title_ = styledLabel({}, TextStyle::headline);
    title_->setObjectName("title");
    explanation_ = styledLabel({}, TextStyle::caption, Emphasis::secondary);
    explanation_->setObjectName("explanation");
    explanation_->setWordWrap(true);
    stack->addWidget(title_);
    stack->addWidget(explanation_);

    auto* group = new QGroupBox;
    auto* form = new QFormLayout(group);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setVerticalSpacing(10);
    form->setContentsMargins(12, 14, 12, 14);
    const auto field = [&](const char* name, const QString& title) {
        auto* edit = new QLineEdit;
        edit->setObjectName(name);
        form->addRow(title, edit);
        return edit;
    };
    nodeLabel_ = field("nodeLabel", tr("Node Label"));
    nodeDescription_ = field("nodeDescription", tr("Node Description"));
    httpPort_ = field("httpPort", tr("HTTP Port"));
    registryIP_ = field("registryIP", tr("Registry IP"));
    registryPort_ = field("registryPort", tr("Registry Port"));
    advertisedIP_ = new QComboBox;
    advertisedIP_->setObjectName("advertisedIP");
    form->addRow(tr("Advertised IP"), advertisedIP_);
    stack->addWidget(group);
    stack->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new QPushButton(tr("Cancel"));
    cancel->setObjectName("cancelButton");
    cancel->setAutoDefault(false);
    apply_ = new QPushButton(tr("Apply"));
    apply_->setObjectName("applyButton");
    apply_->setDefault(true);
    apply_->setMinimumWidth(80);
    // The small busy indicator that stands in for the text while applying.
    auto* inside = new QHBoxLayout(apply_);
    inside->setContentsMargins(10, 0, 10, 0);
    progress_ = new QProgressBar;
    progress_->setObjectName("applyProgress");
    // An equal minimum and maximum put QProgressBar in its busy mode, since the request reports no
    // progress.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedSize(40, 8);
    progress_->hide();
    inside->addWidget(progress_, 0, Qt::AlignCenter);
    buttons->addWidget(cancel);
    buttons->addWidget(apply_);
    stack->addLayout(buttons);

    // Typing changes the bound field at once; nothing is validated beyond
    // what enables Apply.
    const auto bind = [this](QLineEdit* edit, std::string NodeConfigurationForm::*member) {
        // textEdited fires for user input only, not for setText, so showForm() can fill the fields
        // without writing back into the form.
        connect(edit, &QLineEdit::textEdited, this, [this, member](const QString& text) {
            form_.*member = text.toStdString();
            updateButtons();
        });
    };
    bind(nodeLabel_, &NodeConfigurationForm::nodeLabel);
    bind(nodeDescription_, &NodeConfigurationForm::nodeDescription);
    bind(httpPort_, &NodeConfigurationForm::httpPort);
    bind(registryIP_, &NodeConfigurationForm::registryIP);
    bind(registryPort_, &NodeConfigurationForm::registryPort);
    connect(advertisedIP_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Unlike textEdited, this signal also fires on changes made by code, so filling_ keeps a
        // rebuild of the list out of the form. The index is -1 while the box is empty.
        if (!filling_ && index >= 0) {
            form_.advertisedIP = advertisedIP_->itemData(index).toString().toStdString();
        }
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(apply_, &QPushButton::clicked, this, [this] { apply(); });

    // Comes after the widgets and connections because it fills the fields and sets the buttons. It
    // runs once here and not from draw(), so a refresh does not overwrite what the user is typing.
    loadFromConfiguration();
    refresh_ = std::make_unique<apps::common::qt::TrackedRefresh>(this, [this] { draw(); });
    refresh_->refresh();
}

ConfigurationSheet::~ConfigurationSheet() = default;

// Changes only the wording, depending on whether the node already has a configuration; the fields
// are left untouched.
void ConfigurationSheet::draw()
{
    const bool configured = daemonClient_->isConfigured();
    title_->setText(configured ? tr("Edit Configuration") : tr("Initial Configuration"));
    explanation_->setText(configured ? tr("Change the node settings and tap Apply to update the NMOS node.")
                                     : tr("Enter the node settings and tap Apply to start the NMOS node."));
}

void ConfigurationSheet::loadFromConfiguration()
{
    form_.load(daemonClient_->currentConfiguration(), hostLocalizedName(), hostAddresses_());
    showForm();
}

void ConfigurationSheet::showForm()
{
    nodeLabel_->setText(q(form_.nodeLabel));
    nodeDescription_->setText(q(form_.nodeDescription));
    httpPort_->setText(q(form_.httpPort));
    registryIP_->setText(q(form_.registryIP));
    registryPort_->setText(q(form_.registryPort));
    // Clearing the box moves its index to -1, and adding the first row moves it to 0. Without the
    // flag that second change would replace form_.advertisedIP with the automatic choice before it
    // is looked up below.
    filling_ = true;
    advertisedIP_->clear();
    advertisedIP_->addItem(tr("Default (automatic)"), QString());
    for (const auto& address : form_.availableIPs) {
        advertisedIP_->addItem(q(address), q(address));
    }
    // findData gives -1 for an address that is not in the list, and max turns that into row 0, the
    // automatic one. With two addresses listed, the second sits at row 2.
    advertisedIP_->setCurrentIndex(std::max(0, advertisedIP_->findData(q(form_.advertisedIP))));
    filling_ = false;
    // Needed because setText does not trigger the handlers that normally update the buttons.
    updateButtons();
}

// Derives the whole look of Apply from applying_ and the form. While applying, it is disabled and
// blank with the busy bar in it; otherwise it shows its text and is enabled only for a valid form.
void ConfigurationSheet::updateButtons()
{
    apply_->setEnabled(!applying_ && form_.isValid());
    apply_->setText(applying_ ? QString() : tr("Apply"));
    progress_->setVisible(applying_);
}

void ConfigurationSheet::apply()
{
    if (applying_ || !form_.isValid()) {
        return;
    }
    auto changes = form_.changeDictionary();
    // Returning before applying_ is set matters: no completion would follow to clear it, and the
    // button would stay busy.
    if (!changes) {
        return;
    }
    // Set before the request goes out, so a second call returns early and a completion that clears
    // it cannot be overwritten afterwards.
    applying_ = true;
    updateButtons();
    QPointer<ConfigurationSheet> self(this);
    daemonClient_->updateConfiguration(std::move(*changes), [self](bool accepted) {
        // A sheet cancelled while applying is gone: the daemon applied the
        // change all the same, and there is nothing left to show.
        if (!self) {
            return;
        }
        self->applying_ = false;
        self->updateButtons();
        // A refused change leaves the sheet open with the typed values and Apply usable again.
        if (accepted) {
            self->accept();
        }
    });
}

}  // namespace pellory::ui
