/*
 * Builds a widget tree that can be searched as OBS's main window. The constructor registers the
 * window with fake_frontend, and sliders are then added in nested panels, the first marked one
 * also becoming the frontend's T-bar. The settings slot counts each request and opens a fake
 * dialog, modal or not, as the behaviour struct says. The destructor clears the frontend's T-bar
 * reference while the child sliders still exist, because Qt deletes them afterwards.
 */
#include "tests/support/fake_main_window.h"

#include "tests/support/fake_frontend.h"

#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

namespace tavlo::test {

FakeMainWindow::FakeMainWindow()
{
    setObjectName(QStringLiteral("OBSBasic"));
    new QVBoxLayout(this);
    fake_frontend::setMainWindow(this);
}

FakeMainWindow::~FakeMainWindow()
{
    fake_frontend::setTBar(nullptr);
}

QWidget *FakeMainWindow::addPanel()
{
    // Panels within panels, so that finding a slider means searching the whole tree.
    auto *outer = new QWidget(this);
    outer->setObjectName(QStringLiteral("panel%1").arg(++panels));
    layout()->addWidget(outer);
    return new QWidget(outer);
}

QSlider *FakeMainWindow::addSlider(Marker marker, int minimum, int maximum)
{
    auto *slider = new QSlider(Qt::Horizontal, addPanel());
    slider->setRange(minimum, maximum);
    if (marker == Marker::ClassToken)
        slider->setProperty("class", QStringLiteral("slider-tbar"));
    else if (marker == Marker::ThemeId)
        slider->setProperty("themeID", QStringLiteral("tBarSlider"));
    // Later marked sliders leave an existing T-bar in place, so a test can add decoys after the
    // real one.
    if (marker != Marker::None && !fake_frontend::tbarSlider())
        fake_frontend::setTBar(slider);
    return slider;
}

QSlider *FakeMainWindow::addClassSlider(const QString &classValue, int minimum, int maximum)
{
    auto *slider = new QSlider(Qt::Horizontal, addPanel());
    slider->setRange(minimum, maximum);
    slider->setProperty("class", classValue);
    return slider;
}

void FakeMainWindow::addFaders(int count)
{
    for (int i = 0; i < count; ++i) {
        QSlider *fader = addSlider(Marker::None, 0, 10000);
        fader->setProperty("class", QStringLiteral("slider-volume"));
    }
}

void FakeMainWindow::on_action_Settings_triggered()
{
    ++settingsRequests;
    if (!settings.opens)
        return;
    auto *window = new OBSBasicSettings(this, settings);
    // Closing deletes the window, and the QPointer lastSettings then reads null.
    window->setAttribute(Qt::WA_DeleteOnClose);
    lastSettings = window;
    if (settings.modal) {
        // A window nobody closes must not hold a test forever.
        QTimer::singleShot(5000, window, &QDialog::reject);
        window->exec();
    } else
        window->show();
}

} // namespace tavlo::test
