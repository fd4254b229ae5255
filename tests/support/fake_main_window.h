#pragma once

#include "tests/support/fake_settings_window.h"

#include <QPointer>
#include <QSlider>
#include <QString>
#include <QWidget>

namespace tavlo::test {

// OBS's main window as the plug-in finds it through the frontend: a window whose sliders lie in
// nested panels, like OBS's audio mixer and its Studio Mode controls. It is the frontend's main
// window while it lives. Its settings slot, which the plug-in invokes by name, opens a fake
// settings window as `settings` describes.
class FakeMainWindow : public QWidget {
    Q_OBJECT
public:
    FakeMainWindow();
    ~FakeMainWindow() override;

    // How a slider is marked as OBS's T-bar.
    enum class Marker {
        None,
        ClassToken, // newer OBS: "slider-tbar" among the "class" property's tokens
        ThemeId,    // OBS 29 and 30: the dynamic property "themeID" "tBarSlider", no "class"
    };

    // A slider with that marker and range in a panel of its own. The first T-bar added is the one
    // the frontend drives (OBS's own reference to it).
    QSlider *addSlider(Marker marker, int minimum = 0, int maximum = 1023);
    // OBS's T-bar as the given OBS marks it, range 0..1023.
    QSlider *addTBar(Marker marker = Marker::ThemeId) { return addSlider(marker); }
    // A slider carrying this exact "class" property value.
    QSlider *addClassSlider(const QString &classValue, int minimum = 0, int maximum = 1023);
    // Mixer faders: sliders that are not the T-bar.
    void addFaders(int count);

    FakeSettingsBehaviour settings;
    // The settings window opened last (null once gone).
    OBSBasicSettings *settingsWindow() const { return lastSettings; }
    int settingsRequests = 0;

public Q_SLOTS:
    void on_action_Settings_triggered();

private:
    QWidget *addPanel();
    int panels = 0;
    QPointer<OBSBasicSettings> lastSettings;
};

} // namespace tavlo::test
