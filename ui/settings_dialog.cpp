/*
 * Builds the settings window's frame: a scroll area with the title row, an empty form, the pairing
 * code label, the status label and the network help, and a button box below it that does not
 * scroll. The constructor connects no signals and adds no form rows; callers do both through the
 * public pointers. Status texts arrive later through showStatusMessages, which sets the status
 * label's text and visibility together.
 */
#include "ui/settings_dialog.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace tavlo {

QLabel *makeInfoLabel(const QString &text)
{
    auto *label = new QLabel(text);
    // Without this Qt guesses the format, and a status text that looks like HTML would be rendered
    // as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return label;
}

SettingsDialog::SettingsDialog(const QString &version, QWidget *parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Tavlo for OBS"));
    resize(620, 720);

    auto *outer = new QVBoxLayout(this);
    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The stretch of 1 gives the scroll area all spare height, so the buttons keep their own
    // height at the bottom.
    outer->addWidget(scroll, 1);
    buttonBox = new QDialogButtonBox(QDialogButtonBox::Close | QDialogButtonBox::Apply);
    outer->addWidget(buttonBox);

    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    // Keeps the content widget's size limits in step with the layout, so rows shown or hidden
    // later change the height that scrolls.
    column->setSizeConstraint(QLayout::SetMinAndMaxSize);
    column->setSpacing(18);

    auto *header = new QHBoxLayout;
    QLabel *title = makeInfoLabel(QStringLiteral("Tavlo for OBS"));
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    header->addWidget(title, 1);
    QLabel *versionLabel = makeInfoLabel(QStringLiteral("Version ") + version);
    versionLabel->setObjectName(QStringLiteral("pluginVersion"));
    header->addWidget(versionLabel, 0, Qt::AlignVCenter);
    column->addLayout(header);

    formLayout = new QFormLayout;
    formLayout->setRowWrapPolicy(QFormLayout::WrapLongRows);
    formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    formLayout->setVerticalSpacing(12);
    column->addLayout(formLayout);

    qrLabel = new QLabel;
    qrLabel->setObjectName(QStringLiteral("connectionQR"));
    qrLabel->setAlignment(Qt::AlignCenter);
    qrLabel->setTextFormat(Qt::PlainText);
    qrLabel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    column->addWidget(qrLabel, 0, Qt::AlignHCenter);

    statusLabel = makeInfoLabel(QString());
    statusLabel->setObjectName(QStringLiteral("connectionStatus"));
    statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until there is a message, so that an empty label takes no space in the column.
    statusLabel->hide();
    column->addWidget(statusLabel);

    QLabel *networkHelp = makeInfoLabel(
        QStringLiteral("Keep the computer and tablet on the same private network. If they cannot "
                       "connect, allow OBS through Windows Firewall for Private networks. You can "
                       "also scan the QR code or enter the tablet address manually."));
    networkHelp->setObjectName(QStringLiteral("networkHelp"));
    column->addWidget(networkHelp);
    column->addStretch();

    // The scroll area takes ownership of the content here. Qt wants the content's layout in place
    // before this call.
    scroll->setWidget(content);
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::showStatusMessages(const QStringList &messages)
{
    QStringList lines;
    for (const QString &message : messages) {
        const QString line = message.trimmed();
        // Repeats are compared after trimming, and the first one keeps its place: " A", "", "A "
        // and "B" become the two lines "A" and "B".
        if (!line.isEmpty() && !lines.contains(line))
            lines.append(line);
    }
    statusLabel->setText(lines.join(QLatin1Char('\n')));
    statusLabel->setVisible(!lines.isEmpty());
}

} // namespace tavlo
