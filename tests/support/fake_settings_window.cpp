#include "tests/support/fake_settings_window.h"

#include "tests/support/fake_frontend.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include <obs-frontend-api.h>
#include <obs.hpp>

#include <memory>

namespace {

constexpr int showAllData = 1; // OBS's "Show All..." entry
// Services from libobs are added without user data, which reads back as 0, so neither special
// entry can be mistaken for one of them.
constexpr int customData = 2;

// Frees the properties on each return path of listItems(), since the caller of
// obs_get_service_properties() owns them.
struct PropertiesDestroyer {
    void operator()(obs_properties_t *properties) const { obs_properties_destroy(properties); }
};
using Properties = std::unique_ptr<obs_properties_t, PropertiesDestroyer>;

// The items of a list property of "rtmp_common" once `settings` were announced to `announced`.
QList<QPair<QString, QString>> listItems(obs_data_t *settings, const char *announced,
                                         const char *list)
{
    QList<QPair<QString, QString>> items;
    const Properties properties(obs_get_service_properties("rtmp_common"));
    if (!properties)
        return items;
    // The lists depend on other properties: announcing "show_all" refills "service", and
    // announcing "service" refills "server". The list must therefore be read after the
    // announcement, not before.
    obs_properties_apply_settings(properties.get(), settings);
    obs_property_modified(obs_properties_get(properties.get(), announced), settings);
    obs_property_t *property = obs_properties_get(properties.get(), list);
    const size_t count = property ? obs_property_list_item_count(property) : 0;
    for (size_t i = 0; i < count; ++i) {
        const QString value = QString::fromUtf8(obs_property_list_item_string(property, i));
        if (!value.isEmpty())
            items.append({QString::fromUtf8(obs_property_list_item_name(property, i)), value});
    }
    return items;
}

} // namespace

OBSBasicSettings::OBSBasicSettings(QWidget *parent, const tavlo::test::FakeSettingsBehaviour &how)
    : QDialog(parent), behaviour(how)
{
    // The stream page lies a few levels down, as in OBS's window.
    auto *layout = new QVBoxLayout(this);
    auto *pages = new QTabWidget(this);
    layout->addWidget(pages);
    auto *page = new QWidget(pages);
    pages->addTab(page, QStringLiteral("Stream"));
    auto *form = new QVBoxLayout(page);
    // A control chosen as missing is still created and laid out, only without its object name. A
    // lookup by name then fails, while the member pointers used throughout this class stay valid.
    const auto named = [this, form](QWidget *widget, const char *name) {
        form->addWidget(widget);
        if (behaviour.missingControl != QLatin1String(name))
            widget->setObjectName(QString::fromLatin1(name));
        return widget;
    };
    service = static_cast<QComboBox *>(named(new QComboBox(page), "service"));
    server = static_cast<QComboBox *>(named(new QComboBox(page), "server"));
    customServer = static_cast<QLineEdit *>(named(new QLineEdit(page), "customServer"));
    key = static_cast<QLineEdit *>(named(new QLineEdit(page), "key"));
    disconnectAccount =
        static_cast<QPushButton *>(named(new QPushButton(page), "disconnectAccount"));
    useAuth = static_cast<QCheckBox *>(named(new QCheckBox(page), "useAuth"));
    authUsername = static_cast<QLineEdit *>(named(new QLineEdit(page), "authUsername"));
    authPw = static_cast<QLineEdit *>(named(new QLineEdit(page), "authPw"));
    buttonBox = new QDialogButtonBox(
        QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
    // The button box sits below the tabs rather than in the page's form, so `named` can't be used
    // and its name check is repeated here.
    if (behaviour.missingControl != QLatin1String("buttonBox"))
        buttonBox->setObjectName(QStringLiteral("buttonBox"));
    layout->addWidget(buttonBox);
    disconnectAccount->setVisible(behaviour.accountConnected);
    buttonBox->button(QDialogButtonBox::Apply)->setEnabled(false);

    loadCurrentService();

    connect(service, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int index) {
        if (loading)
            return;
        // Picking this entry only swaps the short list for the full one. The new selection is made
        // while `loading` is set, so the server list and Apply stay as they were until another
        // service is picked.
        if (service->itemData(index).toInt() == showAllData) {
            listServices(true);
            return;
        }
        listServers();
        changed();
    });
    connect(server, qOverload<int>(&QComboBox::currentIndexChanged), this, [this] { changed(); });
    // textEdited fires for typing but not for setText(), so a field filled by setText() leaves
    // Apply disabled. The check box differs: its toggled signal also fires on setChecked().
    for (QLineEdit *edit : {customServer, key, authUsername, authPw})
        connect(edit, &QLineEdit::textEdited, this, [this] { changed(); });
    connect(useAuth, &QCheckBox::toggled, this, [this] { changed(); });
    connect(buttonBox, &QDialogButtonBox::clicked, this, [this](QAbstractButton *button) {
        switch (buttonBox->standardButton(button)) {
        case QDialogButtonBox::Apply:
            apply();
            break;
        case QDialogButtonBox::Ok:
            // An enabled Apply button is the only record of a pending change. Without one, Ok
            // closes the window and `applies` stays the same.
            if (buttonBox->button(QDialogButtonBox::Apply)->isEnabled())
                apply();
            accept();
            break;
        default:
            reject();
        }
    });
}

// Rebuilds the service list, short or full, and keeps the selection by its text because indexes
// differ between the two lists. "Custom..." is put first, and the rest of the class relies on
// index 0 meaning a custom server.
void OBSBasicSettings::listServices(bool all)
{
    const QString current = service->currentIndex() > 0 ? service->currentText() : QString();
    // Clearing and refilling the box changes its current index, which would otherwise run the
    // service handler on a half-built list.
    loading = true;
    service->clear();
    service->addItem(QStringLiteral("Custom..."), customData);
    OBSDataAutoRelease settings = obs_data_create();
    obs_data_set_bool(settings, "show_all", all);
    for (const auto &item : listItems(settings, "show_all", "service"))
        service->addItem(item.first);
    if (!all)
        service->addItem(QStringLiteral("Show All..."), showAllData);
    // A service that is not in the new list gives -1 from findText() and falls back to 0,
    // "Custom...".
    const int index = current.isEmpty() ? 0 : service->findText(current);
    service->setCurrentIndex(index < 0 ? 0 : index);
    loading = false;
}

// Refills the servers of the selected service; for "Custom..." the list is left empty. Each item
// shows the server's name and carries its address as data, which is what apply() stores and
// loadCurrentService() searches for. The previous `loading` value is restored, so a caller that
// had set it stays protected.
void OBSBasicSettings::listServers()
{
    const bool wasLoading = loading;
    loading = true;
    server->clear();
    if (service->currentIndex() > 0) {
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "service", service->currentText().toUtf8().constData());
        for (const auto &item : listItems(settings, "service", "server"))
            server->addItem(item.first, item.second);
    }
    loading = wasLoading;
}

void OBSBasicSettings::loadCurrentService()
{
    listServices(false);
    obs_service_t *current = obs_frontend_get_streaming_service();
    if (!current)
        return;
    // obs_service_get_settings() adds a reference, which the wrapper drops; the service itself
    // stays the frontend's and is not released here.
    const OBSDataAutoRelease settings = obs_service_get_settings(current);
    const auto setting = [&settings](const char *name) {
        return QString::fromUtf8(obs_data_get_string(settings, name));
    };
    loading = true;
    const QString name = setting("service");
    if (qstrcmp(obs_service_get_type(current), "rtmp_common") == 0) {
        // The short list holds just part of the services, so a profile using one of the others
        // needs the full list before it can be selected.
        if (service->findText(name) < 0)
            listServices(true);
        // listServices() ends by clearing the flag, so it has to be set again before the
        // selections below.
        loading = true;
        // A name unknown even to the full list gives max(0, -1) = 0 and selects "Custom...".
        service->setCurrentIndex(std::max(0, service->findText(name)));
        listServers();
        server->setCurrentIndex(std::max(0, server->findData(setting("server"))));
    } else {
        // Service types other than rtmp_common are all shown as custom, with the server as free
        // text and the login fields filled in.
        service->setCurrentIndex(0);
        customServer->setText(setting("server"));
        useAuth->setChecked(obs_data_get_bool(settings, "use_auth"));
        authUsername->setText(setting("username"));
        authPw->setText(setting("password"));
    }
    key->setText(setting("key"));
    loading = false;
}

void OBSBasicSettings::changed()
{
    if (!loading && behaviour.acceptsChanges)
        buttonBox->button(QDialogButtonBox::Apply)->setEnabled(true);
}

void OBSBasicSettings::apply()
{
    // Counted even when `appliesService` is off, so a test can tell that Apply was reached
    // although the service stayed the same.
    ++applies;
    buttonBox->button(QDialogButtonBox::Apply)->setEnabled(false);
    if (behaviour.appliesService) {
        const bool custom = service->currentIndex() == 0;
        OBSDataAutoRelease settings = obs_data_create();
        obs_data_set_string(settings, "key", key->text().toUtf8().constData());
        if (custom) {
            obs_data_set_string(settings, "server", customServer->text().toUtf8().constData());
            obs_data_set_bool(settings, "use_auth", useAuth->isChecked());
            obs_data_set_string(settings, "username", authUsername->text().toUtf8().constData());
            obs_data_set_string(settings, "password", authPw->text().toUtf8().constData());
        } else {
            obs_data_set_string(settings, "service", service->currentText().toUtf8().constData());
            obs_data_set_string(settings, "server",
                                server->currentData().toString().toUtf8().constData());
        }
        OBSServiceAutoRelease next = obs_service_create(custom ? "rtmp_custom" : "rtmp_common",
                                                        "default_service", settings, nullptr);
        // Saving takes no argument and works on the frontend's current service, so the new one
        // must be set first. `next` gives up its own reference at the end of this block.
        fake_frontend::setStreamingService(next);
        obs_frontend_save_streaming_service();
    }
    if (behaviour.warnsOnApply) {
        // Shown without blocking, so apply() returns while the box is still open, and after Ok the
        // window is accepted with it up. The box deletes itself when closed.
        auto *box =
            new QMessageBox(QMessageBox::Warning, QStringLiteral("OBS"),
                            QStringLiteral("Check your stream settings."), QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    }
}
